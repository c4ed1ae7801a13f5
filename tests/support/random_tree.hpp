// SPDX-License-Identifier: MIT

// Random trees from a seed, for the tests that hold the library against the
// coreutils and the shell on many trees at once: directories to a depth,
// files of every kind, names with odd bytes (spaces, newlines, wildcards,
// bytes that are no UTF-8, leading dots and dashes), hard links, sparse
// files, links that lead to files, to directories or nowhere, modes with
// set-ID and sticky bits, other owners, extended attributes and times to
// the nanosecond. The same seed and shape give the same tree, with any
// compiler and standard library (the draws are std::mt19937_64's, whose
// sequence is fixed, reduced by plain arithmetic); a listing of it
// (list_tree) is the way to compare it with a copy.
//
// The trees are made with plain system calls, nothing of the library. Other
// owners, devices and attributes need root and a file system that holds
// user attributes; where the system refuses one, that part is left out.
#ifndef ORVEX_FS_TESTS_SUPPORT_RANDOM_TREE_HPP
#define ORVEX_FS_TESTS_SUPPORT_RANDOM_TREE_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "orvex/filesystem.hpp"

namespace orvex_test {

namespace fs = orvex::filesystem;

// How large a random tree may grow and what it holds.
struct tree_shape {
  int depth = 3;         // levels of directories below the root
  int width = 8;         // most entries made in one directory (at least 2)
  bool specials = true;  // FIFOs, sockets and character devices
  bool owners = true;    // owners and groups other than the caller's
  bool xattrs = true;    // user attributes on some files and directories
};

// What make_random_tree made, to check results by (paths relative to the
// root, the root itself not among them).
struct random_tree {
  std::uint64_t seed = 0;
  std::size_t objects = 0;  // every name made below the root
  std::vector<std::string> directories;
};

// Makes a random tree at `dir`, which must not exist. Links never lead up
// the tree's own branches (no cycles), and links to directories lead only
// to directories at the deepest level, which hold none themselves. Fails
// the running test (and throws std::runtime_error) when a call it needs is
// refused.
random_tree make_random_tree(const fs::path& dir, std::uint64_t seed,
                             const tree_shape& shape = tree_shape());

}  // namespace orvex_test

#endif  // ORVEX_FS_TESTS_SUPPORT_RANDOM_TREE_HPP
