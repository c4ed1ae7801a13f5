// SPDX-License-Identifier: MIT

// orvex-fs cp: copy as GNU's cp does, through the library's copy: `SRC
// DST`, `SRC... DIR`, -t DIR and -T; a directory only with -r (-R, -a);
// an existing file replaced unless -n, -u or a "no" to -i says otherwise;
// -L and -P for links, -p and -a for what is kept, -v a line per entry,
// -j N on N threads. A replaced file is a new file renamed over the old
// name, never the old one written into. A copy that runs longer than a
// second shows a progress line on stderr when stderr is a terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

namespace {

using clock_type = std::chrono::steady_clock;

// One line on stderr, drawn from a thread of its own every 200 ms once the
// copy has run for a second, rewritten in place and cleared at the end;
// nothing at all unless stderr is a terminal. Failure lines are written
// with the line out of their way.
class progress_line {
 public:
  explicit progress_line(std::ostream& err) : m_err(err), m_start(clock_type::now()) {
    if (::isatty(2)) m_thread = std::thread([this] { draw_until_done(); });
  }
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;
  ~progress_line() { finish(); }

  void update(const fs::copy_progress& p) noexcept {
    m_entries.store(p.entries, std::memory_order_relaxed);
    m_bytes.store(p.bytes, std::memory_order_relaxed);
  }

  template <class Write>
  void around(Write write) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    clear();
    write();
  }

  void finish() {
    if (!m_thread.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }

 private:
  void draw_until_done() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, std::chrono::milliseconds(200), [this] { return m_done; })) {
      const auto elapsed = clock_type::now() - m_start;
      if (elapsed >= std::chrono::seconds(1)) draw(elapsed);
    }
    clear();
  }

  void draw(clock_type::duration elapsed) {
    const std::uint64_t entries = m_entries.load(std::memory_order_relaxed);
    const double mib = static_cast<double>(m_bytes.load(std::memory_order_relaxed)) / 1048576.0;
    char text[128];
    std::snprintf(text, sizeof text, "orvex-fs cp: %llu entries, %.1f MiB, %lld s",
                  static_cast<unsigned long long>(entries), mib,
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
    const std::string line = text;
    m_err << '\r' << line;
    if (line.size() < m_shown) m_err << std::string(m_shown - line.size(), ' ') << '\r' << line;
    m_err.flush();
    m_shown = line.size();
  }

  void clear() {
    if (m_shown == 0) return;
    m_err << '\r' << std::string(m_shown, ' ') << '\r';
    m_err.flush();
    m_shown = 0;
  }

  std::ostream& m_err;
  const clock_type::time_point m_start;
  std::atomic<std::uint64_t> m_entries{0};
  std::atomic<std::uint64_t> m_bytes{0};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_done = false;
  std::size_t m_shown = 0;  // the length of the line on the terminal, 0 for none
  std::thread m_thread;
};

}  // namespace

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string q(const std::string& p) { return quote_name(p, true); }

// --reflink alone, as GNU's cp takes it, is --reflink=always; the parser
// knows only options that always or never take a value.
args_t with_reflink_value(const args_t& args) {
  args_t words;
  bool ended = false;
  for (const std::string& a : args) {
    if (a == "--") ended = true;
    const std::string full = "--reflink";
    if (!ended && a.size() >= 5 && full.compare(0, a.size(), a) == 0)
      words.push_back("--reflink=always");
    else
      words.push_back(a);
  }
  return words;
}

}  // namespace

