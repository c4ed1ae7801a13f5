// SPDX-License-Identifier: MIT

// orvex-fs pwd, tmp, canonical, relative, absolute: paths resolved against
// the file system, one result per line.
#include <ostream>
#include <string>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {
namespace {

void expect_no_operands(const parsed_args& parsed) {
  if (!parsed.operands.empty())
    throw usage_error("unexpected argument " + quote_name(parsed.operands.front(), true));
}

}  // namespace

int run_pwd(const args_t& args, std::ostream& out, std::ostream&) {
  expect_no_operands(parse_args(args, {}));
  out << fs::current_path().native() << '\n';
  return 0;
}

int run_tmp(const args_t& args, std::ostream& out, std::ostream&) {
  expect_no_operands(parse_args(args, {}));
  out << fs::temp_directory_path().native() << '\n';
  return 0;
}

// Each path is resolved on its own; a failure is reported and the others are
// still printed, but the exit status says something failed.
int run_canonical(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {"-w"});
  if (parsed.operands.empty()) throw usage_error("expected at least one path");
  const bool weakly = parsed.has("-w");
  failure_log log{"canonical", err};
  for (const std::string& op : parsed.operands) {
    try {
      const fs::path p(op);
      out << (weakly ? fs::weakly_canonical(p) : fs::canonical(p)).native() << '\n';
    } catch (const fs::filesystem_error& e) {
      log(e);
    }
  }
  return log.status;
}

int run_relative(const args_t& args, std::ostream& out, std::ostream&) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.size() != 2) throw usage_error("expected a path and a base");
  out << fs::relative(parsed.operands[0], parsed.operands[1]).native() << '\n';
  return 0;
}

int run_absolute(const args_t& args, std::ostream& out, std::ostream&) {
  const parsed_args parsed = parse_args(args, {});
  const auto& ops = parsed.operands;
  if (ops.empty() || ops.size() > 2) throw usage_error("expected a path and at most one base");
  const fs::path result = ops.size() == 2 ? fs::absolute(ops[0], ops[1]) : fs::absolute(ops[0]);
  out << result.native() << '\n';
  return 0;
}

}  // namespace orvex_fs_tool
