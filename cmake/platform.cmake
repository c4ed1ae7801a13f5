# SPDX-License-Identifier: MIT

# What the system offers beyond POSIX, found when the project is configured
# and written into the private header src/platform/features.hpp of the build
# tree. Each Linux-only call the library makes sits behind one of these
# switches with a POSIX fallback beside it; ORVEX_FS_PORTABLE turns every
# switch off, so that the fallbacks are built and tested on Linux too.

include(CheckCXXSourceCompiles)

option(ORVEX_FS_PORTABLE "Build the POSIX fallback of every Linux-only system call" OFF)
if(ORVEX_FS_PORTABLE)
  set(ORVEX_FS_PORTABLE_BUILD 1)
else()
  set(ORVEX_FS_PORTABLE_BUILD 0)
endif()

# orvex_fs_feature(NAME CODE): NAME is 1 when CODE compiles and links (and
# the build is not portable), else 0.
function(orvex_fs_feature name code)
  if(ORVEX_FS_PORTABLE)
    set(${name} 0 PARENT_SCOPE)
    return()
  endif()
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("${code}" ORVEX_FS_CHECK_${name})
  if(ORVEX_FS_CHECK_${name})
    set(${name} 1 PARENT_SCOPE)
  else()
    set(${name} 0 PARENT_SCOPE)
  endif()
endfunction()

orvex_fs_feature(ORVEX_FS_HAVE_GETDENTS64 "
#include <dirent.h>
#include <unistd.h>
int main() { char b[1024]; return ::getdents64(0, b, sizeof b) < 0 ? 1 : 0; }")

orvex_fs_feature(ORVEX_FS_HAVE_D_TYPE "
#include <dirent.h>
int main() { struct dirent d; d.d_type = DT_UNKNOWN; return d.d_type == DT_DIR; }")

orvex_fs_feature(ORVEX_FS_HAVE_O_PATH "
#include <fcntl.h>
int main() { return ::open(\".\", O_PATH | O_DIRECTORY) < 0; }")

orvex_fs_feature(ORVEX_FS_HAVE_COPY_FILE_RANGE "
#include <unistd.h>
int main() { return ::copy_file_range(0, nullptr, 1, nullptr, 1, 0) < 0; }")

orvex_fs_feature(ORVEX_FS_HAVE_SENDFILE "
#include <sys/sendfile.h>
int main() { return ::sendfile(1, 0, nullptr, 1) < 0; }")

orvex_fs_feature(ORVEX_FS_HAVE_FICLONE "
#include <linux/fs.h>
#include <sys/ioctl.h>
int main() { return ::ioctl(1, FICLONE, 0) < 0; }")

orvex_fs_feature(ORVEX_FS_HAVE_SEEK_DATA "
#include <unistd.h>
int main() { return ::lseek(0, 0, SEEK_DATA) < 0 || ::lseek(0, 0, SEEK_HOLE) < 0; }")

orvex_fs_feature(ORVEX_FS_HAVE_STATX "
#include <fcntl.h>
#include <sys/stat.h>
int main() { struct statx s; return ::statx(AT_FDCWD, \".\", 0, STATX_BASIC_STATS, &s); }")

orvex_fs_feature(ORVEX_FS_HAVE_RENAMEAT2 "
#include <fcntl.h>
#include <stdio.h>
int main() { return ::renameat2(AT_FDCWD, \"a\", AT_FDCWD, \"b\", RENAME_NOREPLACE | RENAME_EXCHANGE); }")

orvex_fs_feature(ORVEX_FS_HAVE_O_TMPFILE "
#include <fcntl.h>
int main() { return ::open(\".\", O_TMPFILE | O_WRONLY, 0600) < 0; }")

orvex_fs_feature(ORVEX_FS_HAVE_XATTR "
#include <sys/types.h>
#include <sys/xattr.h>
int main() { char b[64]; return ::flistxattr(0, b, sizeof b) < 0 || ::fgetxattr(0, \"user.a\", b, 1) < 0
  || ::fsetxattr(0, \"user.a\", b, 1, 0) < 0 || ::lgetxattr(\"a\", \"user.a\", b, 1) < 0; }")

orvex_fs_feature(ORVEX_FS_HAVE_FDATASYNC "
#include <unistd.h>
int main() { return ::fdatasync(0); }")

orvex_fs_feature(ORVEX_FS_HAVE_STATFS "
#include <sys/statfs.h>
int main() { struct statfs s; return ::statfs(\".\", &s) != 0 || s.f_bsize == 0; }")

orvex_fs_feature(ORVEX_FS_HAVE_GETRANDOM "
#include <sys/random.h>
int main() { unsigned char b[8]; return ::getrandom(b, sizeof b, GRND_NONBLOCK) < 0; }")

orvex_fs_feature(ORVEX_FS_HAVE_POSIX_FADVISE "
#include <fcntl.h>
int main() { return ::posix_fadvise(0, 0, 0, POSIX_FADV_SEQUENTIAL); }")

configure_file(${PROJECT_SOURCE_DIR}/src/platform/features.hpp.in
  ${PROJECT_BINARY_DIR}/src/platform/features.hpp @ONLY)
