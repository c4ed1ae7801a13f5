// SPDX-License-Identifier: MIT

// orvex/filesystem/intrusive_ptr.hpp
//
// `detail::intrusive_ptr`, a pointer to a record that carries its own
// reference count. Copying adds a reference, destroying or resetting drops
// one, and the holder that drops the last deletes the record. The record's
// type supplies `intrusive_ptr_add_ref(T*)` and `intrusive_ptr_release(T*)`,
// found by argument-dependent lookup; the library's records change their
// counts only atomically.
//
// Thread safety: distinct pointers to one record may be copied and destroyed
// on different threads; one pointer object must not be modified concurrently.

#ifndef ORVEX_FILESYSTEM_INTRUSIVE_PTR_HPP
#define ORVEX_FILESYSTEM_INTRUSIVE_PTR_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include <utility>

namespace orvex {
namespace filesystem {
namespace detail {

template <class T>
class intrusive_ptr {
 public:
  intrusive_ptr() noexcept : m_ptr(nullptr) {}
  // Takes a reference to `p` (which may be null).
  explicit intrusive_ptr(T* p) noexcept : m_ptr(p) {
    if (m_ptr) intrusive_ptr_add_ref(m_ptr);
  }
  // A copy takes another reference; a move takes over `other`'s, leaving it
  // null.
  intrusive_ptr(const intrusive_ptr& other) noexcept : m_ptr(other.m_ptr) {
    if (m_ptr) intrusive_ptr_add_ref(m_ptr);
  }
  intrusive_ptr(intrusive_ptr&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  // Releases the reference held, if any.
  ~intrusive_ptr() {
    if (m_ptr) intrusive_ptr_release(m_ptr);
  }

  // The new record gains its reference before the old one is released, so
  // self-assignment is safe.
  intrusive_ptr& operator=(const intrusive_ptr& other) noexcept {
    intrusive_ptr(other).swap(*this);
    return *this;
  }
  intrusive_ptr& operator=(intrusive_ptr&& other) noexcept {
    intrusive_ptr(std::move(other)).swap(*this);
    return *this;
  }

  // Sets this pointer to null first, then releases the record it held.
  void reset() noexcept {
    T* old = m_ptr;
    m_ptr = nullptr;
    if (old) intrusive_ptr_release(old);
  }
  void reset(T* p) noexcept { intrusive_ptr(p).swap(*this); }

  T* get() const noexcept { return m_ptr; }
  T& operator*() const noexcept { return *m_ptr; }
  T* operator->() const noexcept { return m_ptr; }
  explicit operator bool() const noexcept { return m_ptr != nullptr; }

  void swap(intrusive_ptr& other) noexcept { std::swap(m_ptr, other.m_ptr); }

  friend bool operator==(const intrusive_ptr& a, const intrusive_ptr& b) noexcept {
    return a.m_ptr == b.m_ptr;
  }
  friend bool operator!=(const intrusive_ptr& a, const intrusive_ptr& b) noexcept {
    return a.m_ptr != b.m_ptr;
  }

 private:
  T* m_ptr;
};

}  // namespace detail
}  // namespace filesystem
}  // namespace orvex

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_INTRUSIVE_PTR_HPP
