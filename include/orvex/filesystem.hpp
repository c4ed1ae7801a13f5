// SPDX-License-Identifier: MIT

// orvex/filesystem.hpp
//
// The whole public interface of orvex filesystem: paths and their
// conversions, error codes and exceptions, status and attribute queries, the
// modifying and resolving operations, copies under options, tree removals
// under settings, whole files and temporaries, renames under options and
// moves, directory iteration, tree walks, glob patterns and disk usage, the
// UTF-8 conversion facet, the portable-name checks and the library's
// version.

#ifndef ORVEX_FILESYSTEM_HPP
#define ORVEX_FILESYSTEM_HPP

#include "orvex/system/config.hpp"
#ifdef ORVEX_CXX17

#include "orvex/system/error_code.hpp"

#include "orvex/filesystem/copy.hpp"
#include "orvex/filesystem/directory.hpp"
#include "orvex/filesystem/disk_usage.hpp"
#include "orvex/filesystem/exception.hpp"
#include "orvex/filesystem/file_status.hpp"
#include "orvex/filesystem/files.hpp"
#include "orvex/filesystem/glob.hpp"
#include "orvex/filesystem/intrusive_ptr.hpp"
#include "orvex/filesystem/move.hpp"
#include "orvex/filesystem/operations.hpp"
#include "orvex/filesystem/path.hpp"
#include "orvex/filesystem/path_traits.hpp"
#include "orvex/filesystem/portability.hpp"
#include "orvex/filesystem/remove.hpp"
#include "orvex/filesystem/utf8_codecvt_facet.hpp"
#include "orvex/filesystem/version.hpp"
#include "orvex/filesystem/walk.hpp"

#endif  // ORVEX_CXX17
#endif  // ORVEX_FILESYSTEM_HPP
