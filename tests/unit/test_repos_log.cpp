// Log retrieval: the subtree filter (which changed paths belong to the
// dumped subtree, and under which key) and the three fetches against a real
// repository.
#include "repos/log.h"
#include "repos/session.h"

#include "session_fixture.h"
#include "test_support.h"
#include "util/apr_glue.h"

#include <gtest/gtest.h>

#include <apr_hash.h>
#include <svn_pools.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

// Each row gives a subtree, a changed path as the log reports it (with a leading slash) and the
// key that path should get, relative to the subtree.
struct key_case {
  const char *repos_path;
  const char *path;
  const char *key; // null: outside the subtree
};

// The subtree must match a whole path component: "/trunkfoo/x" and "/trunk2" begin with "trunk"
// but are rejected, the subtree itself maps to the empty key, and the empty subtree keeps every
// path with its leading slash dropped, so "/" maps to "".
TEST(LogSubtreeKey, Table) {
  const key_case cases[] = {
      {"trunk", "/trunk", ""},
      {"trunk", "/trunk/a/b", "a/b"},
      {"trunk", "/trunkfoo/x", nullptr},
      {"trunk", "/trunk2", nullptr},
      {"trunk", "/trun", nullptr},
      {"trunk", "/", nullptr},
      {"trunk", "", nullptr},
      {"trunk", "/branches/trunk", nullptr},
      {"a/b", "/a/b/c", "c"},
      {"a/b", "/a/bc", nullptr},
      {"a/b", "/a", nullptr},
      {"", "/trunk/a", "trunk/a"},
      {"", "/", ""},
  };
  for (const key_case &c : cases) {
    // All rows run in one test, so the trace names the failing row.
    SCOPED_TRACE(std::string(c.repos_path) + " | " + c.path);
    const char *key = log_subtree_key(c.repos_path, c.path);
    if (!c.key) {
      EXPECT_EQ(key, nullptr);
    } else {
      // ASSERT_NE ends the test before EXPECT_STREQ could be handed a null key.
      ASSERT_NE(key, nullptr) << "expected " << c.key;
      EXPECT_STREQ(key, c.key);
    }
  }
}

// One changed path of a revision: key, copy source (or null) and its
// revision.
struct change_spec {
  const char *key;
  const char *from;
  svn_revnum_t rev;
};

// held is the expected held array joined by single spaces, older the expected older revision (-1
// for none) and whole_changed the expected flag.
struct copies_case {
  const char *name;
  std::vector<change_spec> changes;
  const char *held; // the held targets, joined by spaces
  svn_revnum_t older;
  bool whole_changed;
};

// The copies of a revision of the subtree "trunk", whose dump holds the
// tree of revision 5.
TEST(LogClassifyCopies, Table) {
  // Worked rows: in "older, alone" t comes from trunk/a@3 and u from trunk@4, both inside trunk
  // and before 5, and the expected older is 4 with nothing held; adding a change at t/d/x makes
  // whole_changed true; "t-x" is not below "t"; and "sorted" expects "b z" whatever order the hash
  // gives.
  const copies_case cases[] = {
      {"no copies", {{"a", nullptr, -1}}, "", -1, false},
      {"held, with nothing changed below",
       {{"t", "trunk/a", 5}, {"t-x", nullptr, -1}},
       "t", -1, false},
      {"held, changed below", {{"t", "trunk/a", 6}, {"t/x", nullptr, -1}},
       "t", -1, false},
      {"older, alone", {{"t", "trunk/a", 3}, {"u", "trunk", 4}}, "", 4,
       false},
      {"older, changed below", {{"t", "trunk/a", 3}, {"t/d/x", nullptr, -1}},
       "", 3, true},
      {"from outside, changed below",
       {{"t", "branches/b", 5}, {"t/x", nullptr, -1}},
       "", -1, true},
      {"from a name that continues the subtree's",
       {{"t", "trunkfoo", 5}}, "", -1, false},
      {"sorted", {{"z", "trunk", 5}, {"b", "trunk/q", 5}}, "b z", -1, false},
  };
  for (const copies_case &c : cases) {
    SCOPED_TRACE(c.name);
    vh::Pool pool;
    log_revision entry;
    entry.changed_paths = apr_hash_make(pool.get());
    // A change with a copy source becomes an add, any other a modify; keys here are already
    // subtree-relative, and copy sources repository-relative without a leading slash.
    for (const change_spec &ch : c.changes) {
      svn_log_changed_path2_t *change = svn_log_changed_path2_create(pool.get());
      change->action = ch.from ? 'A' : 'M';
      change->copyfrom_path = ch.from;
      change->copyfrom_rev = ch.rev;
      apr_hash_set(entry.changed_paths, ch.key, APR_HASH_KEY_STRING, change);
    }
    // "trunk" is the subtree and 5 the revision whose tree the dump holds.
    log_copies got = log_classify_copies(&entry, "trunk", 5, pool.get());
    std::string held;
    // An empty held array joins to "", which the rows without held targets expect.
    for (int i = 0; i < got.held->nelts; ++i) {
      if (i)
        held += ' ';
      held += APR_ARRAY_IDX(got.held, i, const char *);
    }
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(got.older, c.older);
    EXPECT_EQ(got.whole_changed, c.whole_changed);
  }
}

