// SPDX-License-Identifier: MIT

// glob against bash: a generated tree (hidden names, links to a file, to a
// directory and to nowhere, names that are not UTF-8, a deep chain) and a
// list of patterns, each expanded by bash itself in the tree (LC_ALL=C,
// globstar and nullglob on, dotglob and extglob off) and by glob, serial
// and on threads, following links and not; then the literal start opened
// without listing, the three failure forms, cycles of followed links, the
// callback form, and the base.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::HasError;
using orvex_test::IsFsError;
using orvex_test::NoDescriptorLeak;
namespace fault = orvex_test::fault;

const char glob_message[] = "orvex::filesystem::glob";

using list = std::vector<std::string>;

std::string shown(const list& l) {
  std::string out;
  for (const std::string& s : l) {
    for (unsigned char c : s) {
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
      }
    }
    out += " | ";
  }
  return out;
}

list texts(const std::vector<fs::path>& v) {
  list out;
  for (const fs::path& p : v) out.push_back(p.native());
  return out;
}

constexpr int chain_levels = 70;

// The patterns compared with bash. None holds a space or a byte the shell
// reads as syntax, so each stands in the script as written.
list patterns() {
  std::string chain_pattern = "deep/";
  for (int i = 0; i < chain_levels; ++i) chain_pattern += "*/";
  chain_pattern += "leaf.c";
  return {"*",
          "**",
          "**/",
          "*/",
          ".*",
          "**/*.c",
          "src/**/*.h",
          "**/.*",
          ".*/**",
          "*/**",
          "src/**",
          "src/**/",
          "**/x*",
          "[a-c]*",
          "*[!a-z.]*",
          "?",
          "??",
          "**/\xFF*",
          "\xC3\xA9*/*",
          "deep/**/leaf.c",
          "**/leaf.c",
          "a**b",
          "s**",
          "[x",
          "\\[x",
          "x]",
          "*/*/",
          "src/*.c",
          "src/../src/*.c",
          "./*",
          "./src/*",
          "ldir/*",
          "ldir/**",
          "*/a.c",
          "nosuch/*",
          "src/a.c/*",
          "src",
          "src/",
          "src/a.c/",
          "src/a.c",
          "**/**",
          "src/**/**",
          "src//**/**",
          "*/**/**/",
          "deep/**/**/leaf.c",
          "lfile",
          "dangling",
          "ldir/",
          "*/sub/*",
          "**/sub/",
          "src//*",
          "*//*",
          "src/sub/../*.h",
          "[[:alpha:]]*",
          "*.[ch]",
          "**/*.[!c]",
          "*/*/*.c",
          "**/sub/**",
          chain_pattern};
}

class Glob : public orvex_test::TempDirTest {
 protected:
  fs::path root() const { return at("r"); }

  void make_tree() {
    make_dir("r");
    for (const char* d : {"r/src", "r/src/sub", "r/src/.hdir", "r/.tdir", "r/empty",
                          "r/\xC3\xA9t\xC3\xA9", "r/axb", "r/deep"})
      make_dir(d);
    for (const char* f :
         {"r/src/a.c", "r/src/b.h", "r/src/sub/c.c", "r/src/sub/d.h", "r/src/.hidden.c",
          "r/src/.hdir/e.c", "r/.top", "r/.tdir/x.c", "r/[x", "r/x]", "r/a b", "r/\xFF\xFE",
          "r/\xC3\xA9t\xC3\xA9/f.c", "r/ab", "r/s", "r/x1", "r/src/sub/x2.c"})
      make_file(f);
    make_symlink("src/a.c", "r/lfile");
    make_symlink("src", "r/ldir");
    make_symlink("nowhere", "r/dangling");
    ASSERT_EQ(::mkfifo(at("r/src/pipe").c_str(), 0600), 0);
    std::string deep = "r/deep";
    for (int i = 0; i < chain_levels; ++i) make_dir(deep += "/d");
    make_file(deep + "/leaf.c");
  }

