// orvex-fs: a small command-line program over the orvex filesystem library.
// The entry point finds the command in the table and runs it; a usage error
// exits with status 2, an exception that escapes a command with status 1.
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
    return 0;
  }
  if (name == "--version") {
    std::cout << "orvex-fs " ORVEX_FILESYSTEM_VERSION_STRING "\n";
    return 0;
  }
  const args_t args(argv + 2, argv + argc);
  for (const command& c : commands()) {
    if (name != c.name) continue;
    try {
      return c.run(args, std::cout, std::cerr);
    } catch (const usage_error& e) {
      std::cerr << "orvex-fs " << c.name << ": " << e.what() << "\nusage: orvex-fs " << c.name
                << ' ' << c.usage << '\n';
      return 2;
    } catch (const std::exception& e) {
      std::cerr << "orvex-fs " << c.name << ": " << e.what() << '\n';
      return 1;
    }
  }
  std::cerr << "orvex-fs: unknown command '" << name << "'\n"
            << "Run 'orvex-fs --help' for the list of commands.\n";
  return 2;
}
