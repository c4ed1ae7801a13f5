// orvex-fs stat: kind, permissions, size, hard links and modification time
// of each path (links followed; a link also shows its text).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <sstream>
#include <string>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {
namespace {

// "2026-12-21 01:25:00", or "" when the system cannot say.
std::string calendar_text(std::time_t seconds) {
  struct tm parts;
  char text[64];
  if (!::gmtime_r(&seconds, &parts) ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
    return std::string();
  return text;
}

// "2026-12-21 01:25:00.123456789 UTC (1797816300.123456789)". Before 1970
// the calendar time still carries a fraction counted forward from its whole
// second, and the seconds since the epoch carry their sign:
// "1969-12-31 23:59:59.750000000 UTC (-0.250000000)".
std::string time_text(fs::file_time_type t) {
  constexpr std::int64_t per_second = 1000000000;
  const std::int64_t count = t.time_since_epoch().count();
  const std::time_t seconds = fs::to_time_t(t);
  const long fraction = static_cast<long>(count - static_cast<std::int64_t>(seconds) * per_second);
  // The magnitude as unsigned, so that the earliest time has one too.
  const std::uint64_t magnitude =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  char since_epoch[48];
  std::snprintf(since_epoch, sizeof since_epoch, "%s%llu.%09llu", count < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / per_second),
                static_cast<unsigned long long>(magnitude % per_second));
  const std::string calendar = calendar_text(seconds);
  if (calendar.empty()) return since_epoch;
  char text[128];
  std::snprintf(text, sizeof text, "%s.%09ld UTC (%s)", calendar.c_str(), fraction, since_epoch);
  return text;
}

// A time past 2262, beyond the nanosecond type, in whole seconds.
std::string time_text(std::time_t t) {
  const std::string calendar = calendar_text(t);
  if (calendar.empty()) return std::to_string(t);
  return calendar + " UTC (" + std::to_string(t) + ")";
}

std::string octal(int bits) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", bits & 07777);
  return text;
}

// Prints one path; false when something could not be learned, which is
// logged.
bool show(const fs::path& p, std::ostream& out, failure_log& log) {
  auto fail = [&](const fs::error_code& ec) {
    log(p, ec);
    return false;
  };
  fs::error_code ec;
  const fs::file_status own = fs::symlink_status(p, ec);
  if (!fs::exists(own)) return fail(ec);
  fs::file_status st = own;
  std::string link_text;
  if (fs::is_symlink(own)) {
    link_text = fs::read_symlink(p, ec).native();
    if (ec) return fail(ec);
    st = fs::status(p, ec);
    // A dangling link is shown as the link it is.
    if (st.type() == fs::file_not_found)
      st = own;
    else if (ec)
      return fail(ec);
  }

  out << p.native() << '\n';
  out << "  kind: " << kind_name(st.type());
  if (fs::is_symlink(own)) out << " (through a link to '" << link_text << "')";
  out << '\n';
  out << "  permissions: " << perms_text(st.permissions()) << " (" << octal(st.permissions())
      << ")\n";
  if (fs::is_regular_file(st)) {
    const std::uint64_t size = fs::file_size(p, ec);
    if (ec) return fail(ec);
    out << "  size: " << size << '\n';
  }
  const std::uint64_t links = fs::is_symlink(st) ? 0 : fs::hard_link_count(p, ec);
  if (ec) return fail(ec);
  if (!fs::is_symlink(st)) out << "  hard links: " << links << '\n';
  if (!fs::is_symlink(st)) {
    const fs::file_time_type t = fs::last_write_file_time(p, ec);
    if (ec == fs::error_code(EOVERFLOW, orvex::system::generic_category())) {
      const std::time_t whole = fs::last_write_time(p, ec);
      if (ec) return fail(ec);
      out << "  modified: " << time_text(whole) << '\n';
    } else {
      if (ec) return fail(ec);
      out << "  modified: " << time_text(t) << '\n';
    }
  }
  return true;
}

}  // namespace

int run_stat(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {});
  if (parsed.operands.empty()) throw usage_error("expected at least one path");
  failure_log log{"stat", err};
  for (const std::string& operand : parsed.operands) {
    // A path's lines are printed only when all of them could be learned.
    std::ostringstream lines;
    if (show(fs::path(operand), lines, log)) out << lines.str();
  }
  return log.status;
}

}  // namespace orvex_fs_tool
