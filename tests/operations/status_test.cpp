// SPDX-License-Identifier: MIT

// status and symlink_status on every kind of file, missing paths, paths
// that cannot be searched, and the predicates built on them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::HasError;
using orvex_test::stale;
using orvex_test::ThrowsFsError;
namespace fault = orvex_test::fault;

// These tests build real files in a temporary directory and compare what the status queries report
// with a table of expected kinds, permission bits and error codes. Queries run in two forms: one
// fills an error_code, the other returns or throws. A path with nothing there counts as an answer
// in both forms, while a failure to find out gives a default file_status with a code, or an
// exception. That exception is expected to carry the text below, even when the throwing call was
// symlink_status or a predicate. The last two tests touch no files and check file_status and perms
// as plain values.
const char message[] = "orvex::filesystem::status";

class Status : public orvex_test::TempDirTest {
 protected:
  // Creates an empty file, or opens an existing one without truncating it. The umask can narrow
  // 0600, so rows that compare exact bits call chmod afterwards.
  static bool touch(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    return fd >= 0 && ::close(fd) == 0;
  }
  // Binds a Unix socket at `p`; the socket file stays after the close.
  static bool make_socket(const fs::path& p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The equality case is refused too, because strcpy below also writes the terminating NUL. With
    // the 108-byte sun_path of Linux, the longest accepted path has 107 characters.
    if (p.native().size() >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, p.c_str());
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return false;
    // The bind result is kept in a variable so that the descriptor is closed on success and
    // failure alike.
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
  }
};

// Each row makes one file, then asks about it through symlink_status, status and the kind
// predicates. Rows run in table order and share one directory: the links to-dir and to-file name
// their targets relatively, so the dir and file rows must come before them.
TEST_F(Status, EveryKindWithItsPermissionBits) {
  struct row {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: the system would not make it
    // This is the result after following links and symlink_status the result for the entry itself.
    // The two differ only in the three symlink rows, where the entry is a symlink_file with mode
    // 0777, as Linux reports for links.
    fs::file_status status;
    fs::file_status symlink_status;
  };
  const fs::perms rw_r = fs::perms(0640);
  const row rows[] = {
      {"file", [](const fs::path& p) { return touch(p) && ::chmod(p.c_str(), 0640) == 0; },
       fs::file_status(fs::regular_file, rw_r), fs::file_status(fs::regular_file, rw_r)},
      {"setuid", [](const fs::path& p) { return touch(p) && ::chmod(p.c_str(), 04755) == 0; },
       fs::file_status(fs::regular_file, fs::perms(0x9ED)),
       fs::file_status(fs::regular_file, fs::perms(0x9ED))},
      {"dir",
       [](const fs::path& p) {
         // The chmod repeats the mode because what mkdir does with bits beyond 0777, here the
         // sticky bit 01000, is left to the implementation.
         return ::mkdir(p.c_str(), 01750) == 0 && ::chmod(p.c_str(), 01750) == 0;
       },
       fs::file_status(fs::directory_file, fs::perms(01750)),
       fs::file_status(fs::directory_file, fs::perms(01750))},
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       fs::file_status(fs::fifo_file, fs::perms(0600)),
       fs::file_status(fs::fifo_file, fs::perms(0600))},
      {"socket", [](const fs::path& p) { return make_socket(p) && ::chmod(p.c_str(), 0700) == 0; },
       fs::file_status(fs::socket_file, fs::owner_all),
       fs::file_status(fs::socket_file, fs::owner_all)},
      {"char",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0620, makedev(1, 3)) == 0; },
       fs::file_status(fs::character_file, fs::perms(0620)),
       fs::file_status(fs::character_file, fs::perms(0620))},
      {"block",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFBLK | 0660, makedev(7, 200)) == 0; },
       fs::file_status(fs::block_file, fs::perms(0660)),
       fs::file_status(fs::block_file, fs::perms(0660))},
      {"to-dir", [](const fs::path& p) { return ::symlink("dir", p.c_str()) == 0; },
       fs::file_status(fs::directory_file, fs::perms(01750)),
       fs::file_status(fs::symlink_file, fs::all_all)},
      {"to-file", [](const fs::path& p) { return ::symlink("file", p.c_str()) == 0; },
       fs::file_status(fs::regular_file, rw_r), fs::file_status(fs::symlink_file, fs::all_all)},
      {"dangling", [](const fs::path& p) { return ::symlink("nowhere", p.c_str()) == 0; },
       fs::file_status(fs::file_not_found, fs::no_perms),
       fs::file_status(fs::symlink_file, fs::all_all)},
  };
  // With a zero mask, mkfifo and mknod give exactly the modes written in the table. A common mask
  // of 022 would turn the 0620 of the char row into 0600. The mask belongs to the whole process,
  // so it is put back after the loop.
  const mode_t old_mask = ::umask(0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path p = at(r.name);
    if (!r.make(p)) {
      // Devices need a privilege that a container may withhold even from root.
      if (errno == EPERM && std::strcmp(r.name, "char") * std::strcmp(r.name, "block") == 0) {
        std::fprintf(stderr, "note: %s device rows skipped, mknod is not permitted\n", r.name);
        // The skip applies to the char and block rows alone: the product of the two strcmp results
        // is zero exactly when the name equals one of them. EPERM on another row still counts as a
        // failure.
        continue;
      }
      // ADD_FAILURE does not leave the function, so the remaining rows still run and the umask is
      // still restored.
      ADD_FAILURE() << "cannot make " << r.name << ": " << std::strerror(errno);
      continue;
    }
    // Starting from an error left over from elsewhere shows that a successful query resets the
    // code and does not merely leave it alone.
    fs::error_code ec = stale;
    EXPECT_EQ(fs::symlink_status(p, ec), r.symlink_status);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(fs::symlink_status(p), r.symlink_status);
    ec = stale;
    EXPECT_EQ(fs::status(p, ec), r.status);
    // Only the dangling row expects ENOENT here. Its symlink_status succeeded just above, since
    // the link itself exists and only its target is missing.
    EXPECT_TRUE(HasError(ec, r.status.type() == fs::file_not_found ? ENOENT : 0, "system"));
    EXPECT_EQ(fs::status(p), r.status);
    // The kind predicates on the path follow links, as status does.
    const fs::file_type kind = r.status.type();
    ec = stale;
    EXPECT_EQ(fs::is_block_file(p, ec), kind == fs::block_file);
    EXPECT_EQ(fs::is_character_file(p, ec), kind == fs::character_file);
    EXPECT_EQ(fs::is_fifo(p, ec), kind == fs::fifo_file);
    EXPECT_EQ(fs::is_socket(p, ec), kind == fs::socket_file);
    // The four calls above share one ec, so this checks the code left by the last of them,
    // is_socket.
    EXPECT_TRUE(HasError(ec, kind == fs::file_not_found ? ENOENT : 0, "system"));
    EXPECT_EQ(fs::is_block_file(p), kind == fs::block_file);
    EXPECT_EQ(fs::is_character_file(p), kind == fs::character_file);
    EXPECT_EQ(fs::is_fifo(p), kind == fs::fifo_file);
    EXPECT_EQ(fs::is_socket(p), kind == fs::socket_file);
  }
  ::umask(old_mask);
}

