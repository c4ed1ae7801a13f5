// The command table of orvex-fs: every command with its arguments, its line
// for --help and its entry point. A new command is one row here, its entry
// point in command.hpp and its source in CMakeLists.txt.
#include <vector>

#include "command.hpp"

namespace orvex_fs_tool {

const std::vector<command>& commands() {
  static const std::vector<command> table = {
      {"absolute", "P [BASE]", "P made absolute against BASE or the working directory",
       run_absolute},
      {"canonical", "[-w] P...", "resolve every link, '.' and '..' (-w: the missing tail kept)",
       run_canonical},
      {"cp",
       "[-r] [-a] [-p] [--skip-existing | --update | --overwrite] [-L] [--keep-times] [-j N] SRC "
       "DST",
       "copy a file, a directory itself or a link, never overwriting (-r: a tree, merged into an "
       "existing DST; --skip-existing, --update, --overwrite: files that exist; -L: follow links; "
       "-p: mode, owner, times; -a: all that cp -a keeps; -j N: on N threads)",
       run_cp},
      {"demo", "", "a short tour on a tree it makes in the temp directory", run_demo},
      {"df", "P...", "capacity, free and available bytes of a file system", run_df},
      {"du", "[-j N] DIR", "total bytes of the regular files in a tree (-j N: on N threads)",
       run_du},
      {"ln", "[-s] TARGET LINK", "make a hard link (-s: a symbolic link)", run_ln},
      {"ls", "DIR", "list a directory's members with kind and permissions", run_ls},
      {"mkdir", "[-p] P...", "make directories (-p: with missing parents, existing ones accepted)",
       run_mkdir},
      {"mv", "[-n] FROM TO", "move: a rename, or across file systems a copy, then the source removed (-n never replaces)", run_mv},
      {"name", "[--] NAME...", "judge each name by the six portability checks", run_name},
      {"path", "[--relative-to BASE] ARG...",
       "show the lexical parts of each path, or each relative to BASE", run_path},
      {"pwd", "", "print the working directory", run_pwd},
      {"readlink", "P", "print the text of a symbolic link", run_readlink},
      {"relative", "P BASE", "P relative to BASE, both resolved first", run_relative},
      {"rm", "[-f] [-r] [-j N] P...",
       "remove files, links, empty directories (-r: trees, with a count, -j N on N threads; -f: "
       "missing is no error)",
       run_rm},
      {"stat", "P...", "show kind, permissions, size, hard links and modification time", run_stat},
      {"tmp", "", "print the directory for temporary files", run_tmp},
      {"truncate", "SIZE P", "set a file's length in bytes", run_truncate},
      {"unique", "[--] [MODEL]", "a random name from MODEL (default %%%%-%%%%-%%%%-%%%%)",
       run_unique},
      {"walk", "[-L] [--xdev] [--sort] [--skip-denied] [--depth N] [-j N] DIR",
       "walk a tree depth first (-L follows links, --depth N stops below N, -j N on N threads)",
       run_walk},
  };
  return table;
}

}  // namespace orvex_fs_tool
