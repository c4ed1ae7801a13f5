// SPDX-License-Identifier: MIT

// The tree walker: what it visits and in which order, its options, how it
// reports failures, trees changed under it, trees deeper than the descriptor
// limit and PATH_MAX, a small stack, and the walk on several threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "orvex/filesystem.hpp"
#include "platform/features.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::HasError;
using orvex_test::IsFsError;
using orvex_test::NoDescriptorLeak;
namespace fault = orvex_test::fault;

const char walk_message[] = "orvex::filesystem::walk";

// Whether listings tell the kinds of their entries in this build.
constexpr bool listings_tell_kinds = ORVEX_FS_HAVE_D_TYPE != 0;

struct seen {
  std::string rel;  // relative to the root
  std::size_t depth;
  fs::file_type type;
  fs::walk_event event;
  bool operator<(const seen& o) const {
    return std::tie(rel, depth, type, event) < std::tie(o.rel, o.depth, o.type, o.event);
  }
  bool operator==(const seen& o) const {
    return rel == o.rel && depth == o.depth && type == o.type && event == o.event;
  }
};

std::ostream& operator<<(std::ostream& os, const seen& s) {
  const char* ev = s.event == fs::walk_event::leaf  ? "leaf"
                   : s.event == fs::walk_event::pre ? "pre"
                                                    : "post";
  return os << s.rel << " (" << s.depth << ", type " << s.type << ", " << ev << ")";
}

struct failure_seen {
  std::string rel;
  int code;
  bool operator==(const failure_seen& o) const { return rel == o.rel && code == o.code; }
};

std::ostream& operator<<(std::ostream& os, const failure_seen& f) {
  return os << f.rel << ": " << std::strerror(f.code);
}

class Walk : public orvex_test::TempDirTest {
 protected:
  fs::path root() const { return at("r"); }
  std::string rel(const std::string& p) const {
    const std::string r = root().native();
    return p.size() > r.size() ? p.substr(r.size() + 1) : std::string();
  }

  // Walks the root, recording every visit in order, failures through the
  // callback form.
  std::vector<seen> record(const fs::walk_options& o,
                           std::vector<failure_seen>* failures = nullptr) {
    std::vector<seen> out;
    std::mutex m;
    auto visit = [&](const fs::walk_entry& e) {
      std::lock_guard<std::mutex> lock(m);
      out.push_back({rel(e.native()), e.depth(), e.type(), e.event()});
    };
    if (!failures) {
      fs::walk(root(), visit, o);
    } else {
      fs::walk(root(), visit, o, [&](const fs::filesystem_error& e) {
        std::lock_guard<std::mutex> lock(m);
        failures->push_back({rel(e.path1().native()), e.code().value()});
        EXPECT_STREQ(e.code().category().name(), "system");
        return fs::walk_action::proceed;
      });
    }
    return out;
  }

  static std::vector<std::string> rels(const std::vector<seen>& v) {
    std::vector<std::string> out;
    for (const seen& s : v) out.push_back(s.rel);
    return out;
  }

  // r/a/x, r/a/y/z, r/b, r/c -> a, r/d -> nowhere, r/e (empty), r/f (fifo)
  void make_sample() {
    make_dir("r");
    make_dir("r/a");
    make_file("r/a/x", "1");
    make_dir("r/a/y");
    make_file("r/a/y/z");
    make_file("r/b");
    make_symlink("a", "r/c");
    make_symlink("nowhere", "r/d");
    make_dir("r/e");
    ASSERT_EQ(::mkfifo(at("r/f").c_str(), 0644), 0);
  }

