// SPDX-License-Identifier: MIT

// Glob patterns used alone: the table of patterns, paths and bash's answers
// (pattern_table.inc, written by bash_pattern_table.sh from bash's own
// expansions), random bracket expressions against bash's [[ == ]] run live,
// the patterns refused, and the forms of the class.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = orvex::filesystem;
using orvex_test::HasError;
using orvex_test::IsFsError;

struct row {
  const char* flags;
  const char* pattern;
  const char* path;
  bool match;
};

const row table[] = {
#include "pattern_table.inc"
};

fs::glob_flags flags_of(const std::string& f) {
  fs::glob_flags g = fs::glob_flags::none;
  if (f.find("hidden") != std::string::npos) g = g | fs::glob_flags::hidden;
  if (f.find("icase") != std::string::npos) g = g | fs::glob_flags::ignore_case;
  return g;
}

std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

TEST(GlobPattern, MatchesAsBashExpandsEveryRowOfTheTable) {
  ASSERT_GT(sizeof table / sizeof table[0], 150u);
  for (const row& r : table) {
    SCOPED_TRACE(std::string(r.flags) + " '" + shown(r.pattern) + "' on '" + shown(r.path) + "'");
    const fs::glob_pattern g(r.pattern, flags_of(r.flags));
    EXPECT_EQ(g.match_path(r.path), r.match);
    // A name (no '/', not a directory) against a pattern of one element:
    // match() says the same.
    const std::string p = r.pattern, name = r.path;
    if (p.find('/') == std::string::npos && name.find('/') == std::string::npos) {
      EXPECT_EQ(g.match(name), r.match) << "match()";
    }
  }
}

// Runs the bash script `script` with `input` on its standard input; its
// standard output.
std::string run_bash(const std::string& dir, const std::string& script, const std::string& input) {
  const std::string script_path = dir + "/script.sh", in_path = dir + "/in.txt";
  std::ofstream(script_path) << script;
  std::ofstream(in_path) << input;
  const std::string cmd = "bash " + script_path + " < " + in_path;
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

class GlobPatternVsBash : public orvex_test::TempDirTest {};

// Bracket expressions well and badly formed, against bash's own matcher:
// 20,000 random pairs each with and without case folding. Names have no
// leading '.', which [[ == ]] treats as any other byte; a '*' ends every
// pattern so that bash takes each for a pattern.
TEST_F(GlobPatternVsBash, RandomBracketExpressionsMatchAsBashMatchesThem) {
  const char* inner[] = {"a", "b", "c", "-", "-", "]", "]", "[", "!", "^", ":", "=", ".", "\\",
                         "x", "z", "A", "e", "[:alpha:]", "[:al:]", "[:upper:]", "[.a.]",
                         "[=a=]", "[.hyphen.]", "[.", ":]", "=]", ".]", "[:", "[=", "[.x.]", "[=x",
                         "[:x", "\\]", "\\-", "*", "?", "\xC3", "\x80-\xFF"};
  const char* outer[] = {"a", "b", "*", "?", "[", "]", "\\*", "x", "-"};
  const char* names[] = {"a", "b", "c", "-", "]", "[", ":", "=", ".", "\\", "x", "z", "A", "e",
                         "!", "^", "*", "?", "\xC3", "\xA9"};
  std::mt19937 rng(20261221);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<std::pair<std::string, std::string>> cases;
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    if (pick(10) < 7) {
      p = "[";
      for (std::size_t k = pick(6); k > 0; --k) p += inner[pick(sizeof inner / sizeof *inner)];
      if (pick(10) < 8) p += "]";
      if (pick(10) < 3) p = outer[pick(sizeof outer / sizeof *outer)] + p;
    } else {
      for (std::size_t k = 1 + pick(5); k > 0; --k)
        p += pick(2) ? inner[pick(sizeof inner / sizeof *inner)] : outer[pick(9)];
    }
    std::size_t run = 0;
    for (std::size_t k = p.size(); k > 0 && p[k - 1] == '\\'; --k) ++run;
    if (run % 2) p += "a";
    p += "*";
    std::string n;
    for (std::size_t k = 1 + pick(3); k > 0; --k) n += names[pick(sizeof names / sizeof *names)];
    if (n[0] == '.') n = "a" + n;
    cases.emplace_back(p, n);
  }
  std::string input;
  for (const auto& c : cases) input += c.second + "\t" + c.first + "\n";
  for (const bool icase : {false, true}) {
    SCOPED_TRACE(icase ? "nocasematch" : "case kept");
    const std::string script = std::string("export LC_ALL=C\nshopt -u extglob\n") +
                               (icase ? "shopt -s nocasematch\n" : "") +
                               "while IFS=$'\\t' read -r n p; do\n"
                               "  if [[ $n == $p ]]; then echo 1; else echo 0; fi\n"
                               "done\n";
    const std::string out = run_bash(dir().native(), script, input);
    ASSERT_EQ(out.size(), 2 * cases.size()) << "bash did not answer every case";
    int wrong = 0;
    for (std::size_t i = 0; i < cases.size() && wrong < 10; ++i) {
      const fs::glob_pattern g(cases[i].first,
                               icase ? fs::glob_flags::ignore_case : fs::glob_flags::none);
      const bool want = out[2 * i] == '1';
      if (g.match(cases[i].second) != want) {
        ++wrong;
        ADD_FAILURE() << "'" << shown(cases[i].first) << "' on '" << shown(cases[i].second)
                      << "': bash says " << want;
      }
    }
  }
}

