// SPDX-License-Identifier: MIT

// The error-code layer: categories, their messages (the buffer form
// included), codes against conditions, and system_error's text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "orvex/system/error_code.hpp"

namespace {

using orvex::system::error_category;
using orvex::system::error_code;
using orvex::system::error_condition;
using orvex::system::generic_category;
using orvex::system::system_category;
using orvex::system::system_error;

// A category sharing the generic identifier, to show that equality is by
// identifier, not by address.
class generic_twin final : public error_category {
 public:
  // This number has to equal the identifier of generic_category(), or both comparisons with the
  // twin in EqualityByIdentifier fail.
  generic_twin() : error_category(0xB2AB117A257EDF0DULL) {}
  const char* name() const noexcept override { return "twin"; }
  std::string message(int) const override { return "twin"; }
};

// A category without identifier whose message cannot be produced.
class throwing_category final : public error_category {
 public:
  using error_category::message;
  const char* name() const noexcept override { return "throwing"; }
  // Declaring this overload hides the base's buffer form, so the using-declaration above is what
  // lets cat.message(1, buffer, n) compile.
  std::string message(int) const override { throw std::bad_alloc(); }
};

TEST(ErrorCategory, NamesAndIdentity) {
  EXPECT_STREQ(generic_category().name(), "generic");
  EXPECT_STREQ(system_category().name(), "system");
  EXPECT_EQ(&generic_category(), &generic_category());
  EXPECT_EQ(&system_category(), &system_category());
  EXPECT_NE(generic_category(), system_category());
}

TEST(ErrorCategory, EqualityByIdentifier) {
  const generic_twin twin;
  EXPECT_TRUE(twin == generic_category());
  EXPECT_TRUE(generic_category() == twin);
  const throwing_category a, b;
  EXPECT_TRUE(a == a);
  EXPECT_FALSE(a == b);  // no identifier: only the same object is equal
  // Two unequal categories must still be ordered one way or the other. Which way is left open,
  // since a and b differ only as objects.
  EXPECT_TRUE(a < b || b < a);
}

TEST(ErrorCategory, MessagesFollowStrerror) {
  EXPECT_EQ(generic_category().message(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(system_category().message(EACCES), std::strerror(EACCES));
  // Unknown numbers still get the platform's text. strerror may reuse its
  // buffer for such numbers, so take a copy before asking again.
  const std::string unknown = std::strerror(-1);
  EXPECT_EQ(system_category().message(-1), unknown);
}

TEST(ErrorCategory, BufferFormOfMessage) {
  for (const error_category* cat : {&generic_category(), &system_category()}) {
    SCOPED_TRACE(cat->name());
    char buffer[8];
    // The fill makes each stray write visible: a byte that is still 'x' was not touched.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(cat->message(ENOENT, buffer, 0), buffer);
    EXPECT_EQ(buffer[0], 'x');  // untouched
    EXPECT_EQ(cat->message(ENOENT, buffer, 1), buffer);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    // Cut to len - 1 bytes and terminated.
    EXPECT_EQ(cat->message(ENOENT, buffer, 5), buffer);
    // Length 5 leaves four bytes for text and one for the terminator, so "No such file or
    // directory" arrives as "No s".
    EXPECT_EQ(std::string(buffer), std::string(std::strerror(ENOENT)).substr(0, 4));
    char big[256];
    EXPECT_STREQ(cat->message(EACCES, big, sizeof big), std::strerror(EACCES));
  }
}

TEST(ErrorCategory, DefaultBufferFormWhenMessageThrows) {
  const throwing_category cat;
  char buffer[16] = "unchanged";
  // When message(int) throws, the result is a fixed text and not the buffer, which keeps its old
  // content. A caller must therefore read the returned pointer, never the buffer it passed in.
  EXPECT_STREQ(cat.message(1, buffer, sizeof buffer), "Message text unavailable");
  EXPECT_STREQ(buffer, "unchanged");
  // The trivial lengths never call message(int).
  EXPECT_EQ(cat.message(1, buffer, 1), buffer);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(ErrorCategory, SystemDefaultConditions) {
  struct row {
    int value;
    bool generic;
  };
  // `generic` says whether a system number is moved to the generic category; the others stay in
  // the system category. On Linux EOPNOTSUPP and ENOTSUP are the same number, so those two rows
  // repeat one case there.
  const row rows[] = {{ENOENT, true},     {0, true},        {EAGAIN, true},
                      {EOPNOTSUPP, true}, {ENOTSUP, true},  {ESTALE, false},
                      {EDQUOT, false},    {ENOTBLK, false}, {-1, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    const error_condition cond = system_category().default_error_condition(r.value);
    // The mapping changes only the category. The number passes through, even for -1.
    EXPECT_EQ(cond.value(), r.value);
    EXPECT_EQ(cond.category() == generic_category(), r.generic);
    EXPECT_EQ(cond.failed(), r.value != 0);
    // The predicate and the mapping have to agree on each row, so a number added to one must show
    // in the other.
    EXPECT_EQ(orvex::system::detail::is_generic_value(r.value), r.generic);
  }
  // The generic category maps to itself.
  EXPECT_TRUE(generic_category().default_error_condition(ESTALE).category() == generic_category());
}

TEST(ErrorCode, ValuesAndFailedFlag) {
  const error_code def;
  EXPECT_EQ(def.value(), 0);
  EXPECT_EQ(def.category(), system_category());
  EXPECT_FALSE(def);
  for (const error_category* cat : {&generic_category(), &system_category()}) {
    EXPECT_FALSE(error_code(0, *cat));
    EXPECT_TRUE(error_code(EIO, *cat));
    // Failure means nonzero, not positive, so a negative value counts too.
    EXPECT_TRUE(error_code(-3, *cat));
  }
  error_code ec(EEXIST, generic_category());
  EXPECT_EQ(ec.message(), std::strerror(EEXIST));
  ec.clear();
  // ec was in the generic category, so this holds only if clear() resets the category to system
  // along with the value.
  EXPECT_EQ(ec, error_code());
  ec.assign(ENOENT, system_category());
  EXPECT_EQ(ec.value(), ENOENT);
  EXPECT_TRUE(ec.failed());
}

TEST(ErrorCode, ComparesWithConditions) {
  const error_code sys(ENOENT, system_category());
  // The code is compared through its category's default condition: system ENOENT maps to generic
  // ENOENT, which matches.
  EXPECT_TRUE(sys == error_condition(ENOENT, generic_category()));
  EXPECT_FALSE(sys == error_condition(EACCES, generic_category()));
  // ESTALE is not mapped to the generic category, so the equal number is not enough.
  EXPECT_FALSE(error_code(ESTALE, system_category()) ==
               error_condition(ESTALE, generic_category()));
  // Between two codes no mapping takes place: the same number in different categories is unequal.
  EXPECT_NE(sys, error_code(ENOENT, generic_category()));
}

TEST(SystemError, WhatComposesOnceAndCaches) {
  const system_error with_arg(EACCES, system_category(), "abc");
  const std::string expected = std::string("abc: ") + std::strerror(EACCES);
  EXPECT_EQ(with_arg.what(), expected);
  const char* first = with_arg.what();
  // Both sides are const char*, so this compares addresses, whereas the check against `expected`
  // compares text.
  EXPECT_EQ(with_arg.what(), first);  // cached, same buffer
  EXPECT_EQ(with_arg.code(), error_code(EACCES, system_category()));

  // An empty prefix drops its separator as well, so the text does not begin with ": ".
  const system_error bare(error_code(EACCES, generic_category()), "");
  EXPECT_STREQ(bare.what(), std::strerror(EACCES));
}

TEST(SystemError, CatchableAsRuntimeError) {
  try {
    throw system_error(EIO, system_category(), "op");
  } catch (const std::runtime_error& e) {
    // what() is virtual, so the composed text is reached through the base reference too.
    EXPECT_EQ(std::string(e.what()), std::string("op: ") + std::strerror(EIO));
  }
}

}  // namespace
