// SPDX-License-Identifier: MIT

// orvex-fs mv: move as GNU's mv does, through the library's move: `SRC
// DST`, `SRC... DIR`, -t DIR and -T; a rename (an existing DST replaced
// where the system allows it), or across file systems a copy of the whole
// tree, flushed and renamed into place before the source is removed. -n
// never replaces an existing DST and passes over it without a word, -f
// (the default) undoes an -n before it, -v a line for each move.
#include <sys/stat.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

namespace {

std::string q(const std::string& p) { return quote_name(p, true); }

}  // namespace

int run_mv(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed =
      parse_args(args, {"-n|--no-clobber", "-f|--force", "-T|--no-target-directory", "-v|--verbose"},
                 {"-t|--target-directory"});
  const bool no_clobber = parsed.last_of({"-n", "-f"}) == "-n";
  const bool verbose = parsed.has("-v");
  failure_log log{"mv", err};
  for (const transfer& t : plan_transfers(parsed, log)) {
    struct stat from_st, to_st;
    const bool from_known = ::lstat(t.from.c_str(), &from_st) == 0;
    if (from_known && ::lstat(t.to.c_str(), &to_st) == 0) {
      if (from_st.st_dev == to_st.st_dev && from_st.st_ino == to_st.st_ino) {
        log.say(q(t.from) + " and " + q(t.to) + " are the same file");
        continue;
      }
      // What -n leaves alone is left before anything else is judged.
      if (no_clobber) continue;
      const bool from_dir = S_ISDIR(from_st.st_mode), to_dir = S_ISDIR(to_st.st_mode);
      if (from_dir && !to_dir) {
        log.say("cannot overwrite non-directory " + q(t.to) + " with directory " + q(t.from));
        continue;
      }
      if (!from_dir && to_dir) {
        log.say("cannot overwrite directory " + q(t.to) + " with non-directory");
        continue;
      }
    }
    // The throwing form: a failure to remove the source after a copy names
    // the path left behind alone.
    try {
      fs::move(fs::path(t.from), fs::path(t.to),
               no_clobber ? fs::move_options::no_replace : fs::move_options::none);
    } catch (const fs::filesystem_error& e) {
      const int code = e.code().value();
      // -n: a DST that exists stays, and that is no failure.
      if (no_clobber && code == EEXIST && !e.path2().empty()) continue;
      if (code == EINVAL && from_known && S_ISDIR(from_st.st_mode) && !e.path2().empty())
        log.say("cannot move " + q(t.from) + " to a subdirectory of itself, " + q(t.to));
      else
        log(e);
      continue;
    }
    if (verbose) out << "renamed " << q(t.from) << " -> " << q(t.to) << '\n';
  }
  return log.status;
}

}  // namespace orvex_fs_tool