  // Each pattern expanded by bash in the root: the results of pattern i
  // in order.
  std::vector<list> bash_expansions(const list& pats, bool hidden) {
    std::string script = "export LC_ALL=C\ncd " + root().native() +
                         " || exit 1\nshopt -s globstar nullglob\nshopt -u dotglob extglob\n";
    if (hidden) script += "shopt -s dotglob\n";
    for (std::size_t i = 0; i < pats.size(); ++i)
      script += "echo '=== " + std::to_string(i) + "'\nfor f in " + pats[i] +
                "; do [[ -e $f || -L $f ]] && printf '%s\\n' \"$f\"; done\n";
    const std::string path = at("expand.sh").native();
    std::ofstream(path) << script;
    std::vector<list> out;
    FILE* f = ::popen(("bash " + path).c_str(), "r");
    if (!f) return out;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    ::pclose(f);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t eol = text.find('\n', pos);
      if (eol == std::string::npos) eol = text.size();
      const std::string line = text.substr(pos, eol - pos);
      pos = eol + 1;
      if (line.compare(0, 4, "=== ") == 0)
        out.emplace_back();
      else if (!out.empty())
        out.back().push_back(line);
    }
    return out;
  }

  // Points the link "ldir" at a directory ("src") or at a file ("src/a.c").
  void point_ldir(const char* target) {
    ASSERT_EQ(::unlink(at("r/ldir").c_str()), 0);
    make_symlink(target, "r/ldir");
  }
};

TEST_F(Glob, FindsWhatBashExpandsOnTheSameTree) {
  make_tree();
  NoDescriptorLeak guard;
  const list pats = patterns();
  for (const bool hidden : {false, true}) {
    const std::vector<list> want = bash_expansions(pats, hidden);
    ASSERT_EQ(want.size(), pats.size()) << "bash did not expand every pattern";
    // A search that does not follow links takes no link for a directory:
    // what bash finds where the link to a directory leads to a file instead.
    // Its literal start ("ldir/...") is resolved by the system all the same.
    point_ldir("src/a.c");
    const std::vector<list> want_unfollowed = bash_expansions(pats, hidden);
    point_ldir("src");
    ASSERT_EQ(want_unfollowed.size(), pats.size()) << "bash did not expand every pattern";
    std::size_t total = 0, differ = 0;
    for (std::size_t i = 0; i < pats.size(); ++i) {
      total += want[i].size();
      differ += want[i] != want_unfollowed[i];
    }
    EXPECT_GT(total, 400u) << "bash found too little: the comparison is weak";
    EXPECT_GT(differ, 5u) << "the link to a directory changes too little";
    for (std::size_t i = 0; i < pats.size(); ++i) {
      const fs::glob_pattern g(pats[i], hidden ? fs::glob_flags::hidden : fs::glob_flags::none);
      for (const bool follow : {true, false}) {
        for (const unsigned threads : {1u, 4u}) {
          SCOPED_TRACE("'" + pats[i] + "'" + (hidden ? " hidden" : "") +
                       (follow ? " following links" : "") + ", " + std::to_string(threads) +
                       " thread(s)");
          fs::glob_options o;
          o.base = root();
          o.follow_symlinks = follow;
          o.threads = threads;
          const list expected =
              follow || pats[i].compare(0, 5, "ldir/") == 0 ? want[i] : want_unfollowed[i];
          const list got = texts(fs::glob(g, o));
          EXPECT_EQ(got, expected) << "got:  " << shown(got) << "\nwant: " << shown(expected);
          // Unsorted, the same paths once each.
          list each;
          std::mutex m;
          fs::glob_each(
              g,
              [&](const fs::path& p) {
                std::lock_guard<std::mutex> lock(m);
                each.push_back(p.native());
              },
              o);
          std::sort(each.begin(), each.end());
          EXPECT_EQ(each, expected) << "glob_each";
        }
      }
    }
  }
}

// A file system that does not tell kinds in its listings: the search asks
// where it must and finds the same.
TEST_F(Glob, FindsTheSameWhenListingsDoNotTellKinds) {
  make_tree();
  const list pats = {"**/", "*/*.c", "**/*.h", "src/**"};
  const std::vector<list> want = bash_expansions(pats, false);
  ASSERT_EQ(want.size(), pats.size());
  fault::hide_kinds();
  for (std::size_t i = 0; i < pats.size(); ++i) {
    SCOPED_TRACE(pats[i]);
    fs::glob_options o;
    o.base = root();
    o.follow_symlinks = true;
    EXPECT_EQ(texts(fs::glob(pats[i], o)), want[i]);
  }
}

