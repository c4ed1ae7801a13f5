// SPDX-License-Identifier: MIT

// The failure sweep's driver, its errno tables and its fixtures (see
// sweep.hpp).
#include "support/sweep.hpp"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <set>
#include <utility>

#include "platform/features.hpp"
#include "support/fault.hpp"
#include "support/test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_SWEEP_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ORVEX_SWEEP_LEAK_CHECK 1
#endif
#endif
#if ORVEX_SWEEP_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace orvex_test {
namespace sweep {

namespace {
// As src/platform/search.hpp decides it.
#if ORVEX_FS_HAVE_O_PATH || (defined(O_SEARCH) && !ORVEX_FS_PORTABLE_BUILD)
constexpr bool platform_search_needs_read = false;
#else
// climbed_past() reads this to decide whether an EACCES from openat may be passed over.
constexpr bool platform_search_needs_read = true;
#endif
}  // namespace

namespace {

// The allocator of an allocation sweep in progress, whose window capture
// opens around the call.
const allocator_seam* counting_seam = nullptr;

// Open while the operation runs; closed before a handler copies what it
// threw.
struct allocation_window {
  // Outside an allocation sweep the pointer is null and the window does nothing, which lets
  // capture() open one in both kinds of sweep.
  allocation_window() {
    if (counting_seam) counting_seam->counting(true);
  }
  ~allocation_window() {
    if (counting_seam) counting_seam->counting(false);
  }
  // The destructor of a copy would switch the counting off while the first window is still open.
  allocation_window(const allocation_window&) = delete;
  allocation_window& operator=(const allocation_window&) = delete;
};

}  // namespace

// The call is handed a pointer to an error code in the code form and null in the exception form. A
// filesystem_error counts as a reported failure; another exception goes into other and leaves
// failed unset, which the sweeps hold against the operation, except for std::bad_alloc in the
// allocation sweep.
result capture(form f, const std::function<std::uint64_t(fs::error_code*)>& call) {
  result r;
  try {
    if (f == form::code) {
      // The code goes in as stale and whatever it holds after the call is taken as the outcome, so
      // an operation that leaves it untouched hands stale back.
      fs::error_code ec = stale;
      const allocation_window window;
      r.value = call(&ec);
      r.failed = static_cast<bool>(ec);
      r.code = ec;
    } else {
      const allocation_window window;
      r.value = call(nullptr);
    }
  } catch (const fs::filesystem_error& e) {
    r.failed = true;
    r.thrown = true;
    r.code = e.code();
    r.what = e.what();
    r.path1 = e.path1();
    r.path2 = e.path2();
  } catch (const std::exception& e) {
    r.other = e.what();
  } catch (...) {
    r.other = "an exception of no standard type";
  }
  return r;
}

namespace {

// An errno without a case here prints as E?. On Linux ENOTSUP and EOPNOTSUPP are one number, as
// are EAGAIN and EWOULDBLOCK, so adding the second name of a pair would not compile.
const char* errno_name(int e) {
  switch (e) {
    case EIO: return "EIO";
    case ENOSPC: return "ENOSPC";
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EMFILE: return "EMFILE";
    case ENFILE: return "ENFILE";
    case ENOMEM: return "ENOMEM";
    case EINTR: return "EINTR";
    case EEXIST: return "EEXIST";
    case EINVAL: return "EINVAL";
    case EXDEV: return "EXDEV";
    case ENOTSUP: return "ENOTSUP";
    case ENODATA: return "ENODATA";
    case ERANGE: return "ERANGE";
    case EBUSY: return "EBUSY";
    case EMLINK: return "EMLINK";
    case EDQUOT: return "EDQUOT";
    case EISDIR: return "EISDIR";
    case EFBIG: return "EFBIG";
    case ENOTEMPTY: return "ENOTEMPTY";
    case ELOOP: return "ELOOP";
    case EAGAIN: return "EAGAIN";
    case ENOSYS: return "ENOSYS";
    default: return "E?";
  }
}

}  // namespace

std::string describe(const point& p) {
  if (p.call.empty()) return "clean run";
  // Reads, for example, as openat #3 EACCES: the third openat of the run failed with EACCES.
  return p.call + " #" + std::to_string(p.nth) + " " + errno_name(p.err);
}

// ORVEX_FS_LONG_SWEEP takes effect when it is exactly 1. reduced is settled when the tests are
// compiled, by what the compiler says of its sanitizers, and errnos_of() lets long_sweep win over
// it.
coverage coverage_in_force() {
  coverage c;
  const char* env = std::getenv("ORVEX_FS_LONG_SWEEP");
  c.long_sweep = env && std::string(env) == "1";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  c.reduced = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
  c.reduced = true;
#endif
#endif
  return c;
}

namespace {

// Per call kind: the core errnos (an ordinary failure first, then those
// the code treats apart), and the rest the call can give.
struct errno_table {
  // Must not be empty, as sweep() takes an empty list for a call without a table. The order
  // matters: the first entry is the one run in both forms, and a reduced sweep keeps the first
  // two.
  std::vector<int> core;
  // Added in the long sweep alone; may be empty.
  std::vector<int> rest;
};

const std::map<std::string, errno_table>& table() {
  // Built at the first use and kept. A call kind that the clean run counts and this map lacks is
  // reported as a violation, sysconf aside, so a new kind needs an entry here and a new errno a
  // case in errno_name().
  static const std::map<std::string, errno_table> t = [] {
    std::map<std::string, errno_table> m;
    const errno_table open{{EIO, ENOENT, EACCES, EMFILE, EINTR}, {ENOSPC, EPERM, ENOMEM, EEXIST, ENFILE}};
    m["open"] = open;
    m["openat"] = open;
    m["open_tmpfile"] = {{EIO, ENOTSUP, EINTR}, {ENOSPC, EACCES, EMFILE, EISDIR}};
    m["opendir"] = {{EMFILE, ENOENT}, {ENOMEM, EACCES}};
    m["fdopendir"] = {{ENOMEM}, {EMFILE}};
    const errno_table make{{ENOSPC, EACCES, ENOENT}, {EIO, EPERM, ENOMEM, EEXIST}};
    m["mkdir"] = make;
    m["mkdirat"] = make;
    const errno_table node{{ENOSPC, EPERM}, {EIO, EACCES, EEXIST, ENOENT}};
    m["symlinkat"] = node;
    m["mkfifoat"] = node;
    m["mknodat"] = node;
    m["symlink"] = node;
    const errno_table unlink{{EIO, ENOENT, EACCES}, {EPERM, EBUSY, ENOMEM}};
    m["unlink"] = unlink;
    m["unlinkat"] = unlink;
    m["rmdir"] = {{EIO, ENOENT, EACCES}, {EPERM, EBUSY, ENOTEMPTY}};
    const errno_table rename{{EIO, ENOENT}, {ENOSPC, EACCES, EPERM, ENOMEM}};
    m["rename"] = rename;
    m["renameat"] = rename;
    m["renameat2"] = {{EIO, EINVAL, ENOENT}, {ENOSPC, EACCES, EPERM, EEXIST}};
    const errno_table link{{EIO, EPERM, ENOENT}, {ENOSPC, EACCES, EMLINK, EEXIST}};
    m["linkat"] = link;
    m["link"] = link;
    const errno_table stat{{EIO, ENOENT}, {EACCES, ENOMEM}};
    m["stat"] = stat;
    m["lstat"] = stat;
    m["fstatat"] = stat;
    m["statx"] = stat;
    m["fstat"] = {{EIO}, {ENOMEM}};
    m["getdents64"] = {{EIO}, {EINTR}};
    m["readdir"] = {{EIO}, {}};
    m["read"] = {{EIO, EINTR}, {}};
    m["write"] = {{ENOSPC, EINTR}, {EIO, EDQUOT}};
    m["close"] = {{EIO}, {EINTR, ENOSPC}};
    m["closedir"] = {{EIO}, {}};
    const errno_table flush{{EIO}, {ENOSPC}};
    m["fsync"] = flush;
    m["fdatasync"] = flush;
    m["fchmod"] = {{EPERM}, {EIO}};
    m["fchmodat"] = {{EPERM, ENOTSUP}, {EIO}};
    const errno_table own{{EPERM}, {EIO, EINVAL}};
    m["fchown"] = own;
    m["fchownat"] = own;
    const errno_table times{{EPERM}, {EIO, EACCES}};
    m["futimens"] = times;
    m["utimensat"] = times;
    m["ftruncate"] = {{EIO, EINTR}, {EPERM, EFBIG}};
    m["truncate"] = {{EIO}, {EACCES}};
    m["lseek"] = {{EINVAL}, {}};
    m["ioctl"] = {{EIO, ENOTSUP, EINTR}, {EXDEV, ENOSPC}};
    m["copy_file_range"] = {{EIO, EXDEV, EINTR}, {ENOSPC, EINVAL, ENOTSUP}};
    m["sendfile"] = {{EIO, EINVAL, EINTR}, {ENOSPC}};
    const errno_table readlink{{EIO}, {ENOENT, ENOMEM, EACCES}};
    m["readlink"] = readlink;
    m["readlinkat"] = readlink;
    const errno_table list{{EIO, ENOTSUP, ERANGE}, {EACCES, ENOMEM}};
    m["flistxattr"] = list;
    m["llistxattr"] = list;
    m["listxattr"] = list;
    const errno_table get{{EIO, ENODATA, ERANGE}, {ENOTSUP, EACCES}};
    m["fgetxattr"] = get;
    m["lgetxattr"] = get;
    m["getxattr"] = get;
    const errno_table set{{ENOSPC, ENOTSUP, EPERM}, {EIO, EDQUOT, EACCES}};
    m["fsetxattr"] = set;
    m["lsetxattr"] = set;
    m["fcntl"] = {{EMFILE}, {EINVAL}};
    m["mkdtemp"] = {{ENOSPC}, {EACCES}};
    m["getcwd"] = {{ENOENT}, {EACCES}};
    m["chdir"] = {{EACCES}, {EIO}};
    m["statfs"] = {{EIO}, {}};
    m["access"] = {{ENOENT}, {EACCES}};
    m["getrandom"] = {{EAGAIN}, {ENOSYS, EINTR}};
    m["pthread_create"] = {{EAGAIN}, {}};
    return m;
  }();
  return t;
}

}  // namespace

// For openat, with 5 core errnos and 5 more, an ordinary sweep gets 5, a reduced one gets EIO and
// ENOENT, and a long one gets 10 with or without a sanitizer.
std::vector<int> errnos_of(const std::string& call, const coverage& c) {
  const auto it = table().find(call);
  if (it == table().end()) return {};
  std::vector<int> errs = it->second.core;
  // Under a sanitizer (several times slower) the ordinary failure and the
  // first errno treated apart: what the sanitizer adds is about the paths
  // taken, which these already take.
  if (c.reduced && !c.long_sweep && errs.size() > 2) errs.resize(2);
  if (c.long_sweep) errs.insert(errs.end(), it->second.rest.begin(), it->second.rest.end());
  return errs;
}

// --- listings ---------------------------------------------------------------------------

std::vector<std::string> listing(const fs::path& root) {
  listing_options o;
  // Reading a tree, as the listing itself does, can move access times, and two listings of an
  // unchanged tree would then differ.
  o.access_times = false;
  return list_tree(root, o);
}

// A line is a kind letter, a space, the path, then fields set off by spaces: "f a/x1 mode=0644"
// gives a/x1. A line too short to hold a path gives an empty string.
std::string path_of(const std::string& line) {
  if (line.size() < 3) return std::string();
  const std::size_t end = line.find(' ', 2);
  return line.substr(2, end == std::string::npos ? std::string::npos : end - 2);
}

char kind_of(const std::string& line) { return line.empty() ? '?' : line[0]; }

std::string without(const std::string& line, const std::vector<std::string>& names) {
  std::string out = line;
  for (const std::string& name : names) {
    // The space in front keeps a name from matching the tail of a longer one: time does not find
    // mtime=. It is erased along with the field, so the line stays evenly spaced.
    const std::string key = " " + name + "=";
    const std::size_t at = out.find(key);
    if (at == std::string::npos) continue;
    const std::size_t end = out.find(' ', at + key.size());
    out.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return out;
}

// Keys the lines by their path relative to prefix, so that two trees of one listing can be
// compared entry by entry. With prefix dst, dst becomes ".", dst/a/x1 becomes a/x1, and dst2/f is
// left out because no slash follows the prefix. The lines themselves keep their full paths.
std::map<std::string, std::string> below(const std::vector<std::string>& lines,
                                         const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const std::string& line : lines) {
    const std::string p = path_of(line);
    if (p == prefix)
      out["."] = line;
    else if (p.size() > prefix.size() + 1 && p.compare(0, prefix.size(), prefix) == 0 &&
             p[prefix.size()] == '/')
      out[p.substr(prefix.size() + 1)] = line;
  }
  return out;
}

std::vector<std::string> temporaries(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const std::string p = path_of(line);
    const std::size_t slash = p.rfind('/');
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // ".", the name, ".", 16 hex digits, "~"
    if (name.size() < 20 || name[0] != '.' || name.back() != '~') continue;
    // For .f.0123456789abcdef~, 20 bytes long, this is 2, the second dot. Twenty is the least
    // length that leaves one byte for the name between the dots, and it keeps the subtraction from
    // wrapping.
    const std::size_t dot = name.size() - 18;
    if (name[dot] != '.') continue;
    bool hex = true;
    for (std::size_t i = dot + 1; i < name.size() - 1; ++i)
      hex = hex && std::strchr("0123456789abcdef", name[i]) != nullptr;
    if (hex) out.push_back(p);
  }
  return out;
}