  // What the walk must give for the sample: each entry as its own status
  // says, found with path-based calls.
  std::vector<seen> sample_entries(bool pre, bool post) const {
    const std::vector<std::pair<std::string, fs::file_type>> all = {
        {"a", fs::directory_file},   {"a/x", fs::regular_file}, {"a/y", fs::directory_file},
        {"a/y/z", fs::regular_file}, {"b", fs::regular_file},   {"c", fs::symlink_file},
        {"d", fs::symlink_file},     {"e", fs::directory_file}, {"f", fs::fifo_file}};
    std::vector<seen> out;
    for (const auto& p : all) {
      const std::size_t depth = 1 + std::count(p.first.begin(), p.first.end(), '/');
      if (p.second != fs::directory_file) {
        out.push_back({p.first, depth, p.second, fs::walk_event::leaf});
        continue;
      }
      if (pre) out.push_back({p.first, depth, p.second, fs::walk_event::pre});
      if (post) out.push_back({p.first, depth, p.second, fs::walk_event::post});
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

fs::walk_options orders(bool pre, bool post) {
  fs::walk_options o;
  o.pre_order = pre;
  o.post_order = post;
  return o;
}

// Each directory's pre visit comes before everything below it and its post
// visit after; the members of a directory form one unbroken run.
::testing::AssertionResult InTreeOrder(const std::vector<seen>& v) {
  std::map<std::string, std::size_t> pre, post;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i].event == fs::walk_event::pre) pre[v[i].rel] = i;
    if (v[i].event == fs::walk_event::post) post[v[i].rel] = i;
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string& r = v[i].rel;
    for (std::size_t cut = r.rfind('/'); cut != std::string::npos; cut = r.rfind('/', cut - 1)) {
      const std::string dir = r.substr(0, cut);
      if (pre.count(dir) && pre[dir] >= i)
        return ::testing::AssertionFailure() << v[i] << " before the pre visit of " << dir;
      if (post.count(dir) && post[dir] <= i)
        return ::testing::AssertionFailure() << v[i] << " after the post visit of " << dir;
      if (cut == 0) break;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Walk, VisitsEveryEntryOnceInEachOrderAsked) {
  NoDescriptorLeak guard;
  make_sample();
  struct row {
    const char* name;
    bool pre, post, sorted, hide_kinds;
  };
  const row rows[] = {
      {"pre-order", true, false, false, false},   {"post-order", false, true, false, false},
      {"both", true, true, false, false},         {"sorted, both", true, true, true, false},
      {"kinds unknown", true, true, false, true}, {"neither order", false, false, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fault::reset();
    if (r.hide_kinds) fault::hide_kinds();
    fs::walk_options o = orders(r.pre, r.post);
    o.sorted = r.sorted;
    std::vector<seen> got = record(o);
    EXPECT_TRUE(InTreeOrder(got));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, sample_entries(r.pre, r.post));
    // Kinds come from the listing: a status query only where it says nothing.
    EXPECT_EQ(fault::calls("fstatat"), r.hide_kinds || !listings_tell_kinds ? 9 : 0);
  }
}

TEST_F(Walk, SortedNamesComeInByteOrderWithinEachDirectory) {
  NoDescriptorLeak guard;
  make_dir("r");
  const std::vector<std::string> names = {"b", "B", "a b", "10", "9", "\xc3\xa9", "_", "a"};
  for (const std::string& n : names) make_file("r/" + n);
  make_dir("r/m");
  make_file("r/m/z");
  make_file("r/m/y");
  fs::walk_options o;
  o.sorted = true;
  const std::vector<std::string> want = {"10", "9", "B",   "_",   "a",       "a b",
                                         "b",  "m", "m/y", "m/z", "\xc3\xa9"};
  EXPECT_EQ(rels(record(o)), want);
}

TEST_F(Walk, MaximumDepthVisitsDirectoriesThereWithoutEnteringThem) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/a");
  make_dir("r/a/b");
  make_dir("r/a/b/c");
  make_file("r/a/b/c/f");
  const std::vector<std::string> all = {"a", "a/b", "a/b/c", "a/b/c/f"};
  for (std::size_t depth = 0; depth <= 5; ++depth) {
    SCOPED_TRACE("max_depth " + std::to_string(depth));
    fs::walk_options o = orders(true, true);
    o.max_depth = depth;
    fault::reset();
    const std::vector<seen> got = record(o);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < std::min(depth, all.size()); ++i) want.push_back(all[i]);
    std::set<std::string> names;
    for (const seen& s : got) names.insert(s.rel);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), want);
    // A directory at the last depth gets both visits but is never opened.
    EXPECT_EQ(fault::calls("openat"),
              static_cast<int>(std::min<std::size_t>(depth, 4)) - (depth > 0));
  }
}

