// SPDX-License-Identifier: MIT

// Reading link texts and making symbolic and hard links, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using fs::error_code;
using orvex::system::system_category;
using orvex_test::HasError;
using orvex_test::NoDescriptorLeak;
using orvex_test::ThrowsFsError;

// A link text of `n` bytes whose every position differs from its
// neighbours, so a cut or shifted copy shows.
std::string text_of(std::size_t n) {
  // The letters repeat every 26 bytes and a slash stands at every 64th: positions 62, 63 and 64
  // hold 'k', '/' and 'm'. The slashes also keep each component at 63 bytes or fewer, well under
  // the usual limit for a name.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i % 64 == 63) ? '/' : static_cast<char>('a' + i % 26);
  return s;
}

class Links : public orvex_test::TempDirTest {};

TEST_F(Links, TextsAroundTheLocalBufferSizeAreReadWhole) {
  NoDescriptorLeak guard;
  struct row {
    std::size_t length;
    // readlink does not say whether it cut the text, so a full buffer has to count as cut. A text
    // of 1023 bytes leaves a byte free and is done in one call; 1024 bytes fill the local buffer
    // exactly and need a second call, and 2048 bytes fill the second buffer too and need a third.
    int readlink_calls;  // 1024 local, then 2048, 4096, ...
  };
  // 4095 is the longest text the system keeps.
  const row rows[] = {{1, 1}, {1023, 1}, {1024, 2}, {1025, 2}, {2047, 2}, {2048, 3}, {4095, 3}};
  fault::only_under(dir().native());
  for (const row& r : rows) {
    SCOPED_TRACE(r.length);
    const std::string text = text_of(r.length);
    const fs::path link = make_symlink(text, "l" + std::to_string(r.length));
    // The counter runs on from row to row, so each row looks at the difference across its own
    // read.
    const int before = fault::calls("readlink");
    // Starting from an error shows that a successful read clears ec.
    error_code ec(EIO, system_category());
    EXPECT_EQ(fs::read_symlink(link, ec).native(), text);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(fault::calls("readlink") - before, r.readlink_calls);
  }
}

TEST_F(Links, ReadingSomethingThatIsNotALink) {
  const char* message = "orvex::filesystem::read_symlink";
  const fs::path file = make_file("file");
  const fs::path d = make_dir("d");
  struct row {
    fs::path p;
    int err;
  };
  // readlink answers EINVAL for an object that exists but is not a link, whether file or
  // directory, and ENOENT when there is nothing at the path.
  for (const row& r : {row{file, EINVAL}, row{d, EINVAL}, row{at("missing"), ENOENT}}) {
    SCOPED_TRACE(r.p.native());
    error_code ec;
    EXPECT_TRUE(fs::read_symlink(r.p, ec).empty());
    EXPECT_TRUE(HasError(ec, r.err, "system"));
    EXPECT_TRUE(ThrowsFsError([&] { fs::read_symlink(r.p); }, r.err, "system", message, r.p));
  }
}

TEST_F(Links, TextsAreKeptVerbatimAndNeedNoTarget) {
  make_dir("sub");
  make_file("x");
  struct row {
    const char* name;
    const char* text;
  };
  // Each text would change if it were normalized, made absolute or checked against a target:
  // "./a//b/" must keep its dot, its double slash and its trailing slash.
  const row rows[] = {{"up", "../x"},
                      {"dangling", "no/such/target"},
                      {"odd", "./a//b/"},
                      {"absolute", "/abs/elsewhere"}};
  for (const row& r : rows) {
    const char* text = r.text;
    SCOPED_TRACE(text);
    const fs::path link = at(std::string("sub/") + r.name);
    error_code ec(EIO, system_category());
    fs::create_symlink(text, link, ec);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(fs::read_symlink(link).native(), text);
    // symlink_status looks at the link itself, so the dangling row is a link here as well; status,
    // used below, follows it and reports file_not_found without throwing.
    EXPECT_EQ(fs::symlink_status(link).type(), fs::symlink_file);
  }
  // '../x' resolves from the link's directory, not the working directory.
  EXPECT_EQ(fs::status(at("sub/up")).type(), fs::regular_file);
  // The dangling one.
  EXPECT_EQ(fs::status(at("sub/dangling")).type(), fs::file_not_found);
}

