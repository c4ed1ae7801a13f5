// orvex-fs du: the total size in bytes of the regular files in a tree,
// links not followed. Failures inside the walk are reported, and the walk
// goes on past them.
#include <cstdint>
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_du(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() != 1) throw usage_error("expected one directory");
  const fs::path root(parsed.operands[0]);

  failure_log log{"du", err};
  std::uint64_t total = 0;
  std::uint64_t files = 0;
  const bool opened =
      walk_tree(root, fs::recursion_none, log, [&](fs::recursive_directory_iterator& it) {
        fs::error_code query_ec;
        const fs::file_status st = it->symlink_status(query_ec);
        if (query_ec) {
          log(it->path(), query_ec);
          it.no_push();
        } else if (fs::is_regular_file(st)) {
          const std::uint64_t size = fs::file_size(it->path(), query_ec);
          if (query_ec) {
            log(it->path(), query_ec);
          } else {
            total += size;
            ++files;
          }
        }
      });
  if (!opened) return log.status;
  out << total << '\t' << root.native() << " (" << files << " files)\n";
  return log.status;
}

}  // namespace orvex_fs_tool