// The literal start is opened directly and only directories that can
// still match are entered: a directory that may not be listed is no
// obstacle to a pattern that does not need its listing.
TEST_F(Glob, ListsOnlyWhatThePatternNeeds) {
  make_dir("r");
  make_dir("r/src");
  make_file("r/src/a.c");
  make_dir("r/zzz");
  make_file("r/zzz/a.c");
  ASSERT_EQ(::chmod(at("r/zzz").c_str(), 0), 0);
  ASSERT_EQ(::chmod(root().c_str(), 0711), 0);  // passed through, not read
  const fs::path r = root();
  EXPECT_TRUE(orvex_test::RunUnprivileged([r] {
    orvex_test::ChildChecks checks;
    fs::glob_options o;
    o.base = r;
    fs::error_code ec;
    checks.expect(texts(fs::glob("src/*.c", o, ec)) == list{"src/a.c"} && !ec,
                  "src/*.c: " + ec.message());
    checks.expect(texts(fs::glob("src/a.c", o, ec)) == list{"src/a.c"} && !ec,
                  "src/a.c: " + ec.message());
    checks.expect(fs::glob("zzz/a.c", o, ec).empty() && HasError(ec, EACCES, "system"),
                  "zzz/a.c: a file below a closed directory cannot be seen");
    // Listing the root, the pattern needs it.
    fs::glob(r.native() + "/*", fs::glob_options(), ec);
    checks.expect(HasError(ec, EACCES, "system"), "the root is listed for '*'");
    return checks.text();
  }));
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  EXPECT_TRUE(orvex_test::RunUnprivileged([r] {
    orvex_test::ChildChecks checks;
    fs::glob_options o;
    o.base = r;
    fs::error_code ec;
    // "s*" does not match zzz: never opened.
    checks.expect(texts(fs::glob("s*/*.c", o, ec)) == list{"src/a.c"} && !ec,
                  "s*/*.c: " + ec.message());
    checks.expect(texts(fs::glob("*/", o, ec)) == list{"src/", "zzz/"} && !ec,
                  "*/: " + ec.message());
    return checks.text();
  }));
}

TEST_F(Glob, ReportsAnUnreadableDirectoryInTheThreeForms) {
  make_dir("r");
  make_dir("r/open");
  make_file("r/open/a.c");
  make_dir("r/shut");
  make_file("r/shut/b.c");
  ASSERT_EQ(::chmod(at("r/shut").c_str(), 0), 0);
  const fs::path r = root();
  EXPECT_TRUE(orvex_test::RunUnprivileged([r] {
    orvex_test::ChildChecks checks;
    const int fds = orvex_test::open_descriptor_count();
    const std::string shut = r.native() + "/shut";
    for (const unsigned threads : {1u, 4u}) {
      const std::string trace = std::to_string(threads) + " thread(s): ";
      fs::glob_options o;
      o.base = r;
      o.threads = threads;
      try {
        fs::glob("*/*.c", o);
        checks.expect(false, trace + "nothing thrown");
      } catch (const fs::filesystem_error& e) {
        checks.expect(IsFsError(e, EACCES, "system", glob_message, shut), trace + "thrown");
      }
      fs::error_code ec = orvex_test::stale;
      checks.expect(fs::glob("*/*.c", o, ec).empty(), trace + "ec form: no results");
      checks.expect(HasError(ec, EACCES, "system"), trace + "ec form");
      list failures;
      const list found = texts(fs::glob("*/*.c", o, [&](const fs::filesystem_error& e) {
        failures.push_back(e.path1().native());
        return fs::walk_action::proceed;
      }));
      checks.expect(found == list{"open/a.c"}, trace + "callback form: " + shown(found));
      checks.expect(failures == list{shut}, trace + "callback form: " + shown(failures));
      o.skip_denied = true;
      checks.expect(texts(fs::glob("*/*.c", o, ec)) == list{"open/a.c"} && !ec,
                    trace + "skip_denied");
      // A literal start that may not be opened is passed over too.
      checks.expect(fs::glob("shut/*", o, ec).empty() && !ec, trace + "skip_denied, shut/*");
      o.skip_denied = false;
      fs::glob("shut/*", o, ec);
      checks.expect(HasError(ec, EACCES, "system"), trace + "shut/*");
    }
    checks.expect(orvex_test::open_descriptor_count() == fds, "descriptor left open");
    return checks.text();
  }));
}

