// SPDX-License-Identifier: MIT

// Where each source of cp and mv goes, read from the operands as GNU's cp
// and mv read theirs: `SRC DST`, `SRC... DIR`, `-t DIR SRC...` and
// `-T SRC DST`.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

namespace {

bool is_directory(const std::string& p, int* error) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    *error = errno;
    return false;
  }
  *error = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return *error == 0;
}

}  // namespace

std::string last_name(const std::string& p) {
  std::size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  const std::size_t slash = p.rfind('/', end - 1);
  if (slash == std::string::npos || end == 1) return p.substr(0, end);
  return p.substr(slash + 1, end - slash - 1);
}

std::string inside(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::vector<transfer> plan_transfers(const parsed_args& parsed, failure_log& log) {
  const std::vector<std::string>& ops = parsed.operands;
  const std::string* target = parsed.value("-t");
  const bool no_target = parsed.has("-T");
  if (target && no_target) throw usage_error("cannot combine --target-directory (-t) and --no-target-directory (-T)");
  if (ops.empty()) throw usage_error("missing file operand");
  std::vector<transfer> plan;
  int error = 0;
  if (target) {
    if (!is_directory(*target, &error)) {
      log.system(*target, error);
      return plan;
    }
    for (const std::string& from : ops) plan.push_back({from, inside(*target, last_name(from))});
    return plan;
  }
  if (ops.size() == 1)
    throw usage_error("missing destination file operand after " + quote_name(ops[0], true));
  if (no_target) {
    if (ops.size() > 2) throw usage_error("extra operand " + quote_name(ops[2], true));
    plan.push_back({ops[0], ops[1]});
    return plan;
  }
  const std::string& last = ops.back();
  const bool into = is_directory(last, &error);
  if (ops.size() == 2 && !into) {
    plan.push_back({ops[0], ops[1]});
    return plan;
  }
  if (!into) {
    log.system(last, error);
    return plan;
  }
  for (std::size_t i = 0; i + 1 < ops.size(); ++i)
    plan.push_back({ops[i], inside(last, last_name(ops[i]))});
  return plan;
}

bool read_yes() {
  // A byte at a time: nothing past the answer's line is taken from the input.
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return !line.empty() && (line[0] == 'y' || line[0] == 'Y');
}

}  // namespace orvex_fs_tool
