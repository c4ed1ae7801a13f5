// SPDX-License-Identifier: MIT

// orvex-fs unique: a random name made from a model.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

// A failure of the random device is thrown as system_error; the tool's main
// reports it and exits with status 1.
int run_unique(const args_t& args, std::ostream& out, std::ostream&) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() > 1) throw usage_error("expected at most one model");
  const fs::path result =
      parsed.operands.empty() ? fs::unique_path() : fs::unique_path(parsed.operands[0]);
  out << result.native() << '\n';
  return 0;
}

}  // namespace orvex_fs_tool