TEST_F(Links, MakingALinkOverAnExistingNameNamesTheTargetFirst) {
  // The four bytes of content are measured at the end, to show that the refused calls left the
  // file as it was.
  const fs::path existing = make_file("existing", "keep");
  struct row {
    const char* message;
    // The pointer types choose between the overloads: the same function name initializes both
    // members, once with the error_code parameter and once without.
    void (*with_code)(const fs::path&, const fs::path&, error_code&);
    void (*throwing)(const fs::path&, const fs::path&);
  };
  const row rows[] = {
      {"orvex::filesystem::create_symlink", fs::create_symlink, fs::create_symlink},
      {"orvex::filesystem::create_directory_symlink", fs::create_directory_symlink,
       fs::create_directory_symlink},
  };
  // This target does not exist, which is no obstacle to a symbolic link, so EEXIST can only be
  // about the name of the new link.
  const fs::path target("some/target");
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    error_code ec;
    r.with_code(target, existing, ec);
    EXPECT_TRUE(HasError(ec, EEXIST, "system"));
    EXPECT_TRUE(ThrowsFsError([&] { r.throwing(target, existing); }, EEXIST, "system", r.message,
                              target, existing));
  }
  EXPECT_EQ(fs::symlink_status(existing).type(), fs::regular_file);
  EXPECT_EQ(fs::file_size(existing), 4u);
}

TEST_F(Links, DirectorySymlinkIsAnOrdinaryLink) {
  const fs::path d = make_dir("d");
  const fs::path f = make_file("f");
  // Both calls make the same kind of link as create_symlink would; the type that status reports
  // comes from the target alone.
  fs::create_directory_symlink(d, at("to_dir"));
  fs::create_directory_symlink(f, at("to_file"));  // nothing checks the kind
  EXPECT_EQ(fs::status(at("to_dir")).type(), fs::directory_file);
  EXPECT_EQ(fs::status(at("to_file")).type(), fs::regular_file);
  EXPECT_EQ(fs::read_symlink(at("to_dir")), d);
}

TEST_F(Links, HardLinks) {
  const char* message = "orvex::filesystem::create_hard_link";
  const fs::path f = make_file("f", "abc");
  error_code ec(EIO, system_category());
  fs::create_hard_link(f, at("h"), ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  // The original name and the new one each count, hence 2.
  EXPECT_EQ(fs::hard_link_count(f), 2u);
  EXPECT_TRUE(fs::equivalent(f, at("h")));

  // A directory cannot be hard-linked; the system's own error is reported.
  const fs::path d = make_dir("d");
  const fs::path probe = at("probe");
  // The plain system call is tried first to learn which error this system gives, so the test does
  // not fix one code. It must fail, or there would be no error to compare with.
  ASSERT_NE(::link(d.c_str(), probe.c_str()), 0);
  // Saved at once, because later calls may overwrite errno.
  const int dir_errno = errno;
  const fs::path new_link = at("dir_link");
  fs::create_hard_link(d, new_link, ec);
  EXPECT_TRUE(HasError(ec, dir_errno, "system"));
  EXPECT_TRUE(ThrowsFsError([&] { fs::create_hard_link(d, new_link); }, dir_errno, "system",
                            message, d, new_link));

  // The failed attempts above made nothing at new_link, so the name is still free and the error
  // here comes from the missing source.
  const fs::path missing = at("missing");
  EXPECT_TRUE(ThrowsFsError([&] { fs::create_hard_link(missing, new_link); }, ENOENT, "system",
                            message, missing, new_link));
}

}  // namespace