TEST_F(Walk, CallbackAnswersSkipAndStop) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/a");
  make_file("r/a/in");
  for (const char* n : {"k", "l", "m", "n"}) make_file(std::string("r/") + n);
  make_dir("r/z");
  make_file("r/z/in");
  struct row {
    const char* name;
    std::string at;  // where the callback answers
    fs::walk_event event;
    fs::walk_action answer;
    std::vector<std::string> want;  // pre and leaf visits, in order
  };
  const row rows[] = {
      {"skip a directory",
       "a",
       fs::walk_event::pre,
       fs::walk_action::skip,
       {"a", "k", "l", "m", "n", "z", "z/in"}},
      {"skip the rest of a directory",
       "l",
       fs::walk_event::leaf,
       fs::walk_action::skip,
       {"a", "a/in", "k", "l"}},
      {"skip the rest after a post visit",
       "a",
       fs::walk_event::post,
       fs::walk_action::skip,
       {"a", "a/in"}},
      {"stop", "a/in", fs::walk_event::leaf, fs::walk_action::stop, {"a", "a/in"}},
      {"stop on a pre visit",
       "z",
       fs::walk_event::pre,
       fs::walk_action::stop,
       {"a", "a/in", "k", "l", "m", "n", "z"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::walk_options o = orders(true, true);
    o.sorted = true;
    std::vector<std::string> got;
    std::vector<std::string> posts;
    fs::walk(
        root(),
        [&](const fs::walk_entry& e) {
          if (e.event() == fs::walk_event::post)
            posts.push_back(rel(e.native()));
          else
            got.push_back(rel(e.native()));
          return rel(e.native()) == r.at && e.event() == r.event ? r.answer
                                                                 : fs::walk_action::proceed;
        },
        o);
    EXPECT_EQ(got, r.want);
    // A directory skipped on its pre visit still gets its post visit.
    if (r.answer == fs::walk_action::skip && r.event == fs::walk_event::pre) {
      EXPECT_EQ(posts, (std::vector<std::string>{"a", "z"}));
    }
  }
}

TEST_F(Walk, EntriesGiveTheirDirectoryAndStatusOnce) {
  NoDescriptorLeak guard;
  make_sample();
  ASSERT_EQ(::chmod(at("r/a/x").c_str(), 0640), 0);
  std::map<std::string, fs::file_status> statuses;
  // Where listings tell no kinds, the walk asked already.
  const int asked = listings_tell_kinds ? 1 : 0;
  fs::walk(root(), [&](const fs::walk_entry& e) {
    const int calls = fault::calls("fstatat");
    const fs::file_status st = e.status();
    EXPECT_EQ(fault::calls("fstatat"), calls + asked) << e.native();
    EXPECT_EQ(e.status().type(), st.type());  // kept
    EXPECT_EQ(fault::calls("fstatat"), calls + asked) << e.native();
    statuses[rel(e.native())] = st;
    // The directory descriptor serves calls of the caller's own.
    struct stat own;
    EXPECT_EQ(::fstatat(e.directory_descriptor(), e.name(), &own, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(std::string(e.name()), e.path().filename().native());
  });
  EXPECT_EQ(statuses["a/x"].type(), fs::regular_file);
  EXPECT_EQ(statuses["a/x"].permissions(), 0640);
  EXPECT_EQ(statuses["c"].type(), fs::symlink_file);
  EXPECT_EQ(statuses["a"].type(), fs::directory_file);
  EXPECT_EQ(statuses["f"].type(), fs::fifo_file);

  // Followed, a link gives its target's status (the walk asked already, so
  // no further query); one leading nowhere, its own.
  fs::walk_options o;
  o.follow_symlinks = true;
  fs::walk(
      root(),
      [&](const fs::walk_entry& e) {
        const std::string r = rel(e.native());
        if (r == "c") {
          const int calls = fault::calls("fstatat");
          EXPECT_EQ(e.type(), fs::directory_file);
          EXPECT_EQ(e.status().type(), fs::directory_file);
          EXPECT_EQ(fault::calls("fstatat"), calls);
        }
        if (r == "d") {
          EXPECT_EQ(e.status().type(), fs::symlink_file);
        }
      },
      o);
}

TEST_F(Walk, AnEntryGoneBeforeItsStatusIsNotFound) {
  if (!listings_tell_kinds)
    GTEST_SKIP() << "listings tell no kinds in this build: the walk asks every entry's status "
                    "before its visit (WhereListingsTellNoKindsTheStatusIsTheWalks)";
  NoDescriptorLeak guard;
  make_dir("r");
  make_file("r/f");
  fs::walk(root(), [&](const fs::walk_entry& e) {
    ASSERT_EQ(::unlink(e.native().c_str()), 0);
    fs::error_code ec = orvex_test::stale;
    EXPECT_EQ(e.status(ec).type(), fs::file_not_found);
    EXPECT_TRUE(HasError(ec, ENOENT, "system"));
  });
}

// A listing that gives no kind (a file system that records none, or a
// platform whose listings have no d_type) has the walk ask before the
// visit: status() is what the walk learned then, whatever happened since.
TEST_F(Walk, WhereListingsTellNoKindsTheStatusIsTheWalks) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_file("r/f");
  fault::hide_kinds();
  int visits = 0;
  fs::walk(root(), [&](const fs::walk_entry& e) {
    ++visits;
    const int calls = fault::calls("fstatat");
    ASSERT_EQ(::unlink(e.native().c_str()), 0);
    fs::error_code ec = orvex_test::stale;
    EXPECT_EQ(e.status(ec).type(), fs::regular_file);
    EXPECT_TRUE(HasError(ec, 0, "system"));
    EXPECT_EQ(fault::calls("fstatat"), calls);
  });
  EXPECT_EQ(visits, 1);
}

TEST_F(Walk, FollowingLinksEntersThemAndReportsCycles) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/a");
  make_file("r/a/x");
  make_symlink("..", "r/a/back");  // the root: an ancestor
  make_symlink(".", "r/a/self");   // its own directory
  make_symlink("a", "r/b");        // a sibling: entered as a directory
  make_symlink("gone", "r/a/dangling");
  fs::walk_options o;
  o.follow_symlinks = true;
  o.sorted = true;
  std::vector<failure_seen> failures;
  const std::vector<seen> got = record(o, &failures);
  const std::vector<std::string> want = {"a", "a/back", "a/dangling", "a/self", "a/x",
                                         "b", "b/back", "b/dangling", "b/self", "b/x"};
  EXPECT_EQ(rels(got), want);
  const std::vector<failure_seen> loops = {
      {"a/back", ELOOP}, {"a/self", ELOOP}, {"b/back", ELOOP}, {"b/self", ELOOP}};
  EXPECT_EQ(failures, loops);
  for (const seen& s : got) {
    SCOPED_TRACE(s.rel);
    EXPECT_EQ(s.type, s.rel.find("dangling") != std::string::npos ? fs::symlink_file
                      : s.rel.back() == 'x'                       ? fs::regular_file
                                                                  : fs::directory_file);
  }

  // Thrown: the first cycle ends the walk.
  try {
    fs::walk(
        root(), [](const fs::walk_entry&) {}, o);
    ADD_FAILURE() << "nothing thrown";
  } catch (const fs::filesystem_error& e) {
    EXPECT_TRUE(IsFsError(e, ELOOP, "system", walk_message, at("r/a/back")));
  }

  // Not following, every link is itself.
  o.follow_symlinks = false;
  for (const seen& s : record(o))
    if (s.rel != "a" && s.rel != "a/x") {
      EXPECT_EQ(s.type, fs::symlink_file) << s.rel;
    }
}

TEST_F(Walk, FailuresInEachReportingForm) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/a");
  make_file("r/a/x");
  make_file("file");
  struct row {
    const char* name;
    fs::path where;
    std::function<void()> arm;
    int code;
    const char* category;
    fs::path reported;
  };
  const row rows[] = {
      {"missing root", at("none"), [] {}, ENOENT, "system", at("none")},
      {"root not a directory", at("file"), [] {}, ENOTDIR, "system", at("file")},
      {"NUL in the root", fs::path(std::string("r\0x", 3)), [] {}, EINVAL, "generic",
       fs::path(std::string("r\0x", 3))},
      {"opening a directory", root(), [] { fault::fail("openat", EMFILE); }, EMFILE, "system",
       at("r/a")},
      // Through readdir: the stream of the second directory.
      {"reading a directory", root(),
       [] { fault::fail(ORVEX_FS_HAVE_GETDENTS64 ? "getdents64" : "fdopendir", EIO, 2); }, EIO,
       "system", at("r/a")},
      {"a status query", root(),
       [] {
         fault::hide_kinds();
         fault::fail("fstatat", EACCES, 2);
       },
       EACCES, "system", at("r/a/x")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::walk_options o;
    fault::reset();
    r.arm();
    try {
      fs::walk(
          r.where, [](const fs::walk_entry&) {}, o);
      ADD_FAILURE() << "nothing thrown";
    } catch (const fs::filesystem_error& e) {
      EXPECT_TRUE(IsFsError(e, r.code, r.category, walk_message, r.reported));
    }
    fault::reset();
    r.arm();
    fs::error_code ec = orvex_test::stale;
    int visits = 0;
    fs::walk(
        r.where, [&](const fs::walk_entry&) { ++visits; }, o, ec);
    EXPECT_TRUE(HasError(ec, r.code, r.category));
    fault::reset();
    r.arm();
    std::vector<std::string> reported;
    fs::walk(
        r.where, [](const fs::walk_entry&) {}, o,
        [&](const fs::filesystem_error& e) {
          reported.push_back(e.path1().native());
          EXPECT_TRUE(IsFsError(e, r.code, r.category, walk_message, r.reported));
          return fs::walk_action::proceed;
        });
    EXPECT_EQ(reported, std::vector<std::string>{r.reported.native()});
  }
  // Success clears the code.
  fs::error_code ec = orvex_test::stale;
  fs::walk(
      root(), [](const fs::walk_entry&) {}, fs::walk_options(), ec);
  EXPECT_FALSE(ec);
}

TEST_F(Walk, DeniedDirectoriesAreReportedOrSkipped) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/open");
  make_file("r/open/f");
  make_dir("r/shut");
  make_file("r/shut/f");
  ASSERT_EQ(::chmod(at("r/shut").c_str(), 0), 0);
  const fs::path r = root();
  EXPECT_TRUE(orvex_test::RunUnprivileged([r]() -> std::string {
    for (bool skip : {false, true}) {
      fs::walk_options o;
      o.sorted = true;
      o.skip_denied = skip;
      std::vector<std::string> seen_paths;
      std::vector<std::string> failures;
      fs::walk(
          r, [&](const fs::walk_entry& e) { seen_paths.push_back(e.native()); }, o,
          [&](const fs::filesystem_error& e) {
            failures.push_back(e.path1().native() + ": " + std::to_string(e.code().value()));
            return fs::walk_action::proceed;
          });
      const std::vector<std::string> want = {r.native() + "/open", r.native() + "/open/f",
                                             r.native() + "/shut"};
      if (seen_paths != want) return "wrong entries with skip_denied " + std::to_string(skip);
      const std::vector<std::string> want_failures =
          skip ? std::vector<std::string>{}
               : std::vector<std::string>{r.native() + "/shut: " + std::to_string(EACCES)};
      if (failures != want_failures)
        return "wrong failures with skip_denied " + std::to_string(skip);
    }
    return "";
  }));
}

