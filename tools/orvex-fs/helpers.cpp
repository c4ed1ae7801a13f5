// The helpers the commands of orvex-fs share: argument parsing, the text of
// permissions and kinds, the failure log and the tree walk.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "orvex/filesystem.hpp"

namespace orvex_fs_tool {

bool parsed_args::has(const std::string& flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

const std::string* parsed_args::value(const std::string& option) const {
  for (const auto& v : values)
    if (v.first == option) return &v.second;
  return nullptr;
}

parsed_args parse_args(const args_t& args, const std::vector<std::string>& flags,
                       const std::vector<std::string>& valued) {
  parsed_args result;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--help") throw help_request();
    auto known = [&](const std::string& flag) {
      return std::find(flags.begin(), flags.end(), flag) != flags.end();
    };
    if (known(a)) {
      result.flags.push_back(a);
    } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
      if (i + 1 >= args.size()) throw usage_error("option " + a + " needs a value");
      result.values.emplace_back(a, args[++i]);
    } else if (a[1] != '-') {
      // A bundle of single-letter flags, each of which must be known.
      for (std::size_t k = 1; k < a.size(); ++k) {
        const std::string flag{'-', a[k]};
        if (!known(flag)) throw usage_error("unknown option " + flag);
        result.flags.push_back(flag);
      }
    } else {
      throw usage_error("unknown option " + a);
    }
  }
  result.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

unsigned long long parse_count(const std::string& text, const char* what) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    throw usage_error(std::string(what) + " must be a non-negative number: '" + text + "'");
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    throw usage_error(std::string(what) + " is out of range: '" + text + "'");
  }
}

unsigned parse_threads(const parsed_args& parsed) {
  const std::string* text = parsed.value("-j");
  if (!text) return 1;
  const unsigned long long n = parse_count(*text, "-j");
  if (n == 0 || n > 1024)
    throw usage_error("-j must be a number of threads from 1 to 1024: '" + *text + "'");
  return static_cast<unsigned>(n);
}

std::string perms_text(int bits) {
  std::string s = "---------";
  const char letters[] = "rwx";
  for (int i = 0; i < 9; ++i)
    if (bits & (0400 >> i)) s[static_cast<std::size_t>(i)] = letters[i % 3];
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

void failure_log::operator()(const orvex::filesystem::path& p,
                             const orvex::system::error_code& ec) {
  line(p.native(), ec.message());
}

void failure_log::operator()(const orvex::filesystem::path& from, const orvex::filesystem::path& to,
                             const orvex::system::error_code& ec) {
  line(from.native() + " -> " + to.native(), ec.message());
}

void failure_log::operator()(const std::exception& e) {
  std::string where;
  if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    const fs::path& from = fe->path1();
    const fs::path& to = fe->path2();
    if (!from.empty() && !to.empty())
      where = from.native() + " -> " + to.native();
    else
      where = (from.empty() ? to : from).native();
  }
  const auto* se = dynamic_cast<const orvex::system::system_error*>(&e);
  line(where, se ? se->code().message() : e.what());
}

void failure_log::line(const std::string& where, const std::string& reason) {
  // One line at a time, whichever thread of a walk reports.
  static std::mutex lines;
  const std::lock_guard<std::mutex> lock(lines);
  err << "orvex-fs " << command << ": ";
  if (!where.empty()) err << where << ": ";
  err << reason << '\n';
  status = 1;
}

bool walk_tree(const orvex::filesystem::path& root, const orvex::filesystem::walk_options& options,
               failure_log& log,
               const std::function<void(const orvex::filesystem::walk_entry&)>& visit) {
  std::atomic<bool> visited{false};
  std::atomic<bool> root_failed{false};
  fs::walk(
      root,
      [&](const fs::walk_entry& e) {
        visited.store(true, std::memory_order_relaxed);
        visit(e);
      },
      options,
      [&](const fs::filesystem_error& e) {
        if (!visited.load(std::memory_order_relaxed) && e.path1().native() == root.native())
          root_failed.store(true, std::memory_order_relaxed);
        log(e.path1(), e.code());
        return fs::walk_action::proceed;
      });
  return !root_failed.load();
}

}  // namespace orvex_fs_tool
