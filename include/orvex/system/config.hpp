// orvex/system/config.hpp
//
// The one export macro of the orvex libraries. The shared library is built
// with hidden visibility; only declarations marked ORVEX_API are part of its
// binary interface. Consumers see the same attribute, which is harmless for
// them and lets exception types thrown by the library be caught by type.

#ifndef ORVEX_SYSTEM_CONFIG_HPP
#define ORVEX_SYSTEM_CONFIG_HPP

#if defined(__GNUC__) || defined(__clang__)
#define ORVEX_API __attribute__((visibility("default")))
#else
#define ORVEX_API
#endif

#endif  // ORVEX_SYSTEM_CONFIG_HPP
