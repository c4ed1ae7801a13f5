// SPDX-License-Identifier: MIT

// orvex-fs df: capacity, free and available bytes of the file system that
// holds each path; -h in powers of 1024, as df -h shows them.
#include <cstdint>
#include <ostream>
#include <string>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_df(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {"-h|--human-readable"});
  const bool human = parsed.has("-h");
  auto shown = [&](std::uintmax_t bytes) { return human ? human_size(bytes) : std::to_string(bytes); };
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
    out << p.native() << "\n  capacity: " << shown(info.capacity) << "\n  free: " << shown(info.free)
        << "\n  available: " << shown(info.available) << '\n';
  }
  return log.status;
}

}  // namespace orvex_fs_tool
