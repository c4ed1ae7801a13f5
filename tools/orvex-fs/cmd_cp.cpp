// orvex-fs cp: copy a file's bytes, a directory itself (not its members) or
// a link's text; an existing destination is never overwritten.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

// The error_code form: for a missing source it gives ENOENT, where the
// throwing form reports the kind it cannot copy (ENOSYS). Every failure of a
// copy concerns the pair.
int run_cp(const args_t& args, std::ostream&, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() != 2) throw usage_error("expected SRC and DST");
  const fs::path from(parsed.operands[0]);
  const fs::path to(parsed.operands[1]);
  failure_log log{"cp", err};
  fs::error_code ec;
  fs::copy(from, to, ec);
  if (ec) log(from, to, ec);
  return log.status;
}

}  // namespace orvex_fs_tool