// Absence is reported as file_not_found, with the system's errno still in the code, and the forms
// without a code return it and do not throw.
TEST_F(Status, NothingAtThePathIsAResultNotAFailure) {
  make_file("file");
  struct row {
    fs::path p;
    int error;
  };
  // ENOENT means a name is missing, and an empty path counts as that. ENOTDIR means a regular file
  // stands where a directory is needed: "file/x" looks inside it, and the trailing slash in
  // "file/" demands a directory.
  const row rows[] = {{fs::path(), ENOENT},
                      {at("missing"), ENOENT},
                      {at("missing/x"), ENOENT},
                      {at("file/x"), ENOTDIR},
                      {at("file/"), ENOTDIR}};
  const fs::file_status not_found(fs::file_not_found, fs::no_perms);
  for (const row& r : rows) {
    SCOPED_TRACE(r.p.native());
    fs::error_code ec;
    EXPECT_EQ(fs::status(r.p, ec), not_found);
    EXPECT_TRUE(HasError(ec, r.error, "system"));
    EXPECT_EQ(fs::symlink_status(r.p, ec), not_found);
    EXPECT_TRUE(HasError(ec, r.error, "system"));
    EXPECT_NO_THROW(EXPECT_EQ(fs::status(r.p), not_found));
    EXPECT_NO_THROW(EXPECT_EQ(fs::symlink_status(r.p), not_found));
    EXPECT_FALSE(fs::exists(r.p));
    // The status is known even though exists is false, because "nothing there" is a definite
    // answer. The next test has the opposite case, where status_known fails too.
    EXPECT_TRUE(fs::status_known(r.p));
  }
}

