// SPDX-License-Identifier: MIT

// orvex-fs mkdir: make directories; -p also makes missing parents and
// accepts directories that already exist.
#include <cerrno>
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_mkdir(const args_t& args, std::ostream&, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {"-p"});
  if (parsed.operands.empty()) throw usage_error("expected at least one path");
  const bool parents = parsed.has("-p");
  failure_log log{"mkdir", err};
  for (const std::string& operand : parsed.operands) {
    const fs::path p(operand);
    // The throwing forms: with -p, a failure names the ancestor that could
    // not be made.
    try {
      const bool made = parents ? fs::create_directories(p) : fs::create_directory(p);
      if (!made && !parents) log(p, fs::error_code(EEXIST, orvex::system::generic_category()));
    } catch (const fs::filesystem_error& e) {
      log(e);
    }
  }
  return log.status;
}

}  // namespace orvex_fs_tool