// Log retrieval against a real repository over file://:
//   r1 trunk/, trunkfoo/, trunk/f                    alice "one"
//   r2 branches/, branches/b copied from trunk@1, trunkfoo/x
//   r3 trunk/f deleted
class Log : public vh_test::SessionTest {
protected:
  // All tests share this one repository, built with svnadmin and svnmucc; trunkfoo exists so that
  // its changes can be checked not to count as trunk's.
  static void
  SetUpTestSuite() {
    base_dir_.emplace("vh-log");
    base_ = base_dir_->path();
    std::string repo = base_ + "/repo";
    std::string url = "file://" + repo;
    std::string f = base_ + "/f";
    std::string cmd =
        "svnadmin create '" + repo + "' && echo x > '" + f +
        "' && svnmucc -U '" + url +
        "' --username alice -m one mkdir trunk mkdir trunkfoo put '" + f +
        "' trunk/f >/dev/null && svnmucc -U '" + url +
        "' -m two mkdir branches cp 1 trunk branches/b put '" + f +
        "' trunkfoo/x >/dev/null && svnmucc -U '" + url +
        "' -m three rm trunk/f >/dev/null";
    // Every step is chained with &&, so any failing step gives a nonzero status, and the failure
    // message prints the whole command.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    root_url_ = url;
  }
  static void
  TearDownTestSuite() {
    // Resetting the optional ends the TempDir's lifetime once the whole suite has run.
    base_dir_.reset();
  }

  void
  open(const std::string &suffix) {
    // sess_.url keeps the pointer from url_.c_str(), so url_ lives in the fixture rather than on
    // the stack, and each open sets the pointer again after url_ changes.
    url_ = root_url_ + suffix;
    sess_.url = url_.c_str();
    ASSERT_FALSE(session_open(&sess_));
  }

  // "action key[<from@rev]" for every changed path, sorted.
  static std::vector<std::string>
  changes(const log_revision &logrev) {
    std::vector<std::string> out;
    // A null pool makes apr_hash_first use the table's own iterator, which needs no allocation
    // here.
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, logrev.changed_paths);
         hi; hi = apr_hash_next(hi)) {
      const void *key = nullptr;
      void *val = nullptr;
      apr_hash_this(hi, &key, nullptr, &val);
      auto *change = static_cast<const svn_log_changed_path2_t *>(val);
      std::string line =
          std::string(1, change->action) + " " + static_cast<const char *>(key);
      if (change->copyfrom_path)
        line += std::string("<") + change->copyfrom_path + "@" +
                std::to_string(change->copyfrom_rev);
      out.push_back(line);
    }
    // Hash order is unspecified, so the lines are sorted to compare against fixed lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::optional<vh_test::TempDir> base_dir_;
  static std::string base_, root_url_;
  std::string url_;
};

