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
  j.watched.insert("trunk");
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
  j.watched.insert("");
  EXPECT_TRUE(j.record("a/b/c", 1));
  EXPECT_TRUE(j.record("/", 2));
}

} // namespace
