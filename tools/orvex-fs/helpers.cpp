// SPDX-License-Identifier: MIT

// The helpers the commands of orvex-fs share: argument parsing, the text of
// permissions and kinds, and the failure log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

// Turns a command's raw arguments into flags, valued options and operands, formats modes, kinds
// and sizes as text, and reports failures while recording the exit status. parse_args expands the
// option lists into specs and files each option under its first name, which is the spelling that
// has, value and last_of must be asked for; has sees only options without a value. Bad input
// leaves as a usage_error and a plea for help as a help_request, both caught by run in main.cpp,
// so no partial result comes back. Every failure_log call ends in line, which writes the message
// and sets the status.
bool parsed_args::has(const std::string& flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// The loop runs to the end instead of stopping at a match, so the last of several values wins: -j
// 2 -j 8 yields "8". Null means the option was not given, which differs from a pointer to an empty
// string. The pointer refers into values and lasts only as long as that vector is left unchanged.
const std::string* parsed_args::value(const std::string& option) const {
  const std::string* found = nullptr;
  for (const auto& v : values)
    if (v.first == option) found = &v.second;
  return found;
}

// Settles options that override one another by searching the command line backwards: with -n -f
// and both names asked for, the answer is "-f". An empty string means that none of them was given.
std::string parsed_args::last_of(const std::vector<std::string>& options) const {
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if (std::find(options.begin(), options.end(), *it) != options.end()) return *it;
  return std::string();
}

namespace {

// One option of a command: its names ("-b", "--apparent-size") and whether
// it takes a value.
struct option_spec {
  std::vector<std::string> names;
  bool valued;
  const std::string& first() const { return names.front(); }
};

// Each entry lists the spellings of one option separated by '|', and the first becomes the name it
// is recorded under.
std::vector<option_spec> specs_of(const std::vector<std::string>& flags,
                                  const std::vector<std::string>& valued) {
  std::vector<option_spec> specs;
  auto add = [&](const std::string& entry, bool takes_value) {
    option_spec s{{}, takes_value};
    std::size_t start = 0;
    for (;;) {
      const std::size_t bar = entry.find('|', start);
      // For "-b|--apparent-size" the bar is at 2, so this takes 2 characters and then restarts at
      // 3. On the last name bar is npos, and substr cuts the oversized length at the end of the
      // string. At least one name is pushed even for an entry without a bar, so first() has
      // something to return.
      s.names.push_back(entry.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    specs.push_back(std::move(s));
  };
  for (const std::string& f : flags) add(f, false);
  for (const std::string& v : valued) add(v, true);
  return specs;
}

// The result points into specs, so the vector must outlive it and must not grow meanwhile;
// parse_args keeps its own const vector for that reason.
const option_spec* exact(const std::vector<option_spec>& specs, const std::string& name) {
  for (const option_spec& s : specs)
    if (std::find(s.names.begin(), s.names.end(), name) != s.names.end()) return &s;
  return nullptr;
}

}  // namespace

parsed_args parse_args(const args_t& args, const std::vector<std::string>& flags,
                       const std::vector<std::string>& valued) {
  const std::vector<option_spec> specs = specs_of(flags, valued);
  parsed_args result;
  // Every option goes into order as well as into flags or values, because only order keeps the
  // sequence between the two kinds that last_of needs.
  auto take = [&](const option_spec& s, const std::string* value) {
    result.order.push_back(s.first());
    if (value)
      result.values.emplace_back(s.first(), *value);
    else
      result.flags.push_back(s.first());
  };
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters and so counts as an operand, as does an empty
    // argument. Options and operands may be mixed until "--" ends the options.
    if (options_ended || a.size() < 2 || a[0] != '-') {
      result.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_ended = true;
      continue;
    }
    if (a[1] == '-') {
      // Only the first '=' splits, so a value may contain more of them: --name=a=b gives "a=b".
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      const option_spec* s = exact(specs, name);
      if (!s) {
        // A prefix naming one option only, as getopt_long takes it; --help
        // is among the names.
        std::vector<const option_spec*> matches;
        bool help = false;
        for (const option_spec& candidate : specs)
          for (const std::string& n : candidate.names)
            if (n.size() > 2 && n[1] == '-' && n.compare(0, name.size(), name) == 0) {
              matches.push_back(&candidate);
              // One option counts once even if several of its long names share the prefix, so its
              // own synonyms cannot make it ambiguous.
              break;
            }
        if (std::string("--help").compare(0, name.size(), name) == 0) help = true;
        // The bool adds 1 for --help: with --human-readable among the names, "--h" matches both
        // and is refused, while "--hu" matches one and is accepted.
        if (matches.size() + help > 1) throw usage_error("option '" + name + "' is ambiguous");
        if (help) {
          if (eq != std::string::npos) throw usage_error("option '--help' takes no value");
          throw help_request();
        }
        if (matches.empty()) throw usage_error("unknown option '" + name + "'");
        s = matches.front();
      }
      if (!s->valued) {
        if (eq != std::string::npos)
          throw usage_error("option '" + s->first() + "' takes no value");
        take(*s, nullptr);
      } else if (eq != std::string::npos) {
        // Nothing after the '=' still counts as a value, an empty one.
        const std::string v = a.substr(eq + 1);
        take(*s, &v);
      } else {
        if (i + 1 >= args.size()) throw usage_error("option '" + name + "' needs a value");
        // The next argument is taken whatever it looks like, even "--" or one starting with '-',
        // and advancing i keeps it from being parsed again.
        take(*s, &args[++i]);
      }
      continue;
    }
    // A bundle of single letters; one taking a value ends it.
    for (std::size_t k = 1; k < a.size(); ++k) {
      const std::string letter{'-', a[k]};
      const option_spec* s = exact(specs, letter);
      if (!s) {
        // -h asks for help only when the command has no -h of its own, since exact is tried first.
        if (a[k] == 'h') throw help_request();
        throw usage_error("unknown option '" + letter + "'");
      }
      if (!s->valued) {
        take(*s, nullptr);
        continue;
      }
      if (k + 1 < a.size()) {
        // The rest of the bundle is the value: "-rj4" sets -r and gives -j "4". An '=' is not
        // skipped here, so "-j=4" gives "=4", which parse_count rejects.
        const std::string v = a.substr(k + 1);
        take(*s, &v);
      } else {
        if (i + 1 >= args.size()) throw usage_error("option '" + letter + "' needs a value");
        take(*s, &args[++i]);
      }
      break;
    }
  }
  return result;
}

unsigned long long parse_count(const std::string& text, const char* what) {
  // The digits are checked first because stoull alone would accept leading blanks, a sign and
  // trailing text, and would wrap "-1" to a huge number. What remains for the catch below is a
  // number too large for the type.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw usage_error(std::string(what) + " must be a non-negative number: " +
                      quote_name(text, true));
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    throw usage_error(std::string(what) + " is out of range: " + quote_name(text, true));
  }
}

