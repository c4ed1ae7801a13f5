// SPDX-License-Identifier: MIT

// Unique names: a model whose '%' characters are replaced by random
// hexadecimal digits read from the system's random device.

#include "orvex/filesystem/operations.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "internal.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/system/error_code.hpp"

namespace orvex {
namespace filesystem {

namespace {

constexpr std::size_t random_buffer_size = 16;
constexpr std::size_t digits_per_buffer = 2 * random_buffer_size;

// Stores the failure in *ec, or throws it without a path when there is no
// ec.
void fail(int error, system::error_code* ec) {
  if (ec == nullptr)
    throw system::system_error(error, system::system_category(), message_of::unique_path);
  ec->assign(error, system::system_category());
}

// Fills `buf` from the random device, opened anew for each fill. Returns
// false after a failure, which has been stored in *ec (without ec it was
// thrown).
bool fill_random(unsigned char* buf, std::size_t size, system::error_code* ec) {
  int fd = ::open("/dev/urandom", O_RDONLY);
  if (fd == -1) {
    fd = ::open("/dev/random", O_RDONLY);
    if (fd == -1) {
      fail(errno, ec);
      return false;
    }
  }

  std::size_t bytes_read = 0;
  while (bytes_read < size) {
    const ssize_t n = ::read(fd, buf + bytes_read, size - bytes_read);
    if (n <= 0) {
      // An interrupted read is a failure like any other. A device that runs
      // dry (0 bytes) would make this loop forever, so it fails with EIO.
      const int error = n == 0 ? EIO : errno;
      ::close(fd);
      fail(error, ec);
      return false;
    }
    bytes_read += static_cast<std::size_t>(n);
  }
  // The bytes are in hand; closing a read-only device has nothing left to
  // lose, and the descriptor is released whatever close reports.
  ::close(fd);
  return true;
}

}  // namespace

namespace detail {

path unique_path(const path& model, system::error_code* ec) {
  static const char hex_digits[] = "0123456789abcdef";

  std::string text(model.native());
  unsigned char random[random_buffer_size];
  std::size_t digits_taken = digits_per_buffer;  // so that the first '%' fills the buffer

  for (char& c : text) {
    if (c != '%') continue;
    if (digits_taken == digits_per_buffer) {
      if (!fill_random(random, sizeof random, ec)) return path();
      digits_taken = 0;
    }
    // Each byte gives two digits: its low four bits first, then its high
    // four bits.
    const unsigned char byte = random[digits_taken / 2];
    const unsigned int nibble = (digits_taken % 2 == 0) ? (byte & 0x0Fu) : (byte >> 4);
    c = hex_digits[nibble];
    ++digits_taken;
  }

  clear_code(ec);
  return path(std::move(text));
}

}  // namespace detail

}  // namespace filesystem
}  // namespace orvex
