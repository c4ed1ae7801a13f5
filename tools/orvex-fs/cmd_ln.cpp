// SPDX-License-Identifier: MIT

// orvex-fs ln: make a hard link, or with -s a symbolic link whose text is
// TARGET as given.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

// A failure is thrown with the paths the library names (TARGET -> LINK), for
// the tool's entry point to report.
int run_ln(const args_t& args, std::ostream&, std::ostream&) {
  const parsed_args parsed = parse_args(args, {"-s"});
  if (parsed.operands.size() != 2) throw usage_error("expected TARGET and LINK");
  const fs::path target(parsed.operands[0]);
  const fs::path link(parsed.operands[1]);
  if (parsed.has("-s"))
    fs::create_symlink(target, link);
  else
    fs::create_hard_link(target, link);
  return 0;
}

}  // namespace orvex_fs_tool