unsigned parse_threads(const parsed_args& parsed) {
  const std::string* text = parsed.value("-j");
  if (!text) return 1;
  const unsigned long long n = parse_count(*text, "-j");
  // The range is checked on the wide type, before the cast could cut a large number down to an
  // acceptable one.
  if (n == 0 || n > 1024)
    throw usage_error("-j must be a number of threads from 1 to 1024: " + quote_name(*text, true));
  return static_cast<unsigned>(n);
}

std::string perms_text(int bits) {
  std::string s = "---------";
  const char letters[] = "rwx";
  for (int i = 0; i < 9; ++i)
    if (bits & (0400 >> i)) s[static_cast<std::size_t>(i)] = letters[i % 3];
  // The special bits replace the execute letters, so the case of the letter tells whether execute
  // is set: 04755 gives "rwsr-xr-x", 04644 gives "rwSr--r--".
  if (bits & 04000) s[2] = (bits & 0100) ? 's' : 'S';
  if (bits & 02000) s[5] = (bits & 010) ? 's' : 'S';
  if (bits & 01000) s[8] = (bits & 01) ? 't' : 'T';
  return s;
}

std::string kind_name(int file_type) {
  switch (file_type) {
    case fs::status_error:
      return "error";
    case fs::file_not_found:
      return "missing";
    case fs::regular_file:
      return "file";
    case fs::directory_file:
      return "dir";
    case fs::symlink_file:
      return "symlink";
    case fs::block_file:
      return "block";
    case fs::character_file:
      return "char";
    case fs::fifo_file:
      return "fifo";
    case fs::socket_file:
      return "socket";
    case fs::reparse_file:
      return "reparse";
    default:
      return "unknown";
  }
}

