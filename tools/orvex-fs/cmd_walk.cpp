// orvex-fs walk: a whole tree, depth first, one line per entry with its depth
// and kind, then a count of entries per kind. Failures inside the walk are
// reported and the walk goes on past them.
#include <map>
#include <ostream>
#include <string>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_walk(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {"-L"}, {"--depth"});
  if (parsed.operands.size() != 1) throw usage_error("expected one directory");
  const bool follow = parsed.has("-L");
  const std::string* depth_text = parsed.value("--depth");
  const unsigned long long max_depth = depth_text ? parse_count(*depth_text, "--depth") : ~0ULL;
  const fs::path root(parsed.operands[0]);

  failure_log log{"walk", err};
  std::map<std::string, unsigned long long> counts;
  unsigned long long total = 0;
  const bool opened = walk_tree(
      root, follow ? fs::follow_symlinks : fs::recursion_none, log,
      [&](fs::recursive_directory_iterator& it) {
        const fs::directory_entry& entry = *it;
        fs::error_code query_ec;
        fs::file_status st = follow ? entry.status(query_ec) : entry.symlink_status(query_ec);
        // Followed, a link that leads nowhere is shown as the link it is.
        if (follow && st.type() == fs::file_not_found) st = entry.symlink_status(query_ec);
        if (query_ec) {
          log(entry.path(), query_ec);
          it.no_push();  // entering it would only fail the same way again
        }
        const std::string kind = kind_name(st.type());
        out << it.level() << ' ' << kind << ' ' << entry.path().native() << '\n';
        ++counts[kind];
        ++total;
        if (static_cast<unsigned long long>(it.level()) >= max_depth) it.no_push();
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
