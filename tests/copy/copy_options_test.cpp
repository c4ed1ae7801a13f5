// SPDX-License-Identifier: MIT

// Copies of one file under copy_options: each choice for an existing
// destination, links and other kinds at the destination, sources that are
// not regular files, replacements that fail part-way, the ways the bytes
// move and their fallbacks, holes, modes and set-ID bits.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvex/filesystem.hpp"
#include "platform/features.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using fs::copy_options;
using fs::error_code;
using orvex_test::content_of;
using orvex_test::HasError;
using orvex_test::NoDescriptorLeak;
using orvex_test::pattern;
using orvex_test::stale;
using orvex_test::ThrowsFsError;

// Handed to ThrowsFsError wherever the throwing form is expected to fail, together with the two
// paths given to the call.
const char message[] = "orvex::filesystem::copy_file";

// The call that moves a file's bytes in this build when nothing is refused:
// the in-kernel copy, or the buffer's writes.
const char* const data_call = ORVEX_FS_HAVE_COPY_FILE_RANGE ? "copy_file_range" : "write";

using orvex_test::lstat_of;
using orvex_test::mode_of;

// Rests on lstat_of giving a zero mode for a missing name. An existing file has its type bits in
// st_mode, so even one with permissions 0 counts as there, and so does a dangling link, because
// the link itself is looked at.
bool exists_here(const fs::path& p) { return lstat_of(p).st_mode != 0; }

// The names in a directory, "." and ".." left out.
std::set<std::string> names_in(const fs::path& dir) {
  // The set drops the order of the listing, so a test can compare the whole directory with a
  // literal set and see a leftover temporary or a missing file at once.
  const std::vector<std::string> names = orvex_test::listing_of(dir);
  return std::set<std::string>(names.begin(), names.end());
}

// The default flags follow a link at p; AT_SYMLINK_NOFOLLOW sets the times of the link itself. A
// failed ASSERT here leaves this helper but not the test that called it.
void set_times(const fs::path& p, struct timespec atime, struct timespec mtime, int flags = 0) {
  const struct timespec times[2] = {atime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, flags), 0) << std::strerror(errno);
}

// Both fields have to match: a copy that kept the seconds and lost the nanoseconds is not the same
// time.
bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The number serves as trace text and also as a file name suffix, so different options give
// different destination names within one directory.
std::string options_text(copy_options o) {
  return std::to_string(static_cast<unsigned>(o));
}

// Several tests compare names_in(dir()) with an exact set or count. A file added to such a test
// must be added to that set or count too.
class CopyFileOptions : public orvex_test::TempDirTest {};

// --- each choice on a single file ------------------------------------------------------

TEST_F(CopyFileOptions, NewDestinationIsCopiedUnderEveryChoice) {
  const std::string data = pattern(70000);
  const fs::path from = make_file("from", data);
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  // Five choices make five differently named copies, which with the source gives the 6 names
  // expected after the loop. With nothing at the destination, keep_existing has nothing to keep
  // and replace_older nothing to compare with, so both copy.
  for (const copy_options o :
       {copy_options::none, copy_options::keep_existing, copy_options::replace_existing,
        copy_options::replace_older, copy_options::keep_times | copy_options::recursive}) {
    SCOPED_TRACE(options_text(o));
    NoDescriptorLeak guard;
    const fs::path to = at("to" + options_text(o));
    // Starting from stale rather than from a default error_code makes the check below tell whether
    // a successful call sets ec, instead of leaving it as it was.
    error_code ec = stale;
    EXPECT_TRUE(fs::copy_file(from, to, o, ec));
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(content_of(to), data);
    EXPECT_EQ(mode_of(to), 0640);
  }
  // Nothing but the copies: no temporary is ever left.
  EXPECT_EQ(names_in(dir()).size(), 6u);

  // A destination without a directory part is made in the working directory.
  NoDescriptorLeak guard;
  // The working directory belongs to the whole process, so the result is held in a bool and the
  // old directory put back before it is checked.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir());
  const bool copied = fs::copy_file(from, "plain", copy_options::none);
  fs::current_path(old_cwd);
  EXPECT_TRUE(copied);
  EXPECT_EQ(content_of(at("plain")), data);
}

// Each choice runs through both forms of the call: with an error_code, where failure is a false
// result and a code, and without one, where only the EEXIST row throws. Keeping the old file is a
// false result without an error in both.
TEST_F(CopyFileOptions, ExistingDestinationGetsWhatTheChoiceSays) {
  struct row {
    copy_options options;
    bool copied;
    int err;  // EEXIST for the default
  };
  const row rows[] = {
      {copy_options::none, false, EEXIST},
      {copy_options::keep_existing, false, 0},
      {copy_options::replace_existing, true, 0},
      {copy_options::replace_older, true, 0},  // the destination is older
  };
  const fs::path from = make_file("from", "new bytes");
  // The source's 0751 and the old file's 0604 differ, so the mode at the destination tells which
  // file is there.
  ASSERT_EQ(::chmod(from.c_str(), 0751), 0);
  for (const row& r : rows) {
    for (const bool with_code : {true, false}) {
      SCOPED_TRACE(testing::Message() << options_text(r.options) << (with_code ? " ec" : ""));
      NoDescriptorLeak guard;
      const fs::path to = make_file("to", "the old contents");
      ASSERT_EQ(::chmod(to.c_str(), 0604), 0);
      // An mtime of 1000 seconds after the epoch is far behind that of the source, which was just
      // written, so replace_older has a reason to copy.
      set_times(to, {1000, 0}, {1000, 0});
      // A second hard link to the old file.
      ASSERT_EQ(::link(to.c_str(), at("second").c_str()), 0);
      // A changed inode number shows that a new file took over the name rather than the old one
      // being rewritten. The second link keeps the old inode in use, so its number cannot be given
      // to the new file by chance.
      const ino_t old_ino = lstat_of(to).st_ino;
      if (with_code) {
        error_code ec = stale;
        EXPECT_EQ(fs::copy_file(from, to, r.options, ec), r.copied);
        EXPECT_TRUE(HasError(ec, r.err, "system"));
      } else if (r.err != 0) {
        EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(from, to, r.options); }, r.err, "system",
                                  message, from, to));
      } else {
        EXPECT_EQ(fs::copy_file(from, to, r.options), r.copied);
      }
      if (r.copied) {
        // A new file under the old name, with the source's mode; the other
        // link keeps the old file.
        EXPECT_EQ(content_of(to), "new bytes");
        EXPECT_EQ(mode_of(to), 0751);
        EXPECT_NE(lstat_of(to).st_ino, old_ino);
        EXPECT_EQ(content_of(at("second")), "the old contents");
      } else {
        EXPECT_EQ(content_of(to), "the old contents");
        EXPECT_EQ(mode_of(to), 0604);
        EXPECT_EQ(lstat_of(to).st_ino, old_ino);
      }
      // Checked after refused and successful copies alike: neither may leave a temporary beside
      // the destination.
      EXPECT_EQ(names_in(dir()), (std::set<std::string>{"from", "second", "to"}));
      ::unlink(to.c_str());
      ::unlink(at("second").c_str());
    }
  }
}

