// SPDX-License-Identifier: MIT

// The "codecvt" category, whose values are the results of a codecvt facet's
// conversions.

#include "orvex/filesystem/exception.hpp"

#include <string>

#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

namespace {

// Names the results of std::codecvt's in() and out(). Identifier 0: it is
// identified by its address and equals only itself.
class codecvt_error_cat final : public system::error_category {
 public:
  constexpr codecvt_error_cat() noexcept : system::error_category(0) {}
  const char* name() const noexcept override { return "codecvt"; }
  std::string message(int ev) const override {
    switch (ev) {
      case 0:  // std::codecvt_base::ok
        return "ok";
      case 1:  // std::codecvt_base::partial
        return "partial";
      case 2:  // std::codecvt_base::error
        return "error";
      case 3:  // std::codecvt_base::noconv
        return "noconv";
      default:
        return "unknown error";
    }
  }
};

}  // namespace

const system::error_category& codecvt_error_category() noexcept {
  static const codecvt_error_cat instance;
  return instance;
}

}  // namespace filesystem
}  // namespace orvex
