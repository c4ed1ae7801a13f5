// SPDX-License-Identifier: MIT

// orvex-fs: a small command-line program over the orvex filesystem library.
// The entry point finds the command in the table and runs it: CMD --help
// prints its help on stdout (status 0), a usage error prints the reason and
// the usage on stderr (status 2), a failure is one line on stderr (status 1).
#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "command.hpp"
#include "orvex/filesystem/version.hpp"

namespace orvex_fs_tool {

namespace {

void print_help(std::ostream& out) {
  out << "usage: orvex-fs COMMAND [ARG...]\n"
         "       orvex-fs COMMAND --help\n"
         "       orvex-fs --help | --version\n\n"
         "commands:\n";
  std::vector<command> sorted = commands();
  std::sort(sorted.begin(), sorted.end(),
            [](const command& a, const command& b) { return std::strcmp(a.name, b.name) < 0; });
  for (const command& c : sorted) {
    std::string head = std::string(c.name) + " " + c.usage;
    out << "  " << head;
    if (head.size() < 34)
      out << std::string(34 - head.size(), ' ');
    else
      out << "\n  " << std::string(34, ' ');
    out << c.summary << '\n';
  }
  out << "\nThe options of a command: orvex-fs COMMAND --help; the manual: man orvex-fs.\n";
}

// Output that could not be written is a failure like any other (a full disk,
// a closed pipe): the command's status cannot be 0 then.
// `who` is "orvex-fs" or "orvex-fs CMD".
int flushed(int status, const std::string& who) {
  std::cout.flush();
  if (std::cout && output_failure() == 0) return status;
  std::cerr << who << ": standard output: write error\n";
  return 1;
}

// "usage: orvex-fs NAME ARGS" and the command's summary.
void print_usage(std::ostream& out, const command& c) {
  out << "usage: orvex-fs " << c.name;
  if (*c.usage) out << ' ' << c.usage;
  out << "\n  " << c.summary << '\n';
}

// The usage, the summary and the command's details: what `CMD --help`
// prints, and what the manual repeats.
void print_command_help(std::ostream& out, const command& c) {
  print_usage(out, c);
  if (c.details) out << '\n' << c.details;
}

int run(const command& c, const args_t& args) {
  try {
    return c.run(args, std::cout, std::cerr);
  } catch (const help_request&) {
    print_command_help(std::cout, c);
    return 0;
  } catch (const usage_error& e) {
    std::cerr << "orvex-fs " << c.name << ": " << e.what() << '\n';
    print_usage(std::cerr, c);
    return 2;
  } catch (const std::exception& e) {
    failure_log log{c.name, std::cerr};
    log(e);
    return log.status;
  }
}

}  // namespace
}  // namespace orvex_fs_tool

int main(int argc, char** argv) {
  using namespace orvex_fs_tool;
  if (argc < 2) {
    print_help(std::cerr);
    return 2;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    print_help(std::cout);
    return flushed(0, "orvex-fs");
  }
  if (name == "--version") {
    std::cout << "orvex-fs " ORVEX_FILESYSTEM_VERSION_STRING "\n";
    return flushed(0, "orvex-fs");
  }
  const args_t args(argv + 2, argv + argc);
  for (const command& c : commands())
    if (name == c.name) return flushed(run(c, args), "orvex-fs " + name);
  std::cerr << "orvex-fs: unknown command " << quote_name(name, true) << "\n"
            << "Run 'orvex-fs --help' for the list of commands.\n";
  return 2;
}