// A file name may have 255 bytes. Putting just a dot before this one would already make 256, so a
// temporary named after its destination has to cut the name short.
TEST_F(CopyFileOptions, LongestNameIsReplacedThroughATemporaryThatFits) {
  NoDescriptorLeak guard;
  const fs::path from = make_file("from", "new");
  const std::string name(255, 'n');
  const fs::path to = make_file(name, "old");
  ASSERT_EQ(content_of(to), "old");
  std::string temporary;
  // The rename is the step that puts the finished temporary in place, so the hook sees the
  // temporary's name there. It takes a copy, since the temporary no longer exists under that name
  // once the call is done.
  fault::on_call("renameat", [&](const char* p) { temporary = p ? p : ""; });
  EXPECT_TRUE(fs::copy_file(from, to, copy_options::replace_existing));
  fault::reset();
  EXPECT_EQ(content_of(to), "new");
  EXPECT_LE(temporary.size(), 255u);
  // The temporary starts with a dot and at least the first 100 bytes of the name, so the long name
  // is shortened and not dropped.
  EXPECT_EQ(temporary.rfind("." + name.substr(0, 100), 0), 0u) << temporary;
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"from", name}));
}

// The copy is made only when the source is strictly newer. One nanosecond is enough
// (2000.000000500 against 2000.000000499), equal times are not, and a larger nanosecond part does
// not outweigh a smaller second, as the row with 1999.999999999 shows from both sides.
TEST_F(CopyFileOptions, ReplaceOlderComparesModificationTimesToTheNanosecond) {
  struct row {
    struct timespec from, to;
    bool copied;
  };
  const row rows[] = {
      {{2000, 500}, {2000, 499}, true},
      {{2000, 0}, {1999, 999999999}, true},
      {{2000, 500}, {2000, 500}, false},
      {{2000, 500}, {2000, 501}, false},
      {{1999, 999999999}, {2000, 0}, false},
  };
  const fs::path from = make_file("from", "source");
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.from.tv_sec << "." << r.from.tv_nsec << " vs "
                                    << r.to.tv_sec << "." << r.to.tv_nsec);
    NoDescriptorLeak guard;
    const fs::path to = make_file("to", "destination");
    // Writing a file moves its mtime, so the times are set after make_file has written the
    // destination. The source is set anew too, because each row gives it a different time.
    set_times(from, {1, 0}, r.from);
    set_times(to, {1, 0}, r.to);
    error_code ec = stale;
    EXPECT_EQ(fs::copy_file(from, to, copy_options::replace_older, ec), r.copied);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(content_of(to), r.copied ? "source" : "destination");
  }
}

TEST_F(CopyFileOptions, KeepTimesGivesTheSourcesTimesToTheNanosecond) {
  const fs::path from = make_file("from", "timed");
  // The two times differ in both fields, so a copy that swapped them, or gave one to both, would
  // fail the comparison.
  const struct timespec atime = {1000000000, 123456789};
  const struct timespec mtime = {1100000000, 987654321};
  struct row {
    copy_options options;
    bool existing;
  };
  const row rows[] = {
      {copy_options::keep_times, false},
      {copy_options::keep_times | copy_options::replace_existing, true},
      {copy_options::none, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(options_text(r.options));
    NoDescriptorLeak guard;
    const fs::path to = at("to");
    ::unlink(to.c_str());
    // With replace_existing the times have to reach the new file that takes the name; with the
    // other rows there is no old file at all.
    if (r.existing) make_file("to", "old");
    // Each copy reads the source, which may move its access time on.
    set_times(from, atime, mtime);
    EXPECT_TRUE(fs::copy_file(from, to, r.options));
    // The status is taken before content_of reads the copy. That read may move the access time,
    // all the more as it lies before the modification time, and the comparison would then fail for
    // a correct copy.
    const struct stat st = lstat_of(to);
    const bool keep = fs::has(r.options, copy_options::keep_times);
    // Without keep_times both comparisons must come out false: the copy then has the times of its
    // own making, far from the two set on the source.
    EXPECT_EQ(same_time(st.st_mtim, mtime), keep);
    EXPECT_EQ(same_time(st.st_atim, atime), keep);
    EXPECT_EQ(content_of(to), "timed");
  }
}

TEST_F(CopyFileOptions, TwoChoicesOfOneGroupAreRefusedBeforeAnything) {
  const fs::path from = make_file("from", "x");
  const fs::path to = at("to");
  // Three masks combine choices about an existing destination, one of them with keep_times added,
  // which does not excuse the clash. The last combines two choices about links and is refused
  // although the source is a regular file.
  for (const copy_options o :
       {copy_options::keep_existing | copy_options::replace_existing,
        copy_options::replace_existing | copy_options::replace_older,
        copy_options::keep_existing | copy_options::replace_older | copy_options::keep_times,
        copy_options::skip_links | copy_options::follow_links}) {
    SCOPED_TRACE(options_text(o));
    NoDescriptorLeak guard;
    fault::reset();
    error_code ec;
    EXPECT_FALSE(fs::copy_file(from, to, o, ec));
    EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
    EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(from, to, o); }, EINVAL, "generic", message,
                              from, to));
    // The reset at the top of the loop starts the counts again, so the zero covers both calls
    // above: the options are judged before either path is opened.
    EXPECT_EQ(fault::calls("open") + fault::calls("openat"), 0);
  }
  EXPECT_FALSE(exists_here(to));
}

// --- what the destination is ---------------------------------------------------------