// A directory swapped for a link to a decoy just before the walk opens it:
// the walk never lists the decoy, and visits what is there now as itself.
TEST_F(Walk, ADirectorySwappedForALinkIsNeverEntered) {
  NoDescriptorLeak guard;
  make_dir("decoy");
  make_file("decoy/secret");
  for (bool pre : {true, false}) {
    SCOPED_TRACE(pre ? "pre-order" : "post-order only");
    make_dir("r");
    make_dir("r/victim");
    make_file("r/victim/inside");
    const std::string victim = at("r/victim").native(), moved = at("r/moved").native(),
                      decoy = at("decoy").native();
    bool swapped = false;
    fault::on_call("openat", [&](const char* p) {
      if (swapped || !p || std::strcmp(p, "victim") != 0) return;
      swapped = true;
      ASSERT_EQ(::rename(victim.c_str(), moved.c_str()), 0);
      ASSERT_EQ(::symlink(decoy.c_str(), victim.c_str()), 0);
    });
    fs::walk_options o = orders(pre, !pre);
    std::vector<seen> got = record(o);
    fault::reset();
    EXPECT_TRUE(swapped);
    for (const seen& s : got) EXPECT_EQ(s.rel.find("secret"), std::string::npos) << s;
    // Visited before the swap as the directory it was, or after it as the link.
    const seen want = pre ? seen{"victim", 1, fs::directory_file, fs::walk_event::pre}
                          : seen{"victim", 1, fs::symlink_file, fs::walk_event::leaf};
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end());
    ASSERT_EQ(::unlink(victim.c_str()), 0);
    ASSERT_EQ(::unlink((moved + "/inside").c_str()), 0);
    ASSERT_EQ(::rmdir(moved.c_str()), 0);
    ASSERT_EQ(::rmdir(at("r").c_str()), 0);
  }
}

TEST_F(Walk, OnOneFileSystemMountsAreVisitedNotEntered) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("r/mnt");
  make_dir("r/plain");
  make_file("r/plain/f");
  const fs::path r = root();
  EXPECT_TRUE(orvex_test::RunInChild([r]() -> std::string {
    // A mount of this child's own, gone with it.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("orvex-test", (r.native() + "/mnt").c_str(), "tmpfs", 0, nullptr) != 0)
      return "";  // no mounts here: nothing to check
    const int fd = ::open((r.native() + "/mnt/inside").c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return "cannot create inside the mount";
    ::close(fd);
    for (bool one : {false, true}) {
      fs::walk_options o;
      o.sorted = true;
      o.same_file_system = one;
      std::vector<std::string> got;
      fs::walk(
          r, [&](const fs::walk_entry& e) { got.push_back(e.native().substr(r.native().size())); },
          o);
      std::vector<std::string> want = {"/mnt", "/mnt/inside", "/plain", "/plain/f"};
      if (one) want.erase(want.begin() + 1);
      if (got != want)
        return std::string("wrong entries, same_file_system ") + (one ? "on" : "off");
    }
    return "";
  }));
}

