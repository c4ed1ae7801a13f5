// orvex-fs df: capacity, free and available bytes of the file system that
// holds each path.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_df(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.empty()) throw usage_error("expected at least one path");
  failure_log log{"df", err};
  for (const std::string& operand : parsed.operands) {
    const fs::path p(operand);
    fs::error_code ec;
    const fs::space_info info = fs::space(p, ec);
    if (ec) {
      log(p, ec);
      continue;
    }
    out << p.native() << "\n  capacity: " << info.capacity << "\n  free: " << info.free
        << "\n  available: " << info.available << '\n';
  }
  return log.status;
}

}  // namespace orvex_fs_tool