TEST_F(CopyFileOptions, LinkAtTheDestinationIsReplacedNeverWrittenThrough) {
  // Made before victim, so victim is no older than the source. If replace_older looked through the
  // link at its target, it would find nothing to replace; the row that expects a copy holds
  // because the link's own time is compared.
  const fs::path from = make_file("from", "copied bytes");
  const fs::path victim = make_file("victim", "the link's target");
  struct row {
    const char* what;
    const char* target;  // of the link at the destination
    copy_options options;
    bool copied;
    int err;
  };
  // A dangling link still counts as an existing destination: the default gives EEXIST for it just
  // as for a link with a target. A null target stands for the absolute path of "absent", the
  // others are relative names.
  const row rows[] = {
      {"default", "victim", copy_options::none, false, EEXIST},
      {"keep", "victim", copy_options::keep_existing, false, 0},
      {"replace", "victim", copy_options::replace_existing, true, 0},
      {"replace older", "victim", copy_options::replace_older, true, 0},
      {"dangling, default", "absent", copy_options::none, false, EEXIST},
      {"dangling, replace", "absent", copy_options::replace_existing, true, 0},
      {"dangling, absolute, replace", nullptr, copy_options::replace_existing, true, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    NoDescriptorLeak guard;
    const fs::path to =
        make_symlink(r.target ? std::string(r.target) : at("absent").native(), "to");
    // The link's own time is old; its target's is new.
    set_times(to, {1000, 0}, {1000, 0}, AT_SYMLINK_NOFOLLOW);
    error_code ec = stale;
    EXPECT_EQ(fs::copy_file(from, to, r.options, ec), r.copied);
    EXPECT_TRUE(HasError(ec, r.err, "system"));
    // The link is there afterwards exactly when nothing was copied. This needs lstat, since
    // reading through a surviving link would look like an ordinary file.
    EXPECT_EQ(S_ISLNK(lstat_of(to).st_mode), !r.copied);
    if (r.copied) {
      EXPECT_EQ(content_of(to), "copied bytes");
    }
    // Writing through the link would change victim, and opening a dangling one with O_CREAT would
    // make "absent". Neither may happen, whatever the row's outcome.
    EXPECT_EQ(content_of(victim), "the link's target");
    EXPECT_FALSE(exists_here(at("absent")));
    ::unlink(to.c_str());
  }
}

TEST_F(CopyFileOptions, SourceItselfAtTheDestinationIsRefusedBeforeAnythingIsWritten) {
  const std::string data = pattern(100000);
  // Each pair names the same file by two paths; hard links, symbolic links and the plain name are
  // among the entries in the directory.
  const std::vector<path_pair> pairs = make_same_file_pairs(data);
  const fs::path f = at("f");
  for (const path_pair& r : pairs) {
    // A file is not newer than itself, so a comparison of times alone would let replace_older pass
    // over it without an error. EINVAL is expected for it too, so being the same file counts
    // before the age.
    for (const copy_options o : {copy_options::replace_existing, copy_options::replace_older}) {
      SCOPED_TRACE(r.from.native() + " -> " + r.to.native() + " " + options_text(o));
      NoDescriptorLeak guard;
      fault::reset();
      error_code ec;
      EXPECT_FALSE(fs::copy_file(r.from, r.to, o, ec));
      EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
      EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(r.from, r.to, o); }, EINVAL, "generic",
                                message, r.from, r.to));
      // Counted over both forms of the call. A write, an in-kernel copy or a clone would mean that
      // work on the bytes had begun before the two paths were found to be one file.
      EXPECT_EQ(fault::calls("copy_file_range") + fault::calls("write") + fault::calls("ioctl"),
                0);
    }
    // Without replacing it is an existing destination like any other.
    error_code ec;
    EXPECT_FALSE(fs::copy_file(r.from, r.to, copy_options::none, ec));
    EXPECT_TRUE(HasError(ec, EEXIST, "system"));
    EXPECT_FALSE(fs::copy_file(r.from, r.to, copy_options::keep_existing, ec));
    EXPECT_TRUE(HasError(ec, 0, "system"));
  }
  // The contents are checked after all pairs and options have run, as truncating or overwriting
  // any of the names would have damaged the one file behind them.
  EXPECT_EQ(content_of(f), data);
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"f", "hard", "rel_to_f", "to_f"}));
}

// ENOENT occurs with both categories: "generic" for an empty path, "system" when a directory on
// the way is missing. Comparing the value alone would not tell these two refusals apart.
TEST_F(CopyFileOptions, DestinationsThatNoCopyReplaces) {
  const fs::path from = make_file("from", "x");
  const fs::path d = make_dir("d");
  make_file("d/member", "kept");
  const fs::path fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  make_file("file", "a file");
  struct row {
    const char* what;
    fs::path to;
    copy_options options;
    int err;
    const char* category;
  };
  // A directory is EISDIR only when replacing is asked for. Under the default it gives EEXIST, so
  // the choice about existing files is answered before the kind of the destination matters. A
  // trailing separator is EISDIR even though nothing exists under that name.
  const row rows[] = {
      {"directory, replace", d, copy_options::replace_existing, EISDIR, "generic"},
      {"directory, replace older", d, copy_options::replace_older, EISDIR, "generic"},
      {"directory, default", d, copy_options::none, EEXIST, "system"},
      {"pipe, replace", fifo, copy_options::replace_existing, EINVAL, "generic"},
      {"trailing separator", fs::path(at("new").native() + "/"), copy_options::none, EISDIR,
       "generic"},
      {"dot", at("d/."), copy_options::replace_existing, EISDIR, "generic"},
      {"dot dot", at("d/.."), copy_options::replace_existing, EISDIR, "generic"},
      {"empty", fs::path(), copy_options::none, ENOENT, "generic"},
      {"missing directory", at("none/to"), copy_options::none, ENOENT, "system"},
      {"a file as directory", at("file/to"), copy_options::none, ENOTDIR, "system"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    NoDescriptorLeak guard;
    error_code ec = stale;
    EXPECT_FALSE(fs::copy_file(from, r.to, r.options, ec));
    EXPECT_TRUE(HasError(ec, r.err, r.category));
    EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(from, r.to, r.options); }, r.err, r.category,
                              message, from, r.to));
  }
  // The member inside d, the pipe and the exact set of names show that the refusals changed
  // nothing, and that "new" was not made as a file with its separator dropped.
  EXPECT_EQ(content_of(at("d/member")), "kept");
  EXPECT_TRUE(S_ISFIFO(lstat_of(fifo).st_mode));
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"d", "fifo", "file", "from"}));
}

TEST_F(CopyFileOptions, ReplacingNeedsAWritableDirectory) {
  const fs::path d = make_dir("d");
  const fs::path from = make_file("from", "new");
  const fs::path to = make_file("d/to", "old");
  // Giving the file away needs root, so this comes before the part that runs without privileges.
  // The directory stays with its owner, and 0755 gives others no right to create or rename entries
  // in it.
  ASSERT_EQ(::chown(to.c_str(), orvex_test::unprivileged_id, orvex_test::unprivileged_id), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  // The file is the user's and writable, its directory is not: writing in
  // place would do, a replacement cannot be made.
  EXPECT_TRUE(orvex_test::RunUnprivileged([&]() -> std::string {
    // Inside this function a failure is reported by the returned text and success by an empty
    // string, not by the EXPECT macros. EACCES must reach the caller as it is; falling back to
    // writing in place would succeed here and break the promise that a failed replacement leaves
    // the old file whole.
    error_code ec;
    fs::copy_file(from, to, copy_options::replace_existing, ec);
    if (ec.value() != EACCES) return "expected EACCES, got " + ec.message();
    if (content_of(to) != "old") return "the old file changed";
    if (names_in(d) != std::set<std::string>{"to"}) return "something was left in the directory";
    return "";
  }));
}

// --- what the source is --------------------------------------------------------------

TEST_F(CopyFileOptions, SourcesThatAreNotRegularFilesAreRefusedUnread) {
  const fs::path fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path sock = at("sock");
  // Binding the socket makes its entry in the directory, and closing the descriptor does not
  // remove it, so the path stays as a source of kind socket.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array. Strictly less leaves room for the terminating NUL that strcpy
  // writes.
  ASSERT_LT(sock.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  struct row {
    fs::path from;
    int err;
    const char* category;
  };
  // Links are followed before the kind is judged: link_to_d gives the directory's EISDIR, and the
  // dangling link gives the ENOENT of its missing target.
  const row rows[] = {
      {make_dir("d"), EISDIR, "generic"},
      {fifo, EINVAL, "generic"},
      {"/dev/null", EINVAL, "generic"},
      {sock, EINVAL, "generic"},
      {make_symlink("d", "link_to_d"), EISDIR, "generic"},
      {at("missing"), ENOENT, "system"},
      {make_symlink("missing", "dangling"), ENOENT, "system"},
  };
  // A read of the pipe would wait for a writer for ever.
  ::alarm(20);
  // The alarm covers the whole loop and is cancelled after it. If a copy did block on the pipe,
  // the signal would end the process instead of leaving the run hanging.
  for (const row& r : rows) {
    for (const copy_options o : {copy_options::none, copy_options::replace_existing}) {
      SCOPED_TRACE(r.from.native() + " " + options_text(o));
      NoDescriptorLeak guard;
      fault::reset();
      const fs::path to = at("to");
      error_code ec;
      EXPECT_FALSE(fs::copy_file(r.from, to, o, ec));
      EXPECT_TRUE(HasError(ec, r.err, r.category));
      EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(r.from, to, o); }, r.err, r.category, message,
                                r.from, to));
      // No byte may be asked for in either form of the call, and no destination may appear, so the
      // kind of the source is settled before the destination is made.
      EXPECT_EQ(fault::calls("read") + fault::calls("copy_file_range"), 0);
      EXPECT_FALSE(exists_here(to));
    }
  }
  ::alarm(0);
}