int run_cp(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(
      with_reflink_value(args),
      {"-r|-R|--recursive", "-a|--archive", "-p", "-n|--no-clobber", "-u|--update", "-f|--force",
       "-i|--interactive", "-L|--dereference", "-P|--no-dereference", "-v|--verbose",
       "-T|--no-target-directory"},
      {"-t|--target-directory", "-j|--threads", "--reflink"});
  const unsigned threads = parse_threads(parsed);
  fs::clone_mode clone = fs::clone_mode::automatic;
  if (const std::string* when = parsed.value("--reflink")) {
    if (*when == "always")
      clone = fs::clone_mode::always;
    else if (*when == "never")
      clone = fs::clone_mode::never;
    else if (*when != "auto")
      throw usage_error("invalid argument " + q(*when) + " for '--reflink'");
  }
  const bool recursive = parsed.has("-r") || parsed.has("-a");
  // -i and -n: the last given decides, as in GNU's cp (-f is apart from
  // both); -i asks only where there is someone to answer.
  const std::string asking = parsed.last_of({"-i", "-n"});
  const bool interactive = asking == "-i" && ::isatty(0);
  const bool no_clobber = asking == "-n" || (asking == "-i" && !interactive);
  const bool update = parsed.has("-u");
  // Links are followed with -L, never with -P; without either, followed
  // where the copy is not recursive (an operand that is a link), as cp does.
  const std::string links = parsed.last_of({"-L", "-P", "-a"});
  const bool follow = links == "-L" || (links.empty() && !recursive);
  const bool verbose = parsed.has("-v");

  fs::copy_options options = fs::copy_options::none;
  // A tree's FIFOs, sockets and devices are made anew, as cp -r makes them.
  if (recursive) options |= fs::copy_options::recursive | fs::copy_options::keep_special_files;
  if (no_clobber)
    options |= fs::copy_options::keep_existing;
  else if (update)
    options |= fs::copy_options::replace_older;
  else
    options |= fs::copy_options::replace_existing;
  if (follow) options |= fs::copy_options::follow_links;
  // The mode is always the source's; -p adds the owner and the times.
  if (parsed.has("-p")) options |= fs::copy_options::keep_owner | fs::copy_options::keep_times;
  if (parsed.has("-a")) options |= fs::copy_options::archive;

  failure_log log{"cp", err};
  const std::vector<transfer> plan = plan_transfers(parsed, log);
  progress_line progress(err);
  std::set<std::pair<std::string, std::string>> reported;
  for (const transfer& t : plan) {
    struct stat from_st, to_st;
    const bool from_known =
        (follow ? ::stat(t.from.c_str(), &from_st) : ::lstat(t.from.c_str(), &from_st)) == 0;
    const bool to_exists = ::stat(t.to.c_str(), &to_st) == 0 || ::lstat(t.to.c_str(), &to_st) == 0;
    const bool from_dir = from_known && S_ISDIR(from_st.st_mode);
    if (from_dir && !recursive) {
      progress.around([&] { log.say("-r not specified; omitting directory " + q(t.from)); });
      continue;
    }
    if (from_known && to_exists) {
      if (same_file(from_st, to_st)) {
        progress.around([&] { log.say(q(t.from) + " and " + q(t.to) + " are the same file"); });
        continue;
      }
      if (from_dir && !S_ISDIR(to_st.st_mode)) {
        progress.around([&] {
          log.say("cannot overwrite non-directory " + q(t.to) + " with directory " + q(t.from));
        });
        continue;
      }
      if (!from_dir && S_ISDIR(to_st.st_mode)) {
        progress.around(
            [&] { log.say("cannot overwrite directory " + q(t.to) + " with non-directory"); });
        continue;
      }
    }
    // Each failure is one line naming the entry that failed, and the copy
    // goes on with the rest.
    fs::copy_settings settings;
    settings.options = options;
    settings.threads = threads;
    settings.on_error = [&](const fs::filesystem_error& e) {
      // An entry may fail twice (a directory that cannot be read, and then
      // cannot be given its mode): it is named once.
      if (!reported.insert({e.path1().native(), e.path2().native()}).second)
        return fs::walk_action::proceed;
      progress.around([&] {
        // The one refusal of a tree copy on its own operands: into itself.
        if (from_dir && e.code().value() == EINVAL && e.path1().native() == t.from &&
            e.path2().native() == t.to)
          log.say("cannot copy a directory, " + q(t.from) + ", into itself, " + q(t.to));
        else
          log(e);
      });
      return fs::walk_action::proceed;
    };
    settings.on_progress = [&](const fs::copy_progress& p) { progress.update(p); };
    settings.clone = clone;
    if (verbose || interactive)
      settings.on_entry = [&](const fs::copy_event& e) {
        const bool dir = e.type == fs::directory_file;
        bool make = true;
        progress.around([&] {
          if (interactive && e.replaces && !dir) {
            err << "orvex-fs cp: overwrite " << q(e.to.native()) << "? " << std::flush;
            make = read_yes();
          }
          // A directory merged into is not made: no line, as cp -v gives none.
          if (make && verbose && !(dir && e.replaces))
            out << q(e.from.native()) << " -> " << q(e.to.native()) << '\n';
        });
        return make ? fs::walk_action::proceed : fs::walk_action::skip;
      };
    fs::copy(fs::path(t.from), fs::path(t.to), settings);
  }
  progress.finish();
  return log.status;
}

}  // namespace orvex_fs_tool
