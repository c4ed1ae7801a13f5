// SPDX-License-Identifier: MIT

// A consumer that includes every public header and uses what it offers the
// way a program would: the path constructors and algorithms over its
// iterators, the iterators in range-for and standard algorithms, the
// templates of the walk and the copy with lambdas of every accepted shape,
// the error types and the conversions to and from the standard library's.
// The language checks compile it as C++17, C++20 and C++23 with the strict
// warnings a consumer may use, every warning an error.
#include <orvex/filesystem.hpp>
#include <orvex/filesystem/copy.hpp>
#include <orvex/filesystem/directory.hpp>
#include <orvex/filesystem/disk_usage.hpp>
#include <orvex/filesystem/exception.hpp>
#include <orvex/filesystem/file_status.hpp>
#include <orvex/filesystem/glob.hpp>
#include <orvex/filesystem/intrusive_ptr.hpp>
#include <orvex/filesystem/operations.hpp>
#include <orvex/filesystem/path.hpp>
#include <orvex/filesystem/path_traits.hpp>
#include <orvex/filesystem/portability.hpp>
#include <orvex/filesystem/std_interop.hpp>
#include <orvex/filesystem/utf8_codecvt_facet.hpp>
#include <orvex/filesystem/version.hpp>
#include <orvex/filesystem/walk.hpp>
#include <orvex/system/config.hpp>
#include <orvex/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <iterator>
#include <list>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace fs = orvex::filesystem;
namespace sys = orvex::system;

