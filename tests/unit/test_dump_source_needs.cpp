// What the stores must keep for copies still to come: a source asks for
// its own path and every path below it, at the revision the dump reached
// for it, only while its copy is still to come.
#include "dump/source_needs.h"

#include "test_support.h"
#include "util/apr_glue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SourceNeeds, AsksForSourcesStillToComeAtTheirRevisions) {
  vh::Pool pool;
  // A dump of repository revisions 0, 2, 4, 6 and 8 (local 0 to 4).
  revision_map *revs = revision_map_make(pool.get(), false, false);
  auto append = [&](svn_revnum_t r) {
    log_revision entry;
    entry.revision = r;
    revision_map_append(revs, entry);
  };
  for (svn_revnum_t r : {0, 2, 4, 6})
    append(r);
  // Job 7 copies trunk@3 (local 1: revision 2 is the last dumped up to
  // 3), job 8 copies trunk/a@4 and the root@2; job 9 copies trunk@9, which
  // the dump has not reached.
  const std::vector<prefetch_source> sources = {
      {7, "trunk", 3}, {8, "trunk/a", 4}, {8, "", 2}, {9, "trunk", 9}};
  auto needs = source_needs_make(&sources, revs);
  EXPECT_FALSE(source_needs_ask(needs.get(), "trunk/f", -1, 100));
  append(8);
  source_needs_reach(needs.get(), 8);
  struct probe {
    const char *path;
    long from, to;
    bool asked;
  };
  for (const probe &p : {probe{"trunk/f", -1, 2, true},  // trunk@local 1
                         probe{"trunk/f", 2, 4, false},  // trunk@1, root@1
                         probe{"trunk/a/f", 2, 4, true}, // trunk/a@2
                         probe{"trunk/f", 3, 4, false},  // nothing at 3
                         probe{"trunkx", 0, 2, true},    // the root
                         probe{"trunk/a/x", 2, 3, true}, // trunk/a@2
                         probe{"other", 2, 3, false},
                         probe{"/", -1, 100, true}}) {
    SCOPED_TRACE(p.path);
    SCOPED_TRACE(p.from);
    EXPECT_EQ(source_needs_ask(needs.get(), p.path, p.from, p.to), p.asked);
  }
  // What the stores kept before local 1 is needed no more.
  EXPECT_EQ(source_needs_oldest(needs.get(), 4), 1);
  // Once job 7 is written, trunk@1 is asked for by the root's copy only.
  source_needs_pass(needs.get(), 7);
  EXPECT_TRUE(source_needs_ask(needs.get(), "trunk/f", 1, 2));
  EXPECT_EQ(source_needs_oldest(needs.get(), 4), 1);
  source_needs_pass(needs.get(), 8);
  EXPECT_FALSE(source_needs_ask(needs.get(), "trunk/f", -1, 100));
  // Only the unreached source is left: nothing before now is needed.
  EXPECT_EQ(source_needs_oldest(needs.get(), 4), 4);
  // The unreached source of job 9 goes with its job too.
  source_needs_pass(needs.get(), 9);
  EXPECT_TRUE(needs->unreached.empty());
  EXPECT_TRUE(needs->at.empty());
}

} // namespace
