// SPDX-License-Identifier: MIT

// src/query/query_report.hpp (not installed)
//
// What the tree queries (glob.cpp, disk_usage.cpp) share: their messages,
// the three ways a failure inside their walk reaches the caller (as `walk`
// reports: a throw, the first code in an error_code, or a callback per
// failure), and a slot per walking thread for what each thread gathers.

#ifndef ORVEX_FS_SRC_QUERY_QUERY_REPORT_HPP
#define ORVEX_FS_SRC_QUERY_QUERY_REPORT_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/filesystem/walk.hpp"
#include "orvex/system/error_code.hpp"
#include "tree/tree_engine.hpp"

namespace orvex {
namespace filesystem {
namespace detail {

namespace query_message {
constexpr char pattern[] = "orvex::filesystem::glob_pattern";
constexpr char glob[] = "orvex::filesystem::glob";
constexpr char disk_usage[] = "orvex::filesystem::disk_usage";
}  // namespace query_message

// A failure goes to `on_error` when there is one (its answer decides),
// else it is thrown, or the first one is stored through `ec` and the walk
// stops. Safe to call from several walking threads at once.
class query_reporter {
 public:
  query_reporter(const char* message, walk_error_fn on_error, void* context,
                 system::error_code* ec) noexcept
      : m_message(message), m_on_error(on_error), m_context(context), m_ec(ec) {}

  tree::step fail(const system::error_code& code, const std::string& where) {
    if (m_on_error)
      return tree::step_of(m_on_error(m_context, filesystem_error(m_message, path(where), code)));
    if (!m_ec) throw filesystem_error(m_message, path(where), code);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_failed) *m_ec = code;
    m_failed = true;
    return tree::step::stop;
  }
  tree::step fail(int err, const std::string& where) {
    return fail(system::error_code(err, system::system_category()), where);
  }

  bool failed() const noexcept { return m_failed; }

 private:
  const char* m_message;
  walk_error_fn m_on_error;
  void* m_context;
  system::error_code* m_ec;
  std::mutex m_mutex;
  bool m_failed = false;
};

// One `T` per thread that asks, made on its first request and kept until
// the object goes; `for_each` visits them all once the threads are done.
// Each thread remembers the last object it asked (by a number never used
// twice), so a thread that goes from one object to another and back gets a
// second slot: more slots, never a shared one.
template <class T>
class per_thread {
 public:
  per_thread() : m_id(next_id()) {}
  per_thread(const per_thread&) = delete;
  per_thread& operator=(const per_thread&) = delete;

  T& local() {
    thread_local std::uint64_t id = 0;
    thread_local T* slot = nullptr;
    if (id != m_id) {
      std::unique_ptr<T> fresh(new T());
      std::lock_guard<std::mutex> lock(m_mutex);
      m_slots.push_back(std::move(fresh));
      slot = m_slots.back().get();
      id = m_id;
    }
    return *slot;
  }

  template <class F>
  void for_each(F&& f) {
    for (std::unique_ptr<T>& s : m_slots) f(*s);
  }

 private:
  static std::uint64_t next_id() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
  }
  const std::uint64_t m_id;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<T>> m_slots;
};

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_FS_SRC_QUERY_QUERY_REPORT_HPP
