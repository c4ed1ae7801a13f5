// SPDX-License-Identifier: MIT

// orvex-fs stat: kind, permissions, size, hard links and modification time
// of each path, a link described itself (with its text) unless -L; with
// -c FORMAT one line per path in stat(1)'s conversions. The status is the
// system's own record (lstat, or stat with -L), read once per path, so that
// the line shows one moment of the file.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {
namespace {

// "2026-12-21 01:25:00" in UTC (utc) or local time with its offset, or ""
// when the system cannot say.
std::string calendar_text(std::time_t seconds, bool utc) {
  struct tm parts;
  char text[64];
  // Two failures end in the empty string: the _r calls return null when the year does not fit
  // struct tm, and strftime returns 0 when the text does not fit. Callers add the fraction and the
  // zone.
  if (!(utc ? ::gmtime_r(&seconds, &parts) : ::localtime_r(&seconds, &parts)) ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
    return std::string();
  return text;
}

// "2026-12-21 01:25:00.123456789 UTC (1797816300.123456789)". Before 1970
// the calendar time still carries a fraction counted forward from its whole
// second, and the seconds since the epoch carry their sign:
// "1969-12-31 23:59:59.750000000 UTC (-0.250000000)".
std::string time_text(const struct timespec& t) {
  const bool negative = t.tv_sec < 0;
  // The magnitude as unsigned, so that the earliest time has one too.
  std::uint64_t whole = negative ? 0 - static_cast<std::uint64_t>(t.tv_sec)
                                 : static_cast<std::uint64_t>(t.tv_sec);
  long fraction = t.tv_nsec;
  // tv_nsec counts forward from tv_sec even before 1970. For -0.25 s the system gives -1 and
  // 750000000: whole drops from 1 to 0 and fraction becomes 250000000. A negative tv_sec makes
  // whole at least 1, so the decrement cannot wrap.
  if (negative && fraction != 0) {
    --whole;
    fraction = 1000000000L - fraction;
  }
  char since_epoch[48];
  std::snprintf(since_epoch, sizeof since_epoch, "%s%" PRIu64 ".%09ld",
                negative && (whole != 0 || fraction != 0) ? "-" : "", whole, fraction);
  const std::string calendar = calendar_text(t.tv_sec, true);
  // A time too far off for a calendar date still prints as seconds since the epoch.
  if (calendar.empty()) return since_epoch;
  char text[160];
  // The calendar part takes the untouched tv_nsec, not fraction, since its second is already the
  // earlier whole one.
  std::snprintf(text, sizeof text, "%s.%09ld UTC (%s)", calendar.c_str(), t.tv_nsec, since_epoch);
  return text;
}

// As stat(1) prints a time: local, to the nanosecond, with the offset.
std::string gnu_time_text(const struct timespec& t) {
  const std::string calendar = calendar_text(t.tv_sec, false);
  if (calendar.empty()) return std::to_string(t.tv_sec);
  struct tm parts;
  char zone[16] = "";
  const std::time_t seconds = t.tv_sec;
  // calendar_text keeps its broken-down time to itself, so the conversion is done again to get the
  // offset; zone stays empty if it fails.
  if (::localtime_r(&seconds, &parts)) std::strftime(zone, sizeof zone, "%z", &parts);
  char text[128];
  std::snprintf(text, sizeof text, "%s.%09ld %s", calendar.c_str(), t.tv_nsec, zone);
  return text;
}

// The wording for %F, where an empty regular file has a name of its own. The multi-line
// description uses kind_name instead.
const char* kind_text(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return st.st_size == 0 ? "regular empty file" : "regular file";
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISLNK(st.st_mode)) return "symbolic link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISBLK(st.st_mode)) return "block special file";
  if (S_ISCHR(st.st_mode)) return "character special file";
  return "weird file";
}

// Maps the mode to the library's kinds, so that described can name them through kind_name.
int file_type_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return fs::regular_file;
  if (S_ISDIR(st.st_mode)) return fs::directory_file;
  if (S_ISLNK(st.st_mode)) return fs::symlink_file;
  if (S_ISFIFO(st.st_mode)) return fs::fifo_file;
  if (S_ISSOCK(st.st_mode)) return fs::socket_file;
  if (S_ISBLK(st.st_mode)) return fs::block_file;
  if (S_ISCHR(st.st_mode)) return fs::character_file;
  return fs::type_unknown;
}