namespace {

// Folds what the calls return into unsigned totals that main prints, so a wrong value changes only
// the printed number and stops nothing. paths, errors and conversions work without a directory.
// operations, iteration, trees and queries run in that order on one directory chosen by main, so
// each can see what the earlier ones left there. Calls given an error code or a handler report
// failure through it; the throwing forms end the run, and main turns a filesystem_error into exit
// status 1.
static_assert(ORVEX_FILESYSTEM_VERSION_MAJOR >= 0, "the version is a number");

// Paths from every kind of text and range a caller has at hand.
std::size_t paths() {
  const std::string narrow = "a/b.txt";
  // The accented letters make the wide conversions below do more than widen or narrow ASCII.
  const std::wstring wide = L"w/\u00e9t\u00e9";
  const std::vector<char> chars(narrow.begin(), narrow.end());
  // A list has only bidirectional iterators, so a range overload that subtracts iterators or
  // expects contiguous characters would not compile with it.
  const std::list<wchar_t> wide_chars(wide.begin(), wide.end());
  const char array[] = "c/d";

  fs::path p("x");
  p = narrow;
  p = std::string("moved");
  p = L"wide";
  p = wide;
  p.assign(chars.begin(), chars.end());
  p.assign(wide_chars.begin(), wide_chars.end());
  // The array holds four characters, the last a NUL. The - 1 leaves that out, so the range is the
  // three characters of c/d. The assignments above replace each other, and this value is the one
  // the appends build on.
  p = fs::path(std::begin(array), std::end(array) - 1);
  p /= "e";
  p /= std::string("f");
  p /= L"g";
  p /= wide;
  p += ".h";
  p += '~';
  // The chain compiles because each modifier returns the path itself. The appends gave a last
  // element ending in .h~, so the extension .h~ becomes .tmp, then the whole file name becomes
  // name, and no trailing separator is left to remove.
  p.replace_extension("tmp").replace_filename(fs::path("name")).remove_trailing_separator();

  // Gives /r/s/a/b.txt, whose elements are /, r, s, a and b.txt: five elements of nine characters
  // in all. The forward and the reverse loop below therefore each add 9, and the distance adds 5.
  const fs::path q = fs::path("/r") / "s" / narrow;
  std::size_t total = q.native().size() + q.wstring().size() + p.generic_wstring().size();
  for (const fs::path& element : q) total += element.size();
  total += static_cast<std::size_t>(std::distance(q.begin(), q.end()));
  total += std::prev(q.end())->size();
  for (auto it = q.rbegin(); it != q.rend(); ++it) total += it->size();
  // A reverse adaptor steps back a temporary copy of its base and dereferences that. If the
  // element lived inside the copy, the reference would dangle, so both the arrow and the star are
  // used here; each names b.txt.
  const std::reverse_iterator<fs::path::iterator> last(q.end());
  total += last->size() + (*last).size();
  total += static_cast<std::size_t>(
      std::count_if(q.begin(), q.end(), [](const fs::path& e) { return e.has_extension(); }));
  const std::vector<fs::path> elements(q.begin(), q.end());
  total += elements.size();

  // The unordered set needs std::hash for the path, and the set and map below need its operator<.
  // q is already in normal form, so its normalised copy is a duplicate and this set ends with two
  // members.
  std::unordered_set<fs::path> hashed{q, p, q.lexically_normal()};
  std::set<fs::path> ordered{q.parent_path(), q.filename(), q.stem(), q.extension()};
  std::map<fs::path, int> keyed{{q.root_path(), 1}, {q.relative_path(), 2}};
  total += hashed.size() + ordered.size() + keyed.size();
  // q is absolute and p is relative, so the first test is false and the second true. The short
  // circuit means the four orderings are compiled but not run.
  if (q == p || q != p || q < p || q <= p || q > p || q >= p) ++total;
  total += q.lexically_relative("/r").size() + q.lexically_proximate("/t").size();
  if (q.is_absolute() && !q.is_relative() && q.has_root_directory()) ++total;

  std::ostringstream out;
  out << q << ' ' << p;
  total += out.str().size();
  fs::swap(p, const_cast<fs::path&>(elements.front()));
  return total;
}

// Error codes and conditions of the library's own kind, and the standard
// library's, both ways.
std::size_t errors() {
  // Value 2 is ENOENT on POSIX systems, which is why the standard copy of this code is compared
  // with no_such_file_or_directory further down.
  sys::error_code ec(2, sys::system_category());
  const sys::error_condition cond = ec.default_error_condition();
  std::size_t total = ec.message().size() + cond.message().size();
  char buffer[64];
  // The length comes from the returned pointer, not from buffer, so it holds whether or not the
  // message was written into the caller's buffer.
  total += std::char_traits<char>::length(ec.message(buffer, sizeof buffer));
  if (ec == cond || ec != cond || ec < sys::error_code() || cond < sys::error_condition()) ++total;
  if (ec && ec.failed() && ec.category() == sys::system_category()) ++total;
  std::ostringstream out;
  out << ec;
  total += out.str().size();

  const std::error_code std_code = fs::to_std(ec);
  const sys::error_code back = fs::from_std(std_code);
  const std::error_condition std_cond = fs::to_std(cond);
  const sys::error_condition cond_back = fs::from_std(std_cond);
  // Counts only if the code and the condition each come back from the standard types equal to what
  // went in, and the standard code still matches the generic errc value.
  if (back == ec && cond_back == cond && std_code == std::errc::no_such_file_or_directory) ++total;
  // The future category is the standard library's own, neither generic nor system, so from_std
  // gets a category from outside those two.
  const sys::error_code from_future =
      fs::from_std(std::make_error_code(std::future_errc::no_state));
  total += from_future.message().size();

  try {
    // Thrown with both paths and caught by reference to the base class, which avoids slicing. The
    // paths can then be reached only through the dynamic_cast below.
    throw fs::filesystem_error("consumer", fs::path("a"), fs::path("b"), ec);
  } catch (const sys::system_error& e) {
    total += std::char_traits<char>::length(e.what()) + e.code().message().size();
    if (const fs::filesystem_error* f = dynamic_cast<const fs::filesystem_error*>(&e))
      total += f->path1().size() + f->path2().size();
  }
  total += fs::codecvt_error_category().message(1).size();
  return total;
}

// The operations in both forms, on a directory the caller names.
std::uintmax_t operations(const fs::path& dir) {
  // One ec serves all the calls here and is not read afterwards, so a failure does not stop the
  // sequence. The total is unsigned, so a very large return value could only wrap it.
  sys::error_code ec;
  std::uintmax_t total = 0;
  const fs::file_status st = fs::status(dir, ec);
  // st is fetched once and answers both exists and is_directory, so the two agree even if the
  // directory changes meanwhile. symlink_status is a separate query.
  if (fs::exists(st) && fs::is_directory(st) && fs::status_known(fs::symlink_status(dir, ec)))
    ++total;
  if ((st.permissions() & fs::owner_all) != fs::no_perms) ++total;
  total += fs::file_size(dir / "f", ec) + fs::hard_link_count(dir, ec);
  const std::time_t seconds = fs::last_write_time(dir, ec);
  const fs::file_time_type when = fs::last_write_file_time(dir, ec);
  if (fs::to_time_t(when) == seconds) ++total;
  // Uses the setter's two time types in turn: f first gets the directory's own time plus one
  // second as a file_time_type, then the directory's time as a time_t.
  fs::last_write_time(dir / "f", when + std::chrono::seconds(1), ec);
  fs::last_write_time(dir / "f", seconds, ec);
  fs::last_access_time(dir / "f", fs::last_access_time(dir / "f", ec), ec);
  const fs::space_info space = fs::space(dir, ec);
  // Dividing before adding keeps this sum in range: even if all three fields held the largest
  // uintmax_t, a half, a quarter and an eighth of it add up to less than that maximum.
  total += space.capacity / 2 + space.free / 4 + space.available / 8;
  fs::permissions(dir / "f", fs::owner_read | fs::add_perms, ec);
  // The && asks is_empty only when the call reports that it created something. If a/b is already
  // there, the total is left alone.
  if (fs::create_directories(dir / "a" / "b", ec) && fs::is_empty(dir / "a" / "b", ec)) ++total;
  // copy_option names a single choice, while the copy_options in the next call are flags joined
  // with |. They are distinct types and reach different overloads.
  fs::copy_file(dir / "f", dir / "g", fs::copy_option::overwrite_existing, ec);
  if (fs::copy_file(dir / "f", dir / "h",
                    fs::copy_options::replace_older | fs::copy_options::keep_times, ec))
    ++total;
  total += fs::remove_all(dir / "a", ec) + fs::remove_all(dir / "b", 2, ec);
  total += fs::canonical(dir, ec).size() + fs::weakly_canonical(dir / "x", ec).size();
  total += fs::relative(dir, fs::current_path(), ec).size() + fs::unique_path("%%%%", ec).size();
  if (fs::portable_name("name") && fs::portable_file_name("a.b") && fs::native("n")) ++total;
  return total;
}

// Iteration: range-for, the standard algorithms, and the recursive form.
std::size_t iteration(const fs::path& dir) {
  std::size_t total = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) total += e.path().size();
  sys::error_code ec;
  // increment takes the place of ++ so that a failed step lands in ec instead of throwing. The
  // condition looks at ec first, before the iterator is compared or used again.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (fs::is_regular_file(it->status(ec))) ++total;
  // Directory iterators are single pass and distance uses one up, so each traversal here starts
  // from a new one. The default-constructed iterator is the end.
  total += static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  // The braces on the second argument matter: with () there, the line would be parsed as the
  // declaration of a function named entries.
  std::vector<fs::directory_entry> entries(fs::directory_iterator(dir), fs::directory_iterator{});
  std::sort(entries.begin(), entries.end());
  total += entries.size();
  for (fs::recursive_directory_iterator it(dir, fs::recursion_none), end; it != end; ++it) {
    if (it.level() > 2) it.pop();
    // no_push affects the next increment, so it has to be called while the link is still the
    // current entry.
    if (fs::is_symlink(it->symlink_status())) it.no_push();
    total += it->path().size();
  }
  return total;
}