TEST_F(CopyFileOptions, LinkAsSourceIsFollowed) {
  NoDescriptorLeak guard;
  make_file("target", "behind the link");
  const fs::path link = make_symlink("target", "link");
  EXPECT_TRUE(fs::copy_file(link, at("to"), copy_options::none));
  // The kind is checked as well as the contents: a copied link in the same directory would still
  // lead to "target" and read the same.
  EXPECT_FALSE(S_ISLNK(lstat_of(at("to")).st_mode));
  EXPECT_EQ(content_of(at("to")), "behind the link");
}

TEST_F(CopyFileOptions, FileOfProcWhoseSizeReadsZeroIsCopiedWhole) {
  NoDescriptorLeak guard;
  const fs::path from = "/proc/version";
  // The precondition of the test. A copy that moved st_size bytes would move none and still report
  // success; only reading until the source ends gives the text.
  ASSERT_EQ(lstat_of(from).st_size, 0);
  const std::string expected = content_of(from);
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(fs::copy_file(from, at("version"), copy_options::none));
  EXPECT_EQ(content_of(at("version")), expected);
}

// --- modes ---------------------------------------------------------------------------

TEST_F(CopyFileOptions, ModesAreTheSourcesExactlyAndNeverOpenToOthersBeforehand) {
  // The mask is the process's own and is put back at the end. Under 077 a mode passed when
  // creating a file loses its group and other bits, 0754 becoming 0700, so the exact modes
  // expected below need the mode set on the finished copy.
  const mode_t old_mask = ::umask(077);
  const std::string data = pattern(200000);
  for (const int mode : {0754, 0644, 0444, 0, 01777, 0666}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::oct << mode << (existing ? " replacing" : ""));
      NoDescriptorLeak guard;
      const fs::path from = make_file("from", data);
      ASSERT_EQ(::chmod(from.c_str(), static_cast<mode_t>(mode)), 0);
      const fs::path to = at("to");
      if (existing) make_file("to", "old");
      // While the bytes move, whatever the copy made is its owner's alone.
      fault::fail("ioctl", EOPNOTSUPP);
      std::vector<std::string> seen;
      // The hook runs when the bytes move and lists the directory at that moment. What is neither
      // the source nor the old destination is the copy in progress, whose final mode must not be
      // on it yet: for 0666, others could otherwise open it half-written.
      fault::on_call(data_call, [&](const char*) {
        for (const std::string& name : names_in(dir())) {
          if (name == "from" || (existing && name == "to")) continue;
          seen.push_back(name);
          EXPECT_EQ(mode_of(at(name)) & 077, 0) << name;
        }
      });
      EXPECT_TRUE(fs::copy_file(from, to, existing ? copy_options::replace_existing
                                                   : copy_options::none));
      fault::reset();
      // Without this a hook that did not run would let the permission check pass unseen, and
      // front() needs an element.
      ASSERT_FALSE(seen.empty());
      if (existing) {
        // A temporary beside it, named after it.
        EXPECT_EQ(seen.front().rfind(".to.", 0), 0u) << seen.front();
      } else {
        // A new destination is written under its final name; a temporary is used only when there
        // is an old file to keep until the end.
        EXPECT_EQ(seen.front(), "to");
      }
      EXPECT_EQ(mode_of(to), mode);
      EXPECT_EQ(content_of(to), data);
      EXPECT_EQ(names_in(dir()), (std::set<std::string>{"from", "to"}));
      ::unlink(from.c_str());
      ::unlink(to.c_str());
    }
  }
  ::umask(old_mask);
}

TEST_F(CopyFileOptions, SetIdBitsStayOnlyForTheSameOwnerAndGroup) {
  const unsigned other = orvex_test::unprivileged_id;
  struct row {
    // The source starts as 06755. The set-user-ID bit 04000 goes when the owner differs from the
    // copy's, the set-group-ID bit 02000 when the group does: owned by other with group 0 it gives
    // 06755 - 04000 = 02755.
    unsigned uid, gid;
    int expected;
  };
  // The copy is the caller's (root, group 0).
  const row rows[] = {
      {0, 0, 06755},
      {other, 0, 02755},
      {0, other, 04755},
      {other, other, 0755},
  };
  // The chown calls below need root, and the expected bits count on the copies belonging to user 0
  // and group 0.
  ASSERT_EQ(::getuid(), 0u);
  ASSERT_EQ(::getgid(), 0u);
  for (const row& r : rows) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(testing::Message() << r.uid << ":" << r.gid << (existing ? " replacing" : ""));
      NoDescriptorLeak guard;
      const fs::path from = make_file("from", "#!/bin/sh\n");
      ASSERT_EQ(::chown(from.c_str(), r.uid, r.gid), 0);
      ASSERT_EQ(::chmod(from.c_str(), 06755), 0);  // after chown, which clears them
      const fs::path to = at("to");
      if (existing) {
        make_file("to", "old");
        // The old destination belongs to someone else, so the checks for user and group 0 show
        // that a replacement takes on the caller's identity and not that of the file it replaces.
        ASSERT_EQ(::chown(to.c_str(), other, other), 0);
      }
      EXPECT_TRUE(fs::copy_file(from, to, existing ? copy_options::replace_existing
                                                   : copy_options::none));
      const struct stat st = lstat_of(to);
      EXPECT_EQ(static_cast<int>(st.st_mode & 07777), r.expected);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 0u);
      ::unlink(from.c_str());
      ::unlink(to.c_str());
    }
  }
}

// --- failures part-way --------------------------------------------------------------