// --- fixtures ---------------------------------------------------------------------------

namespace {

// Throws so that no sweep goes on with a fixture that is only partly there.
void must(bool ok, const std::string& what) {
  if (!ok) {
    ADD_FAILURE() << "fixture: " << what << ": " << std::strerror(errno);
    throw std::runtime_error("fixture: " + what);
  }
}

void file(const std::string& p, const std::string& bytes, mode_t mode) {
  // O_EXCL turns a file left from an earlier run into an error. The mode comes last, through
  // chmod, since the umask would cut down one given to open.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  must(fd >= 0, "open " + p);
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  must(written, "write " + p);
  must(::chmod(p.c_str(), mode) == 0, "chmod " + p);
}

void directory(const std::string& p, mode_t mode) {
  // mkdir is subject to the umask and chmod is not, so a mode such as 02755 comes out as asked.
  must(::mkdir(p.c_str(), 0700) == 0, "mkdir " + p);
  must(::chmod(p.c_str(), mode) == 0, "chmod " + p);
}

void set_times(const std::string& p, long long atime, long long mtime) {
  // The two fractions are neither zero nor equal, so a copy that keeps whole seconds alone, or
  // swaps the two times, does not match its source.
  const struct timespec t[2] = {{static_cast<time_t>(atime), 500000000},
                                {static_cast<time_t>(mtime), 250000000}};
  must(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + p);
}

void times_below(const std::string& p, long long atime, long long mtime) {
  struct stat st;
  must(::lstat(p.c_str(), &st) == 0, "lstat " + p);
  if (S_ISDIR(st.st_mode)) {
    // The names are gathered and the directory closed before the recursion, so one directory is
    // open at a time however deep the tree goes.
    std::vector<std::string> names;
    DIR* d = ::opendir(p.c_str());
    must(d != nullptr, "opendir " + p);
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& n : names) times_below(p + "/" + n, atime, mtime);
  }
  // After the children, because reading the directory above may have moved its access time.
  set_times(p, atime, mtime);
}

