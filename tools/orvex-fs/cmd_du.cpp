// SPDX-License-Identifier: MIT

// orvex-fs du: disk usage as du reports it, through the library's
// disk_usage: the blocks allocated (or with --apparent-size the bytes held)
// below each operand, each inode counted once, a line for each directory
// after everything below it and the operand last. -a lists every file too:
// disk_usage reports directories only, so -a walks on its own (one thread),
// asking each entry's status relative to its directory as disk_usage does.
// Failures inside the walk are reported, and the walk goes on past them. It
// works at any depth and path length; -j N walks on N threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {
namespace {

// How sizes are shown: in units of `block` bytes rounded up, with `suffix`
// after the number, or in powers of 1024 (-h).
struct size_format {
  std::uint64_t block = 1024;
  std::string suffix;
  bool human = false;
};

// SIZE of --block-size: a number, a unit, or both. The units are K (or k),
// M, G, T, P, E: powers of 1024, also written KiB, MiB, ...; KB (or kB), MB,
// ...: powers of 1000. A unit given alone is printed after every size, as
// du prints it ("12K", "13kB", "12KiB").
size_format parse_block_size(const std::string& text) {
  const auto invalid = [&] { return usage_error("invalid block size " + quote_name(text, true)); };
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  const std::string number = text.substr(0, digits);
  const std::string unit = text.substr(digits);
  size_format f;
  std::uint64_t scale = 1;
  if (!unit.empty()) {
    static const std::string letters = "KMGTPE";
    const char letter = unit[0] == 'k' ? 'K' : unit[0];
    const std::size_t power = letters.find(letter);
    const std::string rest = unit.substr(1);
    if (power == std::string::npos || (rest != "" && rest != "B" && rest != "iB")) throw invalid();
    const std::uint64_t base = rest == "B" ? 1000 : 1024;
    for (std::size_t i = 0; i <= power; ++i) scale *= base;
    if (number.empty()) f.suffix = (rest == "B" && letter == 'K' ? 'k' : letter) + rest;
  }
  const std::uint64_t n = number.empty() ? 1 : parse_count(number, "--block-size");
  if (n == 0 || n > UINT64_MAX / scale) throw invalid();
  f.block = n * scale;
  return f;
}

struct du_request {
  size_format format;
  bool apparent = false;
  bool all = false;
  std::size_t max_depth = static_cast<std::size_t>(-1);
  char terminator = '\n';
};

std::string size_text(const du_request& r, std::uint64_t bytes) {
  if (r.format.human) return human_size(bytes);
  return std::to_string(bytes / r.format.block + (bytes % r.format.block != 0)) + r.format.suffix;
}

void print(line_output& out, const du_request& r, std::uint64_t bytes, const std::string& path) {
  line_output::slot& s = out.local();
  s.text += size_text(r, bytes);
  s.text += '\t';
  s.text += out.terminal() ? quote_name(path) : path;
  s.text += r.terminator;
  out.commit(s);
}

std::uint64_t bytes_of(const du_request& r, const struct stat& st) {
  return r.apparent ? static_cast<std::uint64_t>(st.st_size)
                    : static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// du -a: one walk that sums every directory's contents on a stack of the
// directories open on the branch, and lists every entry within --max-depth.
// Counts as disk_usage counts: each inode once (a record of those with more
// than one link, of every object when links are followed), the mount points
// of other file systems left out with -x, entries gone since their listing
// neither counted nor reported.
std::uint64_t du_all(const std::string& root, const struct stat& root_st,
                     const fs::disk_usage_options& o, const du_request& r, line_output& out,
                     failure_log& log) {
  struct frame {
    std::uint64_t bytes;
    bool counted;
  };
  std::vector<frame> branch{{bytes_of(r, root_st), true}};
  std::set<std::pair<dev_t, ino_t>> seen;
  seen.emplace(root_st.st_dev, root_st.st_ino);
  const int follow = o.follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW;
  // Whether the entry is one to count: known, new, on the file system.
  auto count = [&](const fs::walk_entry& e, struct stat& st) {
    if (::fstatat(e.directory_descriptor(), e.name(), &st, follow) != 0) {
      const int error = errno;
      // A link leading nowhere counts as itself.
      if (error == ENOENT && follow == 0 &&
          ::fstatat(e.directory_descriptor(), e.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      } else {
        if (error != ENOENT) log.system(e.native(), error);
        return false;
      }
    }
    if (o.same_file_system && st.st_dev != root_st.st_dev) return false;
    if (o.follow_symlinks || (st.st_nlink > 1 && !S_ISDIR(st.st_mode)))
      return seen.emplace(st.st_dev, st.st_ino).second;
    return true;
  };
  fs::walk_options w;
  w.follow_symlinks = o.follow_symlinks;
  w.skip_denied = o.skip_denied;
  w.post_order = true;
  fs::walk(
      fs::path(root),
      [&](const fs::walk_entry& e) {
        struct stat st;
        switch (e.event()) {
          case fs::walk_event::pre: {
            const bool counted = count(e, st);
            branch.push_back({counted ? bytes_of(r, st) : 0, counted});
            return counted ? fs::walk_action::proceed : fs::walk_action::skip;
          }
          case fs::walk_event::post: {
            const frame f = branch.back();
            branch.pop_back();
            if (f.counted) {
              if (e.depth() <= r.max_depth) print(out, r, f.bytes, e.native());
              branch.back().bytes += f.bytes;
            }
            return fs::walk_action::proceed;
          }
          case fs::walk_event::leaf:
            if (count(e, st)) {
              const std::uint64_t bytes = bytes_of(r, st);
              if (e.depth() <= r.max_depth) print(out, r, bytes, e.native());
              branch.back().bytes += bytes;
            }
            return fs::walk_action::proceed;
        }
        return fs::walk_action::proceed;
      },
      w,
      [&](const fs::filesystem_error& e) {
        log(e.path1(), e.code());
        return fs::walk_action::proceed;
      });
  return branch.front().bytes;
}

// Whether a directory above `operand` (its parent for a file) is one of
// `roots`, the operands counted before: du counts nothing twice, so such an
// operand has been counted already. Links on the way are the system's
// business; the climb stops at the top.
bool inside(const std::string& operand, const struct stat& st,
            const std::set<std::pair<dev_t, ino_t>>& roots) {
  std::string up = operand;
  if (!S_ISDIR(st.st_mode)) {
    const std::size_t slash = up.find_last_of('/');
    up = slash == std::string::npos ? "." : up.substr(0, slash + 1) + ".";
    struct stat parent;
    if (::stat(up.c_str(), &parent) != 0) return false;
    if (roots.count({parent.st_dev, parent.st_ino})) return true;
  }
  std::pair<dev_t, ino_t> last{st.st_dev, st.st_ino};
  for (int level = 0; level < 4096; ++level) {
    up += "/..";
    struct stat above;
    if (::stat(up.c_str(), &above) != 0) return false;
    const std::pair<dev_t, ino_t> id{above.st_dev, above.st_ino};
    if (id == last) return false;
    if (roots.count(id)) return true;
    last = id;
  }
  return false;
}

}  // namespace

int run_du(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args,
                                        {"-0|--null", "-a|--all", "--apparent-size", "-b|--bytes",
                                         "-c|--total", "-h|--human-readable", "-k",
                                         "-L|--dereference", "-s|--summarize",
                                         "-x|--one-file-system"},
                                        {"-B|--block-size", "-d|--max-depth", "-j|--threads"});
  du_request r;
  fs::disk_usage_options o;
  o.threads = parse_threads(parsed);
  o.follow_symlinks = parsed.has("-L");
  o.same_file_system = parsed.has("-x");
  r.apparent = parsed.has("--apparent-size") || parsed.has("-b");
  r.all = parsed.has("-a");
  if (parsed.has("-0")) r.terminator = '\0';
  // The last of the options that choose a unit wins, as in du.
  const std::string unit = parsed.last_of({"-b", "-h", "-k", "-B"});
  if (unit == "-b") r.format.block = 1;
  if (unit == "-h") r.format.human = true;
  if (unit == "-B") r.format = parse_block_size(*parsed.value("-B"));
  if (const std::string* depth = parsed.value("-d")) {
    const unsigned long long n = parse_count(*depth, "--max-depth");
    if (n < static_cast<std::size_t>(-1)) r.max_depth = static_cast<std::size_t>(n);
  }
  if (parsed.has("-s")) {
    if (r.all) throw usage_error("-s and -a exclude one another");
    if (parsed.value("-d") && r.max_depth != 0)
      throw usage_error("-s and --max-depth=" + *parsed.value("-d") + " exclude one another");
    r.max_depth = 0;
  }
  std::vector<std::string> operands = parsed.operands;
  if (operands.empty()) operands.push_back(".");

  out.flush();
  line_output lines(STDOUT_FILENO);
  failure_log log{"du", err};
  auto on_error = [&](const fs::filesystem_error& e) {
    log(e.path1(), e.code());
    return fs::walk_action::proceed;
  };
  // An operand met before (the same tree or file named twice, or one inside
  // an earlier operand's tree) is counted once, as du counts it.
  std::set<std::pair<dev_t, ino_t>> operands_seen;
  std::uint64_t total = 0;
  for (const std::string& operand : operands) {
    struct stat st;
    if ((o.follow_symlinks ? ::stat(operand.c_str(), &st) : ::lstat(operand.c_str(), &st)) != 0) {
      log.system(operand, errno);
      continue;
    }
    if (operands_seen.count({st.st_dev, st.st_ino}) ||
        (!operands_seen.empty() && inside(operand, st, operands_seen)))
      continue;
    operands_seen.emplace(st.st_dev, st.st_ino);
    std::uint64_t bytes;
    if (r.all) {
      bytes = S_ISDIR(st.st_mode) ? du_all(operand, st, o, r, lines, log) : bytes_of(r, st);
    } else {
      fs::disk_usage_info u;
      if (r.max_depth == 0)
        u = fs::disk_usage(fs::path(operand), o, on_error);
      else
        u = fs::disk_usage(
            fs::path(operand),
            [&](const fs::disk_usage_entry& d) {
              if (d.depth() != 0 && d.depth() <= r.max_depth)
                print(lines, r, r.apparent ? d.usage().apparent : d.usage().allocated, d.native());
            },
            o, on_error);
      bytes = r.apparent ? u.apparent : u.allocated;
    }
    // The operand's line comes after those of every thread.
    if (o.threads > 1) lines.finish();
    print(lines, r, bytes, operand);
    total += bytes;
  }
  if (parsed.has("-c")) print(lines, r, total, "total");
  lines.finish();
  return log.status;
}

}  // namespace orvex_fs_tool
