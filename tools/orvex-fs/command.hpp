// What the commands of orvex-fs share: the command table (commands.cpp), the
// entry point of every command (each defined in its cmd_*.cpp source), and
// the helpers for arguments, output and tree walks (helpers.cpp).
#ifndef ORVEX_FS_TOOL_COMMAND_HPP
#define ORVEX_FS_TOOL_COMMAND_HPP

#include <exception>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvex/filesystem/directory.hpp"
#include "orvex/filesystem/walk.hpp"

namespace orvex_fs_tool {

namespace fs = orvex::filesystem;

using args_t = std::vector<std::string>;

struct command {
  const char* name;
  const char* usage;    // the arguments, e.g. "[-p] P..."
  const char* summary;  // one line for --help
  // Returns the exit status: 0 success, 1 a failure was reported.
  int (*run)(const args_t& args, std::ostream& out, std::ostream& err);
};

// Thrown by a command for bad arguments; the tool prints it with the
// command's usage on stderr and exits with status 2.
class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by parse_args when the options hold --help; the tool prints the
// command's usage on stdout and exits with status 0.
struct help_request {};

// Every command of the tool (--help lists them by name).
const std::vector<command>& commands();

// The entry points, one per command (`run_cp` runs "cp").
int run_absolute(const args_t& args, std::ostream& out, std::ostream& err);
int run_canonical(const args_t& args, std::ostream& out, std::ostream& err);
int run_cp(const args_t& args, std::ostream& out, std::ostream& err);
int run_demo(const args_t& args, std::ostream& out, std::ostream& err);
int run_df(const args_t& args, std::ostream& out, std::ostream& err);
int run_du(const args_t& args, std::ostream& out, std::ostream& err);
int run_ln(const args_t& args, std::ostream& out, std::ostream& err);
int run_ls(const args_t& args, std::ostream& out, std::ostream& err);
int run_mkdir(const args_t& args, std::ostream& out, std::ostream& err);
int run_mv(const args_t& args, std::ostream& out, std::ostream& err);
int run_name(const args_t& args, std::ostream& out, std::ostream& err);
int run_path(const args_t& args, std::ostream& out, std::ostream& err);
int run_pwd(const args_t& args, std::ostream& out, std::ostream& err);
int run_readlink(const args_t& args, std::ostream& out, std::ostream& err);
int run_relative(const args_t& args, std::ostream& out, std::ostream& err);
int run_rm(const args_t& args, std::ostream& out, std::ostream& err);
int run_stat(const args_t& args, std::ostream& out, std::ostream& err);
int run_tmp(const args_t& args, std::ostream& out, std::ostream& err);
int run_truncate(const args_t& args, std::ostream& out, std::ostream& err);
int run_unique(const args_t& args, std::ostream& out, std::ostream& err);
int run_walk(const args_t& args, std::ostream& out, std::ostream& err);

// Splits the leading options (arguments starting with '-', up to "--") from
// the operands. `flags` lists the options taking no value, `valued` those
// taking the next argument; single-letter flags may be bundled ("-rf" is
// "-r" and "-f"); "--help" throws help_request; anything else is a usage
// error.
struct parsed_args {
  std::vector<std::string> flags;                           // as given, e.g. "-p"
  std::vector<std::pair<std::string, std::string>> values;  // option, value
  std::vector<std::string> operands;
  bool has(const std::string& flag) const;
  const std::string* value(const std::string& option) const;
};
parsed_args parse_args(const args_t& args, const std::vector<std::string>& flags,
                       const std::vector<std::string>& valued = {});

// Parses a non-negative decimal number or throws usage_error naming `what`.
unsigned long long parse_count(const std::string& text, const char* what);

// The threads a tree command walks on: `-j N` (at least 1), 1 without it.
unsigned parse_threads(const parsed_args& parsed);

// "rwxr-x---" style text of the low nine permission bits, with s/S, t/T.
std::string perms_text(int bits);

// A short name for a file kind: "file", "dir", "symlink", ...
std::string kind_name(int file_type);

// The tool's one way to report a failure: a single line on `err`,
//   orvex-fs NAME: PATH: reason
//   orvex-fs NAME: FROM -> TO: reason   (a failure on two paths)
//   orvex-fs NAME: reason               (a failure on no path)
// and a note that the command must exit with status 1. Safe to call from
// several threads (a walk on several threads reports from all of them).
struct failure_log {
  const char* command;
  std::ostream& err;
  int status = 0;
  void operator()(const orvex::filesystem::path& p, const orvex::system::error_code& ec);
  void operator()(const orvex::filesystem::path& from, const orvex::filesystem::path& to,
                  const orvex::system::error_code& ec);
  // A thrown failure: a filesystem_error names the paths the library
  // reported (an inner member of a tree, say, not the operand) and the
  // reason is its code's text; any other exception gives its what().
  void operator()(const std::exception& e);

 private:
  void line(const std::string& where, const std::string& reason);
};

// Walks the tree under `root` with the library's walker, calling `visit` on
// every entry (from several threads at once when `options.threads` > 1). A
// failure inside the walk (a directory that cannot be opened or read, a loop
// of links) is logged and the walk goes on past it. False when the root
// could not be listed (nothing was visited), so that no summary is printed
// for it.
bool walk_tree(const orvex::filesystem::path& root, const orvex::filesystem::walk_options& options,
               failure_log& log,
               const std::function<void(const orvex::filesystem::walk_entry&)>& visit);

}  // namespace orvex_fs_tool

#endif  // ORVEX_FS_TOOL_COMMAND_HPP