TEST_F(CopyFileOptions, FailedCopyLeavesTheOldFileWholeAndNothingOfItsOwn) {
  struct row {
    const char* what;
    std::function<void()> arm;  // armed just before the copy
    int err;
    bool replacing_only;  // the step exists only when replacing
    bool sparse;          // the source has holes
    copy_options extra;
    bool here = true;  // the build makes the call that fails
  };
  // With both in-kernel calls refused the copy goes through the buffer, which is the way that
  // makes the read and write calls the rows want to fail.
  const auto refuse_kernel_ways = [] {
    fault::fail("copy_file_range", ENOSYS);
    fault::fail("sendfile", ENOSYS);
  };
  // Closes, in order: the copy, the source, the destination's directory.
  // Opens by "openat": the source, the destination, the temporary.
  const row rows[] = {
      {"short write, then a full disk",
       [&] {
         // The first write takes 1000 bytes and the second fails, so at the time of the error the
         // copy already holds part of the data and has to be removed.
         refuse_kernel_ways();
         fault::limit("write", 1000, 1);
         fault::fail("write", ENOSPC, 2);
       },
       ENOSPC, false, false, copy_options::none},
      {"in-kernel copy: short, then a full disk",
       [] {
         // Errors differ in what they mean for the copy. ENOSYS and EXDEV make it try the next
         // way, as other rows rely on; ENOSPC and EIO end it, since another way would not cure
         // them.
         fault::limit("copy_file_range", 4096, 1);
         fault::fail("copy_file_range", ENOSPC, 2);
       },
       ENOSPC, false, false, copy_options::none, ORVEX_FS_HAVE_COPY_FILE_RANGE != 0},
      {"in-kernel copy fails", [] { fault::fail("copy_file_range", EIO); }, EIO, false, false,
       copy_options::none, ORVEX_FS_HAVE_COPY_FILE_RANGE != 0},
      {"sendfile fails",
       [] {
         // EXDEV only moves the copy on to sendfile. The number 2 lets the first sendfile call
         // through, so the failure comes after that call has had its turn.
         fault::fail("copy_file_range", EXDEV);
         fault::fail("sendfile", EIO, 2);
       },
       EIO, false, false, copy_options::none, ORVEX_FS_HAVE_SENDFILE != 0},
      {"read fails",
       [&] {
         refuse_kernel_ways();
         fault::fail("read", EIO, 3);
       },
       EIO, false, false, copy_options::none},
      {"clone fails", [] { fault::fail("ioctl", EIO); }, EIO, false, false, copy_options::none,
       ORVEX_FS_HAVE_FICLONE != 0},
      {"status of the copy", [] { fault::fail("fstat", EIO, 2); }, EIO, false, false,
       copy_options::none},
      {"mode", [] { fault::fail("fchmod", EPERM); }, EPERM, false, false, copy_options::none},
      {"times", [] { fault::fail("futimens", EPERM); }, EPERM, false, false,
       copy_options::keep_times},
      {"close of the copy", [] { fault::fail("close", EIO, 1); }, EIO, false, false,
       copy_options::none},
      {"close of the source", [] { fault::fail("close", EIO, 2); }, EIO, false, false,
       copy_options::none},
      {"rename", [] { fault::fail("renameat", EIO); }, EIO, true, false, copy_options::none},
      {"temporary", [] { fault::fail("openat", ENOSPC, 3); }, ENOSPC, true, false,
       copy_options::none},
      {"finding data", [] { fault::fail("lseek", EIO, 3); }, EIO, false, true, copy_options::none,
       ORVEX_FS_HAVE_SEEK_DATA != 0},
      // Without SEEK_DATA: the seek past the first zeros found.
      {"skipping a hole", [] { fault::fail("lseek", EIO, 1); }, EIO, false, true,
       copy_options::none, !ORVEX_FS_HAVE_SEEK_DATA},
      {"cutting to size", [] { fault::fail("ftruncate", EIO); }, EIO, false, true,
       copy_options::none},
  };
  // 3 MiB and 12345 bytes, 3158073 in all: no whole number of blocks, so the last piece is a
  // partial one.
  const std::string dense = pattern(3 * 1048576 + 12345);
  const fs::path from = make_file("from", dense);
  ASSERT_EQ(::chmod(from.c_str(), 0644), 0);
  const fs::path holey = at("holey");
  {
    const int fd = ::open(holey.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // Data at 0 and at 8 MiB, 64 KiB each. On a file system that reports holes the copy seeks for
    // data, then for the hole after it, then for the next data; the row "finding data" fails that
    // third seek.
    ASSERT_EQ(::pwrite(fd, dense.data(), 65536, 0), 65536);
    ASSERT_EQ(::pwrite(fd, dense.data(), 65536, 8 << 20), 65536);
    // Sets the length to 16 MiB without writing, which leaves a hole at the end. A copy that skips
    // it has to set its own length with ftruncate, the call the last row fails.
    ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);
    ASSERT_EQ(::close(fd), 0);
  }
  const fs::path to = at("to");
  for (const row& r : rows) {
    if (!r.here) continue;
    for (const bool existing : {true, false}) {
      // Renaming and opening a temporary do not happen for a new destination, so those faults
      // would go unused and the copy would succeed.
      if (r.replacing_only && !existing) continue;
      for (const bool with_code : {true, false}) {
        SCOPED_TRACE(testing::Message() << r.what << (existing ? ", replacing" : ", new")
                                        << (with_code ? ", ec" : ""));
        NoDescriptorLeak guard;
        // The old file is made before the reset, so its own opens, writes and closes are neither
        // counted nor hit by the faults, which are numbered from the start of the copy.
        if (existing) make_file("to", "the old file");
        const fs::path& source = r.sparse ? holey : from;
        const copy_options o = (existing ? copy_options::replace_existing : copy_options::none) |
                               r.extra;
        fault::reset();
        fault::fail("ioctl", EOPNOTSUPP);  // no shared blocks, unless the row says else
        // The row comes after the general refusal of ioctl, so that the row about the clone can
        // put its EIO in place of EOPNOTSUPP.
        r.arm();
        if (with_code) {
          error_code ec;
          EXPECT_FALSE(fs::copy_file(source, to, o, ec));
          EXPECT_TRUE(HasError(ec, r.err, "system"));
        } else {
          EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(source, to, o); }, r.err, "system",
                                    message, source, to));
        }
        // The faults end before the results are looked at; content_of and names_in would otherwise
        // risk running into them.
        fault::reset();
        if (existing) {
          EXPECT_EQ(content_of(to), "the old file");
        }
        // For a new destination "to" itself must be missing, so a partly written file is removed
        // and not left under the final name.
        EXPECT_EQ(names_in(dir()), existing ? (std::set<std::string>{"from", "holey", "to"})
                                            : (std::set<std::string>{"from", "holey"}));
        ::unlink(to.c_str());
      }
    }
  }
}

// --- the ways the bytes move --------------------------------------------------------

enum class used { never, once, some };  // once: the call that was refused

::testing::AssertionResult Used(const char* call, used expected) {
  // The count since the last fault::reset, so this has to be asked before the next reset.
  const int n = fault::calls(call);
  // "some" accepts a single call as well, while "once" demands exactly one: a way that was refused
  // must not be tried again for later pieces of the file.
  const bool ok = expected == used::never  ? n == 0
                  : expected == used::once ? n == 1
                                           : n >= 1;
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << call << " made " << n << " calls";
}