// --- deep trees ---------------------------------------------------------------

constexpr int chain_levels = 3000;

class DeepWalk : public Walk {
 protected:
  void SetUp() override {
    Walk::SetUp();
    make_dir("r");
    m_top = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(m_top, 0);
    ASSERT_TRUE(orvex_test::make_chain(m_top, chain_levels));
  }
  void TearDown() override {
    if (m_top >= 0) {
      orvex_test::remove_chain(m_top);
      ::close(m_top);
    }
    Walk::TearDown();
  }

  // Walks the chain in every order; "" when every level came, in order, at
  // its depth, with its whole path.
  static std::string walk_chain(const fs::path& r) {
    for (int variant = 0; variant < 3; ++variant) {
      fs::walk_options o = orders(variant != 1, variant != 0);
      o.sorted = variant == 2;
      std::size_t visits = 0, deepest = 0, longest = 0;
      std::string order_error;
      fs::walk(
          r,
          [&](const fs::walk_entry& e) {
            ++visits;
            deepest = std::max(deepest, e.depth());
            longest = std::max(longest, e.native().size());
            if (e.native().size() != r.native().size() + 2 * e.depth()) order_error = e.native();
          },
          o);
      const std::size_t want = chain_levels * ((variant != 1) + (variant != 0));
      if (visits != want)
        return "visits: " + std::to_string(visits) + " in variant " + std::to_string(variant);
      if (deepest != chain_levels) return "deepest: " + std::to_string(deepest);
      if (longest <= PATH_MAX) return "paths no longer than PATH_MAX";
      if (!order_error.empty()) return "wrong path of length " + std::to_string(order_error.size());
    }
    return "";
  }

  int m_top = -1;
};

TEST_F(DeepWalk, DeeperThanTheDescriptorLimitAndPathMax) {
  NoDescriptorLeak guard;
  const fs::path r = root();
  EXPECT_TRUE(orvex_test::RunInChild([r]() -> std::string {
    const rlimit low = {32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
    return walk_chain(r);
  }));
}

TEST_F(DeepWalk, OnASmallStack) {
  NoDescriptorLeak guard;
  const fs::path r = root();
  EXPECT_EQ(orvex_test::RunOnStack(256 * 1024, [r] { return walk_chain(r); }), "");
}

// An evicted ancestor whose child was moved elsewhere meanwhile: ".." leads
// to another directory, so the walk reports ESTALE for each ancestor it can
// no longer reach rather than list what lies there.
TEST_F(Walk, AnEvictedAncestorThatChangedIsStaleNotWanderedInto) {
  NoDescriptorLeak guard;
  make_dir("r");
  make_dir("elsewhere");
  make_file("elsewhere/decoy");
  std::string p = "r";
  for (int i = 0; i < 24; ++i) {
    p += "/d" + std::to_string(i);
    make_dir(p);
  }
  make_file("r/later");
  bool moved = false;
  const std::string from = at("r/d0/d1/d2/d3/d4").native(), to = at("elsewhere/d4").native();
  fault::on_call("openat", [&](const char* name) {
    if (moved || !name || std::strcmp(name, "d23") != 0) return;
    moved = true;
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
  });
  fs::walk_options o;
  o.sorted = true;
  std::vector<failure_seen> failures;
  const std::vector<seen> got = record(o, &failures);
  fault::reset();
  ASSERT_TRUE(moved);
  for (const seen& s : got) {
    EXPECT_EQ(s.rel.find("decoy"), std::string::npos) << s;
    EXPECT_NE(s.rel, "later");  // the root's listing could not be finished
  }
  EXPECT_EQ(got.back().rel, p.substr(2) + "");  // the deepest level was still reached
  const std::vector<failure_seen> want = {{"d0/d1/d2/d3", ESTALE},
                                          {"d0/d1/d2", ESTALE},
                                          {"d0/d1", ESTALE},
                                          {"d0", ESTALE},
                                          {"", ESTALE}};
  EXPECT_EQ(failures, want);
}

// --- several threads ----------------------------------------------------------

class ParallelWalk : public Walk {
 protected:
  // 6 directories of 5 directories of 20 files, a chain 30 deep, links.
  void SetUp() override {
    Walk::SetUp();
    make_dir("r");
    for (int i = 0; i < 6; ++i) {
      const std::string top = "r/t" + std::to_string(i);
      make_dir(top);
      for (int j = 0; j < 5; ++j) {
        const std::string mid = top + "/m" + std::to_string(j);
        make_dir(mid);
        for (int k = 0; k < 20; ++k) make_file(mid + "/f" + std::to_string(k));
      }
    }
    std::string p = "r/t0";
    for (int i = 0; i < 30; ++i) make_dir(p += "/c");
    make_symlink("t1", "r/link");
  }
};

TEST_F(ParallelWalk, SameEntriesAsTheSerialWalkInTreeOrder) {
  NoDescriptorLeak guard;
  for (int variant = 0; variant < 4; ++variant) {
    SCOPED_TRACE("variant " + std::to_string(variant));
    fs::walk_options o = orders(variant != 1, variant != 0);
    o.follow_symlinks = variant == 3;
    std::vector<seen> serial = record(o);
    o.threads = 4;
    std::vector<seen> parallel = record(o);
    EXPECT_TRUE(InTreeOrder(parallel));
    std::sort(serial.begin(), serial.end());
    std::sort(parallel.begin(), parallel.end());
    EXPECT_EQ(parallel, serial);
    EXPECT_GT(serial.size(), 600u);
  }
}

// A listing longer than one read, handed in part to another thread: the
// other thread must get every entry the first had not come to, also those
// a directory stream had read ahead of what it returned.
TEST_F(Walk, AListingLongerThanOneReadIsWalkedWholeOnThreads) {
  make_dir("r");
  const std::string pad(100, 'n');
  for (int i = 0; i < 1500; ++i) {
    const std::string d = "r/" + pad + std::to_string(i);
    make_dir(d);
    make_file(d + "/f");
  }
  NoDescriptorLeak guard;
  fs::walk_options o = orders(true, true);
  std::vector<seen> serial = record(o);
  std::sort(serial.begin(), serial.end());
  ASSERT_EQ(serial.size(), 1500 * 3u);  // pre and post visits, and the file
  o.threads = 4;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<seen> parallel = record(o);
    EXPECT_TRUE(InTreeOrder(parallel));
    std::sort(parallel.begin(), parallel.end());
    EXPECT_EQ(parallel.size(), serial.size());
    EXPECT_TRUE(parallel == serial);
  }
}

