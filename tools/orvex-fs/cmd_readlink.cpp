// orvex-fs readlink: the text of a symbolic link, as stored.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_readlink(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() != 1) throw usage_error("expected one link");
  const fs::path link(parsed.operands[0]);
  fs::error_code ec;
  const fs::path text = fs::read_symlink(link, ec);
  if (ec) {
    err << "orvex-fs readlink: " << link.native() << ": " << ec.message() << '\n';
    return 1;
  }
  out << text.native() << '\n';
  return 0;
}

}  // namespace orvex_fs_tool