// The walk and the copy with each shape of callback: a visit that returns
// nothing or an action, a handler for failures, a progress display, the
// lambdas held by value, by reference and as temporaries.
std::uint64_t trees(const fs::path& dir) {
  std::uint64_t total = 0;
  fs::walk(dir, [&](const fs::walk_entry& e) { total += e.depth(); });
  auto visit = [&](const fs::walk_entry& e) {
    total += static_cast<std::uint64_t>(e.type());
    // Skipping makes sense only before a directory's contents are walked, so depth alone is not
    // enough: a pre event at depth 4 skips, while a pre event at depth 3 or any other event at
    // depth 4 proceeds.
    return e.event() == fs::walk_event::pre && e.depth() > 3 ? fs::walk_action::skip
                                                             : fs::walk_action::proceed;
  };
  fs::walk_options options;
  options.sorted = true;
  options.post_order = true;
  options.threads = 2;
  fs::walk(dir, visit, options);
  sys::error_code ec;
  // The same visit, still a named lambda, goes through the throwing form above, the error code
  // form here and the handler form below.
  fs::walk(dir, visit, options, ec);
  const auto on_error = [](const fs::filesystem_error&) { return fs::walk_action::stop; };
  fs::walk(dir, visit, options, on_error);
  fs::walk(
      dir,
      [](const fs::walk_entry& e) {
        return e.status().type() == fs::regular_file ? fs::walk_action::proceed
                                                     : fs::walk_action::skip;
      },
      fs::walk_options(),
      [&](const fs::filesystem_error& f) {
        total += f.code().value() >= 0 ? 1 : 0;
        return fs::walk_action::proceed;
      });

  const fs::copy_options how = fs::copy_options::recursive | fs::copy_options::skip_links;
  fs::copy(dir / "a", dir / "b", how);
  fs::copy(dir / "a", dir / "c", how, ec);
  fs::copy(dir / "a", dir / "d", how, on_error);
  fs::copy(dir / "a", dir / "e", how, on_error,
           [&](const fs::copy_progress& progress) { total += progress.entries + progress.bytes; });
  if (fs::has(how, fs::copy_options::recursive)) ++total;
  fs::copy_settings settings;
  settings.options = how;
  settings.clone = fs::clone_mode::never;
  settings.on_entry = [&](const fs::copy_event& e) {
    total += e.replaces ? 1 : e.from.size();
    return fs::walk_action::proceed;
  };
  fs::copy(dir / "a", dir / "f", settings, ec);

  fs::remove_settings removal;
  removal.threads = 2;
  removal.on_error = on_error;
  removal.on_removed = [&](const fs::path& p, fs::file_type t) { total += p.size() + static_cast<std::uint64_t>(t); };
  total += fs::remove_all(dir / "f", removal) + fs::remove_all(dir / "e", removal, ec);
  return total;
}

