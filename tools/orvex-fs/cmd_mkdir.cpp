// orvex-fs mkdir: make directories; -p also makes missing parents and
// accepts directories that already exist.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_mkdir(const args_t& args, std::ostream&, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {"-p"});
  if (parsed.operands.empty()) throw usage_error("expected at least one path");
  const bool parents = parsed.has("-p");
  int status = 0;
  for (const std::string& operand : parsed.operands) {
    const fs::path p(operand);
    fs::error_code ec;
    const bool made = parents ? fs::create_directories(p, ec) : fs::create_directory(p, ec);
    if (ec) {
      err << "orvex-fs mkdir: " << p.native() << ": " << ec.message() << '\n';
      status = 1;
    } else if (!made && !parents) {
      err << "orvex-fs mkdir: " << p.native() << ": already exists\n";
      status = 1;
    }
  }
  return status;
}

}  // namespace orvex_fs_tool
