// SPDX-License-Identifier: MIT

// orvex-fs rm: remove as GNU's rm does: files and links, empty directories
// with -d, whole trees with -r (-R; never following links, at any depth and
// path length, -j N with N threads on disjoint subtrees); -f takes a missing
// operand as removed already; -v a line for each object removed. '.', '..'
// and the root are refused with GNU's words.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

namespace {

std::string q(const std::string& p) { return quote_name(p, true); }

}  // namespace

int run_rm(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(
      args, {"-r|-R|--recursive", "-f|--force", "-d|--dir", "-v|--verbose"}, {"-j|--threads"});
  const unsigned threads = parse_threads(parsed);
  const bool force = parsed.has("-f");
  if (parsed.operands.empty()) {
    if (force) return 0;
    throw usage_error("missing operand");
  }
  const bool recursive = parsed.has("-r");
  const bool dirs = parsed.has("-d");
  const bool verbose = parsed.has("-v");
  failure_log log{"rm", err};
  struct stat root;
  const bool root_known = ::lstat("/", &root) == 0;
  for (const std::string& operand : parsed.operands) {
    if (recursive) {
      const std::string last = last_name(operand);
      if (last == "." || last == "..") {
        log.say("refusing to remove '.' or '..' directory: skipping " + q(operand));
        continue;
      }
      struct stat st;
      if (root_known && ::lstat(operand.c_str(), &st) == 0 && st.st_dev == root.st_dev &&
          st.st_ino == root.st_ino) {
        if (operand == "/")
          log.say("it is dangerous to operate recursively on '/'");
        else
          log.say("it is dangerous to operate recursively on " + q(operand) + " (same as '/')");
        log.say("use --no-preserve-root to override this failsafe");
        continue;
      }
    }
    struct stat st;
    if (::lstat(operand.c_str(), &st) != 0) {
      if (!(force && errno == ENOENT)) log.system(operand, errno);
      continue;
    }
    const fs::path p(operand);
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir && !recursive && !dirs) {
      log.system(operand, EISDIR);
      continue;
    }
    // The throwing forms: their failure names the member of a tree that
    // could not be removed, not just the operand.
    try {
      if (recursive) {
        // Past each failure, as rm goes on: each failing path is named once,
        // and the directories above it stay, unreported.
        fs::remove_settings settings;
        settings.threads = threads;
        settings.on_error = [&](const fs::filesystem_error& e) {
          log(e);
          return fs::walk_action::proceed;
        };
        if (verbose)
          settings.on_removed = [&](const fs::path& removed, fs::file_type type) {
            out << (type == fs::directory_file ? "removed directory " : "removed ")
                << q(removed.native()) << '\n';
          };
        fs::remove_all(p, settings);
      } else {
        fs::remove(p);
        if (verbose) out << (is_dir ? "removed directory " : "removed ") << q(operand) << '\n';
      }
    } catch (const fs::filesystem_error& e) {
      log(e);
    }
  }
  return log.status;
}

}  // namespace orvex_fs_tool
