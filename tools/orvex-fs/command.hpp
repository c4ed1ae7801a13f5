// SPDX-License-Identifier: MIT

// What the commands of orvex-fs share: the command table (commands.cpp), the
// entry point of every command (each defined in its cmd_*.cpp source), the
// helpers for arguments and failures (helpers.cpp), and the text of names
// and the output of listings (output.cpp).
#ifndef ORVEX_FS_TOOL_COMMAND_HPP
#define ORVEX_FS_TOOL_COMMAND_HPP

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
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
  // What `CMD --help` prints after the usage and the summary: the options,
  // one per line, and notes (null: nothing more). The manual holds these
  // texts word for word.
  const char* details = nullptr;
};

// Thrown by a command for bad arguments; the tool prints it with the
// command's usage on stderr and exits with status 2.
class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by parse_args when the options hold --help (or -h, where the
// command gives -h no meaning of its own); the tool prints the command's
// help on stdout and exits with status 0.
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

// The options and operands of a command line, parsed as the GNU tools parse
// theirs. `flags` lists the options taking no value, `valued` those taking
// one; an entry may give several names for one option, "-b|--apparent-size",
// and the option is then known by its first. Options may come anywhere
// before "--", which ends them ("-" alone is an operand):
// - single letters may be bundled ("-rf" is "-r" and "-f"), and a letter
//   taking a value takes the rest of its word or the next one ("-j8",
//   "-j 8", "-rj8");
// - a long option takes its value after '=' or as the next word
//   ("--max-depth=2", "--max-depth 2"), and may be shortened to any prefix
//   that names only it;
// - "--help" is a help_request, and so is "-h" unless `flags` gives it a
//   meaning;
// - anything else starting with '-' is a usage error.
struct parsed_args {
  std::vector<std::string> flags;                           // by first name, e.g. "-p"
  std::vector<std::pair<std::string, std::string>> values;  // option, value
  std::vector<std::string> order;  // every option by first name, in the order given
  std::vector<std::string> operands;
  bool has(const std::string& flag) const;
  // The value given last, or null.
  const std::string* value(const std::string& option) const;
  // Which of `options` was given last ("" for none).
  std::string last_of(const std::vector<std::string>& options) const;
};
parsed_args parse_args(const args_t& args, const std::vector<std::string>& flags,
                       const std::vector<std::string>& valued = {});

// Parses a non-negative decimal number or throws usage_error naming `what`.
unsigned long long parse_count(const std::string& text, const char* what);

// The threads a tree command walks on: `-j N` (at least 1), 1 without it.
unsigned parse_threads(const parsed_args& parsed);

// "rwxr-x---" style text of the low nine permission bits, with s/S, t/T.
std::string perms_text(int bits);

// A size in bytes as du -h and df -h show it: powers of 1024 rounded up,
// one decimal below 10 ("4.0K", "12K", "1.1G"), as GNU's human_readable
// gives them (rounding up, autoscaled).
std::string human_size(std::uint64_t bytes);

// A short name for a file kind: "file", "dir", "symlink", ...
std::string kind_name(int file_type);

// A name as GNU ls shows it in its shell-escape style: as it is when a shell
// would read it back so; else in single quotes (double quotes when it holds
// a single quote and nothing a double-quoted word would change), with
// control characters, bytes that are not UTF-8 and C1 controls written as
// $'\n' or $'\ooo' between the quoted parts: "a b" is 'a b', "a\nb" is
// 'a'$'\n''b'. `always` quotes every name (as `stat -c %N` does).
std::string quote_name(const std::string& name, bool always = false);

// The tool's one way to report a failure: a single line on `err`,
//   orvex-fs NAME: PATH: reason
//   orvex-fs NAME: FROM -> TO: reason   (a failure on two paths)
//   orvex-fs NAME: reason               (a failure on no path)
// with each path as quote_name shows it (so that a name holding a newline
// still takes one line), and a note that the command must exit with status
// 1. Safe to call from several threads (a walk on several threads reports
// from all of them).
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
  // A failure of the system call `errno` tells of, on `p`.
  void system(const std::string& p, int errno_value);
  // A failure in words of its own (GNU's, where the tool follows a GNU
  // command): "orvex-fs NAME: text".
  void say(const std::string& text);

 private:
  void line(const std::string& where, const std::string& reason);
};

// The standard output of a listing that several threads write at once. Each
// thread formats its lines into a buffer of its own, and a buffer goes to
// the descriptor whole, under one lock, when it passes 64 KiB and at the
// end: lines never interleave, and nothing is shared per line. The
// buffers live as long as the object; finish() writes them all.
class line_output {
 public:
  // Counters each thread keeps beside its buffer, summed by total().
  static constexpr std::size_t counter_count = 16;
  struct slot {
    std::string text;
    std::uint64_t counters[counter_count] = {};
  };

  explicit line_output(int fd);
  line_output(const line_output&) = delete;
  line_output& operator=(const line_output&) = delete;

  // Whether the descriptor is a terminal (names are then quoted).
  bool terminal() const noexcept { return m_terminal; }
  // The calling thread's slot.
  slot& local();
  // Writes the slot's text when it has grown past the threshold.
  void commit(slot& s) {
    if (s.text.size() >= threshold) write(s);
  }
  // Writes every slot's text; false when a write
  // failed (errno says why). Only while no other thread uses a slot: before
  // a walk, after it, at the end.
  bool finish();
  // Counter `i` summed over every slot.
  std::uint64_t total(std::size_t i) const;

 private:
  static constexpr std::size_t threshold = 64 * 1024;
  void write(slot& s);

  int m_fd;
  bool m_terminal;
  unsigned long m_generation;
  int m_errno = 0;  // the first write failure
  std::mutex m_write;
  std::mutex m_slots_mutex;
  std::vector<std::unique_ptr<slot>> m_slots;
};

// One source of cp or mv and where it goes.
struct transfer {
  std::string from, to;
};

// The sources and their destinations, read from the operands and the
// options -t DIR and -T as GNU's cp and mv read them: `SRC DST` (into DST
// when it is a directory), `SRC... DIR`, `-t DIR SRC...`, `-T SRC DST`.
// Missing or extra operands are usage errors; a DIR that is not a
// directory is reported in `log`, and then nothing is planned.
std::vector<transfer> plan_transfers(const parsed_args& parsed, failure_log& log);
// The last element of `p`, trailing separators aside ("a/b/" gives "b").
std::string last_name(const std::string& p);
// `name` inside the directory `dir`, one separator between them.
std::string inside(const std::string& dir, const std::string& name);
// Whether a line read from standard input says yes, as GNU's prompts take it
// (it starts with 'y' or 'Y'); false at the end of input.
bool read_yes();

// Records a failure to write standard output for the tool's entry point,
// which reports it and exits with status 1.
void note_output_failure(int errno_value);
int output_failure();

}  // namespace orvex_fs_tool

#endif  // ORVEX_FS_TOOL_COMMAND_HPP