std::optional<vh_test::TempDir> Log::base_dir_;
std::string Log::base_, Log::root_url_;

using lines = std::vector<std::string>;

// From revision 0 the first entry touching /trunk is r1; its subtree root has the key "", which
// prints as "A ".
TEST_F(Log, EntriesOfASubtreeKeepOnlyItsPaths) {
  open("/trunk");
  log_revision logrev;
  ASSERT_FALSE(fetch_log_entry(&sess_, 0, 3, &logrev, sess_.pool));
  EXPECT_EQ(logrev.revision, 1);
  EXPECT_STREQ(logrev.author, "alice");
  EXPECT_STREQ(logrev.message, "one");
  EXPECT_NE(logrev.date, nullptr);
  EXPECT_EQ(changes(logrev), (lines{"A ", "A f"}));

  // r2 copies trunk but does not change it.
  ASSERT_FALSE(fetch_log_entry(&sess_, 2, 3, &logrev, sess_.pool));
  // r2 also adds trunkfoo/x, which must not count as a change to trunk, so the next entry is r3.
  EXPECT_EQ(logrev.revision, 3);
  EXPECT_EQ(changes(logrev), (lines{"D f"}));
}

// On branches/b the root entry shows its source as "trunk", repository-relative, not relative to
// the subtree.
TEST_F(Log, CopySourceStaysRelativeToTheRoot) {
  open("/branches/b");
  log_revision logrev;
  ASSERT_FALSE(fetch_log_entry(&sess_, 0, 3, &logrev, sess_.pool));
  EXPECT_EQ(logrev.revision, 2);
  EXPECT_EQ(changes(logrev), (lines{"A <trunk@1"}));
}

// The rows expect the first revision where the path appears and the last that changed it within
// end: branches/b gives 2 to 2 because r3 leaves it alone, and an invalid end gives the same as
// end 3.
TEST_F(Log, RevisionBounds) {
  const struct {
    const char *suffix;
    svn_revnum_t end, start, last;
  } cases[] = {{"/trunk", 3, 1, 3},
               {"/branches/b", 3, 2, 2},
               {"", 3, 0, 3},
               {"/trunk", 1, 1, 1},
               {"/branches/b", SVN_INVALID_REVNUM, 2, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.suffix);
    open(c.suffix);
    svn_revnum_t start = 0;
    svn_revnum_t end = c.end;
    ASSERT_FALSE(find_revision_bounds(&sess_, &start, &end));
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.last);
  }
}

// On the root, revisions 0 through 3 come back one entry each, in ascending order, with keys
// relative to the root.
TEST_F(Log, WholeLogOldestFirst) {
  open("");
  apr_array_header_t *logs =
      apr_array_make(sess_.pool, 1, sizeof(log_revision));
  ASSERT_FALSE(fetch_all_logs(&sess_, 0, 3, logs));
  ASSERT_EQ(logs->nelts, 4);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(APR_ARRAY_IDX(logs, i, log_revision).revision, i);
  // Revision 0 changed nothing: an empty table, not a missing one.
  ASSERT_NE(APR_ARRAY_IDX(logs, 0, log_revision).changed_paths, nullptr);
  EXPECT_EQ(changes(APR_ARRAY_IDX(logs, 0, log_revision)), lines{});
  EXPECT_EQ(changes(APR_ARRAY_IDX(logs, 2, log_revision)),
            (lines{"A branches", "A branches/b<trunk@1", "A trunkfoo/x"}));
}

// End revision 9 lies beyond the youngest revision 3, so the fetch must fail; rfind at 0 tests
// that the report starts with "ERROR: ".
TEST_F(Log, FailureIsReported) {
  open("/trunk");
  log_revision logrev;
  vh::Error err = fetch_log_entry(&sess_, 0, 9, &logrev, sess_.pool);
  ASSERT_TRUE(err);
  std::string text = vh_test::reported(std::move(err));
  EXPECT_EQ(text.rfind("ERROR: ", 0), 0u) << text;
}

} // namespace
