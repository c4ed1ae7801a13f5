// SPDX-License-Identifier: MIT

// orvex-fs name: how each portability check judges each name.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {
namespace {

// The name in single quotes, with bytes outside printable ASCII (and the
// quote and backslash themselves) written as \xHH, so that spaces and
// control characters show.
std::string quoted(const std::string& name) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "'";
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out + "'";
}

struct check {
  const char* heading;
  bool (*test)(const std::string&);
};

const check checks[] = {
    {"native", fs::native},
    {"posix", fs::portable_posix_name},
    {"windows", fs::windows_name},
    {"portable", fs::portable_name},
    {"directory", fs::portable_directory_name},
    {"file", fs::portable_file_name},
};

// One row of the table: the first column padded to `width`, then each
// check's column as wide as its heading (the last one unpadded).
void row(std::ostream& out, const std::string& first, std::size_t width,
         const std::vector<std::string>& cells) {
  out << first << std::string(width + 2 - first.size(), ' ');
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out << cells[i];
    const std::size_t column = std::string(checks[i].heading).size() + 2;
    if (i + 1 < cells.size()) out << std::string(column - cells[i].size(), ' ');
  }
  out << '\n';
}

}  // namespace

int run_name(const args_t& args, std::ostream& out, std::ostream&) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.empty()) throw usage_error("expected at least one name");

  std::vector<std::string> shown;
  std::size_t width = 4;  // "name"
  for (const std::string& name : parsed.operands) {
    shown.push_back(quoted(name));
    width = std::max(width, shown.back().size());
  }

  std::vector<std::string> headings;
  for (const check& c : checks) headings.push_back(c.heading);
  row(out, "name", width, headings);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    std::vector<std::string> answers;
    for (const check& c : checks) answers.push_back(c.test(parsed.operands[i]) ? "yes" : "no");
    row(out, shown[i], width, answers);
  }
  return 0;
}

}  // namespace orvex_fs_tool