TEST_F(CopyFileOptions, EachWayRefusedInTurnGivesTheSameBytes) {
  // Without in-kernel copies every row is the buffer's, under the faults of
  // reads and writes a row arms; with one of them alone the ways in turn
  // are not these.
  constexpr bool kernel_ways = ORVEX_FS_HAVE_COPY_FILE_RANGE && ORVEX_FS_HAVE_SENDFILE;
  // A build with both in-kernel calls or with neither goes on. With neither, the expectations
  // further down become no in-kernel calls and some reads for each row.
  if (!kernel_ways && (ORVEX_FS_HAVE_COPY_FILE_RANGE || ORVEX_FS_HAVE_SENDFILE))
    GTEST_SKIP() << "one in-kernel copy without the other: the rows do not describe this build";
  struct row {
    const char* what;
    std::function<void()> arm;
    used range, send, reads;
  };
  const used never = used::never, once = used::once, some = used::some;
  const row rows[] = {
      {"no clone: in-kernel copy", [] { fault::fail("ioctl", EOPNOTSUPP); }, some, never, never},
      {"clone across file systems", [] { fault::fail("ioctl", EXDEV); }, some, never, never},
      {"no copy_file_range: sendfile",
       [] {
         // ENOTTY counts as a refusal of the clone just like EOPNOTSUPP and EXDEV. The copy then
         // asks copy_file_range once and does the rest with sendfile, without a single read.
         fault::fail("ioctl", ENOTTY);
         fault::fail("copy_file_range", ENOSYS);
       },
       once, some, never},
      {"no in-kernel copy: buffer",
       [] {
         fault::fail("copy_file_range", EXDEV);
         fault::fail("sendfile", EINVAL);
       },
       once, once, some},
      {"neither supported",
       [] {
         fault::fail("copy_file_range", EOPNOTSUPP);
         fault::fail("sendfile", ENOSYS);
       },
       once, once, some},
      {"copy_file_range moves nothing", [] { fault::pretend("copy_file_range", 0); }, once, some,
       never},
      {"neither moves anything",
       [] {
         // A first result of 0 is not taken for the end of the source, since the in-kernel calls
         // may give it for files that do have bytes. The copy moves on to the next way, down to
         // the buffer, whose reads settle it.
         fault::pretend("copy_file_range", 0);
         fault::pretend("sendfile", 0);
       },
       once, once, some},
      {"copy_file_range refused part-way",
       [] {
         // 1 MiB moves before the refusal, and sendfile has to go on from there. Starting again at
         // 0 or at a wrong offset would repeat or lose bytes, which the comparison with the source
         // shows.
         fault::limit("copy_file_range", 1 << 20, 1);
         fault::fail("copy_file_range", EXDEV, 2);
       },
       some, some, never},
      {"sendfile refused part-way",
       [] {
         fault::fail("copy_file_range", ENOSYS);
         // The same handover one step further down: 100000 bytes have gone through sendfile when
         // the buffer takes over.
         fault::limit("sendfile", 100000, 1);
         fault::fail("sendfile", EOPNOTSUPP, 2);
       },
       once, some, some},
      {"short and interrupted in-kernel copies",
       [] {
         fault::fail("ioctl", EINTR);
         // EINTR is no refusal: the call is made again, so neither sendfile nor read is used in
         // this row. Short results of 777 bytes likewise only make the copy go on from where it
         // stopped.
         fault::fail("copy_file_range", EINTR);
         fault::limit("copy_file_range", 777, 2, 5);
       },
       some, never, never},
      {"short and interrupted reads and writes",
       [] {
         fault::fail("copy_file_range", ENOSYS);
         fault::fail("sendfile", ENOSYS);
         fault::fail("read", EINTR, 2);
         fault::limit("read", 1000, 3);
         // A write that takes 777 bytes leaves the rest of the buffer to be written from that
         // point. Reading on too early would drop that rest, and a retry from the start of the
         // buffer would double what was taken.
         fault::limit("write", 777, 1, 20);
         fault::fail("write", EINTR, 21);
       },
       once, once, some},
  };
  // Long enough that the limit of 1 MiB in one row falls inside the file and leaves more than 2
  // MiB for the way that follows.
  const std::string data = pattern(3 * 1048576 + 12345, 777);
  const fs::path from = make_file("from", data);
  const fs::path to = at("to");
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    NoDescriptorLeak guard;
    ::unlink(to.c_str());
    fault::reset();
    // As on a file system without shared blocks, unless the row says else.
    fault::fail("ioctl", EOPNOTSUPP, 1, 3);
    // Comes after the general refusal of the clone so that rows naming their own ioctl error have
    // the last word.
    r.arm();
    error_code ec;
    EXPECT_TRUE(fs::copy_file(from, to, copy_options::none, ec));
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_TRUE(Used("copy_file_range", kernel_ways ? r.range : never));
    EXPECT_TRUE(Used("sendfile", kernel_ways ? r.send : never));
    EXPECT_TRUE(Used("read", kernel_ways ? r.reads : some));
    // Placed between the counts and the comparison: a reset before the counts would clear them,
    // and reading the copy back must not meet a fault still armed.
    fault::reset();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MB each.
    EXPECT_TRUE(content_of(to) == data) << "the copy differs from the source";
  }
}

TEST_F(CopyFileOptions, SuccessfulCloneEndsTheCopy) {
  if (!ORVEX_FS_HAVE_FICLONE) GTEST_SKIP() << "this build has no clone (FICLONE)";
  NoDescriptorLeak guard;
  const std::string data = pattern(300000);
  const fs::path from = make_file("from", data);
  const fs::path to = at("to");
  // Stands in for a file system that shares blocks: the clone's work done
  // by the hook (its calls are not counted), the clone itself a success.
  fault::on_call("ioctl", [&](const char*) {
    // Writes the source's bytes to the destination by name, so it relies on the copy having
    // created "to" under that name before it asks for the clone.
    std::ofstream out(to.native(), std::ios::binary);
    out << data;
  });
  fault::pretend("ioctl", 0);
  EXPECT_TRUE(fs::copy_file(from, to, copy_options::none));
  EXPECT_EQ(fault::calls("ioctl"), 1);
  // The calls for holes and length are in the list too: after a successful clone the destination
  // is complete, and the copy must neither look for extents nor set a size.
  for (const char* call : {"copy_file_range", "sendfile", "read", "write", "lseek", "ftruncate"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(fault::calls(call), 0);
  }
  fault::reset();
  EXPECT_TRUE(content_of(to) == data);
}

// --- holes ---------------------------------------------------------------------------

TEST_F(CopyFileOptions, HolesStayHoles) {
  // One run of data in the source: its offset and its length. What lies outside the extents of a
  // shape is a hole.
  struct extent {
    off_t at;
    std::size_t size;
  };
  struct shape {
    const char* what;
    std::vector<extent> data;
    off_t size;
  };
  // The first shape holds 65536 + 65536 + 4096 = 135168 bytes of data in 64 MiB. The second ends
  // in data, so its length comes from the last write, and the third has no data at all, so its
  // length has to be set without one.
  const shape shapes[] = {
      {"data, holes between and after", {{0, 65536}, {16 << 20, 65536}, {40 << 20, 4096}},
       64 << 20},
      {"a hole first, data last", {{32 << 20, 1 << 20}}, (32 << 20) + (1 << 20)},
      {"nothing but a hole", {}, 10 << 20},
  };
  struct way {
    const char* what;
    std::function<void()> arm;
  };
  const way ways[] = {
      {"in-kernel copy", [] { fault::fail("ioctl", EOPNOTSUPP); }},
      {"sendfile", [] { fault::fail("copy_file_range", EXDEV); }},
      {"buffer",
       [] {
         fault::fail("copy_file_range", EXDEV);
         fault::fail("sendfile", EINVAL);
       }},
  };
  const std::string bytes = pattern(1 << 20);
  for (const shape& s : shapes) {
    const fs::path from = at("from");
    ::unlink(from.c_str());
    const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // Starts as zeros over the full length, which is what a hole reads as; the loop then lays the
    // same data over it as it writes to the file.
    std::string expected(static_cast<std::size_t>(s.size), '\0');
    for (const extent& e : s.data) {
      ASSERT_EQ(::pwrite(fd, bytes.data(), e.size, e.at), static_cast<ssize_t>(e.size));
      expected.replace(static_cast<std::size_t>(e.at), e.size, bytes.data(), e.size);
    }
    ASSERT_EQ(::ftruncate(fd, s.size), 0);
    // A file system may put off allocating blocks until the data is written out. Forcing that here
    // makes st_blocks a settled number to compare with.
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::close(fd), 0);
    const blkcnt_t source_blocks = lstat_of(from).st_blocks;
    // st_blocks counts units of 512 bytes. If the file system under the test did not keep holes,
    // the source would take up its whole size, and the comparison of blocks below would prove
    // nothing.
    ASSERT_LT(source_blocks * 512, s.size / 4);
    for (const way& w : ways) {
      SCOPED_TRACE(testing::Message() << s.what << ", " << w.what);
      NoDescriptorLeak guard;
      const fs::path to = at("to");
      ::unlink(to.c_str());
      fault::reset();
      fault::fail("ioctl", EOPNOTSUPP);
      w.arm();
      EXPECT_TRUE(fs::copy_file(from, to, copy_options::none));
      fault::reset();
      const struct stat st = lstat_of(to);
      EXPECT_EQ(st.st_size, s.size);
      // The 8 units of slack are 4096 bytes, far less than the megabytes a filled hole would add.
      // The size and the contents are checked beside it, since a copy that was merely too short
      // would also have few blocks.
      EXPECT_LE(st.st_blocks, source_blocks + 8);
      EXPECT_TRUE(content_of(to) == expected) << "the copy differs from the source";
    }
  }
}