// The order is what counts: old_time < source_mtime < new_time, so an update by age has a
// destination on either side of the source.
constexpr long long source_atime = 1000000000;
constexpr long long source_mtime = 1200000000;
constexpr long long old_time = 1100000000;  // older than the source's
constexpr long long new_time = 1300000000;  // newer

}  // namespace

void fix_times(const fs::path& dir) { times_below(dir.native(), source_atime, source_mtime); }

// Makes one entry of each sort a copy has to treat apart; parts switches those that need rights or
// support the system may not give. The order matters in places: f must exist before its owner and
// attribute are set, h1 and a before the hard link a/h2, and the times come last.
void make_source(const fs::path& dir, const tree_parts& parts) {
  const std::string s = dir.native();
  directory(s, 0755);
  file(s + "/f", "hello\n", 0640);
  if (parts.foreign) must(::chown((s + "/f").c_str(), unprivileged_id, unprivileged_id) == 0, "chown");
  if (parts.xattrs)
    must(::setxattr((s + "/f").c_str(), "user.k", "v1", 2, 0) == 0, "setxattr f");
  file(s + "/empty", "", 0600);
  {
    const std::string p = s + "/sparse";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    must(fd >= 0, "open sparse");
    // Data in the first 4096 bytes and again from 65536, with a hole between: the file is 69632
    // bytes long and has 8192 bytes of data.
    const std::string a(4096, 'A'), b(4096, 'B');
    const bool ok = ::pwrite(fd, a.data(), a.size(), 0) == 4096 &&
                    ::pwrite(fd, b.data(), b.size(), 65536) == 4096;
    ::close(fd);
    must(ok, "pwrite sparse");
  }
  file(s + "/h1", "linked\n", 0644);
  directory(s + "/a", 0750);
  must(::link((s + "/h1").c_str(), (s + "/a/h2").c_str()) == 0, "link");
  must(::symlink("f", (s + "/ln").c_str()) == 0, "symlink ln");
  if (parts.dangling) must(::symlink("nowhere", (s + "/dangling").c_str()) == 0, "symlink");
  if (parts.fifo) {
    must(::mkfifo((s + "/fifo").c_str(), 0600) == 0, "mkfifo");
    must(::chmod((s + "/fifo").c_str(), 0644) == 0, "chmod fifo");
  }
  if (parts.specials) {
    const std::string p = s + "/sock";
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its closing NUL, hence less than and not equal; the memcpy
    // below copies size + 1 bytes on the strength of it.
    must(p.size() < sizeof addr.sun_path, "socket path too long");
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    must(fd >= 0, "socket");
    // bind is what makes the socket's name in the file system, and the name stays after the
    // descriptor is closed.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    must(bound, "bind");
    must(::mknod((s + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0, "mknod");
    must(::chmod((s + "/null").c_str(), 0666) == 0, "chmod null");
  }
  file(s + "/a/x1", "x1\n", 0644);
  directory(s + "/a/b", 0700);
  file(s + "/a/b/x2", "x2 bytes\n", 0644);
  directory(s + "/a/b/c", 02755);
  file(s + "/a/b/c/deep", "deep\n", 0444);
  directory(s + "/e", 0755);
  if (parts.xattrs) must(::setxattr((s + "/e").c_str(), "user.d", "dir", 3, 0) == 0, "setxattr e");
  // Last, because each entry made above moved the modification time of the directory that holds
  // it.
  fix_times(dir);
}

// A destination that is partly there already. f, a/x1 and a/h2 clash with files of make_source(),
// ln is a regular file where the source has a symbolic link, and old-only has no counterpart, so
// it shows whether a copy leaves strangers alone.
void make_old_destination(const fs::path& dir) {
  const std::string d = dir.native();
  directory(d, 0755);
  file(d + "/f", "old bytes\n", 0600);
  directory(d + "/a", 0755);
  file(d + "/a/x1", "old x1\n", 0644);
  file(d + "/a/h2", "old h2\n", 0644);
  file(d + "/ln", "old ln\n", 0644);
  file(d + "/old-only", "keep me\n", 0644);
  times_below(d, old_time, old_time);
  // Newer than its source: replace_older leaves it.
  set_times(d + "/a/x1", new_time, new_time);
  set_times(d + "/a", old_time, old_time);
  set_times(d, old_time, old_time);
}

// Removes whatever is at p, and nothing being there is fine. Errors are not reported here;
// prepare() notices a leftover when its mkdir of the same name fails.
void wipe(const std::string& p) {
  struct stat st;
  // lstat, so that a symbolic link to a directory is unlinked as a link and its target is not
  // entered.
  if (::lstat(p.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(p.c_str(), 0700);
    if (DIR* d = ::opendir(p.c_str())) {
      // Names first, removal after: entries taken away while readdir is still going could upset
      // the reading.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          names.emplace_back(e->d_name);
      ::closedir(d);
      for (const std::string& n : names) wipe(p + "/" + n);
    }
    ::rmdir(p.c_str());
  } else {
    ::unlink(p.c_str());
  }
}

// --- the driver ---------------------------------------------------------------------------

namespace {

// Where a directory is opened for lookups alone with read access (no
// O_PATH), the climb to the root that checks a destination is not inside
// its source goes on past one it may not read by one more ".." in the name
// (src/platform/search.hpp): a refusal there is passed over.
bool climbed_past(const point& p, const std::string& at) {
  // Where lookups need no read access this is false for every point, and a refused openat is
  // judged like other failures.
  if (!platform_search_needs_read || p.call != "openat" || p.err != EACCES) return false;
  return at == "." || at == ".." ||
         (at.size() > 3 && at.compare(at.size() - 3, 3, "/..") == 0);
}

std::vector<std::string> comparable_all(const operation& op, const std::vector<std::string>& l) {
  std::vector<std::string> out;
  out.reserve(l.size());
  // The scratch directory's own times follow what the run made in it.
  for (const std::string& line : l)
    out.push_back(path_of(line) == "." ? without(line, {"mtime"}) : op.comparable(line));
  // Sorted after the rewriting, so that the comparison does not hang on the order of the listing
  // or on what comparable() did to the lines.
  std::sort(out.begin(), out.end());
  return out;
}

std::string shortened(const std::string& text) {
  constexpr std::size_t most = 1200;
  return text.size() <= most ? text : text.substr(0, most) + "...";
}

// Runs an operation over and over, each time on a freshly made tree at dir/run. clean() records
// which calls are made and the tree they leave; sweep() walks the calls found and one() makes a
// single faulted run and judges it against that record. What they find collects in m_out.
class driver {
 public:
  driver(const operation& op, const fs::path& dir)
      : m_op(op), m_root(dir / "run"), m_cov(coverage_in_force()) {}

  // ORVEX_FS_SWEEP_POINT=CALL:N:ERRNO (a number) runs that one point alone
  // after the clean run and prints the listing it leaves.
  bool only_point() {
    const char* env = std::getenv("ORVEX_FS_SWEEP_POINT");
    if (!env) return false;
    const std::string spec(env);
    // openat:3:13 gives the call openat, the third of them, and errno 13. With fewer than two
    // colons the variable is ignored and the whole sweep runs.
    const std::size_t a = spec.find(':'), b = spec.rfind(':');
    if (a == std::string::npos || a == b) return false;
    const point p{spec.substr(0, a), std::atoi(spec.c_str() + a + 1), std::atoi(spec.c_str() + b + 1)};
    // On threads the n-th call differs from run to run: the runs are
    // repeated (ORVEX_FS_SWEEP_REPEAT times) with a backtrace of the call
    // failed, until one of them passes the failure over.
    const char* repeat = std::getenv("ORVEX_FS_SWEEP_REPEAT");
    // Without ORVEX_FS_SWEEP_REPEAT the loop is skipped. Otherwise it ends at the first run that
    // does not report the failure, and prints where that run's call was made.
    for (int i = 0; repeat && i < std::atoi(repeat); ++i) {
      prepare();
      fault::reset();
      fault::fail(p.call, p.err, p.nth);
      std::string where;
      fault::on_fire([&where] {
        void* frames[48];
        const int n = ::backtrace(frames, 48);
        char** names = ::backtrace_symbols(frames, n);
        for (int k = 0; names && k < n; ++k) where += std::string(names[k]) + "\n";
        // backtrace_symbols returns one allocated block, so a single free releases the array and
        // the strings, and freeing null is harmless.
        std::free(names);
      });
      const result r = m_op.run(m_root, form::code);
      fault::reset();
      if (!r.failed) {
        std::fprintf(stderr, "--- passed over at:\n%s", where.c_str());
        break;
      }
    }
    for (form how : {form::code, form::exception}) {
      // one() also judges the run, so a violation found at this point still ends up in the
      // outcome.
      const result r = one(p, how);
      std::fprintf(stderr, "--- %s, %s form: %s %s \"%s\" \"%s\"\n", describe(p).c_str(),
                   how == form::code ? "code" : "exception", r.failed ? "failed" : "succeeded",
                   r.code.message().c_str(), r.path1.c_str(), r.path2.c_str());
      for (const std::string& line : listing(m_root)) std::fprintf(stderr, "  %s\n", line.c_str());
    }
    return true;
  }

  // The clean run comes first because its counts set the range of n. An openat made 4 times with 5
  // errnos costs 4 * 5 runs in the code form and 4 in the exception form, 24 in all; the long
  // sweep, with 10 errnos in both forms, makes 80.
  outcome sweep() {
    if (!clean()) return m_out;
    if (only_point()) return m_out;
    for (const auto& call : m_out.calls) {
      if (call.first == "sysconf") continue;
      ++m_out.kinds;
      const std::vector<int> errs = errnos_of(call.first, m_cov);
      if (errs.empty()) {
        // Reported and not skipped in silence, so that a call newly used by the library cannot go
        // untested unnoticed.
        violation(point{call.first, 0, 0}, "no errno table for this call: the sweep misses it");
        continue;
      }
      for (int n = 1; n <= call.second && !full(); ++n) {
        // The operation may leave out points of its own choosing.
        if (!m_op.sweeps(call.first, n)) continue;
        for (std::size_t i = 0; i < errs.size() && !full(); ++i) {
          const point p{call.first, n, errs[i]};
          const result by_code = one(p, form::code);
          // How a failure is turned into a code or an exception hardly depends on the errno, so
          // outside the long sweep the first one stands for the rest.
          if (i == 0 || m_cov.long_sweep) {
            const result thrown = one(p, form::exception);
            // On threads the n-th call need not be the same one in two runs, so the forms are not
            // held against each other there.
            if (!m_op.threaded() && (thrown.failed != by_code.failed || thrown.code != by_code.code))
              violation(p, "the two forms disagree: code form " + by_code.code.message() +
                               ", exception form " + thrown.code.message());
          }
        }
      }
    }
    return m_out;
  }

 private:
  // ORVEX_FS_SWEEP_MAX raises the number of violations collected.
  bool full() const {
    // Read once per process; 40 without the variable.
    static const std::size_t most = [] {
      const char* env = std::getenv("ORVEX_FS_SWEEP_MAX");
      return env ? static_cast<std::size_t>(std::atoi(env)) : std::size_t(40);
    }();
    return m_out.violations.size() >= most;
  }

  void violation(const point& p, const std::string& text) {
    // Past the limit violations are dropped, and the loops in sweep() stop at the same limit.
    if (!full()) m_out.violations.push_back(describe(p) + ": " + shortened(text));
  }

  // Gives each run the same starting tree, whatever the last run left behind. The root is stamped
  // after make(), since the entries made in it move its modification time.
  void prepare() {
    fault::reset();
    wipe(m_root.native());
    must(::mkdir(m_root.c_str(), 0755) == 0, "mkdir run");
    m_op.make(m_root);
    set_times(m_root.native(), source_atime, source_mtime);
  }

  // ORVEX_FS_SWEEP_TRACE=CALL:N prints where the clean run makes the N-th
  // call of CALL (a backtrace; `addr2line -f -C -e LIBRARY OFFSET` names
  // the places), to find the code a violation points at.
  void trace_if_asked() {
    const char* env = std::getenv("ORVEX_FS_SWEEP_TRACE");
    if (!env) return;
    const std::string spec(env);
    const std::size_t colon = spec.find(':');
    if (colon == std::string::npos) return;
    const std::string call = spec.substr(0, colon);
    const int nth = std::atoi(spec.c_str() + colon + 1);
    // The callback outlives this function, so it captures by value, and the shared pointer makes
    // copies of it count on one number.
    auto count = std::make_shared<int>(0);
    fault::on_call(call, [call, nth, count](const char* p) {
      if (++*count != nth) return;
      std::fprintf(stderr, "--- %s #%d (%s):\n", call.c_str(), nth, p ? p : "no path");
      void* frames[48];
      const int n = ::backtrace(frames, 48);
      ::backtrace_symbols_fd(frames, n, 2);
    });
  }

  // The clean runs: first in the exception form, which also makes every
  // one-time initialisation of the process (so that the recording run that
  // follows makes the calls every later run makes), then in the code form,
  // counting the calls.
  bool clean() {
    // The empty call name makes describe() say clean run.
    const point none;
    prepare();
    m_before = listing(m_root);
    const result t = m_op.run(m_root, form::exception);
    ++m_out.runs;
    const std::vector<std::string> first = listing(m_root);
    if (t.failed || !t.other.empty()) {
      violation(none, "the clean run threw: " + t.what + t.other);
      return false;
    }
    prepare();
    // A second fixture lists as the first.
    const std::vector<std::string> again = listing(m_root);
    // The runs are judged by comparing listings, which means nothing unless the fixture comes out
    // the same each time.
    if (again != m_before) {
      violation(none, "two fixtures differ:\n" + listing_difference(m_before, again));
      return false;
    }
    // The counts read below must cover the recording run alone, so they are cleared here, after
    // the fixture is made.
    fault::reset();
    trace_if_asked();
    // ORVEX_FS_SWEEP_MARK=1 marks the recording run for `strace -f` (an
    // access of /orvex-sweep-begin and -end) and prints what the fault
    // layer counted, to hold the two against each other.
    const bool mark = std::getenv("ORVEX_FS_SWEEP_MARK") != nullptr;
    if (mark) (void)::access("/orvex-sweep-begin", F_OK);
    const result r = m_op.run(m_root, form::code);
    // Taken straight after the run and before the reset below. These counts are the points that
    // sweep() goes through.
    m_out.calls = fault::all_calls();
    if (mark) {
      (void)::access("/orvex-sweep-end", F_OK);
      for (const auto& c : m_out.calls) std::fprintf(stderr, "seam %s %d\n", c.first.c_str(), c.second);
    }
    fault::reset();
    ++m_out.runs;
    m_clean = listing(m_root);
    if (r.failed || !r.other.empty()) {
      violation(none, "the clean run failed: " + r.code.message() + r.other);
      return false;
    }
    if (comparable_all(m_op, first) != comparable_all(m_op, m_clean))
      violation(none, "two clean runs differ:\n" +
                          listing_difference(comparable_all(m_op, first),
                                             comparable_all(m_op, m_clean)));
    const std::string nowhere;
    // The operation's own check must hold without a fault too; the clean listing stands in for
    // both the tree after the run and the one to compare with.
    const std::string own = m_op.check(view{m_root, none, false, nowhere, form::code, r, m_before,
                                            m_clean, m_clean});
    if (!own.empty()) violation(none, own);
    // A violation in the clean runs ends the sweep here, since faulted runs could not be judged
    // against a doubtful record.
    return m_out.violations.empty();
  }

  // Makes one run with the n-th call of a kind failing and returns its result, recording what is
  // wrong as a single violation. A run that reports failure is checked for how it does so; one
  // that succeeds must have a reason to pass the fault over. Descriptors, temporaries and the
  // operation's own check are looked at in both cases.
  result one(const point& p, form how) {
    prepare();
    // Counted after prepare() and again before the listing, so that the difference comes from the
    // run.
    const int fds_before = open_descriptor_count();
    fault::reset();
    fault::fail(p.call, p.err, p.nth);
    const result r = m_op.run(m_root, how);
    // A run may take another path and make fewer calls than the clean one: with nth 3 and two
    // calls made, nothing failed, and the run has to end as the clean run did.
    const bool fired = fault::calls(p.call) >= p.nth;
    // This and the next line are read before the reset, while the fault layer still holds this
    // run's record.
    const fault::closed_kind closed = fault::failed_close();
    const std::string at = fault::fired_at();
    fault::reset();
    ++m_out.runs;
    const int fds_after = open_descriptor_count();
    const std::vector<std::string> after = listing(m_root);
    const std::string where = how == form::code ? " [code form]" : " [exception form]";
    std::string problems;
    const auto add = [&problems](const std::string& text) {
      problems += (problems.empty() ? "" : "; ") + text;
    };
    if (!r.other.empty()) add("threw " + r.other);
    if (r.failed) {
      if (!r.code) add("a failure reported without a code");
      if (!fired) add("failed though the fault never fired: " + r.code.message());
      if (fired && p.err == EINTR && m_op.interrupted(p.call) == eintr::retried)
        add("EINTR reported where the call is retried: " + r.code.message());
      // 19 is the length of the prefix orvex::filesystem::, which the text of a thrown error has
      // to begin with.
      if (r.thrown && r.what.compare(0, 19, "orvex::filesystem::") != 0)
        add("the exception's text names no operation: " + r.what);
    } else if (r.other.empty()) {
      // The trees are compared on success alone. What may be left after a failure differs by
      // operation and is for its check() to say.
      const std::vector<std::string> a = comparable_all(m_op, after);
      const std::vector<std::string> c = comparable_all(m_op, m_clean);
      const bool same = a == c;
      const std::string differs = same ? "" : ":\n" + listing_difference(c, a);
      // The first case that fits decides, so the particular excuses have to stand before the
      // general ones; a fault that none of them covers ends at the last branch.
      if (!fired) {
        if (!same) add("succeeded unlike the clean run though the fault never fired" + differs);
      } else if (at == "/proc/self/fd") {
        // The engine's count of the descriptors open, which is an estimate
        // (docs/design.md: whatever was reckoned, an open short of
        // descriptors evicts a level and is tried again).
        if (!same) add("a failed count of the open descriptors changed the result" + differs);
      } else if (p.call == "pthread_create" || p.call == "getrandom") {
        // A thread the system will not start is not an error, the others
        // do the work (walk.hpp); a name is drawn from the time without
        // random bytes (the names are made exclusively).
        if (!same) add("passed over, yet the result differs from the clean run" + differs);
      } else if (climbed_past(p, at)) {
        if (!same) add("a directory climbed past changed the result" + differs);
      } else if ((p.call == "close" || p.call == "closedir") &&
                 closed == fault::closed_kind::read_only) {
        // Nothing was written through it: its close loses nothing once its
        // work is done, whatever it says, EINTR too (docs/reliability.md).
        if (!same) add("a failed close of a descriptor only read changed the result" + differs);
      } else if (p.err == EINTR && m_op.interrupted(p.call) != eintr::reported) {
        if (!same) add("EINTR retried, yet the result differs from the clean run" + differs);
      } else if (p.err == EINTR) {
        add("EINTR passed over where the call is made once" + differs);
      } else if (!m_op.passes_over(p, at)) {
        // No case above excuses the success and the operation does not claim this point either, so
        // the success itself is the violation, whatever the tree looks like.
        add("the failure was passed over, not reported" + (at.empty() ? "" : " (at " + at + ")") +
            differs);
      }
    }
    if (fds_after != fds_before)
      add(std::to_string(fds_after - fds_before) + " descriptor(s) left open");
    for (const std::string& t : temporaries(after)) add("temporary left: " + t);
    // The operation's check sees the whole run, with the trees before, after and from the clean
    // run, and returns an empty text when content.
    const std::string own =
        m_op.check(view{m_root, p, fired, at, how, r, m_before, after, m_clean});
    if (!own.empty()) add(own);
    if (!problems.empty()) violation(p, problems + where);
    return r;
  }

  const operation& m_op;
  const fs::path m_root;
  const coverage m_cov;
  // Its calls map is filled by clean() and must stay as it is from then on, because sweep()
  // iterates over it while one() adds runs and violations.
  outcome m_out;
  // The fixture as made, before an operation touched it.
  std::vector<std::string> m_before;
  // The tree after the recording run, which later runs are compared with.
  std::vector<std::string> m_clean;
};

}  // namespace

outcome run_sweep(const operation& op, const fs::path& dir) {
  driver d(op, dir);
  outcome o = d.sweep();
  wipe((dir / "run").native());
  return o;
}

namespace {

// A tmpfs of the child's own at `at` (made), holding user attributes; false
// where the system allows no mounts (the sweep then runs on the disk).
bool memory_at(const std::string& at) {
  if (::mkdir(at.c_str(), 0755) != 0) return false;
  // The new mount namespace belongs to the calling process, which is why this is called in a
  // child. Making / private, with what is mounted below it, keeps the tmpfs from spreading to the
  // parent's namespace, and the mount goes when the namespace does.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("orvex-sweep", at.c_str(), "tmpfs", 0, "size=256m,mode=0755") != 0)
    return false;
  // Whether a tmpfs takes user attributes depends on the kernel, so one is tried; without them the
  // mount is undone and the disk serves.
  if (::setxattr(at.c_str(), "user.probe", "1", 1, 0) == 0) {
    ::removexattr(at.c_str(), "user.probe");
    return true;
  }
  ::umount(at.c_str());
  return false;
}

}  // namespace

// The allocation sweep: the clean runs as in the driver above, then each
// allocation refused in turn.
outcome run_allocation_sweep(const operation& op, const fs::path& dir, const allocator_seam& seam) {
  outcome out;
  const fs::path root = dir / "run";
  const auto prepare = [&] {
    wipe(root.native());
    must(::mkdir(root.c_str(), 0755) == 0, "mkdir run");
    op.make(root);
    set_times(root.native(), source_atime, source_mtime);
  };
  // std::bad_alloc is how either form reports memory it could not have.
  const auto run = [&](int nth, form how) {
    // nth 0 is the counting run, in which no allocation is to be refused.
    seam.start(nth);
    // From here until it is null again, the window in capture() switches the counting on around
    // the call, so the harness's own allocations stay out of the numbers.
    counting_seam = &seam;
    result r = op.run(root, how);
    counting_seam = nullptr;
    const int count = seam.stop();
    // capture() files std::bad_alloc under other, as it is no filesystem_error. Here it becomes a
    // failure with ENOMEM, so both ways of reporting memory are judged by the same test below.
    if (r.other == "std::bad_alloc") {
      r.other.clear();
      r.failed = true;
      r.out_of_memory = true;
      r.code = fs::error_code(ENOMEM, orvex::system::generic_category());
    }
    ++out.runs;
    return std::make_pair(r, count);
  };
  // A run to warm up, neither counted nor judged. Blocks that are allocated once and kept would
  // otherwise count as allocations of the operation and as never freed.
  prepare();
  const std::vector<std::string> before = listing(root);
  (void)op.run(root, form::exception);  // every one-time initialisation
  ++out.runs;
  // And the C++ runtime's own for exceptions (libc++abi gives each thread
  // its block at its first throw, and keeps it).
  try {
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  prepare();
  // Tells how many allocations a run makes, and so how far n goes below.
  const auto first = run(0, form::code);
  const result& r = first.first;
  const int count = first.second;
  const std::vector<std::string> clean = listing(root);
  if (r.failed || !r.other.empty()) {
    out.violations.push_back("the clean run failed: " + r.code.message() + r.other);
    return out;
  }
  out.calls["allocation"] = count;
  out.kinds = 1;
  // The limit here is fixed at 40; ORVEX_FS_SWEEP_MAX is not read.
  for (int n = 1; n <= count && out.violations.size() < 40; ++n) {
    for (form how : {form::code, form::exception}) {
      prepare();
      const int fds_before = open_descriptor_count();
      std::string problems;
      const auto add = [&problems](const std::string& text) {
        problems += (problems.empty() ? "" : "; ") + text;
      };
      const point p{"allocation", n, ENOMEM};
      {
        // The inner block ends before outstanding() is asked, because the result's own strings and
        // paths may hold counted blocks until it is destroyed.
        const auto ran = run(n, how);
        const result& got = ran.first;
        const int fds_after = open_descriptor_count();
        const std::vector<std::string> after = listing(root);
        if (!got.other.empty()) add("threw " + got.other);
        if (got.failed && got.code.value() != ENOMEM)
          add("reported " + got.code.message() + ", not ENOMEM");
        // A refused allocation may be got over, as when an optional buffer is done without, but
        // then the tree has to match the clean run's.
        if (!got.failed && got.other.empty() &&
            comparable_all(op, after) != comparable_all(op, clean))
          add("succeeded unlike the clean run:\n" +
              listing_difference(comparable_all(op, clean), comparable_all(op, after)));
        if (fds_after != fds_before)
          add(std::to_string(fds_after - fds_before) + " descriptor(s) left open");
        for (const std::string& t : temporaries(after)) add("temporary left: " + t);
        // An allocation has no path to report, so the view gets an empty one.
        const std::string at;
        const std::string own = op.check(view{root, p, true, at, how, got, before, after, clean});
        if (!own.empty()) add(own);
      }
      // Once the run's result (its texts and paths) is gone too.
      const int left = seam.outstanding();
      if (left != 0) add(std::to_string(left) + " block(s) never freed");
      if (!problems.empty())
        out.violations.push_back(describe(p) + ": " + shortened(problems) +
                                 (how == form::code ? " [code form]" : " [exception form]"));
    }
  }
  wipe(root.native());
  return out;
}

namespace {

::testing::AssertionResult in_child(const fs::path& dir,
                                    const std::function<outcome(const fs::path&)>& sweep) {
  // An empty text means success; otherwise it lists the violations. The sweep runs in a child
  // because memory_at() changes the mounts its process sees.
  return RunInChild([&]() -> std::string {
    const fs::path mem = dir / "mem";
    const bool in_memory = memory_at(mem.native());
    // The tmpfs is a matter of speed: the sweep is the same on the disk, where dir itself is used.
    const outcome o = sweep(in_memory ? mem : dir);
    std::printf("%d runs over %d call kinds%s\n", o.runs, o.kinds,
                in_memory ? " (on a tmpfs)" : "");
    // Flushed by hand, since a child that ends without the usual exit steps would lose what stdout
    // still buffers.
    std::fflush(stdout);
    std::string text;
    if (!o.violations.empty()) {
      text = std::to_string(o.violations.size()) + " violation(s) in " + std::to_string(o.runs) +
             " runs:\n";
      for (const std::string& v : o.violations) text += v + "\n";
    }
#if ORVEX_SWEEP_LEAK_CHECK
    // The child ends without the exit-time check: every run's blocks are
    // checked here, the report (with each leak's stack) on stderr.
    if (__lsan_do_recoverable_leak_check() != 0) text += "memory leaked in the runs (see stderr)\n";
#endif
    return text;
  });
}

}  // namespace

::testing::AssertionResult Sweeps(const operation& op, const fs::path& dir) {
  return in_child(dir, [&](const fs::path& where) { return run_sweep(op, where); });
}

::testing::AssertionResult AllocationSweeps(const operation& op, const fs::path& dir,
                                            const allocator_seam& seam) {
  return in_child(dir, [&](const fs::path& where) { return run_allocation_sweep(op, where, seam); });
}

}  // namespace sweep
}  // namespace orvex_test
