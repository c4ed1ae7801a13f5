// orvex-fs cp: without options, copy a file's bytes, a directory itself (not
// its members) or a link's text, never overwriting; with options, the copy
// with copy_options: -r a whole tree (merged into an existing DST),
// --skip-existing, --update or --overwrite for files that exist already,
// -L following links, --keep-times; -p the mode, owner and times; -a all
// that cp -a keeps (copy_options::archive); -j N on N threads. A copy that
// runs longer than a second shows a progress line on stderr when stderr is
// a terminal.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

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

int run_cp(const args_t& args, std::ostream&, std::ostream& err) {
  const parsed_args parsed = parse_args(
      args, {"-r", "-a", "-p", "--skip-existing", "--update", "--overwrite", "-L", "--keep-times"},
      {"-j"});
  const unsigned threads = parse_threads(parsed);
  if (parsed.operands.size() != 2) throw usage_error("expected SRC and DST");
  if (parsed.has("--skip-existing") + parsed.has("--update") + parsed.has("--overwrite") > 1)
    throw usage_error("--skip-existing, --update and --overwrite exclude one another");
  fs::copy_options options = fs::copy_options::none;
  if (parsed.has("-r")) options |= fs::copy_options::recursive;
  if (parsed.has("--skip-existing")) options |= fs::copy_options::keep_existing;
  if (parsed.has("--update")) options |= fs::copy_options::replace_older;
  if (parsed.has("--overwrite")) options |= fs::copy_options::replace_existing;
  if (parsed.has("-L")) options |= fs::copy_options::follow_links;
  if (parsed.has("--keep-times")) options |= fs::copy_options::keep_times;
  // The mode is always the source's; -p adds the owner and the times.
  if (parsed.has("-p")) options |= fs::copy_options::keep_owner | fs::copy_options::keep_times;
  if (parsed.has("-a")) options |= fs::copy_options::archive;

  const fs::path from(parsed.operands[0]);
  const fs::path to(parsed.operands[1]);
  failure_log log{"cp", err};
  progress_line progress(err);
  if (options == fs::copy_options::none) {
    // The error_code form: for a missing source it gives ENOENT, where the
    // throwing form reports the kind it cannot copy (ENOSYS). Every failure
    // of a copy concerns the pair.
    fs::error_code ec;
    fs::copy(from, to, ec);
    progress.finish();
    if (ec) log(from, to, ec);
    return log.status;
  }
  // Each failure is one line naming the entry that failed, and the copy goes
  // on with the rest.
  fs::copy_settings settings;
  settings.options = options;
  settings.threads = threads;
  settings.on_error = [&](const fs::filesystem_error& e) {
    progress.around([&] { log(e); });
    return fs::walk_action::proceed;
  };
  settings.on_progress = [&](const fs::copy_progress& p) { progress.update(p); };
  fs::copy(from, to, settings);
  progress.finish();
  return log.status;
}

}  // namespace orvex_fs_tool
