// orvex-fs mv: rename, replacing an existing destination where the system
// allows it.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_mv(const args_t& args, std::ostream&, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() != 2) throw usage_error("expected FROM and TO");
  const fs::path from(parsed.operands[0]);
  const fs::path to(parsed.operands[1]);
  fs::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return 0;
  err << "orvex-fs mv: " << from.native() << " -> " << to.native() << ": " << ec.message() << '\n';
  return 1;
}

}  // namespace orvex_fs_tool
