// SPDX-License-Identifier: MIT

// copy under settings: whether the bytes share the source's blocks
// (clone_mode), and the callback before each entry made or replaced;
// single files and trees, serial and on threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "platform/features.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

#if ORVEX_FS_HAVE_FICLONE
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace {

namespace fs = orvex::filesystem;
namespace fault = orvex_test::fault;
using fs::error_code;
using orvex_test::content_of;
using orvex_test::HasError;
using orvex_test::listing_of;
using orvex_test::NoDescriptorLeak;
using orvex_test::stale;

constexpr bool can_clone = ORVEX_FS_HAVE_FICLONE != 0;

bool exists_here(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

class CopySettings : public orvex_test::TempDirTest {};

// One file under each mode, with the clone made to succeed, refused, or
// failing otherwise: what is asked of the system, and what is left.
TEST_F(CopySettings, CloneModesDecideWhoMovesTheBytes) {
  const std::string data = orvex_test::pattern(100000);
  const fs::path from = make_file("from", data);
  const fs::path empty = make_file("empty");
  enum class clone_fault { none, succeeds, refused, fails };
  struct row {
    fs::clone_mode mode;
    clone_fault fault;
    bool replace;  // onto an existing file
    int error;     // 0, or what the copy fails with
    bool cloned;   // no other way moved bytes (the clone was pretended)
  };
  const int refused_error = ENOTSUP;
  const row rows[] = {
      {fs::clone_mode::never, clone_fault::none, false, 0, false},
      {fs::clone_mode::never, clone_fault::none, true, 0, false},
      {fs::clone_mode::automatic, clone_fault::refused, false, 0, false},
      {fs::clone_mode::always, clone_fault::succeeds, false, can_clone ? 0 : refused_error,
       can_clone},
      {fs::clone_mode::always, clone_fault::refused, false, refused_error, false},
      {fs::clone_mode::always, clone_fault::refused, true, refused_error, false},
      {fs::clone_mode::always, clone_fault::fails, false, can_clone ? EIO : refused_error, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(r.mode) << ", fault "
                                    << static_cast<int>(r.fault) << ", replace " << r.replace);
    NoDescriptorLeak guard;
    const fs::path to = at("to");
    if (r.replace) make_file("to", "old");
    const std::vector<std::string> before = listing_of(dir());
    fs::copy_settings s;
    s.clone = r.mode;
    s.options = fs::copy_options::replace_existing;
    fault::reset();  // the counts start here
    if (r.fault == clone_fault::succeeds) fault::pretend("ioctl", 0);
    if (r.fault == clone_fault::refused) fault::fail("ioctl", EXDEV);
    if (r.fault == clone_fault::fails) fault::fail("ioctl", EIO);
    error_code ec = stale;
    fs::copy(from, to, s, ec);
    const int ioctls = fault::calls("ioctl");
    const int ranges = fault::calls("copy_file_range");
    const int others = ranges + fault::calls("sendfile") + fault::calls("write");
    fault::reset();
    EXPECT_TRUE(HasError(ec, r.error, "system"));
    if (r.mode == fs::clone_mode::never) {
      EXPECT_EQ(ioctls + ranges, 0);
    } else if (r.mode == fs::clone_mode::always) {
      EXPECT_EQ(others, 0);  // nothing but the clone, whatever came of it
    }
    if (r.error != 0) {
      // Nothing partial: the old file whole, no new name, no temporary.
      EXPECT_EQ(listing_of(dir()), before);
      if (r.replace) {
        EXPECT_EQ(content_of(to), "old");
      }
    } else if (!r.cloned) {
      EXPECT_EQ(content_of(to), data);
    }
    fs::remove(to);
  }
  // An empty file has nothing to clone.
  fs::copy_settings s;
  s.clone = fs::clone_mode::always;
  error_code ec = stale;
  fs::copy(empty, at("empty_copy"), s, ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_TRUE(exists_here(at("empty_copy")));
}

// Whether the test's file system clones between two of its files, asked
// of the system directly.
bool file_system_clones(const fs::path& from, const fs::path& probe) {
#if ORVEX_FS_HAVE_FICLONE
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool cloned = in >= 0 && out >= 0 && ::ioctl(out, FICLONE, in) == 0;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  ::unlink(probe.c_str());
  return cloned;
#else
  (void)from;
  (void)probe;
  return false;
#endif
}

// On the file system the tests run on, as it is: a clone is made where it
// can clone, else (tmpfs and ext4 refuse) ENOTSUP and nothing left.
TEST_F(CopySettings, AlwaysWhereTheFileSystemsCannotClone) {
  const fs::path from = make_file("from", orvex_test::pattern(5000));
  const bool clones = file_system_clones(from, at("probe"));
  fs::copy_settings s;
  s.clone = fs::clone_mode::always;
  error_code ec;
  fs::copy(from, at("to"), s, ec);
  if (clones) {
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(content_of(at("to")), content_of(from));
    return;
  }
  EXPECT_TRUE(HasError(ec, ENOTSUP, "system"));
  EXPECT_EQ(listing_of(dir()), std::vector<std::string>{"from"});
  // The throwing form names both paths.
  EXPECT_TRUE(orvex_test::ThrowsFsError([&] { fs::copy(from, at("to"), s); }, ENOTSUP, "system",
                                        "orvex::filesystem::copy", from, at("to")));
}

// In a tree every file that cannot be cloned is its own failure, reported
// with both paths, and the rest goes on: directories are still made.
TEST_F(CopySettings, AlwaysInATreeFailsEachFileAlone) {
  make_dir("src");
  make_dir("src/sub");
  make_file("src/a", "aaaa");
  make_file("src/sub/b", "bbbb");
  make_symlink("a", "src/link");
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::map<std::string, int> failures;
    fs::copy_settings s;
    s.options = fs::copy_options::recursive;
    s.threads = threads;
    s.clone = fs::clone_mode::always;
    s.on_error = [&](const fs::filesystem_error& e) {
      ++failures[e.path2().native()];
      EXPECT_EQ(e.code().value(), ENOTSUP);
      return fs::walk_action::proceed;
    };
    fault::fail("ioctl", EOPNOTSUPP, 1, 100);
    fs::copy(at("src"), at("dst"), s);
    fault::reset();
    const std::map<std::string, int> expected{{at("dst/a").native(), 1},
                                              {at("dst/sub/b").native(), 1}};
    EXPECT_EQ(failures, expected);
    EXPECT_TRUE(exists_here(at("dst/sub")));
    EXPECT_TRUE(exists_here(at("dst/link")));
    EXPECT_FALSE(exists_here(at("dst/a")));
    EXPECT_FALSE(exists_here(at("dst/sub/b")));
    fs::remove_all(at("dst"));
  }
}

struct event_seen {
  std::string from, to;
  fs::file_type type;
  bool replaces;
};

// on_entry in a tree merged into one that exists: each entry about to be
// made or replaced, with its kind and whether something stands there; an
// entry the options keep gets no call; `skip` leaves a directory with its
// contents and the rest goes on.
TEST_F(CopySettings, OnEntryBeforeEachEntryMadeOrReplaced) {
  make_dir("src");
  make_dir("src/d");
  make_file("src/d/x", "x");
  make_file("src/d/y", "y");
  make_dir("src/e");
  make_file("src/e/z", "z");
  make_file("src/f", "new");
  make_file("src/kept", "new");
  make_symlink("f", "src/l");
  ASSERT_EQ(::mkfifo(at("src/p").c_str(), 0600), 0);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    make_dir("dst");
    make_dir("dst/e");
    make_file("dst/f", "old");
    make_file("dst/kept", "old");
    // 'kept' is newer than its source, 'f' older.
    const struct timespec older[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("dst/f").c_str(), older, 0), 0);
    const struct timespec newer[2] = {{4000000000, 0}, {4000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("dst/kept").c_str(), newer, 0), 0);
    std::map<std::string, event_seen> seen;
    fs::copy_settings s;
    s.options = fs::copy_options::recursive | fs::copy_options::replace_older;
    s.threads = threads;
    s.on_entry = [&](const fs::copy_event& e) {
      const std::string name = e.from.native().substr(at("src").native().size());
      EXPECT_TRUE(seen.emplace(name, event_seen{e.from.native(), e.to.native(), e.type,
                                                e.replaces})
                      .second)
          << "twice: " << name;
      return name == "/d" ? fs::walk_action::skip : fs::walk_action::proceed;
    };
    error_code ec = stale;
    fs::copy(at("src"), at("dst"), s, ec);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    const struct {
      const char* name;
      fs::file_type type;
      bool replaces;
    } expected[] = {
        {"", fs::directory_file, true},      {"/d", fs::directory_file, false},
        {"/e", fs::directory_file, true},    {"/e/z", fs::regular_file, false},
        {"/f", fs::regular_file, true},      {"/l", fs::symlink_file, false},
        {"/p", fs::fifo_file, false},
    };
    EXPECT_EQ(seen.size(), std::size(expected));
    for (const auto& x : expected) {
      SCOPED_TRACE(x.name);
      const auto it = seen.find(x.name);
      ASSERT_NE(it, seen.end());
      EXPECT_EQ(it->second.to, at("dst").native() + x.name);
      EXPECT_EQ(it->second.type, x.type);
      EXPECT_EQ(it->second.replaces, x.replaces);
    }
    EXPECT_FALSE(exists_here(at("dst/d")));
    EXPECT_EQ(content_of(at("dst/f")), "new");
    EXPECT_EQ(content_of(at("dst/kept")), "old");
    EXPECT_EQ(content_of(at("dst/e/z")), "z");
    fs::remove_all(at("dst"));
  }
}