TEST_F(CopyFileOptions, FileSystemThatCannotTellHolesGetsEveryByte) {
  if (!ORVEX_FS_HAVE_SEEK_DATA)
    GTEST_SKIP() << "this build has no SEEK_DATA: holes are found by their zeros";
  NoDescriptorLeak guard;
  const fs::path from = at("from");
  const std::string bytes = pattern(4096);
  const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  // Writing at 1 MiB into an empty file leaves a hole before the data, so the file is 1048576 +
  // 4096 = 1052672 bytes long.
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 1 << 20), 4096);
  ASSERT_EQ(::close(fd), 0);
  std::string expected(1 << 20, '\0');
  expected += bytes;
  fault::fail("lseek", EINVAL);
  EXPECT_TRUE(fs::copy_file(from, at("to"), copy_options::none));
  // One refused seek settles the matter. The whole file is then moved as data, and the copy does
  // not ask again.
  EXPECT_EQ(fault::calls("lseek"), 1);
  fault::reset();
  EXPECT_TRUE(content_of(at("to")) == expected);
}

// A size is no promise of bytes: files of /sys report 4096 bytes in no
// blocks, seek answers that agree (data from 0, a hole at 4096), and a line
// of text. The copy ends where the bytes did, whichever way moved them; a
// hole at the end is kept only when every extent was read whole and the
// file system reported the hole.
TEST_F(CopyFileOptions, ACopyEndsWhereTheSourcesBytesEnd) {
  constexpr off_t size = 1 << 20;
  const std::string bytes = pattern(65536, 99);
  // Holes only, as a file of /sys looks from its status.
  const fs::path hollow = at("hollow");
  // Data first, a hole after it to the end.
  const fs::path tail_hole = at("tail_hole");
  // A hole first, data to the end.
  const fs::path head_hole = at("head_hole");
  for (const fs::path& p : {hollow, tail_hole, head_hole}) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // The data of head_hole starts at 1048576 - 65536 = 983040 and reaches exactly to the end;
    // that of tail_hole starts at 0. The offset worked out for hollow is not used, as nothing is
    // written to it.
    const off_t at_offset = p == tail_hole ? 0 : size - 65536;
    if (p != hollow) {
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at_offset), 65536);
    }
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::close(fd), 0);
    // Fewer bytes in blocks than the size says: each of the three files has a real hole, so the
    // rows are about sparse sources.
    ASSERT_LT(lstat_of(p).st_blocks * 512, size);
  }
  // The seek answers of a file of /sys: data from 0, the hole at its size.
  const auto as_sysfs = [] {
    // The first seek, for data, answers 0 and the second, for the hole, answers the full size.
    // Together they claim one extent of 1 MiB, which the bytes that follow do not fill.
    fault::pretend("lseek", 0, 1);
    fault::pretend("lseek", size, 2);
  };
  const auto buffer_only = [] {
    fault::fail("copy_file_range", EXDEV);
    fault::fail("sendfile", EINVAL);
  };
  const std::string line = "always [madvise] never\n";
  struct row {
    const char* what;
    // A reference to one of the paths made above, which live until the end of the test; a
    // temporary path in a row would not be kept this way.
    const fs::path& from;
    std::function<void()> arm;
    std::string expected;
    bool here = true;  // the build has the calls the row shapes
  };
  const row rows[] = {
      {"as /sys, read",
       hollow,
       [&] {
         // The line has 23 bytes and then the reads end, so the copy must be 23 bytes long, not
         // the 1048576 that the size and the seeks agree on.
         as_sysfs();
         buffer_only();
         fault::supply("read", line, 1);
         fault::supply("read", "", 2);
       },
       line},
      {"as /sys, sendfile",
       hollow,
       [&] {
         as_sysfs();
         fault::fail("copy_file_range", EXDEV);
         // The 23 bytes come from hollow itself, so they are zeros. After them sendfile moves
         // nothing, and this time 0 does mean the end: trying another way would bring in more
         // zeros from the real file and make the copy too long.
         fault::limit("sendfile", 23, 1);
         fault::pretend("sendfile", 0, 2);
       },
       std::string(23, '\0'), ORVEX_FS_HAVE_SENDFILE != 0},
      {"as /sys, copy_file_range",
       hollow,
       [&] {
         as_sysfs();
         // As with sendfile: a 0 after progress ends the copy, whereas a 0 on the very first call
         // sends it on to the next way.
         fault::limit("copy_file_range", 23, 1);
         fault::pretend("copy_file_range", 0, 2);
       },
       std::string(23, '\0'), ORVEX_FS_HAVE_COPY_FILE_RANGE != 0},
      {"a hole after, reads end inside the data",
       tail_hole,
       [&] {
         // The extent is 65536 bytes long but gives only 1000. It was not read whole, so the hole
         // after it is dropped as well and the copy ends at 1000 bytes.
         buffer_only();
         fault::limit("read", 1000, 1);
         fault::supply("read", "", 2);
       },
       bytes.substr(0, 1000)},
      // Without SEEK_DATA the reads begin at 0, in the hole.
      {"a hole before, reads end inside the data",
       head_hole,
       [&] {
         // The hole in front is kept because bytes were found behind it: 983040 + 1000 gives
         // 984040 bytes. Where holes are found by their zeros, the first 1000 bytes read are from
         // the hole itself, and the copy is those zeros alone.
         buffer_only();
         fault::limit("read", 1000, 1);
         fault::supply("read", "", 2);
       },
       ORVEX_FS_HAVE_SEEK_DATA ? std::string(size - 65536, '\0') + bytes.substr(0, 1000)
                               : std::string(1000, '\0')},
      {"a hole after, every extent read whole", tail_hole, buffer_only,
       bytes + std::string(size - 65536, '\0')},
  };
  for (const row& r : rows) {
    if (!r.here) continue;
    for (const bool with_code : {true, false}) {
      SCOPED_TRACE(testing::Message() << r.what << (with_code ? ", ec" : ""));
      NoDescriptorLeak guard;
      // Longer than nothing and different from each expected text, so what is found afterwards
      // cannot be a remainder of the old file.
      const fs::path to = make_file("to", "the old file");
      fault::reset();
      fault::fail("ioctl", EOPNOTSUPP);
      r.arm();
      if (with_code) {
        error_code ec = stale;
        EXPECT_TRUE(fs::copy_file(r.from, to, copy_options::replace_existing, ec));
        EXPECT_TRUE(HasError(ec, 0, "system"));
      } else {
        EXPECT_TRUE(fs::copy_file(r.from, to, copy_options::replace_existing));
      }
      fault::reset();
      // The length is checked on its own first, because a wrong one is the likely mistake here and
      // reads better as two numbers than as a failed comparison.
      EXPECT_EQ(lstat_of(to).st_size, static_cast<off_t>(r.expected.size()));
      EXPECT_TRUE(content_of(to) == r.expected) << "the copy differs";
      ::unlink(to.c_str());
    }
  }
}