TEST(GlobPattern, RefusesWhatTheShellCouldNotWrite) {
  const std::string refused[] = {std::string("a\0b", 3), "a\\", "*/\\", "[\\"};
  for (const std::string& text : refused) {
    SCOPED_TRACE(shown(text));
    try {
      fs::glob_pattern g(text);
      ADD_FAILURE() << "not refused";
    } catch (const fs::filesystem_error& e) {
      EXPECT_TRUE(IsFsError(e, EINVAL, "generic", "orvex::filesystem::glob_pattern", text));
    }
    fs::error_code ec = orvex_test::stale;
    fs::glob_pattern g(text, fs::glob_flags::none, ec);
    EXPECT_TRUE(HasError(ec, EINVAL, "generic"));
    EXPECT_EQ(g.text(), "");
    EXPECT_FALSE(g.match("a"));
    // The forms of glob that take the text report it the same way.
    fs::error_code gec = orvex_test::stale;
    EXPECT_TRUE(fs::glob(text, fs::glob_options(), gec).empty());
    EXPECT_TRUE(HasError(gec, EINVAL, "generic"));
    EXPECT_THROW(fs::glob(text), fs::filesystem_error);
  }
  // An escaped backslash at the end is an ordinary byte.
  fs::error_code ec = orvex_test::stale;
  const fs::glob_pattern g("a\\\\", fs::glob_flags::none, ec);
  EXPECT_TRUE(HasError(ec, 0, "system"));
  EXPECT_TRUE(g.match("a\\"));
}

TEST(GlobPattern, KeepsItsTextAndFlagsAndSharesItsFormWithCopies) {
  const fs::glob_pattern empty;
  EXPECT_EQ(empty.text(), "");
  EXPECT_FALSE(empty.match("a"));
  EXPECT_FALSE(empty.match_path("a"));
  const fs::glob_pattern g("src/**/*.CPP", fs::glob_flags::ignore_case | fs::glob_flags::hidden);
  EXPECT_EQ(g.text(), "src/**/*.CPP");
  EXPECT_TRUE(has(g.flags(), fs::glob_flags::ignore_case));
  EXPECT_TRUE(has(g.flags(), fs::glob_flags::hidden));
  fs::glob_pattern copy = g;
  EXPECT_TRUE(copy.match_path("src/.x/a.cpp"));
  EXPECT_FALSE(copy.match("a.cpp"));  // several elements: no name alone matches
  EXPECT_FALSE(g.match_path("/src/a.cpp"));
  const fs::glob_pattern absolute("/usr/*/lib");
  EXPECT_TRUE(absolute.match_path("/usr/local/lib"));
  EXPECT_TRUE(absolute.match_path("//usr//local/lib"));
  EXPECT_FALSE(absolute.match_path("usr/local/lib"));
  EXPECT_FALSE(absolute.match("usr"));
  const fs::glob_pattern root("/");
  EXPECT_TRUE(root.match_path("/"));
  EXPECT_FALSE(root.match_path("/a"));
  // Names holding '/' or NUL are no names.
  EXPECT_FALSE(fs::glob_pattern("*").match("a/b"));
  EXPECT_FALSE(fs::glob_pattern("*").match(std::string("a\0b", 3)));
  EXPECT_FALSE(fs::glob_pattern("*").match(""));
}

// More elements than one word of the matcher's sets holds.
TEST(GlobPattern, MatchesPatternsOfManyElements) {
  std::string pattern, path;
  for (int i = 0; i < 100; ++i) {
    pattern += i % 7 == 3 ? "**/" : "d*/";
    path += "dd/";
  }
  pattern += "f";
  path += "f";
  const fs::glob_pattern g(pattern);
  EXPECT_TRUE(g.match_path(path));
  EXPECT_TRUE(g.match_path("dd/" + path));  // one more directory for a `**`
  EXPECT_FALSE(g.match_path(path.substr(3 * 20)));
}

}  // namespace