// A single file: replaces is true for an existing file the options
// replace, and skip leaves it as it was; keep_existing gives no call.
TEST_F(CopySettings, OnEntryForASingleFile) {
  const fs::path from = make_file("from", "new");
  const fs::path to = make_file("to", "old");
  const struct {
    fs::copy_options options;
    fs::walk_action answer;
    int calls;
    const char* content;
  } rows[] = {
      {fs::copy_options::replace_existing, fs::walk_action::skip, 1, "old"},
      {fs::copy_options::keep_existing, fs::walk_action::proceed, 0, "old"},
      {fs::copy_options::none, fs::walk_action::proceed, 0, "old"},  // EEXIST: no call
      {fs::copy_options::replace_existing, fs::walk_action::proceed, 1, "new"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<unsigned>(r.options));
    int calls = 0;
    fs::copy_settings s;
    s.options = r.options;
    s.on_entry = [&](const fs::copy_event& e) {
      ++calls;
      EXPECT_TRUE(e.replaces);
      EXPECT_EQ(e.from, from);
      EXPECT_EQ(e.to, to);
      EXPECT_EQ(e.type, fs::regular_file);
      return r.answer;
    };
    error_code ec;
    fs::copy(from, to, s, ec);
    EXPECT_EQ(calls, r.calls);
    EXPECT_EQ(content_of(to), r.content);
  }
  // A new file: replaces false.
  bool replaces = true;
  fs::copy_settings s;
  s.on_entry = [&](const fs::copy_event& e) {
    replaces = e.replaces;
    return fs::walk_action::proceed;
  };
  fs::copy(from, at("new"), s);
  EXPECT_FALSE(replaces);
  EXPECT_EQ(content_of(at("new")), "new");
}

