// The journal of what paths held before later revisions changed them:
// only watched paths are kept, the first change of a revision holds the
// old value, and forgotten revisions release what they held.
#include "util/path_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(PathJournal, AnswersWhatAWatchedPathHeldAtTheEndOfARevision) {
  std::vector<std::string> released;
  path_journal<std::string> j;
  j.release = [&](const std::string &v) { released.push_back(v); };
  j.watch("trunk");
  // trunk/f: "a" through r1, "b" in r2 (changed twice), "c" from r4.
  j.revision = 2;
  EXPECT_TRUE(j.record("trunk/f", "a"));
  EXPECT_FALSE(j.record("trunk/f", "a2")); // the revision's first change
  EXPECT_FALSE(j.record("trunkfoo", "x"));  // not watched
  EXPECT_FALSE(j.record("branches/f", "x"));
  j.revision = 4;
  EXPECT_TRUE(j.record("trunk/f", "b"));
  EXPECT_TRUE(j.record("trunk", ""));

  struct probe {
    long at;
    const char *held; // null: no entry, the path holds now what it held
  };
  for (const probe &p : {probe{0, "a"}, probe{1, "a"}, probe{2, "b"},
                         probe{3, "b"}, probe{4, nullptr}}) {
    SCOPED_TRACE(p.at);
    const std::string *held = j.held_at("trunk/f", p.at);
    if (!p.held)
      EXPECT_EQ(held, nullptr);
    else
      EXPECT_EQ(held ? *held : "(none)", p.held);
  }
  j.forget_through(2);
  EXPECT_EQ(released, std::vector<std::string>{"a"});
  EXPECT_EQ(*j.held_at("trunk/f", 2), "b");
  j.clear();
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(j.held_at("trunk/f", 2), nullptr);
}

TEST(PathJournal, TheEmptyPathWatchesEveryPathAndNothingWatchesNone) {
  path_journal<int> j;
  EXPECT_FALSE(j.record("a", 1));
  j.watch("");
  EXPECT_TRUE(j.record("a/b/c", 1));
  EXPECT_TRUE(j.record("/", 2));
}

// A path is watched when it or a directory above it is, at any depth; a
// directory watched later counts for its paths at once.
TEST(PathJournal, APathIsWatchedBelowAWatchedDirectoryAtAnyDepth) {
  path_journal<int> j;
  j.watch("x");
  struct probe {
    const char *path;
    bool watched;
  };
  for (const probe &p : {probe{"a/b/c/f", false}, probe{"a/b/c/g", false},
                         probe{"x/b/c/f", true}, probe{"x/b/c/g", true},
                         probe{"xa/b", false}, probe{"x", true},
                         probe{"a/b", false}, probe{"a/b/c/g", false}})
    EXPECT_EQ(p.watched, j.watches(p.path)) << p.path;
  j.watch("a/b");
  for (const probe &p :
       {probe{"a/b/c/f", true}, probe{"a/b/c/h", true}, probe{"a/bc/f", false},
        probe{"a/b", true}, probe{"a/c", false}, probe{"a", false}})
    EXPECT_EQ(p.watched, j.watches(p.path)) << p.path;
}

// With `needed`, an entry is kept only for the revisions somebody asks
// about; what it keeps answers as the whole journal would.
TEST(PathJournal, KeepsOnlyTheEntriesAskedFor) {
  path_journal<std::string> j;
  j.watch("");
  std::vector<std::string> released;
  j.release = [&](const std::string &v) { released.push_back(v); };
  // Somebody asks what f held at the end of revision 3.
  j.needed = [](std::string_view path, long from, long to) {
    return path == "f" && from <= 3 && 3 < to;
  };
  // f: "v0" until r2 changes it to "v2", r5 to "v5", r8 to "v8".
  for (auto [rev, old] : {std::pair<long, const char *>{2, "v0"},
                          {5, "v2"}, {8, "v5"}}) {
    j.revision = rev;
    EXPECT_EQ(j.record("f", old), rev == 5) << rev;
  }
  EXPECT_EQ(*j.held_at("f", 3), "v2");
  EXPECT_EQ(*j.held_at("f", 4), "v2");
  j.revision = 9;
  EXPECT_FALSE(j.record("g", "x")); // nobody asks about g
}

// Beyond its budget the journal forgets its oldest entries and says that
// what paths held before them is no longer known.
TEST(PathJournal, BudgetForgetsTheOldestAndMovesTheHorizon) {
  path_journal<int> j;
  j.watch("");
  j.budget = 2;
  int released = 0;
  j.release = [&](const int &) { ++released; };
  EXPECT_TRUE(j.knows(0));
  for (long rev = 1; rev <= 4; ++rev) {
    j.revision = rev;
    EXPECT_TRUE(j.record(std::string("p").append(std::to_string(rev)),
                         static_cast<int>(rev)));
  }
  EXPECT_EQ(released, 2);
  EXPECT_EQ(j.order.size(), 2u);
  EXPECT_FALSE(j.knows(1));
  EXPECT_TRUE(j.knows(2));
  EXPECT_EQ(*j.held_at("p3", 2), 3);
}

// Paths without entries may be forgotten: their next entry then answers
// for all that came before it, so nothing asked for is lost.
TEST(PathJournal, QuietPathsAreForgottenWithoutLosingAnswers) {
  path_journal<int> j;
  j.watch("");
  j.needed = [](std::string_view, long from, long to) {
    return from <= 5 && 5 < to; // the end of r5; from -1 is any
  };
  j.revision = 4;
  EXPECT_FALSE(j.record("a", 0)); // answers r3 and before only
  j.forget_quiet_paths(5);
  EXPECT_TRUE(j.paths.empty());
  j.revision = 7;
  // Its change at r4 forgotten, the entry is taken to answer everything
  // before r7, r5 among it.
  EXPECT_TRUE(j.record("a", 4));
  EXPECT_EQ(*j.held_at("a", 5), 4);
}

} // namespace