// The real thing: each regular file of a directory of /sys copies to the
// length a read to its end gives, by copy_file and by the copy of the whole
// directory. The values may change between two reads, so the lengths and
// first lines are compared, and no copy may hold a NUL, which no file there
// does and padding would.
TEST_F(CopyFileOptions, FilesOfSysAreCopiedToTheirBytesNotTheirSize) {
  NoDescriptorLeak guard;
  const fs::path from = "/sys/kernel/mm/transparent_hugepage";
  std::vector<std::string> names;
  for (const std::string& name : orvex_test::listing_of(from)) {
    const struct stat st = lstat_of(from / name);
    // Takes regular files their owner may read; subdirectories are left to the recursive copy
    // below, and files that can only be written have no bytes to compare.
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR)) names.push_back(name);
  }
  if (names.empty()) GTEST_SKIP() << from.native() << " has no files here";
  const auto first_line = [](const std::string& s) { return s.substr(0, s.find('\n')); };
  // A copy padded to its reported size fails twice, by its length and by the NULs. Text after the
  // first line is not compared, as it may have changed between the two reads.
  const auto same_text = [&](const fs::path& copy, const std::string& source) {
    const std::string got = content_of(copy);
    return got.size() == source.size() && first_line(got) == first_line(source) &&
           got.find('\0') == std::string::npos;
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Without a reported size above 0 there would be no gap between size and bytes, and the file
    // would not test what is meant here.
    ASSERT_GT(lstat_of(from / name).st_size, 0) << "a size to be no promise of";
    for (const bool with_code : {true, false}) {
      const fs::path to = make_file("to", "the old file");
      if (with_code) {
        error_code ec;
        EXPECT_TRUE(fs::copy_file(from / name, to, copy_options::replace_existing, ec));
        EXPECT_TRUE(HasError(ec, 0, "system"));
      } else {
        EXPECT_TRUE(fs::copy_file(from / name, to, copy_options::replace_existing));
      }
      EXPECT_TRUE(same_text(to, content_of(from / name))) << with_code;
      ::unlink(to.c_str());
    }
  }
  // The whole directory: each form, the callback's seeing no failure.
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    const fs::path to = at("tree" + std::to_string(form));
    error_code ec;
    std::vector<std::string> failures;
    if (form == 0) {
      fs::copy(from, to, copy_options::recursive, ec);
      EXPECT_TRUE(HasError(ec, 0, "system"));
    } else if (form == 1) {
      fs::copy(from, to, copy_options::recursive);
    } else {
      // Answering proceed lets the copy go on after a failure, so the list names what failed
      // instead of ending with the first.
      fs::copy(from, to, copy_options::recursive, [&](const fs::filesystem_error& e) {
        failures.push_back(e.what());
        return fs::walk_action::proceed;
      });
    }
    EXPECT_EQ(failures, std::vector<std::string>());
    for (const std::string& name : names) {
      EXPECT_TRUE(same_text(to / name, content_of(from / name))) << name;
    }
    std::vector<std::string> padded;
    // The names collected above are from the top directory alone. The walk also reaches copies in
    // subdirectories, which are checked for padding but not compared with their source.
    fs::walk(to, [&](const fs::walk_entry& e) {
      if (e.type() == fs::regular_file && content_of(e.native()).find('\0') != std::string::npos)
        padded.push_back(e.native());
    });
    EXPECT_EQ(padded, std::vector<std::string>());
  }
}

// --- several at once -----------------------------------------------------------------

TEST_F(CopyFileOptions, ConcurrentReplacementsEachLeaveOneWholeCopy) {
  NoDescriptorLeak guard;
  constexpr int threads = 8;
  std::vector<std::string> sources;
  for (int i = 0; i < threads; ++i) {
    // Lengths run from 50000 to 57000 and the second argument from 100 to 107, so a file mixed
    // from two copies, or cut to another's length, equals none of the sources.
    sources.push_back(pattern(50000 + 1000 * static_cast<std::size_t>(i), 100u + i));
    make_file("from" + std::to_string(i), sources.back());
  }
  const fs::path to = make_file("to", "old");
  std::vector<std::thread> workers;
  // Each thread counts in its own element, so no lock is needed. The elements are read after the
  // threads have been joined.
  std::vector<int> failures(threads, 0);
  for (int i = 0; i < threads; ++i) {
    // i is captured by value because the loop changes it while the thread runs; the rest is
    // captured by reference and outlives the threads through the joins below.
    workers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        error_code ec;
        // A false result and a set error both count as failures: with eight threads and 20 rounds,
        // all 160 replacements have to succeed, whichever others are under way.
        if (!fs::copy_file(at("from" + std::to_string(i)), to, copy_options::replace_existing,
                           ec) ||
            ec)
          ++failures[i];
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), 0), threads);
  const std::string result = content_of(to);
  // Which copy came last is open, so any one source will do, as long as it is whole.
  EXPECT_NE(std::find(sources.begin(), sources.end(), result), sources.end());
  // Eight sources and the destination, 9 names: two copies sharing one temporary, or one leaving
  // its own behind, would show here or in the contents.
  EXPECT_EQ(names_in(dir()).size(), static_cast<std::size_t>(threads) + 1);
}

TEST_F(CopyFileOptions, NulBytesNeverReachTheSystem) {
  const fs::path f = make_file("f", "abc");
  // The NUL is added as a string of length one, since a literal would end at it. Taken as a C
  // string, the path would stop after "g" and name a different file from the one asked for.
  const fs::path bad(at("g").native() + std::string(1, '\0') + "x");
  for (const bool bad_first : {false, true}) {
    SCOPED_TRACE(bad_first ? "from" : "to");
    fault::reset();
    const fs::path& from = bad_first ? bad : f;
    const fs::path& to = bad_first ? f : bad;
    error_code ec;
    EXPECT_FALSE(fs::copy_file(from, to, copy_options::replace_existing, ec));
    EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
    EXPECT_TRUE(ThrowsFsError([&] { fs::copy_file(from, to, copy_options::none); }, EINVAL,
                              "generic", message, from, to));
    // Both forms have run since the reset, with the bad path in either place, and neither opened
    // even the good one: both paths are checked first.
    EXPECT_EQ(fault::calls("open") + fault::calls("openat"), 0);
  }
  EXPECT_EQ(content_of(f), "abc");
}

}  // namespace
