// orvex-fs du: the total size in bytes of the regular files in a tree,
// links not followed. Failures inside the walk are reported, and the walk
// goes on past them.
#include <cstdint>
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {
namespace {

namespace fs = orvex::filesystem;

int run_du(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() != 1) throw usage_error("expected one directory");
  const fs::path root(parsed.operands[0]);

  int status = 0;
  auto report = [&](const fs::path& p, const fs::error_code& ec) {
    err << "orvex-fs du: " << p.native() << ": " << ec.message() << '\n';
    status = 1;
  };

  fs::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  if (ec) {
    report(root, ec);
    return status;
  }
  std::uint64_t total = 0;
  std::uint64_t files = 0;
  while (it != fs::recursive_directory_iterator()) {
    fs::error_code query_ec;
    const fs::file_status st = it->symlink_status(query_ec);
    if (query_ec) {
      report(it->path(), query_ec);
      it.no_push();
    } else if (fs::is_regular_file(st)) {
      const std::uint64_t size = fs::file_size(it->path(), query_ec);
      if (query_ec)
        report(it->path(), query_ec);
      else {
        total += size;
        ++files;
      }
    }
    it.increment(ec);
    while (ec) {
      const bool over = it == fs::recursive_directory_iterator();
      report(over ? root : it->path(), ec);
      if (over) break;
      it.no_push();
      it.increment(ec);
    }
  }
  out << total << '\t' << root.native() << " (" << files << " files)\n";
  return status;
}

const registration reg({"du", "DIR", "total bytes of the regular files in a tree", run_du});

}  // namespace
}  // namespace orvex_fs_tool
