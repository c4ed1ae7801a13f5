// SPDX-License-Identifier: MIT

// orvex-fs path: what the library knows of each argument, lexically.
#include <cstddef>
#include <ostream>
#include <string>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {
namespace {

// Takes paths apart as text and prints the pieces, quoted, on the output stream. run_path parses
// the arguments and then follows one of two routes: with a base it prints one line per operand,
// the path relative to that base; without one it prints each operand's length, its join with the
// next operand, and the parts, elements and normal form that describe lists. Usage errors are
// thrown before the first output.
void quoted(std::ostream& out, const fs::path& p) { out << '"' << p.native() << '"'; }

void part(std::ostream& out, const char* name, const fs::path& p) {
  out << "  " << name << ": ";
  quoted(out, p);
  out << '\n';
}

void describe(std::ostream& out, const fs::path& p) {
  part(out, "root name", p.root_name());
  part(out, "root directory", p.root_directory());
  part(out, "root path", p.root_path());
  part(out, "relative path", p.relative_path());
  part(out, "parent path", p.parent_path());
  part(out, "file name", p.filename());
  part(out, "stem", p.stem());
  part(out, "extension", p.extension());
  // Elements are what iteration yields, the root directory included: "/usr/lib" counts 3, namely
  // "/", "usr" and "lib".
  const std::ptrdiff_t count = std::distance(p.begin(), p.end());
  out << "  elements: " << count << '\n';
  for (fs::path::iterator it = p.begin(); it != p.end(); ++it) {
    out << "    at " << it.offset() << ": ";
    quoted(out, *it);
    out << '\n';
  }
  part(out, "normal form", p.lexically_normal());
}

}  // namespace

int run_path(const args_t& args, std::ostream& out, std::ostream&) {
  const parsed_args parsed = parse_args(args, {}, {"--relative-to"});
  // --relative-to is the one option here that takes a value, so the size of values counts its
  // uses.
  if (parsed.values.size() > 1) throw usage_error("--relative-to may be given only once");
  if (parsed.operands.empty()) throw usage_error("expected at least one path");
  const auto& ops = parsed.operands;

  if (const std::string* base_text = parsed.value("--relative-to")) {
    const fs::path base(*base_text);
    for (const std::string& op : ops) {
      const fs::path p(op);
      quoted(out, p);
      out << " relative to ";
      quoted(out, base);
      out << ": ";
      quoted(out, p.lexically_relative(base));
      out << '\n';
    }
    return 0;
  }

  for (std::size_t i = 0; i < ops.size(); ++i) {
    const fs::path p(ops[i]);
    out << "path: ";
    quoted(out, p);
    out << "\n  length: " << p.native().size() << '\n';
    // Each operand is joined with its successor only: a b c shows a with b and b with c, and the
    // last has no join line.
    if (i + 1 < ops.size()) {
      fs::path joined = p;
      joined /= fs::path(ops[i + 1]);
      out << "  / \"" << ops[i + 1] << "\": ";
      quoted(out, joined);
      out << '\n';
    }
    describe(out, p);
  }
  return 0;
}

}  // namespace orvex_fs_tool
