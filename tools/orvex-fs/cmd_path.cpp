// orvex-fs path: what the library knows of each argument, lexically.
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {
namespace {

namespace fs = orvex::filesystem;

int run_path(const args_t& args, std::ostream& out, std::ostream&) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.empty()) throw usage_error("expected at least one path");
  const auto& ops = parsed.operands;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const fs::path p(ops[i]);
    out << "path: \"" << p.native() << "\"\n";
    out << "  length: " << p.native().size() << '\n';
    if (i + 1 < ops.size()) {
      fs::path joined = p;
      joined /= fs::path(ops[i + 1]);
      out << "  / \"" << ops[i + 1] << "\": \"" << joined.native() << "\"\n";
    }
  }
  return 0;
}

const registration reg({"path", "ARG...", "show the lexical parts of each path", run_path});

}  // namespace
}  // namespace orvex_fs_tool