// The leading character of %A, set before the nine permission characters.
char type_letter(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return 'd';
  if (S_ISLNK(st.st_mode)) return 'l';
  if (S_ISFIFO(st.st_mode)) return 'p';
  if (S_ISSOCK(st.st_mode)) return 's';
  if (S_ISBLK(st.st_mode)) return 'b';
  if (S_ISCHR(st.st_mode)) return 'c';
  if (S_ISREG(st.st_mode)) return '-';
  return '?';
}

std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry, *found = nullptr;
  // An unknown id is no error to getpwuid_r: it returns 0 and leaves found null, so both are
  // tested. The name lies inside buffer and is copied into the returned string before buffer is
  // destroyed.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->pw_name;
  return "UNKNOWN";
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group entry, *found = nullptr;
  // The same two tests as in user_name, for the group database.
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->gr_name;
  return "UNKNOWN";
}

// The text of the link at `p`, or false with errno set.
bool link_text(const std::string& p, std::string& text) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink(p.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    // readlink cuts a long text without saying so and adds no NUL. Only a result shorter than the
    // buffer is known to be whole: exactly 256 bytes in the first buffer means another read with
    // 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      text.assign(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// One conversion with its printf flags, width and precision (`spec`, the
// text between '%' and the letter), as stat(1) prints it through printf.
std::string printf_text(const std::string& spec, const std::string& value) {
  // The first call only measures, so any width fits: spec "5" with "abc" gives n = 5, a buffer of
  // 6 with the NUL, and "  abc" once the NUL is dropped. A printf error gives an empty string.
  const int n = std::snprintf(nullptr, 0, ("%" + spec + "s").c_str(), value.c_str());
  std::string out(static_cast<std::size_t>(n < 0 ? 0 : n) + 1, '\0');
  std::snprintf(&out[0], out.size(), ("%" + spec + "s").c_str(), value.c_str());
  out.resize(out.size() - 1);
  return out;
}

std::string printf_number(const std::string& spec, char conversion, std::uintmax_t value) {
  char text[128];
  // The 'j' makes printf read a uintmax_t, which is why callers widen their values: "%04a" becomes
  // "%04jo".
  std::snprintf(text, sizeof text, ("%" + spec + "j" + conversion).c_str(), value);
  return text;
}

// Signed, because seconds before 1970 are negative.
std::string printf_signed(const std::string& spec, std::intmax_t value) {
  char text[128];
  std::snprintf(text, sizeof text, ("%" + spec + "jd").c_str(), value);
  return text;
}

// FORMAT for one path. A conversion stat(1) does not know prints '?', as it
// prints one; a '%' at the end prints itself.
std::string formatted(const std::string& format, const std::string& p, const struct stat& st,
                      bool follow) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // k moves over flags, width and precision to the conversion letter. A '*' is not accepted as a
    // width, so the spec pasted into a printf format never asks for an extra argument.
    std::size_t k = i + 1;
    while (k < format.size() && std::string("-+ #0'").find(format[k]) != std::string::npos) ++k;
    while (k < format.size() && format[k] >= '0' && format[k] <= '9') ++k;
    if (k < format.size() && format[k] == '.') {
      ++k;
      while (k < format.size() && format[k] >= '0' && format[k] <= '9') ++k;
    }
    // The format ended before a letter came, so the unfinished piece is copied as written: "%-5"
    // prints "%-5".
    if (k >= format.size()) {
      out += format.substr(i);
      break;
    }
    const std::string spec = format.substr(i + 1, k - i - 1);
    const char c = format[k];
    // The loop's ++i then steps past the letter. For "%-10n" at 0, k is 4 and spec is "-10".
    i = k;
    switch (c) {
      case '%':
        out += '%';
        break;
      case 'n':
        out += printf_text(spec, p);
        break;
      case 'N': {
        std::string text = quote_name(p, true);
        std::string target;
        // The target is read only for a link that was not followed. If reading it fails, the name
        // stands alone.
        if (!follow && S_ISLNK(st.st_mode) && link_text(p, target))
          text += " -> " + quote_name(target, true);
        out += printf_text(spec, text);
        break;
      }
      case 's':
        out += printf_number(spec, 'u', static_cast<std::uintmax_t>(st.st_size));
        break;
      case 'b':
        out += printf_number(spec, 'u', static_cast<std::uintmax_t>(st.st_blocks));
        break;
      case 'B':
        out += printf_number(spec, 'u', 512);
        break;
      case 'f':
        // The whole mode with its file type bits: a regular file with 0644 prints 81a4.
        out += printf_number(spec, 'x', static_cast<std::uintmax_t>(st.st_mode));
        break;
      case 'a':
        // The mask drops the type bits but keeps set-user-ID, set-group-ID and sticky.
        out += printf_number(spec, 'o', static_cast<std::uintmax_t>(st.st_mode & 07777));
        break;
      case 'A':
        out += printf_text(spec, type_letter(st) + perms_text(static_cast<int>(st.st_mode)));
        break;
      case 'F':
        out += printf_text(spec, kind_text(st));
        break;
      case 'i':
        out += printf_number(spec, 'u', static_cast<std::uintmax_t>(st.st_ino));
        break;
      case 'h':
        out += printf_number(spec, 'u', static_cast<std::uintmax_t>(st.st_nlink));
        break;
      case 'u':
        out += printf_number(spec, 'u', static_cast<std::uintmax_t>(st.st_uid));
        break;
      case 'g':
        out += printf_number(spec, 'u', static_cast<std::uintmax_t>(st.st_gid));
        break;
      case 'U':
        out += printf_text(spec, user_name(st.st_uid));
        break;
      case 'G':
        out += printf_text(spec, group_name(st.st_gid));
        break;
      case 'x':
        out += printf_text(spec, gnu_time_text(st.st_atim));
        break;
      case 'y':
        out += printf_text(spec, gnu_time_text(st.st_mtim));
        break;
      case 'z':
        out += printf_text(spec, gnu_time_text(st.st_ctim));
        break;
      case 'X':
        // The capitals X, Y and Z give whole seconds since the epoch for the times x, y and z
        // print as dates.
        out += printf_signed(spec, static_cast<std::intmax_t>(st.st_atim.tv_sec));
        break;
      case 'Y':
        out += printf_signed(spec, static_cast<std::intmax_t>(st.st_mtim.tv_sec));
        break;
      case 'Z':
        out += printf_signed(spec, static_cast<std::intmax_t>(st.st_ctim.tv_sec));
        break;
      default:
        // Flags and width are swallowed with the unknown letter: "%5q" prints a bare "?".
        out += '?';
    }
  }
  return out;
}

