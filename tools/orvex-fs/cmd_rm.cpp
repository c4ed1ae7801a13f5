// orvex-fs rm: remove files, links and empty directories; -r removes whole
// trees (never following links, at any depth and path length) and prints how
// many objects went, -j N with N threads on disjoint subtrees; -f takes a
// missing operand as removed already.
#include <cerrno>
#include <cstdint>
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_rm(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {"-r", "-f"}, {"-j"});
  const unsigned threads = parse_threads(parsed);
  const bool force = parsed.has("-f");
  if (parsed.operands.empty() && !force) throw usage_error("expected at least one path");
  const bool recursive = parsed.has("-r");
  const fs::error_code missing(ENOENT, orvex::system::generic_category());
  failure_log log{"rm", err};
  for (const std::string& operand : parsed.operands) {
    const fs::path p(operand);
    // The throwing forms: their failure names the member of a tree that
    // could not be removed, not just the operand.
    try {
      if (recursive) {
        const std::uint64_t count = fs::remove_all(p, threads);
        if (count == 0 && !force)
          log(p, missing);
        else
          out << p.native() << ": " << count << " removed\n";
      } else if (!fs::remove(p) && !force) {
        log(p, missing);
      }
    } catch (const fs::filesystem_error& e) {
      log(e);
    }
  }
  return log.status;
}

}  // namespace orvex_fs_tool
