// SPDX-License-Identifier: MIT

// A tiny program that uses the installed library as users do.
#include <orvex/filesystem.hpp>

#include <iostream>

namespace fs = orvex::filesystem;

int main(int argc, char** argv) {
  // The language standard the program was built with, which the library's
  // build flags must leave as the consumer chose it.
  std::cout << "C++ standard: " << __cplusplus << '\n';

  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(".");
  fs::path file = dir;
  file /= "consumer-probe";

  fs::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  std::cout << file << ": " << (fs::exists(st) ? "exists" : "missing") << '\n';

  try {
    fs::read_symlink(file);
    std::cerr << "expected a failure\n";
    return 1;
  } catch (const fs::filesystem_error& e) {
    std::cout << "caught: " << e.what() << '\n';
    if (e.code().value() == 0) return 1;
  }
  return 0;
}