TEST_F(ParallelWalk, TheFirstExceptionIsRethrownAfterAllThreadsJoined) {
  NoDescriptorLeak guard;
  fs::walk_options o;
  o.threads = 4;
  std::atomic<int> after{0};
  std::atomic<bool> thrown{false};
  // The stop is known once the exception has left the throwing thread's
  // part of the walk, which a loaded machine may delay by milliseconds:
  // visits after the throw take a millisecond each, so that what the other
  // threads do meanwhile stays far below the tree, a walk that goes on
  // regardless far above the bound.
  try {
    fs::walk(
        root(),
        [&](const fs::walk_entry& e) {
          if (thrown) {
            ++after;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (e.depth() == 3 && !thrown.exchange(true))
            throw std::runtime_error("from " + e.native());
        },
        o);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).compare(0, 5, "from "), 0);
  }
  // Other threads stop soon: at most what they had in hand.
  EXPECT_LT(after.load(), 400);

  // A failure reported through `ec` stops every thread too.
  // Through readdir: the fifth directory's stream (the count of open
  // descriptors before the walk reads /proc/self/fd with readdir too).
  fault::fail(ORVEX_FS_HAVE_GETDENTS64 ? "getdents64" : "fdopendir", EIO, 5);
  fs::error_code ec;
  fs::walk(
      root(), [](const fs::walk_entry&) {}, o, ec);
  EXPECT_TRUE(HasError(ec, EIO, "system"));
}

TEST_F(ParallelWalk, AStopOpensNoFurtherDirectory) {
  NoDescriptorLeak guard;
  fs::walk_options o;
  o.threads = 4;
  std::mutex m;
  std::thread::id stopper;
  bool stopped = false;
  std::map<std::thread::id, int> opened_after;
  fault::on_call("openat", [&](const char*) {
    std::lock_guard<std::mutex> lock(m);
    if (stopped) ++opened_after[std::this_thread::get_id()];
  });
  int visits = 0;
  fs::walk(
      root(),
      [&](const fs::walk_entry& e) {
        std::lock_guard<std::mutex> lock(m);
        ++visits;
        if (e.depth() < 3 || stopped) return fs::walk_action::proceed;
        stopped = true;
        stopper = std::this_thread::get_id();
        return fs::walk_action::stop;
      },
      o);
  fault::reset();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(opened_after[stopper], 0);
  // Another thread may be inside the one open it had begun.
  for (const auto& t : opened_after) EXPECT_LE(t.second, 1);
  EXPECT_LT(visits, 200);
}

// A thread that goes idle while another is deep in a directory of files is
// handed the rest of the listing above it, not left waiting until the busy
// thread comes back up to its next subdirectory. r/x holds four directories
// of 100 files; in x's listing order the first (A) goes to the other thread,
// kept busy for about 100 ms; the second (B) is walked by the thread that
// lists x, its files slow (up to 20 ms each) until one of the later two (C)
// has been visited. C must come while B is still being walked, and the
// walk must be the serial one's, in tree order, its post visits included.
TEST_F(Walk, AnIdleThreadTakesTheRestOfAListingAnotherIsDeepBelow) {
  make_dir("r");
  make_dir("r/x");
  for (int i = 0; i < 4; ++i) {
    const std::string d = "r/x/d" + std::to_string(i);
    make_dir(d);
    for (int k = 0; k < 100; ++k) make_file(d + "/f" + std::to_string(k));
  }
  NoDescriptorLeak guard;
  for (int variant = 0; variant < 4; ++variant) {
    fs::walk_options o = orders(true, variant % 2 == 1);
    o.sorted = variant >= 2;
    SCOPED_TRACE(std::string(o.sorted ? "sorted" : "unsorted") + (o.post_order ? ", post" : ""));
    std::vector<seen> serial = record(o);

    std::mutex m;
    std::condition_variable c_seen;
    std::map<std::string, char> role;  // the directories in x: 'A', 'B', 'C'
    std::vector<seen> got;
    std::vector<char> roles;  // of each visit in `got`, '-' outside x's members
    auto role_of = [&](const std::string& r) {
      if (r.compare(0, 2, "x/") != 0 || r.size() < 4) return '-';
      const auto it = role.find(r.substr(0, r.find('/', 2)));
      return it == role.end() ? '-' : it->second;
    };
    auto visit = [&](const fs::walk_entry& e) {
      std::unique_lock<std::mutex> lock(m);
      const std::string r = rel(e.native());
      if (e.depth() == 2 && e.event() == fs::walk_event::pre)
        role[r] = role.empty() ? 'A' : role.size() == 1 ? 'B' : 'C';
      const char who = role_of(r);
      got.push_back({r, e.depth(), e.type(), e.event()});
      roles.push_back(who);
      if (who == 'C') c_seen.notify_all();
      const bool c_done = std::count(roles.begin(), roles.end(), 'C') > 0;
      lock.unlock();
      if (who == 'A') {
        // The other thread is idle before A is entered, busy while in it.
        std::this_thread::sleep_for(std::chrono::milliseconds(e.depth() == 2 ? 100 : 1));
      } else if (who == 'B' && e.depth() == 3 && !c_done) {
        lock.lock();
        c_seen.wait_for(lock, std::chrono::milliseconds(20), [&] {
          return std::count(roles.begin(), roles.end(), 'C') > 0;
        });
      }
    };
    o.threads = 2;
    fs::walk(root(), visit, o);

    EXPECT_TRUE(InTreeOrder(got));
    std::size_t first_c = got.size(), last_b = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (roles[i] == 'C' && first_c == got.size()) first_c = i;
      if (roles[i] == 'B' && got[i].depth == 3) last_b = i;
    }
    EXPECT_LT(first_c, last_b) << "C came only after B was done";
    std::sort(serial.begin(), serial.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, serial);
  }
}

