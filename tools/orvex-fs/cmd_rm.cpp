// orvex-fs rm: remove files, links and empty directories; -r removes whole
// trees (never following links) and prints how many objects went.
#include <cstdint>
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_rm(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {"-r"});
  if (parsed.operands.empty()) throw usage_error("expected at least one path");
  const bool recursive = parsed.has("-r");
  int status = 0;
  for (const std::string& operand : parsed.operands) {
    const fs::path p(operand);
    fs::error_code ec;
    if (recursive) {
      const std::uint64_t count = fs::remove_all(p, ec);
      out << p.native() << ": " << count << " removed\n";
      if (ec) {
        err << "orvex-fs rm: " << p.native() << ": " << ec.message() << '\n';
        status = 1;
      }
      continue;
    }
    const bool removed = fs::remove(p, ec);
    if (ec) {
      err << "orvex-fs rm: " << p.native() << ": " << ec.message() << '\n';
      status = 1;
    } else if (!removed) {
      err << "orvex-fs rm: " << p.native() << ": nothing there\n";
      status = 1;
    }
  }
  return status;
}

}  // namespace orvex_fs_tool