// Rounds up, never down, with one decimal below 10 units: 1536 gives "1.5K", 1025 gives "1.1K" and
// 1023 stays "1023". It uses integers only, so no precision is lost on large amounts.
std::string human_size(std::uint64_t amount) {
  const unsigned base = 1024;
  unsigned tenths = 0, rounding = 0, exponent = 0;
  std::string decimal;
  if (amount >= base) {
    do {
      const unsigned r10 = static_cast<unsigned>(amount % base) * 10 + tenths;
      const unsigned r2 = (r10 % base) * 2 + (rounding >> 1);
      amount /= base;
      tenths = r10 / base;
      // rounding sums up what lies below the tenths: 0 for nothing, 1 for less than half a tenth,
      // 2 for exactly half, 3 for more. Carrying it into the next division keeps a small remainder
      // from being forgotten.
      rounding = r2 < base ? (r2 + rounding != 0) : 2 + (base < r2 + rounding);
      ++exponent;
    } while (amount >= base && exponent < 6);
    if (amount < 10) {
      if (rounding > 0) {
        ++tenths;
        rounding = 0;
        // 10239 reaches this with 9 units and 10 tenths, becomes 10 units, and is then shown
        // without a decimal as "10K".
        if (tenths == 10) {
          ++amount;
          tenths = 0;
        }
      }
      if (amount < 10) {
        decimal = "." + std::to_string(tenths);
        tenths = rounding = 0;
      }
    }
  }
  if (tenths + rounding > 0) {
    ++amount;
    // Rounding up can fill a whole unit: 1048575 becomes 1024K here and is shown as "1.0M".
    if (amount == base && exponent < 6) {
      ++exponent;
      decimal = ".0";
      amount = 1;
    }
  }
  std::string text = std::to_string(amount) + decimal;
  if (exponent) text += "KMGTPE"[exponent - 1];
  return text;
}

void failure_log::operator()(const orvex::filesystem::path& p,
                             const orvex::system::error_code& ec) {
  line(quote_name(p.native()), ec.message());
}

void failure_log::operator()(const orvex::filesystem::path& from, const orvex::filesystem::path& to,
                             const orvex::system::error_code& ec) {
  line(quote_name(from.native()) + " -> " + quote_name(to.native()), ec.message());
}

void failure_log::operator()(const std::exception& e) {
  std::string where;
  // A filesystem error may carry two paths, one or none; with none, where stays empty and line
  // leaves out that part.
  if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    const fs::path& from = fe->path1();
    const fs::path& to = fe->path2();
    if (!from.empty() && !to.empty())
      where = quote_name(from.native()) + " -> " + quote_name(to.native());
    else if (!from.empty() || !to.empty())
      where = quote_name((from.empty() ? to : from).native());
  }
  const auto* se = dynamic_cast<const orvex::system::system_error*>(&e);
  // The message of the error code is preferred; exceptions without a code fall back to what().
  line(where, se ? se->code().message() : e.what());
}

void failure_log::system(const std::string& p, int errno_value) {
  line(quote_name(p), fs::error_code(errno_value, orvex::system::system_category()).message());
}

void failure_log::say(const std::string& text) { line(std::string(), text); }

void failure_log::line(const std::string& where, const std::string& reason) {
  // One line at a time, whichever thread of a walk reports.
  static std::mutex lines;
  const std::lock_guard<std::mutex> lock(lines);
  std::string text = "orvex-fs ";
  text += command;
  text += ": ";
  if (!where.empty()) text += where + ": ";
  text += reason;
  text += '\n';
  err << text << std::flush;
  // Set on each report and not cleared here, so one failure is enough to make the status 1 even if
  // later work succeeds.
  status = 1;
}

}  // namespace orvex_fs_tool
