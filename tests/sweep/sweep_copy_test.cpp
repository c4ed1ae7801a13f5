// SPDX-License-Identifier: MIT

// Every call of a copy failed in turn (see tests/support/sweep.hpp): trees
// under each group of options, the archive options among them, serially
// and on threads, onto a new destination and onto an existing one, and
// single files. After each run the source is unchanged, each destination
// entry is absent, its old self, or complete and equal to the clean run's,
// destination directories made have their mode, and nothing else is left.
#include <gtest/gtest.h>

#include "sweep/sweep_ops.hpp"

namespace {

using namespace sweep_ops;

class SweepCopy : public orvex_test::TempDirTest {
 protected:
  void sweep_of(const copy_case& c) { EXPECT_TRUE(sweep::Sweeps(copy_op(c), dir())); }
};


TEST_F(SweepCopy, ArchiveSerially) {
  copy_case c;
  c.options = copy_options::archive;
  sweep_of(c);
}

TEST_F(SweepCopy, ArchiveOnThreads) {
  copy_case c;
  c.options = copy_options::archive;
  c.threads = 4;
  sweep_of(c);
}

TEST_F(SweepCopy, ArchiveReplacingOnThreads) {
  copy_case c;
  c.options = copy_options::archive | copy_options::replace_existing;
  c.threads = 3;
  c.existing = true;
  sweep_of(c);
}

TEST_F(SweepCopy, ReplaceExistingFollowingLinks) {
  copy_case c;
  c.options = copy_options::recursive | copy_options::replace_existing | copy_options::follow_links;
  c.parts = plain_tree();
  c.parts.dangling = false;  // followed, it would be a failure of every run
  c.existing = true;
  sweep_of(c);
}

TEST_F(SweepCopy, KeepExistingSkippingLinks) {
  copy_case c;
  c.options = copy_options::recursive | copy_options::keep_existing | copy_options::skip_links |
              copy_options::keep_times;
  c.parts = plain_tree();
  c.existing = true;
  sweep_of(c);
}

TEST_F(SweepCopy, ReplaceOlderKeepingAttributes) {
  copy_case c;
  c.options = copy_options::recursive | copy_options::replace_older | copy_options::keep_xattrs |
              copy_options::keep_owner | copy_options::keep_hard_links;
  c.parts = plain_tree();
  c.existing = true;
  sweep_of(c);
}

TEST_F(SweepCopy, OnlyDirectories) {
  copy_case c;
  c.options = copy_options::only_directories | copy_options::keep_times |
              copy_options::keep_xattrs;
  c.parts = plain_tree();
  sweep_of(c);
}

TEST_F(SweepCopy, FileReplacingWithAttributes) {
  copy_case c;
  c.options = copy_options::replace_existing | copy_options::keep_owner |
              copy_options::keep_xattrs | copy_options::keep_times;
  c.parts = plain_tree();
  c.existing = true;
  c.one_file = true;
  sweep_of(c);
}

TEST_F(SweepCopy, SparseFile) {
  copy_case c;
  c.parts = plain_tree();
  c.one_file = true;
  c.file = "sparse";
  sweep_of(c);
}

}  // namespace
