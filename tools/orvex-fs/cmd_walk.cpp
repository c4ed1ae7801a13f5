// orvex-fs walk: a whole tree, depth first, one line per entry with its depth
// and kind, then a count of entries per kind. Failures inside the walk are
// reported and the walk goes on past them (with --skip-denied, directories
// that may not be opened are listed but not entered, without a report; the
// operand itself is still reported). It works at any depth and path length;
// with -j N on N threads, its lines then come in no fixed order.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_walk(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed =
      parse_args(args, {"-L", "--xdev", "--sort", "--skip-denied"}, {"--depth", "-j"});
  if (parsed.operands.size() != 1) throw usage_error("expected one directory");
  fs::walk_options options;
  options.follow_symlinks = parsed.has("-L");
  options.same_file_system = parsed.has("--xdev");
  options.sorted = parsed.has("--sort");
  options.skip_denied = parsed.has("--skip-denied");
  options.threads = parse_threads(parsed);
  // Levels count from 0 for the root's members; --depth N lists level N and
  // enters nothing there.
  if (const std::string* depth_text = parsed.value("--depth")) {
    const unsigned long long n = parse_count(*depth_text, "--depth");
    if (n < static_cast<std::size_t>(-1) - 1) options.max_depth = static_cast<std::size_t>(n) + 1;
  }
  const fs::path root(parsed.operands[0]);

  failure_log log{"walk", err};
  // --skip-denied passes over the directories the walk may not open, and
  // the walk passes over such a root too, silently; but the operand is the
  // user's own request, so one that cannot be opened is still reported.
  // Opening it as the walk does asks the system the very question the walk
  // would, which no status or permission bits answer for certain (ACLs,
  // capabilities, security modules), and costs no listing.
  if (options.skip_denied) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      log(root, fs::error_code(errno, orvex::system::system_category()));
      return log.status;
    }
    ::close(fd);
  }
  std::mutex mutex;
  std::map<std::string, unsigned long long> counts;
  unsigned long long total = 0;
  const bool opened = walk_tree(root, options, log, [&](const fs::walk_entry& e) {
    const std::string kind = kind_name(e.type());
    const std::string line = std::to_string(e.depth() - 1) + ' ' + kind + ' ' + e.native() + '\n';
    const std::lock_guard<std::mutex> lock(mutex);
    out << line;
    ++counts[kind];
    ++total;
  });

  if (!opened) return log.status;
  out << "total " << total;
  const char* sep = ": ";
  for (const auto& kc : counts) {
    out << sep << kc.first << ' ' << kc.second;
    sep = ", ";
  }
  out << '\n';
  return log.status;
}

}  // namespace orvex_fs_tool
