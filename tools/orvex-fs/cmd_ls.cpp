// SPDX-License-Identifier: MIT

// orvex-fs ls: the members of one directory, with kind and permissions;
// names quoted as the shell would need them when stdout is a terminal.
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {
namespace {

struct member {
  std::string name;
  fs::file_status status;
};

}  // namespace

int run_ls(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() != 1) throw usage_error("expected one directory");
  const fs::path dir(parsed.operands[0]);

  failure_log log{"ls", err};
  fs::error_code ec;
  std::vector<member> members;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    fs::error_code query_ec;
    // A link is shown as itself, with its own bits.
    const fs::file_status st = it->symlink_status(query_ec);
    if (query_ec) log(it->path(), query_ec);
    members.push_back({it->path().filename().native(), st});
  }
  if (ec) log(dir, ec);

  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  std::sort(members.begin(), members.end(),
            [](const member& a, const member& b) { return a.name < b.name; });
  for (const member& m : members) {
    std::string kind = kind_name(m.status.type());
    kind.resize(std::max<std::size_t>(kind.size(), 8), ' ');
    const int bits = m.status.permissions();
    const std::string perms = bits == fs::perms_not_known ? "?????????" : perms_text(bits);
    out << kind << perms << "  " << (terminal ? quote_name(m.name) : m.name) << '\n';
  }
  return log.status;
}

}  // namespace orvex_fs_tool