// The tool's own description of one path, in lines.
std::string described(const std::string& shown, const std::string& p, const struct stat& st,
                      bool follow) {
  // shown may be quoted for a terminal; p is the raw name, which readlink needs.
  std::string out = shown + '\n';
  out += "  kind: " + kind_name(file_type_of(st)) + '\n';
  if (!follow && S_ISLNK(st.st_mode)) {
    std::string target;
    if (link_text(p, target)) out += "  link text: " + quote_name(target) + '\n';
  }
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  out += "  permissions: " + perms_text(static_cast<int>(st.st_mode)) + " (" + octal + ")\n";
  // Other kinds get no size line; for a link the size is the length of its text.
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
    out += "  size: " + std::to_string(st.st_size) + '\n';
  out += "  hard links: " + std::to_string(st.st_nlink) + '\n';
  out += "  modified: " + time_text(st.st_mtim) + '\n';
  return out;
}

}  // namespace

int run_stat(const args_t& args, std::ostream& out, std::ostream& err) {
  const parsed_args parsed = parse_args(args, {"-L|--dereference"}, {"-c|--format"});
  if (parsed.operands.empty()) throw usage_error("expected at least one path");
  const bool follow = parsed.has("-L");
  const std::string* format = parsed.value("-c");
  // This asks about descriptor 1, not the stream out. It affects only the default description;
  // with -c the format alone decides on quoting.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  failure_log log{"stat", err};
  for (const std::string& operand : parsed.operands) {
    struct stat st;
    // With -L a link leading nowhere fails here and is reported. A failed operand does not stop
    // the later ones; the log keeps the status that is returned at the end.
    if ((follow ? ::stat(operand.c_str(), &st) : ::lstat(operand.c_str(), &st)) != 0) {
      log.system(operand, errno);
      continue;
    }
    if (format)
      out << formatted(*format, operand, st, follow) << '\n';
    else
      out << described(terminal ? quote_name(operand) : operand, operand, st, follow);
  }
  return log.status;
}

}  // namespace orvex_fs_tool