// A root the user may not open (mode 0700, another's) follows the recursive
// iterator's rule: with denied directories skipped, nothing is visited and
// nothing reported, in every form and on any number of threads; without,
// EACCES naming the root. Other failures to open the root stay failures.
TEST_F(Walk, ADeniedRootIsAnEmptyWalkWhenDeniedDirectoriesAreSkipped) {
  make_dir("r");
  make_file("r/f");
  make_dir("r/sub");
  ASSERT_EQ(::chmod(root().c_str(), 0700), 0);
  const fs::path r = root();
  const fs::path missing = at("none");
  EXPECT_TRUE(orvex_test::RunUnprivileged([&] {
    orvex_test::ChildChecks checks;
    const int open_before = orvex_test::open_descriptor_count();
    for (const bool skip : {false, true}) {
      for (const unsigned threads : {1u, 4u}) {
        const std::string trace = std::string(skip ? "skipped" : "reported") + ", " +
                                  std::to_string(threads) + " thread(s): ";
        fs::walk_options o;
        o.skip_denied = skip;
        o.threads = threads;
        std::atomic<int> visits{0};
        auto visit = [&](const fs::walk_entry&) { ++visits; };
        try {
          fs::walk(r, visit, o);
          checks.expect(skip, trace + "nothing thrown");
        } catch (const fs::filesystem_error& e) {
          checks.expect(!skip, trace + "thrown: " + e.what());
          if (!skip)
            checks.expect(IsFsError(e, EACCES, "system", walk_message, r), trace + "thrown");
        }
        fs::error_code ec = orvex_test::stale;
        fs::walk(r, visit, o, ec);
        checks.expect(HasError(ec, skip ? 0 : EACCES, "system"), trace + "ec");
        std::vector<std::string> reported;
        fs::walk(r, visit, o, [&](const fs::filesystem_error& e) {
          reported.push_back(e.path1().native() + ": " + e.code().message());
          return fs::walk_action::proceed;
        });
        const std::vector<std::string> want =
            skip ? std::vector<std::string>{}
                 : std::vector<std::string>{r.native() + ": " + std::strerror(EACCES)};
        checks.expect(reported == want,
                      trace + "on_error called " + std::to_string(reported.size()) + " time(s)");
        checks.expect(visits == 0, trace + std::to_string(visits) + " visit(s)");

        ec = orvex_test::stale;
        fs::walk(missing, visit, o, ec);
        checks.expect(HasError(ec, ENOENT, "system"), trace + "a missing root");
      }
    }
    fs::error_code ec = orvex_test::stale;
    const fs::recursive_directory_iterator it(r, fs::skip_permission_denied, ec);
    checks.expect(HasError(ec, 0, "system") && it == fs::recursive_directory_iterator(),
                  "the iterator's rule");
    checks.expect(orvex_test::open_descriptor_count() == open_before, "descriptor leaked");
    return checks.text();
  }));
}

// Every way out of a walk closes what it opened: a callback that throws on
// a directory's visit at depth 1, before or after its contents, or on a file,
// on one thread and on several (where a post visit can be the one made
// from the parent reached through ".." after the contents went to other
// threads), walk after walk.
TEST_F(ParallelWalk, AThrowingVisitLeavesNoDescriptorOpen) {
  NoDescriptorLeak guard;
  struct row {
    const char* name;
    unsigned threads;
    fs::walk_event at;
  };
  const row rows[] = {
      {"one thread, pre visit", 1, fs::walk_event::pre},
      {"one thread, post visit", 1, fs::walk_event::post},
      {"one thread, file", 1, fs::walk_event::leaf},
      {"8 threads, pre visit", 8, fs::walk_event::pre},
      {"8 threads, post visit", 8, fs::walk_event::post},
      {"8 threads, file", 8, fs::walk_event::leaf},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::walk_options o = orders(true, true);
    o.threads = r.threads;
    const int before = orvex_test::open_descriptor_count();
    int thrown = 0;
    for (int i = 0; i < 30; ++i) {
      try {
        fs::walk(
            root(),
            [&](const fs::walk_entry& e) {
              if (e.depth() == (r.at == fs::walk_event::leaf ? 3u : 1u) && e.event() == r.at)
                throw std::runtime_error("from the callback");
            },
            o);
      } catch (const std::runtime_error&) {
        ++thrown;
      }
    }
    EXPECT_EQ(thrown, 30);
    EXPECT_EQ(orvex_test::open_descriptor_count(), before);
  }
}

