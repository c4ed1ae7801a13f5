// SPDX-License-Identifier: MIT

// orvex-fs demo: a short tour of the library on a tree it makes itself in
// the temporary directory, removed again at the end.
#include <ctime>
#include <ostream>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

// Builds a small tree under a random name in the temporary directory, prints what the path,
// iteration and query calls return for it, then deletes it. A filesystem_error in the tour ends
// the tour but not the function: removal has its own try block, and both report to the same log,
// which supplies the exit status.
int run_demo(const args_t& args, std::ostream& out, std::ostream& err) {
  if (!parse_args(args, {}).operands.empty()) throw usage_error("takes no arguments");

  const fs::path root = fs::temp_directory_path() / fs::unique_path("orvex-fs-demo-%%%%-%%%%");
  out << "sandbox: " << root << "\n\n";
  failure_log log{"demo", err};
  try {
    fs::create_directories(root / "src/lib");
    fs::create_directories(root / "docs");
    fs::write_file(root / "src/main.cpp", "int main() { return 0; }\n");
    fs::write_file(root / "src/lib/util.hpp", "#pragma once\n");
    fs::write_file(root / "docs/README.txt", "hello\n");
    // The link text is relative to the link's own directory, so it leads to root/src/lib.
    fs::create_symlink("src/lib", root / "lib");
    fs::copy_file(root / "docs/README.txt", root / "docs/README.copy");

    out << "lexical parts of " << (root / "src/lib/util.hpp") << ":\n";
    const fs::path header = root / "src/lib/util.hpp";
    out << "  parent_path " << header.parent_path() << "\n  filename    " << header.filename()
        << "\n  stem        " << header.stem() << "\n  extension   " << header.extension()
        << "\n  normal form of 'src/./lib/../main.cpp': "
        << fs::path("src/./lib/../main.cpp").lexically_normal() << "\n\n";

    out << "the tree, depth first:\n";
    std::uint64_t bytes = 0;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
      // The link's own status, not its target's: otherwise lib would show as a directory and the
      // arrow below would never print.
      const fs::file_status st = it->symlink_status();
      out << "  " << std::string(2 * static_cast<std::size_t>(it.level()), ' ')
          << kind_name(st.type()) << ' ' << perms_text(st.permissions()) << ' '
          << it->path().filename();
      if (fs::is_regular_file(st)) {
        const std::uint64_t size = fs::file_size(it->path());
        bytes += size;
        out << " (" << size << " bytes)";
      }
      if (fs::is_symlink(st)) out << " -> " << fs::read_symlink(it->path());
      out << '\n';
    }
    // 25 + 13 + 6 + 6 = 50 bytes; the link adds nothing.
    out << "  " << bytes << " bytes in regular files\n\n";

    // The link is followed before "..", giving root/src/main.cpp; a purely lexical reading would
    // give root/main.cpp, which does not exist.
    out << "canonical of " << (root / "lib/../main.cpp") << ":\n  "
        << fs::canonical(root / "lib/../main.cpp") << "\n";
    out << "relative of src/lib/util.hpp to docs: "
        << fs::relative(root / "src/lib/util.hpp", root / "docs") << "\n";
    out << "docs/README.txt and its copy equivalent? "
        << (fs::equivalent(root / "docs/README.txt", root / "docs/README.copy") ? "yes" : "no")
        << "\n";

    // The error_code form keeps this expected failure from ending the tour.
    fs::error_code ec;
    fs::create_directory(root / "docs/README.txt", ec);
    out << "create_directory over a file reports: " << ec.message() << "\n";
    // Caught here so that the outer handler does not log it as a failure of the demo.
    try {
      fs::file_size(root / "docs");
    } catch (const fs::filesystem_error& e) {
      out << "file_size of a directory throws: " << e.what() << "\n";
    }
  } catch (const fs::filesystem_error& e) {
    log(e);
  }
  try {
    // After a full tour this counts 9: four directories including root, four files and the link
    // itself.
    const std::uint64_t removed = fs::remove_all(root);
    out << "\nremoved the sandbox (" << removed << " objects)\n";
  } catch (const fs::filesystem_error& e) {
    log(e);
  }
  return log.status;
}

}  // namespace orvex_fs_tool