TEST_F(Status, PathThatCannotBeSearchedIsAFailure) {
  make_dir("locked");
  const fs::path f = make_file("locked/f");
  // Mode 0600 leaves the directory without its execute bit, so names inside it cannot be looked up
  // and querying locked/f gives EACCES.
  ASSERT_EQ(::chmod(at("locked").c_str(), 0600), 0);
  // Root bypasses the search permission, so the queries have to run without privilege. The
  // callback reports through its return value: a text names the first check that failed, and an
  // empty string means that all passed.
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    fs::error_code ec;
    // A default file_status has the type status_error, which sets "could not find out" apart from
    // file_not_found.
    if (fs::status(f, ec) != fs::file_status() || !HasError(ec, EACCES, "system"))
      return "status with a code: " + ec.message();
    if (fs::symlink_status(f, ec) != fs::file_status() || !HasError(ec, EACCES, "system"))
      return "symlink_status with a code: " + ec.message();
    if (!ThrowsFsError([&] { fs::status(f); }, EACCES, "system", message, f)) return "status throw";
    if (!ThrowsFsError([&] { fs::symlink_status(f); }, EACCES, "system", message, f))
      return "symlink_status throw";
    // The predicates answer false with the code, and throw without one.
    const std::function<bool(fs::error_code&)> with_code[] = {
        [&](fs::error_code& c) { return fs::exists(f, c); },
        [&](fs::error_code& c) { return fs::is_regular_file(f, c); },
        [&](fs::error_code& c) { return fs::is_directory(f, c); },
        [&](fs::error_code& c) { return fs::is_symlink(f, c); },
        [&](fs::error_code& c) { return fs::is_other(f, c); },
        [&](fs::error_code& c) { return fs::is_block_file(f, c); },
        [&](fs::error_code& c) { return fs::is_character_file(f, c); },
        [&](fs::error_code& c) { return fs::is_fifo(f, c); },
        [&](fs::error_code& c) { return fs::is_socket(f, c); },
        [&](fs::error_code& c) { return fs::status_known(f, c); }};
    for (const auto& query : with_code) {
      // Clearing the code first keeps the EACCES of the previous query from satisfying the check
      // for this one.
      ec.clear();
      if (query(ec) || !HasError(ec, EACCES, "system")) return "a predicate with a code";
    }
    const std::function<void()> throwing[] = {
        [&] { fs::exists(f); },        [&] { fs::is_regular_file(f); },
        [&] { fs::is_directory(f); },  [&] { fs::is_symlink(f); },
        [&] { fs::is_other(f); },      [&] { fs::status_known(f); },
        [&] { fs::is_block_file(f); }, [&] { fs::is_character_file(f); },
        [&] { fs::is_fifo(f); },       [&] { fs::is_socket(f); }};
    for (const auto& query : throwing)
      if (!ThrowsFsError(query, EACCES, "system", message, f)) return "a throwing predicate";
    return "";
  }));
}

TEST_F(Status, PathHoldingANulIsRejectedWithoutAsking) {
  make_file("f");
  // The explicit length of 2 keeps the NUL and the x, as building from the bare literal would stop
  // at the NUL. Read as a C string, the path would end at "f", a file that exists, so an unchecked
  // query would wrongly succeed.
  const fs::path p(at("f").native() + std::string("\0x", 2));
  fault::only_under(dir().native());
  fs::error_code ec;
  EXPECT_EQ(fs::status(p, ec), fs::file_status());
  // The category is generic and not system because the library itself rejects the path, with no
  // system call having failed.
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
  EXPECT_EQ(fs::symlink_status(p, ec), fs::file_status());
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::status(p); }, EINVAL, "generic", message, p));
  EXPECT_TRUE(ThrowsFsError([&] { fs::symlink_status(p); }, EINVAL, "generic", message, p));
  // Call counts cannot be negative, so a zero sum means that neither stat nor lstat was counted.
  EXPECT_EQ(fault::calls("stat") + fault::calls("lstat"), 0);
}

// Injected errors other than the not-found ones must come out as failures. The stat fault is
// paired with status and the lstat fault with symlink_status.
TEST_F(Status, OtherSystemFailuresAreReported) {
  const fs::path f = make_file("f");
  fault::only_under(dir().native());
  for (const char* call : {"stat", "lstat"}) {
    SCOPED_TRACE(call);
    const bool follow = std::strcmp(call, "stat") == 0;
    // A null pointer selects the throwing overload and a non-null one the overload that fills the
    // code, so one lambda covers all four calls.
    auto query = [&](fs::error_code* ec) {
      return follow ? (ec ? fs::status(f, *ec) : fs::status(f))
                    : (ec ? fs::symlink_status(f, *ec) : fs::symlink_status(f));
    };
    fault::fail(call, ELOOP);
    fs::error_code ec;
    EXPECT_EQ(query(&ec), fs::file_status());
    EXPECT_TRUE(HasError(ec, ELOOP, "system"));
    // A different errno from the first half shows that the exception reports this fault and not
    // the earlier ELOOP.
    fault::fail(call, ENAMETOOLONG);
    EXPECT_TRUE(ThrowsFsError([&] { query(nullptr); }, ENAMETOOLONG, "system", message, f));
  }
}