// A thread the system will not start (RLIMIT_NPROC, counted for the user
// together with the threads it already has) is no failure: the walk goes
// on with those that started, the caller's thread at least, in every
// reporting form.
TEST_F(ParallelWalk, ThreadsTheSystemWillNotStartLeaveTheWalkToThoseThatDid) {
  NoDescriptorLeak guard;
  std::size_t want = 0;
  fs::walk(
      root(), [&](const fs::walk_entry&) { ++want; }, orders(true, true));
  const fs::path r = root();
  EXPECT_TRUE(orvex_test::RunUnprivileged([r, want]() -> std::string {
    const int have = orvex_test::tasks_of_user(::getuid());
    if (have < 1) return "cannot count the user's tasks";
    rlimit limit;
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return "getrlimit failed";
    orvex_test::ChildChecks checks;
    // None may start, then two may.
    for (int more : {0, 2}) {
      const std::string row = std::to_string(more) + " more: ";
      limit.rlim_cur = static_cast<rlim_t>(have + more);
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return "setrlimit failed";
      fs::walk_options o = orders(true, true);
      o.threads = 64;
      std::atomic<std::size_t> seen{0};
      std::mutex m;
      std::set<std::thread::id> ids;
      auto visit = [&](const fs::walk_entry&) {
        ++seen;
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
      };
      fs::error_code ec = orvex_test::stale;
      fs::walk(r, visit, o, ec);
      checks.expect(HasError(ec, 0, "system"), row + "the code");
      try {
        fs::walk(r, visit, o);
      } catch (const std::exception& e) {
        checks.expect(false, row + "thrown: " + e.what());
      }
      std::vector<std::string> failures;
      fs::walk(r, visit, o, [&](const fs::filesystem_error& e) {
        std::lock_guard<std::mutex> lock(m);
        failures.push_back(e.what());
        return fs::walk_action::proceed;
      });
      checks.expect(failures.empty(), row + "failures reported");
      checks.expect(seen.load() == 3 * want, row + "visits: " + std::to_string(seen.load()));
      checks.expect(ids.size() < 64, row + "every thread started");
    }
    return checks.text();
  }));
}

// --- a shared descriptor budget -----------------------------------------------

// 100 chains 200 deep: one thread each could keep 16 levels open, far more
// than 100 threads may under a limit of 256.
class ManyChains : public Walk {
 protected:
  static constexpr int chains = 100, depth = 200;
  void SetUp() override {
    Walk::SetUp();
    const int top = ::open(make_dir("r").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    EXPECT_TRUE(orvex_test::make_chains(top, chains, depth));
    ::close(top);
  }
  // Relative removal is far quicker here than the fixture's, which goes by
  // whole paths; that one removes whatever a failure left.
  void TearDown() override {
    fs::error_code ignored;
    fs::remove_all(root(), 8, ignored);
    Walk::TearDown();
  }
  static constexpr std::size_t entries = chains * (depth + 1);
};

TEST_F(ManyChains, ThreadsShareOneDescriptorBudget) {
  NoDescriptorLeak guard;
  const fs::path r = root();
  EXPECT_TRUE(orvex_test::RunInChild([r]() -> std::string {
    const rlimit low = {256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
    orvex_test::ChildChecks checks;
    for (bool post : {false, true}) {
      const std::string row = post ? "both orders: " : "pre-order: ";
      fs::walk_options o = orders(true, post);
      o.threads = 100;
      std::atomic<std::size_t> seen{0};
      auto visit = [&](const fs::walk_entry&) { ++seen; };
      const std::size_t per_walk = entries * (post ? 2 : 1);
      fs::error_code ec = orvex_test::stale;
      fs::walk(r, visit, o, ec);
      checks.expect(HasError(ec, 0, "system"), row + "the code");
      checks.expect(seen.load() == per_walk, row + "visits " + std::to_string(seen.load()));
      std::mutex m;
      std::vector<std::string> failures;
      fs::walk(r, visit, o, [&](const fs::filesystem_error& e) {
        std::lock_guard<std::mutex> lock(m);
        failures.push_back(e.what());
        return fs::walk_action::proceed;
      });
      checks.expect(failures.empty(), row + std::to_string(failures.size()) + " failures, " +
                                          (failures.empty() ? "" : failures[0]));
      try {
        fs::walk(r, visit, o);
      } catch (const std::exception& e) {
        checks.expect(false, row + "thrown: " + e.what());
      }
      checks.expect(seen.load() == 3 * per_walk, row + "visits " + std::to_string(seen.load()));
    }
    return checks.text();
  }));
}

// A directory the walk cannot open for want of a free descriptor (the limit
// is the process's, shared with whatever else it opens) makes room by
// evicting one of the walk's own levels and is opened again, once.
TEST_F(DeepWalk, AnOpenShortOfDescriptorsEvictsALevelAndTriesOnceMore) {
  NoDescriptorLeak guard;
  for (int times : {1, 2}) {
    SCOPED_TRACE(times == 1 ? "short once" : "short twice");
    for (int err : {EMFILE, ENFILE}) {
      fault::reset();
      fault::fail("openat", err, 40, times);
      std::vector<failure_seen> failures;
      const std::vector<seen> got = record(orders(true, false), &failures);
      if (times == 1) {
        EXPECT_EQ(got.size(), static_cast<std::size_t>(chain_levels));
        EXPECT_EQ(failures, std::vector<failure_seen>());
      } else {
        EXPECT_EQ(got.size(), 40u);  // the 40th level is visited, never entered
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].code, err);
        EXPECT_EQ(std::count(failures[0].rel.begin(), failures[0].rel.end(), 'd'), 40);
      }
    }
  }
}

}  // namespace
