// orvex-fs ln: make a hard link, or with -s a symbolic link whose text is
// TARGET as given.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

int run_ln(const args_t& args, std::ostream&, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {"-s"});
  if (parsed.operands.size() != 2) throw usage_error("expected TARGET and LINK");
  const fs::path target(parsed.operands[0]);
  const fs::path link(parsed.operands[1]);
  fs::error_code ec;
  if (parsed.has("-s"))
    fs::create_symlink(target, link, ec);
  else
    fs::create_hard_link(target, link, ec);
  if (!ec) return 0;
  err << "orvex-fs ln: " << link.native() << " -> " << target.native() << ": " << ec.message()
      << '\n';
  return 1;
}

}  // namespace orvex_fs_tool