// The queries with each shape of callback: glob and glob_each, their
// failure forms, a pattern matched alone; disk_usage with and without the
// per-directory callback.
std::uint64_t queries(const fs::path& dir) {
  std::uint64_t total = 0;
  const fs::glob_pattern pattern("**/*.h", fs::glob_flags::hidden | fs::glob_flags::ignore_case);
  total += pattern.match("a.h") ? 1 : 0;
  total += pattern.match_path("x/a.h") ? 1 : 0;
  fs::glob_options options;
  options.base = dir;
  options.threads = 2;
  // The second call passes no options, so dir plays no part in it. The later calls with "*" do
  // carry the base.
  total += fs::glob(pattern, options).size() + fs::glob("*").size();
  sys::error_code ec;
  total += fs::glob("*/", options, ec).size() + fs::glob(pattern, options, ec).size();
  const auto on_error = [](const fs::filesystem_error&) { return fs::walk_action::proceed; };
  total += fs::glob(pattern, options, on_error).size() + fs::glob("*", options, on_error).size();
  fs::glob_each(pattern, [&](const fs::path& p) { total += p.size(); }, options);
  // Returning stop ends the search at the first match.
  auto first = [&](const fs::path&) { return fs::walk_action::stop; };
  fs::glob_each(pattern, first, options, ec);
  fs::glob_each(pattern, first, options, on_error);

  fs::disk_usage_options usage;
  usage.threads = 2;
  usage.same_file_system = true;
  // u adds up repeated measurements of the same directory, so its figures are not the usage of
  // dir.
  fs::disk_usage_info u = fs::disk_usage(dir);
  u += fs::disk_usage(dir, usage, ec);
  u += fs::disk_usage(dir, usage, on_error);
  u += fs::disk_usage(dir, [&](const fs::disk_usage_entry& d) { total += d.depth(); });
  auto each = [&](const fs::disk_usage_entry& d) {
    total += d.usage().files + d.native().size();
    return fs::walk_action::proceed;
  };
  u += fs::disk_usage(dir, each, usage, ec);
  u += fs::disk_usage(dir, each, usage, on_error);
  // The parentheses around the conditional are needed: ?: binds more loosely than +, and without
  // them the whole sum would become part of its condition.
  return total + u.allocated + u.apparent + (u == fs::disk_usage_info() ? 0 : 1);
}

// Conversions through the library's facet and the standard library's
// paths.
std::size_t conversions() {
  // There is no matching delete because the locale takes the facet over: one built with a zero
  // reference count is destroyed with the last locale that holds it.
  const std::locale with_facet(std::locale::classic(), new fs::detail::utf8_codecvt_facet);
  const std::locale old = fs::path::imbue(with_facet);
  // Has to come after imbue, since the wide text is converted to the path's own with the facet in
  // force at that moment. With UTF-8 as the narrow text this letter is two bytes, and converting
  // back gives one wide character.
  const fs::path p(L"\u00e9");
  std::wstring wide;
  fs::path_traits::convert(p.c_str(), nullptr, wide, fs::path::codecvt());
  // imbue changes a setting shared by all paths, so the old locale is put back before other
  // helpers convert wide text.
  fs::path::imbue(old);
  const std::filesystem::path s = fs::to_std(p);
  return wide.size() + fs::from_std(s).size() + s.native().size();
}

}  // namespace

int main(int argc, char** argv) {
  // The directory is written to, not just read: operations and trees create, change or remove
  // entries with fixed names such as a, b, f and g.
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  try {
    // Since C++17 the left side of << is evaluated before the right, which fixes the order of the
    // four directory helpers. If a later one throws, the earlier totals are already in the stream.
    std::cout << paths() + errors() + conversions() << ' ' << operations(dir) << ' '
              << iteration(dir) << ' ' << trees(dir) << ' ' << queries(dir) << '\n';
  } catch (const fs::filesystem_error& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
