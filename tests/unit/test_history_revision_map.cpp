/*
 * Tests for the revision map, which holds the log entries of a dump in order and translates a
 * repository revision, such as a copy source, into the dump's own numbering, or returns it
 * unchanged under keep-revnums. One case table feeds both revision_map_local_of and
 * revision_map_local_at, so the two are checked against each other.
 */
#include "history/revision_map.h"

#include "test_support.h"
#include "util/apr_glue.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

constexpr unsigned KEEP = 1; // --keep-revnums

// Appends one entry per revision, in order, with only the revision field of each log_revision set;
// the second argument of revision_map_make is false, unlike the placeholder test below.
revision_map *
make_map(apr_pool_t *pool, std::initializer_list<svn_revnum_t> revisions,
         bool keep_revnums) {
  revision_map *map = revision_map_make(pool, false, keep_revnums);
  for (svn_revnum_t r : revisions) {
    log_revision entry;
    entry.revision = r;
    revision_map_append(map, entry);
  }
  return map;
}

struct LocalCase {
  const char *what;
  std::initializer_list<svn_revnum_t> logs; // the last is being dumped
  unsigned flags;
  svn_revnum_t copyfrom_rev;
  svn_revnum_t expected;
};

// Traced on {0, 3, 5, 9, 12}: 7 lies between 5 and 9, so the entry of 5 at index 2 answers 2. 11
// answers 3, not 4, because 12 is the entry being dumped. A revision below every entry of a
// whole-repository dump answers -1.
const LocalCase local_cases[] = {
    {"subdirectory, exact", {0, 3, 5, 9, 12}, 0, 5, 2},
    {"subdirectory, between: the latest below", {0, 3, 5, 9, 12}, 0, 7, 2},
    {"subdirectory, after the last examined", {0, 3, 5, 9, 12}, 0, 11, 3},
    {"subdirectory, before the first change", {0, 3, 5, 9, 12}, 0, 2, 0},
    {"the entry being dumped is never used", {0, 3, 5}, 0, 5, 1},
    {"keep-revnums returns the revision", {0, 3, 5}, KEEP, 4, 4},
    // A whole-repository dump from 7 numbers revision 7 as 1.
    {"whole repository from 7", {7, 8, 9, 10}, 0, 7, 1},
    {"whole repository from 7, later", {7, 8, 9, 10}, 0, 9, 3},
    {"whole repository from 7, before it", {7, 8, 9, 10}, 0, 6, -1},
    {"whole repository from 0", {0, 1, 2, 3}, 0, 2, 2},
    {"a list of one entry", {4}, 0, 2, -1},
};

TEST(RevisionMap, LocalOfTranslatesIntoTheDumpsNumbering) {
  vh::Pool pool;
  for (const LocalCase &c : local_cases) {
    revision_map *map = make_map(pool.get(), c.logs, c.flags & KEEP);
    EXPECT_EQ(c.expected, revision_map_local_of(map, c.copyfrom_rev))
        << c.what;
  }
}

// The number of an entry is the number its revision translates into, in
// every numbering (the last entry is the one being dumped, which
// revision_map_local_of never uses).
TEST(RevisionMap, LocalAtAgreesWithLocalOf) {
  vh::Pool pool;
  for (const LocalCase &c : local_cases) {
    revision_map *map = make_map(pool.get(), c.logs, c.flags & KEEP);
    // The bound i + 1 < count skips the last entry, the one being dumped.
    for (int i = 0; i + 1 < revision_map_count(map); ++i)
      EXPECT_EQ(revision_map_local_of(map, revision_map_at(map, i)->revision),
                revision_map_local_at(map, i))
          << c.what << ", entry " << i;
  }
}

// As the dump stood when an earlier entry was dumped: only the entries
// before it count.
TEST(RevisionMap, LocalOfAnEarlierEntry) {
  vh::Pool pool;
  revision_map *map = make_map(pool.get(), {0, 3, 5, 9, 12}, false);
  // Only the entries 0 and 3 come before the index found for 5, so revision 11 translates to 1.
  // For 6 the latest entry at or below it is 5, at index 2; for 99 it is 12, at index 4.
  EXPECT_EQ(1, revision_map_local_of(map, 11, revision_map_index_at(map, 5)));
  EXPECT_EQ(2, revision_map_index_at(map, 6));
  EXPECT_EQ(4, revision_map_index_at(map, 99));
}

TEST(RevisionMap, SubtreeStartsWithThePlaceholder) {
  vh::Pool pool;
  revision_map *map = revision_map_make(pool.get(), true, false);
  EXPECT_EQ(1, revision_map_count(map));
  EXPECT_EQ(0, revision_map_at(map, 0)->revision);
  EXPECT_EQ(1, revision_map_first_index(map));
  EXPECT_EQ(7, revision_map_first_dumped(map, 7)); // nothing dumped yet
  log_revision entry;
  entry.revision = 12;
  EXPECT_EQ(1, revision_map_append(map, entry));
  EXPECT_TRUE(revision_map_starts_run(map, 1));
  // With 12 appended, the answers are the larger of the argument and 12: both 7 and 0 give 12, and
  // 14 gives 14.
  EXPECT_EQ(12, revision_map_first_dumped(map, 7));
  EXPECT_EQ(12, revision_map_first_dumped(map, 0));
  EXPECT_EQ(14, revision_map_first_dumped(map, 14));
  entry.revision = 15;
  EXPECT_FALSE(revision_map_starts_run(map, revision_map_append(map, entry)));
}

} // namespace
