// SPDX-License-Identifier: MIT

// The command table of orvex-fs: every command with its arguments, its line
// for --help and its entry point. A new command is one row here, its entry
// point in command.hpp and its source in CMakeLists.txt.
#include <vector>

#include "command.hpp"

namespace orvex_fs_tool {

// Supplies the rows that both dispatch and help read. main walks them in order and calls the entry
// point of the first row whose name equals argv[1], handing it the arguments after the name.
// print_help sorts a copy by name, so the order of the rows matters only if a name appears twice.
// print_usage shows the argument text and the summary, also after a usage error, while the long
// details come out only for a help request. None of this text steers parsing: parse_args gets its
// option lists from its caller, so an option changed here must be changed in the command's code as
// well.
const std::vector<command>& commands() {
  // Built on the first call and shared by later ones. The argument text may be "" but not null,
  // since print_usage dereferences it to see whether there is anything to print. The details may
  // be left out, as for absolute; where given they end with their own newline, because
  // print_command_help adds none. The text is written with <<, not printf, so a '%' stands for
  // itself. In the command list the name and arguments share 34 columns: "absolute P [BASE]" takes
  // 17 and is padded with 17 spaces, while the cp row is longer, so its summary moves to the next
  // line.
  static const std::vector<command> table = {
      {"absolute", "P [BASE]", "P made absolute against BASE or the working directory",
       run_absolute},
      {"canonical", "[-w] P...", "resolve every link, '.' and '..' (-w: the missing tail kept)",
       run_canonical},
      {"cp", "[OPTION]... SRC DST | SRC... DIR | -t DIR SRC...", "copy files and trees, as cp does",
       run_cp,
       "SRC to DST, or each SRC into the directory DIR (also the last operand, when it\n"
       "is a directory). An existing file is replaced by a new file renamed over it.\n"
       "  -a, --archive                all that cp -a keeps: -r -P, modes, owners, times,\n"
       "                               hard links, extended attributes, special files\n"
       "  -f, --force                  accepted; a replacement never opens the old file\n"
       "  -i, --interactive            ask before replacing a file (on a terminal; else -n)\n"
       "  -j, --threads=N              copy a tree on N threads\n"
       "  -L, --dereference            follow every link in SRC\n"
       "  -n, --no-clobber             never replace an existing file\n"
       "  -P, --no-dereference         copy links as links (the default with -r)\n"
       "  -p                           keep the owner and the times besides the mode\n"
       "  -r, -R, --recursive          copy directories with everything below them\n"
       "      --reflink[=WHEN]         share the blocks: auto (the default), always, never\n"
       "  -t, --target-directory=DIR   copy every SRC into DIR\n"
       "  -T, --no-target-directory    DST is the copy's name, even when a directory\n"
       "  -u, --update                 replace a file only when SRC is newer\n"
       "  -v, --verbose                a line 'SRC' -> 'DST' for each entry made\n"},
      {"demo", "", "a short tour on a tree it makes in the temp directory", run_demo},
      {"df", "[-h] P...", "capacity, free and available bytes of a file system (-h: as 4.0K, 2.1G)",
       run_df},
      {"du", "[OPTION]... [PATH]...", "disk usage of trees, as du reports it", run_du,
       "Sizes are of the blocks allocated, in units of 1024 bytes rounded up, each inode\n"
       "counted once. A line for each directory below each PATH (default '.'), after\n"
       "everything below it, and for the PATH last.\n"
       "  -0, --null             end each line with a NUL byte, not a newline\n"
       "  -a, --all              a line for every file too (on one thread)\n"
       "      --apparent-size    the bytes files hold, not the blocks they take\n"
       "  -B, --block-size=SIZE  sizes in units of SIZE bytes (1K, 1M, 1KB, ...)\n"
       "  -b, --bytes            --apparent-size --block-size=1\n"
       "  -c, --total            end with the total of every PATH\n"
       "  -d, --max-depth=N      lines down to depth N only (a PATH is at depth 0)\n"
       "  -h, --human-readable   sizes as 4.0K, 234M, 2.1G (powers of 1024)\n"
       "  -k                     --block-size=1K\n"
       "  -L, --dereference      count what links lead to, and enter linked directories\n"
       "  -s, --summarize        a line for each PATH only (--max-depth=0)\n"
       "  -x, --one-file-system  leave out directories on other file systems\n"
       "  -j, --threads=N        walk on N threads (lines then come in no fixed order)\n"},
      {"ln", "[-s] TARGET LINK", "make a hard link (-s: a symbolic link)", run_ln},
      {"ls", "DIR", "list a directory's members with kind and permissions", run_ls,
       "Names are quoted as the shell would need them when standard output is a terminal.\n"},
      {"mkdir", "[-p] P...", "make directories (-p: with missing parents, existing ones accepted)",
       run_mkdir},
      {"mv", "[OPTION]... SRC DST | SRC... DIR | -t DIR SRC...",
       "move or rename, across file systems too, as mv does", run_mv,
       "SRC to DST, or each SRC into the directory DIR (also the last operand, when it\n"
       "is a directory): a rename, or across file systems a copy of the whole tree,\n"
       "flushed and renamed into place, then the source removed.\n"
       "  -f, --force                  replace an existing DST (the default; undoes -n)\n"
       "  -n, --no-clobber             never replace an existing DST\n"
       "  -t, --target-directory=DIR   move every SRC into DIR\n"
       "  -T, --no-target-directory    DST is the new name, even when a directory\n"
       "  -v, --verbose                a line renamed 'SRC' -> 'DST' for each move\n"},
      {"name", "[--] NAME...", "judge each name by the six portability checks", run_name},
      {"path", "[--relative-to BASE] ARG...",
       "show the lexical parts of each path, or each relative to BASE", run_path},
      {"pwd", "", "print the working directory", run_pwd},
      {"readlink", "P", "print the text of a symbolic link", run_readlink},
      {"relative", "P BASE", "P relative to BASE, both resolved first", run_relative},
      {"rm", "[OPTION]... P...", "remove files, directories and trees, as rm does", run_rm,
       "Goes on past each failure, reporting it; '.', '..' and '/' are refused.\n"
       "  -d, --dir              remove empty directories too\n"
       "  -f, --force            a missing P is no failure; no P is none either\n"
       "  -j, --threads=N        remove trees on N threads\n"
       "  -r, -R, --recursive    remove directories with everything below them\n"
       "  -v, --verbose          a line for each object removed\n"},
      {"stat", "[-L] [-c FORMAT] PATH...",
       "show kind, permissions, size, hard links and modification time", run_stat,
       "A link is described itself, with its text, unless -L.\n"
       "  -L, --dereference    describe what links lead to\n"
       "  -c, --format=FORMAT  one line per PATH: FORMAT with these conversions\n"
       "     %n name            %N quoted name, for a link with ' -> ' and its text\n"
       "     %s size in bytes   %b blocks allocated   %B the size of a block (512)\n"
       "     %f mode in hex     %a permissions in octal   %A as ls shows them\n"
       "     %F kind of file    %i inode number       %h number of hard links\n"
       "     %u owner's id      %U owner's name       %g group's id   %G group's name\n"
       "     %x %y %z           time of last access, modification, status change\n"
       "     %X %Y %Z           the same in seconds since the epoch   %% a '%'\n"
       "     A conversion may take a width and the flags '-' and '0' (%-10s, %04a).\n"},
      {"tmp", "", "print the directory for temporary files", run_tmp},
      {"truncate", "SIZE P", "set a file's length in bytes", run_truncate},
      {"unique", "[--] [MODEL]", "a random name from MODEL (default %%%%-%%%%-%%%%-%%%%)",
       run_unique},
      {"walk", "[OPTION]... [PATH]...", "list the paths of trees depth first, as find does",
       run_walk,
       "Each PATH (default '.') and everything below it, one path a line: a PATH is at\n"
       "depth 0, its members at depth 1. Links are not followed unless -L.\n"
       "  -0, --print0        end each path with a NUL byte, not a newline\n"
       "      --long          put the depth and the kind before each path\n"
       "      --name=GLOB     only entries whose name GLOB matches ('*' matches a '.')\n"
       "      --path=GLOB     only entries whose path GLOB matches ('*' matches a '/')\n"
       "      --type=KINDS    only entries of these kinds, a comma list of f d l p s b c\n"
       "      --min-depth=N   only entries at depth N or deeper\n"
       "      --max-depth=N   nothing deeper than depth N (0: each PATH alone)\n"
       "      --exclude=GLOB  leave out, and do not enter, members whose name GLOB matches\n"
       "  -L                  follow links (--type then tells what they lead to)\n"
       "      --xdev          do not enter directories on other file systems\n"
       "      --sort          the members of each directory in byte order\n"
       "      --skip-denied   list directories that may not be opened, without a report\n"
       "      --count         end with the number of entries listed, by kind\n"
       "  -j, --threads=N     walk on N threads (lines then come in no fixed order)\n"},
  };
  // The table is static, so this reference and the rows reached through it stay valid until the
  // program exits; main relies on that when it binds a row by reference and passes it to run. The
  // vector is const and cannot be sorted or extended in place, which is why print_help makes a
  // copy before it sorts.
  return table;
}

}  // namespace orvex_fs_tool
