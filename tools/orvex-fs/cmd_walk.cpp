// SPDX-License-Identifier: MIT

// orvex-fs walk: the find of the tool. Each operand and everything below
// it, one path a line (NUL-terminated with -0), filtered by name, path,
// kind and depth with find's meanings: the operand at depth 0, its members
// at depth 1; names and paths matched by fnmatch(3) without FNM_PERIOD or
// FNM_PATHNAME, as find's -name and -path match them. The library's glob
// patterns follow the shell instead (a leading '.' written out, '/' matched
// by itself alone), so fnmatch is the one matcher for both tests here.
//
// Failures inside the walk are reported and the walk goes on past them
// (with --skip-denied, directories that may not be opened are listed but
// not entered, without a report; an operand is still reported). It works at
// any depth and path length. With -j N the lines of N threads come in no
// fixed order; each thread formats its own (line_output).
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {
namespace {

// The kinds --type knows, by find's letters, as bits of file_type values.
unsigned type_mask(const std::string& list) {
  unsigned mask = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string letter = list.substr(start, comma - start);
    int type = -1;
    if (letter == "f") type = fs::regular_file;
    if (letter == "d") type = fs::directory_file;
    if (letter == "l") type = fs::symlink_file;
    if (letter == "p") type = fs::fifo_file;
    if (letter == "s") type = fs::socket_file;
    if (letter == "b") type = fs::block_file;
    if (letter == "c") type = fs::character_file;
    if (type < 0)
      throw usage_error("--type takes a comma list of f, d, l, p, s, b, c: " +
                        quote_name(list, true));
    mask |= 1u << type;
    if (comma == std::string::npos) return mask;
    start = comma + 1;
  }
}

fs::file_type type_of(mode_t mode) {
  if (S_ISREG(mode)) return fs::regular_file;
  if (S_ISDIR(mode)) return fs::directory_file;
  if (S_ISLNK(mode)) return fs::symlink_file;
  if (S_ISFIFO(mode)) return fs::fifo_file;
  if (S_ISSOCK(mode)) return fs::socket_file;
  if (S_ISBLK(mode)) return fs::block_file;
  if (S_ISCHR(mode)) return fs::character_file;
  return fs::type_unknown;
}

// The name find's -name tests for an operand: its last element, trailing
// '/' left out ("/" itself for the root).
std::string operand_name(const std::string& p) {
  std::size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  const std::size_t slash = p.rfind('/', end - 1);
  if (slash == std::string::npos || end == 1) return p.substr(0, end);
  return p.substr(slash + 1, end - slash - 1);
}

struct walk_request {
  std::vector<std::string> names, paths, excludes;  // every test must pass
  unsigned types = 0;                               // 0: any kind
  std::size_t min_depth = 0;
  std::size_t max_depth = static_cast<std::size_t>(-1);
  bool long_form = false;
  bool count = false;
  char terminator = '\n';
};

class walker {
 public:
  walker(const walk_request& r, line_output& out) : m_r(r), m_out(out) {}

  // Whether an entry passes the tests (its depth, kind, name, path).
  bool listed(std::size_t depth, fs::file_type type, const char* name,
              const std::string& path) const {
    if (depth < m_r.min_depth) return false;
    if (m_r.types && !(m_r.types & (1u << type))) return false;
    for (const std::string& g : m_r.names)
      if (::fnmatch(g.c_str(), name, 0) != 0) return false;
    for (const std::string& g : m_r.paths)
      if (::fnmatch(g.c_str(), path.c_str(), 0) != 0) return false;
    return true;
  }

  bool excluded(const char* name) const {
    for (const std::string& g : m_r.excludes)
      if (::fnmatch(g.c_str(), name, 0) == 0) return true;
    return false;
  }

  void print(std::size_t depth, fs::file_type type, const std::string& path) {
    line_output::slot& s = m_out.local();
    if (m_r.long_form) {
      s.text += std::to_string(depth);
      s.text += ' ';
      s.text += kind_name(type);
      s.text += ' ';
    }
    if (m_out.terminal())
      s.text += quote_name(path);
    else
      s.text += path;
    s.text += m_r.terminator;
    if (m_r.count) ++s.counters[static_cast<std::size_t>(type) % line_output::counter_count];
    m_out.commit(s);
  }

 private:
  const walk_request& m_r;
  line_output& m_out;
};

}  // namespace

