// SPDX-License-Identifier: MIT

// orvex-fs readlink: the text of a symbolic link, as stored.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

// A failure is thrown with the path, for the tool's entry point to report.
int run_readlink(const args_t& args, std::ostream& out, std::ostream&) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() != 1) throw usage_error("expected one link");
  out << fs::read_symlink(fs::path(parsed.operands[0])).native() << '\n';
  return 0;
}

}  // namespace orvex_fs_tool