TEST_F(Glob, ReportsALinkThatLeadsBackUpWhenFollowing) {
  make_dir("r");
  make_dir("r/a");
  make_file("r/a/f");
  make_symlink("..", "r/a/up");
  fs::glob_options o;
  o.base = root();
  o.follow_symlinks = true;
  EXPECT_TRUE(orvex_test::ThrowsFsError([&] { fs::glob("*/*/*", o); }, ELOOP, "system",
                                        glob_message, at("r/a/up")));
  list failures;
  const list found = texts(fs::glob("*/*/*", o, [&](const fs::filesystem_error& e) {
    failures.push_back(e.path1().native());
    return fs::walk_action::proceed;
  }));
  EXPECT_TRUE(found.empty()) << shown(found);
  EXPECT_EQ(failures, list{at("r/a/up").native()});
  // `**` never enters a link: no cycle to report.
  EXPECT_EQ(texts(fs::glob("**", o)), (list{"a", "a/f", "a/up"}));
  // The literal start goes through it as the system does.
  EXPECT_EQ(texts(fs::glob("a/up/a/*", o)), (list{"a/up/a/f", "a/up/a/up"}));
}

TEST_F(Glob, CallsTheCallbackPerMatchAndStopsOrSkipsAsAsked) {
  NoDescriptorLeak guard;
  make_tree();
  fs::glob_options o;
  o.base = root();
  int calls = 0;
  fs::glob_each(
      fs::glob_pattern("**"),
      [&](const fs::path&) {
        ++calls;
        return fs::walk_action::stop;
      },
      o);
  EXPECT_EQ(calls, 1);
  // skip: nothing below that match.
  list seen;
  fs::glob_each(
      fs::glob_pattern("src/**"),
      [&](const fs::path& p) {
        seen.push_back(p.native());
        return p.native() == "src/sub" ? fs::walk_action::skip : fs::walk_action::proceed;
      },
      o);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (list{"src/", "src/a.c", "src/b.h", "src/pipe", "src/sub"}));
  // An exception ends the search and propagates, every descriptor closed.
  for (const unsigned threads : {1u, 4u}) {
    o.threads = threads;
    EXPECT_THROW(fs::glob_each(
                     fs::glob_pattern("**/*.c"),
                     [](const fs::path&) { throw std::runtime_error("enough"); }, o),
                 std::runtime_error);
  }
}

TEST_F(Glob, SpellsResultsAsThePatternSpellsThem) {
  make_dir("r");
  make_dir("r/s");
  make_file("r/s/f");
  // Relative to the base; absolute patterns ignore it.
  fs::glob_options o;
  o.base = root();
  EXPECT_EQ(texts(fs::glob("s/*", o)), list{"s/f"});
  EXPECT_EQ(texts(fs::glob(root().native() + "/s/*", o)), list{root().native() + "/s/f"});
  EXPECT_EQ(texts(fs::glob(root().native() + "//s//*", o)), list{root().native() + "//s//f"});
  // From the working directory.
  EXPECT_TRUE(orvex_test::RunInDirectory(root(), [] {
    const list got = texts(fs::glob("*/*"));
    return got == list{"s/f"} ? std::string() : "from the working directory: " + shown(got);
  }));
  // A base that does not exist gives nothing, as any missing start.
  o.base = at("none");
  fs::error_code ec = orvex_test::stale;
  EXPECT_TRUE(fs::glob("*", o, ec).empty());
  EXPECT_TRUE(HasError(ec, 0, "system"));
  // A base holding NUL is refused.
  o.base = fs::path(std::string("a\0b", 3));
  fs::glob("*", o, ec);
  EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
}

}  // namespace