int run_walk(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(
      args, {"-0|--print0", "--long", "-L", "--xdev", "--sort", "--skip-denied", "--count"},
      {"--name", "--path", "--type", "--min-depth", "--max-depth", "--exclude", "-j|--threads"});
  fs::walk_options options;
  options.follow_symlinks = parsed.has("-L");
  options.same_file_system = parsed.has("--xdev");
  options.sorted = parsed.has("--sort");
  options.skip_denied = parsed.has("--skip-denied");
  options.threads = parse_threads(parsed);
  walk_request r;
  for (const auto& v : parsed.values) {
    if (v.first == "--name") r.names.push_back(v.second);
    if (v.first == "--path") r.paths.push_back(v.second);
    if (v.first == "--exclude") r.excludes.push_back(v.second);
    if (v.first == "--type") r.types |= type_mask(v.second);
  }
  auto depth_option = [&](const char* name, std::size_t& to) {
    if (const std::string* text = parsed.value(name)) {
      const unsigned long long n = parse_count(*text, name);
      if (n < static_cast<std::size_t>(-1)) to = static_cast<std::size_t>(n);
    }
  };
  depth_option("--min-depth", r.min_depth);
  depth_option("--max-depth", r.max_depth);
  // Both count as find counts: the library's members are at depth 1 too.
  options.max_depth = r.max_depth;
  r.long_form = parsed.has("--long");
  r.count = parsed.has("--count");
  if (parsed.has("-0")) r.terminator = '\0';
  std::vector<std::string> operands = parsed.operands;
  if (operands.empty()) operands.push_back(".");

  out.flush();
  line_output lines(STDOUT_FILENO);
  walker w(r, lines);
  failure_log log{"walk", err};
  for (const std::string& operand : operands) {
    // The operand is listed as find lists it, by its own status: a link
    // that -L does not follow is listed and not entered.
    struct stat st;
    const int rc = options.follow_symlinks ? ::stat(operand.c_str(), &st)
                                           : ::lstat(operand.c_str(), &st);
    if (rc != 0 && options.follow_symlinks && errno == ENOENT &&
        ::lstat(operand.c_str(), &st) == 0) {
      // A link leading nowhere is listed as the link it is.
    } else if (rc != 0) {
      log.system(operand, errno);
      continue;
    }
    const fs::file_type type = type_of(st.st_mode);
    if (w.listed(0, type, operand_name(operand).c_str(), operand)) w.print(0, type, operand);
    if (type != fs::directory_file || r.max_depth == 0) continue;
    // The operand's line goes first, before any thread's.
    if (options.threads > 1) lines.finish();
    // --skip-denied passes over the directories the walk may not open, and
    // the walk passes over such a root too, silently; but the operand is
    // the user's own request, so one that cannot be opened is still
    // reported. Opening it as the walk does asks the system the very
    // question the walk would, which no status or permission bits answer
    // for certain (ACLs, capabilities, security modules).
    if (options.skip_denied) {
      const int fd = ::open(operand.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        log.system(operand, errno);
        continue;
      }
      ::close(fd);
    }
    fs::walk(
        fs::path(operand),
        [&](const fs::walk_entry& e) {
          if (!r.excludes.empty() && w.excluded(e.name()))
            return e.type() == fs::directory_file ? fs::walk_action::skip
                                                  : fs::walk_action::proceed;
          if (w.listed(e.depth(), e.type(), e.name(), e.native()))
            w.print(e.depth(), e.type(), e.native());
          return fs::walk_action::proceed;
        },
        options,
        [&](const fs::filesystem_error& e) {
          log(e.path1(), e.code());
          return fs::walk_action::proceed;
        });
  }
  if (!lines.finish()) return log.status;
  if (r.count) {
    std::vector<std::pair<std::string, std::uint64_t>> kinds;
    std::uint64_t total = 0;
    for (std::size_t t = 0; t < line_output::counter_count; ++t)
      if (const std::uint64_t n = lines.total(t)) {
        kinds.emplace_back(kind_name(static_cast<int>(t)), n);
        total += n;
      }
    std::sort(kinds.begin(), kinds.end());
    out << "total " << total;
    const char* sep = ": ";
    for (const auto& k : kinds) {
      out << sep << k.first << ' ' << k.second;
      sep = ", ";
    }
    out << '\n';
  }
  return log.status;
}

}  // namespace orvex_fs_tool
