// SPDX-License-Identifier: MIT

// Every call of remove_all failed in turn (see tests/support/sweep.hpp), on
// one thread and on several: after each run the count it gave is the number
// of objects gone, every object left is unchanged, and a failure names a
// path of the tree.
#include <gtest/gtest.h>

#include "sweep/sweep_ops.hpp"

namespace {

using namespace sweep_ops;

class SweepRemoveAll : public orvex_test::TempDirTest {};

TEST_F(SweepRemoveAll, Serially) { EXPECT_TRUE(sweep::Sweeps(remove_all_op(1), dir())); }

TEST_F(SweepRemoveAll, OnThreads) { EXPECT_TRUE(sweep::Sweeps(remove_all_op(3), dir())); }

}  // namespace
