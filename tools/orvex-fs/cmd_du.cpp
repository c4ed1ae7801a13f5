// orvex-fs du: the total size in bytes of the regular files in a tree,
// links not followed. Failures inside the walk are reported, and the walk
// goes on past them. It works at any depth and path length; -j N walks on N
// threads.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_du(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {}, {"-j"});
  if (parsed.operands.size() != 1) throw usage_error("expected one directory");
  fs::walk_options options;
  options.threads = parse_threads(parsed);
  const fs::path root(parsed.operands[0]);

  failure_log log{"du", err};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> files{0};
  const bool opened = walk_tree(root, options, log, [&](const fs::walk_entry& e) {
    if (e.type() != fs::regular_file) return;
    // Asked relative to the listing directory, so that any depth will do.
    struct stat st;
    if (::fstatat(e.directory_descriptor(), e.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log(e.path(), fs::error_code(errno, orvex::system::system_category()));
      return;
    }
    total += static_cast<std::uint64_t>(st.st_size);
    ++files;
  });
  if (!opened) return log.status;
  out << total << '\t' << root.native() << " (" << files << " files)\n";
  return log.status;
}

}  // namespace orvex_fs_tool
