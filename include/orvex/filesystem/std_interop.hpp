// SPDX-License-Identifier: MIT

// orvex/filesystem/std_interop.hpp
//
// Passing paths, error codes and error conditions between this library and
// the C++ standard library (`std::filesystem::path`, `std::error_code`,
// `std::error_condition`): `to_std` and `from_std`. Optional and header-only:
// nothing else of the library includes it, so only a program that includes
// it pulls in `<filesystem>`.
//
// Paths move byte for byte both ways: both types hold the native narrow
// text, so names that are not valid UTF-8 arrive unchanged.
//
// Error codes and conditions keep their values. The generic and system
// categories become the standard library's generic and system categories
// and back, so a converted code compares with `std::errc` as the original
// compares with its generic condition. Any other category (the "codecvt"
// category, a user's own) becomes an adapter: a standard category with the
// same name, messages and default conditions, one for each category in the
// program; converting a code of the adapter back gives the original category
// again. A standard category other than generic and system (for instance the
// iostream one) crosses the other way in the same manner.
//
// Nothing of it needs run-time type information: it serves programs built
// with or without it (-fno-rtti), whichever way the library was built.
//
// Thread safety: the conversions may run on any thread. An adapter is made,
// under a lock, the first time its category crosses, and it lives until the
// process ends; a code of any category but generic and system takes that
// lock briefly each time it crosses, either way. The first crossing of a
// category may throw `std::bad_alloc`, and any crossing of such a code
// `std::system_error` should the lock fail; path conversions may throw
// `std::bad_alloc`.

#ifndef ORVEX_FILESYSTEM_STD_INTEROP_HPP
#define ORVEX_FILESYSTEM_STD_INTEROP_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace system {

namespace std_interop_detail {

// A standard category standing for one of this library's. (Inside it the
// bare name error_category is the standard base class.)
class std_adapter final : public std::error_category {
 public:
  using original_type = system::error_category;
  explicit std_adapter(const system::error_category& original) noexcept : m_original(original) {}
  const char* name() const noexcept override { return m_original.name(); }
  std::string message(int ev) const override { return m_original.message(ev); }
  std::error_condition default_error_condition(int ev) const noexcept override;
  const system::error_category& original() const noexcept { return m_original; }

 private:
  const system::error_category& m_original;
};

// One of this library's categories standing for a standard one.
class orvex_adapter final : public system::error_category {
 public:
  using original_type = std::error_category;
  explicit orvex_adapter(const std::error_category& original) noexcept : m_original(original) {}
  const char* name() const noexcept override { return m_original.name(); }
  std::string message(int ev) const override { return m_original.message(ev); }
  error_condition default_error_condition(int ev) const noexcept override;
  const std::error_category& original() const noexcept { return m_original; }

 private:
  const std::error_category& m_original;
};

// Every adapter made so far. Never destroyed: a code holding an adapter may
// still be compared or converted while the program's static objects are
// being destroyed.
struct adapters {
  std::mutex m_mutex;
  std::vector<std::unique_ptr<std_adapter>> m_std;
  std::vector<std::unique_ptr<orvex_adapter>> m_orvex;

  static adapters& get() {
    static adapters* const all = new adapters();
    return *all;
  }

  // `cat` on the other side: when it is one of the adapters in `back`, the
  // category that adapter stands for; else the adapter in `list` standing
  // for it, made on its first crossing. An adapter is told by its address
  // among those made here, not by its dynamic type, so that the header
  // serves programs built without run-time type information too.
  template <class Adapter, class Back, class Category>
  const typename Back::original_type& cross(std::vector<std::unique_ptr<Adapter>>& list,
                                            const std::vector<std::unique_ptr<Back>>& back,
                                            const Category& cat) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::unique_ptr<Back>& b : back)
      if (b.get() == &cat) return b->original();
    for (const std::unique_ptr<Adapter>& a : list)
      if (a->original() == cat) return *a;
    list.push_back(std::unique_ptr<Adapter>(new Adapter(cat)));
    return *list.back();
  }
};

inline const std::error_category& std_category_of(const error_category& cat) {
  if (cat == generic_category()) return std::generic_category();
  if (cat == system_category()) return std::system_category();
  adapters& all = adapters::get();
  return all.cross(all.m_std, all.m_orvex, cat);
}

inline const error_category& orvex_category_of(const std::error_category& cat) {
  if (cat == std::generic_category()) return generic_category();
  if (cat == std::system_category()) return system_category();
  adapters& all = adapters::get();
  return all.cross(all.m_orvex, all.m_std, cat);
}

// The condition of the original category, carried across. A condition in
// the original category itself needs no lookup; any other needs one, which
// cannot fail once that category has crossed, and falls back to the
// adapter's own condition if making a new adapter runs out of memory.
inline std::error_condition std_adapter::default_error_condition(int ev) const noexcept {
  const error_condition c = m_original.default_error_condition(ev);
  if (c.category() == m_original) return std::error_condition(c.value(), *this);
  try {
    return std::error_condition(c.value(), std_category_of(c.category()));
  } catch (...) {
    return std::error_condition(ev, *this);
  }
}

inline error_condition orvex_adapter::default_error_condition(int ev) const noexcept {
  const std::error_condition c = m_original.default_error_condition(ev);
  if (c.category() == m_original) return error_condition(c.value(), *this);
  try {
    return error_condition(c.value(), orvex_category_of(c.category()));
  } catch (...) {
    return error_condition(ev, *this);
  }
}

}  // namespace std_interop_detail

// `ec` as a standard code: the same value, in the matching category.
inline std::error_code to_std(const error_code& ec) {
  return std::error_code(ec.value(), std_interop_detail::std_category_of(ec.category()));
}

// A standard code as this library's: the same value, in the matching
// category.
inline error_code from_std(const std::error_code& ec) {
  return error_code(ec.value(), std_interop_detail::orvex_category_of(ec.category()));
}

// The same for conditions.
inline std::error_condition to_std(const error_condition& cond) {
  return std::error_condition(cond.value(), std_interop_detail::std_category_of(cond.category()));
}
inline error_condition from_std(const std::error_condition& cond) {
  return error_condition(cond.value(), std_interop_detail::orvex_category_of(cond.category()));
}

}  // namespace system

namespace filesystem {

// `p` as a standard path, its text byte for byte.
inline std::filesystem::path to_std(const path& p) { return std::filesystem::path(p.native()); }

// A standard path as this library's, its text byte for byte.
inline path from_std(const std::filesystem::path& p) { return path(p.native()); }

// The error-code conversions, reachable under this namespace too.
using system::from_std;
using system::to_std;

}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_STD_INTEROP_HPP
