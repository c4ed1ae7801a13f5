// SPDX-License-Identifier: MIT

// Every call of the operations on whole files, renames, moves and chains of
// directories failed in turn (see tests/support/sweep.hpp): write_file
// leaves its file with exactly the old bytes or the new ones (append and in
// place: as documented, a prefix of what was to be written); a move leaves
// the source whole or the destination complete, never neither; a rename
// under options leaves both names as they were or the rename done;
// create_directories leaves the directories it made a prefix of the path.
#include <gtest/gtest.h>

#include "sweep/sweep_ops.hpp"

namespace {

using namespace sweep_ops;

class SweepWriteFile : public orvex_test::TempDirTest {};

TEST_F(SweepWriteFile, ReplacingDurably) {
  EXPECT_TRUE(sweep::Sweeps(write_op(write_case()), dir()));
}

TEST_F(SweepWriteFile, ReplacingWithoutFlushes) {
  write_case c;
  c.options.durable = false;
  EXPECT_TRUE(sweep::Sweeps(write_op(c), dir()));
}

TEST_F(SweepWriteFile, NewFile) {
  write_case c;
  c.existing = false;
  EXPECT_TRUE(sweep::Sweeps(write_op(c), dir()));
}

TEST_F(SweepWriteFile, Appending) {
  write_case c;
  c.options.mode = fs::write_mode::append;
  EXPECT_TRUE(sweep::Sweeps(write_op(c), dir()));
}

TEST_F(SweepWriteFile, InPlaceCreating) {
  write_case c;
  c.options.mode = fs::write_mode::in_place;
  c.existing = false;
  EXPECT_TRUE(sweep::Sweeps(write_op(c), dir()));
}

class SweepMove : public orvex_test::TempDirTest {};

TEST_F(SweepMove, AcrossFileSystems) { EXPECT_TRUE(sweep::Sweeps(move_op(move_case()), dir())); }

TEST_F(SweepMove, AcrossFileSystemsWithoutReplacing) {
  // Without renameat2 a tree cannot be renamed into place without
  // replacing: ENOTSUP before anything is copied (move.hpp).
  if (!ORVEX_FS_HAVE_RENAMEAT2) GTEST_SKIP() << "no renameat2 in this build";
  move_case c;
  c.options = fs::move_options::no_replace;
  EXPECT_TRUE(sweep::Sweeps(move_op(c), dir()));
}

TEST_F(SweepMove, OnOneFileSystem) {
  move_case c;
  c.across = false;
  EXPECT_TRUE(sweep::Sweeps(move_op(c), dir()));
}

class SweepRename : public orvex_test::TempDirTest {};

TEST_F(SweepRename, WithoutReplacing) { EXPECT_TRUE(sweep::Sweeps(rename_op(rename_case()), dir())); }

TEST_F(SweepRename, WithoutReplacingInTwoSteps) {
  rename_case c;
  c.two_steps = true;
  EXPECT_TRUE(sweep::Sweeps(rename_op(c), dir()));
}

TEST_F(SweepRename, Exchanging) {
  if (!ORVEX_FS_HAVE_RENAMEAT2) GTEST_SKIP() << "no renameat2 in this build: exchanging is ENOTSUP";
  rename_case c;
  c.options = fs::rename_options::exchange;
  EXPECT_TRUE(sweep::Sweeps(rename_op(c), dir()));
}

class SweepCreateDirectories : public orvex_test::TempDirTest {};

TEST_F(SweepCreateDirectories, ChainBelowAnExistingOne) {
  EXPECT_TRUE(sweep::Sweeps(create_directories_op(), dir()));
}

}  // namespace
