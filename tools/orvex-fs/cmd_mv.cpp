// orvex-fs mv: move FROM to TO, as the library's move does it: a rename
// (an existing TO replaced where the system allows it), or across file
// systems a copy of the whole tree, flushed and renamed into place before
// the source is removed. -n never replaces an existing TO.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

// A failure is thrown with the paths the library names, for the tool's
// entry point to report: FROM -> TO when nothing was moved, the one path
// left behind when the source could not be removed after the copy.
int run_mv(const args_t& args, std::ostream&, std::ostream&) {
  const parsed_args parsed = parse_args(args, {"-n"});
  if (parsed.operands.size() != 2) throw usage_error("expected FROM and TO");
  fs::move(fs::path(parsed.operands[0]), fs::path(parsed.operands[1]),
           parsed.has("-n") ? fs::move_options::no_replace : fs::move_options::none);
  return 0;
}

}  // namespace orvex_fs_tool
