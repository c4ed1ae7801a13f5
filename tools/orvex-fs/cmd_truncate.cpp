// orvex-fs truncate: set the length of a file, growing it with zero bytes
// or cutting it.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_truncate(const args_t& args, std::ostream&, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() != 2) throw usage_error("expected SIZE and P");
  const unsigned long long size = parse_count(parsed.operands[0], "SIZE");
  const fs::path p(parsed.operands[1]);
  fs::error_code ec;
  fs::resize_file(p, size, ec);
  if (!ec) return 0;
  err << "orvex-fs truncate: " << p.native() << ": " << ec.message() << '\n';
  return 1;
}

}  // namespace orvex_fs_tool
