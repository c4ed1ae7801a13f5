// orvex-fs mv: rename, replacing an existing destination where the system
// allows it.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

// A failure is thrown with the paths the library names, for the tool's
// entry point to report.
int run_mv(const args_t& args, std::ostream&, std::ostream&) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() != 2) throw usage_error("expected FROM and TO");
  fs::rename(fs::path(parsed.operands[0]), fs::path(parsed.operands[1]));
  return 0;
}

}  // namespace orvex_fs_tool
