// orvex-fs cp: copy a file's bytes, a directory itself (not its members) or
// a link's text; an existing destination is never overwritten.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_cp(const args_t& args, std::ostream&, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() != 2) throw usage_error("expected SRC and DST");
  const fs::path from(parsed.operands[0]);
  const fs::path to(parsed.operands[1]);
  fs::error_code ec;
  fs::copy(from, to, ec);
  if (!ec) return 0;
  err << "orvex-fs cp: " << from.native() << " -> " << to.native() << ": " << ec.message() << '\n';
  return 1;
}

}  // namespace orvex_fs_tool