struct entry_thrown : std::runtime_error {
  entry_thrown() : std::runtime_error("from on_entry") {}
};

// `stop` ends the copy on every thread and is no failure; an exception
// ends it too and reaches the caller. Either way no further entry is
// asked about past a few (other threads finish what they hold), and the
// directories made get their modes.
TEST_F(CopySettings, OnEntryStopAndExceptions) {
  make_dir("src");
  for (int i = 0; i < 8; ++i) {
    make_dir("src/d" + std::to_string(i));
    for (int j = 0; j < 20; ++j) make_file("src/d" + std::to_string(i) + "/f" + std::to_string(j));
  }
  for (const bool throws : {false, true}) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(testing::Message() << (throws ? "throws" : "stop") << ", threads " << threads);
      NoDescriptorLeak guard;
      int calls = 0;
      int failures = 0;
      fs::copy_settings s;
      s.options = fs::copy_options::recursive;
      s.threads = threads;
      s.on_error = [&](const fs::filesystem_error&) {
        ++failures;
        return fs::walk_action::proceed;
      };
      s.on_entry = [&](const fs::copy_event&) {
        if (++calls < 5) return fs::walk_action::proceed;
        if (throws) throw entry_thrown();
        return fs::walk_action::stop;
      };
      error_code ec = stale;
      if (throws) {
        EXPECT_THROW(fs::copy(at("src"), at("dst"), s, ec), entry_thrown);
      } else {
        fs::copy(at("src"), at("dst"), s, ec);
        EXPECT_TRUE(HasError(ec, 0, "system"));
      }
      EXPECT_EQ(failures, 0);
      // One more call per thread at most: each may be just past its last
      // look at the stop.
      EXPECT_LE(calls, 5 + static_cast<int>(threads));
      EXPECT_EQ(orvex_test::mode_of(at("dst")), orvex_test::mode_of(at("src")));
      fs::remove_all(at("dst"));
    }
  }
}

}  // namespace
