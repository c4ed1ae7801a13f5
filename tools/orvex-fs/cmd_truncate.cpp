// SPDX-License-Identifier: MIT

// orvex-fs truncate: set the length of a file, growing it with zero bytes
// or cutting it.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

// A failure is thrown with the path, for the tool's entry point to report.
int run_truncate(const args_t& args, std::ostream&, std::ostream&) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() != 2) throw usage_error("expected SIZE and P");
  const unsigned long long size = parse_count(parsed.operands[0], "SIZE");
  fs::resize_file(fs::path(parsed.operands[1]), size);
  return 0;
}

}  // namespace orvex_fs_tool