TEST_F(Status, PredicatesOnPaths) {
  const fs::path file = make_file("file");
  const fs::path d = make_dir("dir");
  const fs::path link = make_symlink("dir", "link");
  const fs::path fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct row {
    fs::path p;
    bool exists, regular, directory, symlink, other;
  };
  // The link row is true for both directory and symlink: is_directory follows the link to dir,
  // while is_symlink looks at the link itself. The fifo is "other" because it exists but is
  // neither a regular file, a directory nor a symlink.
  const row rows[] = {
      {file, true, true, false, false, false},
      {d, true, false, true, false, false},
      {link, true, false, true, true, false},
      {fifo, true, false, false, false, true},
      {at("missing"), false, false, false, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.p.native());
    fs::error_code ec;
    EXPECT_EQ(fs::exists(r.p), r.exists);
    EXPECT_EQ(fs::exists(r.p, ec), r.exists);
    EXPECT_EQ(fs::is_regular_file(r.p), r.regular);
    EXPECT_EQ(fs::is_regular_file(r.p, ec), r.regular);
    EXPECT_EQ(fs::is_directory(r.p), r.directory);
    EXPECT_EQ(fs::is_directory(r.p, ec), r.directory);
    EXPECT_EQ(fs::is_symlink(r.p), r.symlink);
    EXPECT_EQ(fs::is_symlink(r.p, ec), r.symlink);
    EXPECT_EQ(fs::is_other(r.p), r.other);
    EXPECT_EQ(fs::is_other(r.p, ec), r.other);
    // A missing path makes the predicates false and still leaves ENOENT in the code. The value
    // checked is the one from the last call, is_other.
    EXPECT_TRUE(HasError(ec, r.exists ? 0 : ENOENT, "system"));
  }
}

TEST(FileStatusValue, PredicatesByKind) {
  struct row {
    fs::file_type type;
    bool known, exists, other;
  };
  // Only status_error is unknown, and only it and file_not_found do not exist. type_unknown counts
  // as existing and as other: something is there, though its kind could not be told.
  const row rows[] = {
      {fs::status_error, false, false, false}, {fs::file_not_found, true, false, false},
      {fs::regular_file, true, true, false},   {fs::directory_file, true, true, false},
      {fs::symlink_file, true, true, false},   {fs::block_file, true, true, true},
      {fs::character_file, true, true, true},  {fs::fifo_file, true, true, true},
      {fs::socket_file, true, true, true},     {fs::reparse_file, true, true, true},
      {fs::type_unknown, true, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.type));
    const fs::file_status s(r.type);
    EXPECT_EQ(fs::status_known(s), r.known);
    EXPECT_EQ(fs::exists(s), r.exists);
    EXPECT_EQ(fs::is_other(s), r.other);
    EXPECT_EQ(fs::is_regular_file(s), r.type == fs::regular_file);
    EXPECT_EQ(fs::is_directory(s), r.type == fs::directory_file);
    EXPECT_EQ(fs::is_symlink(s), r.type == fs::symlink_file);
    EXPECT_EQ(fs::is_block_file(s), r.type == fs::block_file);
    EXPECT_EQ(fs::is_character_file(s), r.type == fs::character_file);
    EXPECT_EQ(fs::is_fifo(s), r.type == fs::fifo_file);
    EXPECT_EQ(fs::is_socket(s), r.type == fs::socket_file);
  }
  const fs::file_status def;
  EXPECT_EQ(def.type(), fs::status_error);
  EXPECT_EQ(def.permissions(), fs::perms_not_known);
}

TEST(FileStatusValue, PermsWorkAsABitMask) {
  // These are compile-time checks, so the operators must be constexpr. In octal they read 0400 |
  // 0200 = 0600, 0777 & 070 = 070, 0777 ^ 07 = 0770, and 0700 without 0100 = 0600.
  static_assert((fs::owner_read | fs::owner_write) == fs::perms(0600), "");
  static_assert((fs::all_all & fs::group_all) == fs::group_all, "");
  static_assert((fs::all_all ^ fs::others_all) == fs::perms(0770), "");
  static_assert((~fs::owner_exe & fs::owner_all) == fs::perms(0600), "");
  fs::perms p = fs::no_perms;
  p |= fs::set_uid_on_exe;
  p |= fs::owner_all;
  p &= ~fs::owner_write;
  p ^= fs::sticky_bit;
  // Traced in octal: 04000, then 04700 with owner_all, 04500 without owner_write, and 05500 once
  // the sticky bit is toggled on. The hex terms are 04000, 0400, 0100 and 01000.
  EXPECT_EQ(p, fs::perms(0x800 | 0x100 | 0x40 | 0x200));
  EXPECT_EQ(p & fs::perms_mask, p);
  // The three option flags lie outside perms_mask, so masking removes them and they cannot be
  // mistaken for mode bits.
  EXPECT_EQ((fs::add_perms | fs::remove_perms | fs::symlink_perms) & fs::perms_mask, fs::no_perms);
}

}  // namespace
