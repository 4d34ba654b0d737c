#include "history/critbit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Owns a tree for one test and releases it at the end.
struct Tree {
  critbit_tree t;
  Tree() { critbit_init(&t); }
  ~Tree() { critbit_clear(&t); }
  Tree(const Tree &) = delete;
  Tree &operator=(const Tree &) = delete;
};

int
collect(const char *str, void *data) {
  static_cast<std::vector<std::string> *>(data)->push_back(str);
  return 0;
}

std::vector<std::string>
walk(const critbit_tree *tree, const char *prefix) {
  std::vector<std::string> out;
  EXPECT_EQ(critbit_walk_prefix(tree, prefix, collect, &out), 0);
  return out;
}

using Strings = std::vector<std::string>;

struct WalkCase {
  Strings stored;
  const char *prefix;
  Strings visited;
};

class CritbitWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(CritbitWalk, VisitsMatchingStringsInAscendingOrder) {
  const WalkCase &c = GetParam();
  Tree tree;
  for (const auto &s : c.stored)
    ASSERT_EQ(critbit_insert(&tree.t, s.c_str()), CRITBIT_INSERTED) << s;
  EXPECT_EQ(walk(&tree.t, c.prefix), c.visited);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CritbitWalk,
    testing::Values(
        // The walk is byte-wise: "ab" continues "a" as much as "a/b" does.
        WalkCase{{"b", "ab", "a/b", "a"}, "a", {"a", "a/b", "ab"}},
        WalkCase{{"a/b", "a"}, "a", {"a", "a/b"}},
        WalkCase{{"x", "", "a"}, "", {"", "a", "x"}},
        // A single stored string is the root; the prefix misses it.
        WalkCase{{"b/c"}, "x", {}}, WalkCase{{"b/c"}, "b/c", {"b/c"}},
        WalkCase{{"b/c"}, "b/cd", {}}, WalkCase{{}, "", {}},
        WalkCase{{"trunk/a", "trunk", "trunk2", "tags/1", "trunk/a/b"},
                 "trunk/",
                 {"trunk/a", "trunk/a/b"}},
        // Bytes compare unsigned: 0xC3 sorts after every ASCII byte.
        WalkCase{{"\xC3\xA9", "z", "e"}, "", {"e", "z", "\xC3\xA9"}}));

TEST(Critbit, InsertContainsDeleteResults) {
  Tree tree;
  EXPECT_EQ(critbit_contains(&tree.t, ""), 0);
  EXPECT_EQ(critbit_delete(&tree.t, "a"), 1);
  EXPECT_EQ(critbit_insert(&tree.t, "a"), CRITBIT_INSERTED);
  EXPECT_EQ(critbit_insert(&tree.t, "a"), CRITBIT_PRESENT);
  EXPECT_EQ(critbit_contains(&tree.t, "a"), 1);
  EXPECT_EQ(critbit_contains(&tree.t, "ab"), 0);
  EXPECT_EQ(critbit_contains(&tree.t, ""), 0);
  EXPECT_EQ(critbit_insert(&tree.t, ""), CRITBIT_INSERTED);
  EXPECT_EQ(critbit_contains(&tree.t, ""), 1);
  EXPECT_EQ(critbit_delete(&tree.t, "b"), 1);
  EXPECT_EQ(critbit_delete(&tree.t, "a"), 0);
  EXPECT_EQ(critbit_delete(&tree.t, "a"), 1);
  EXPECT_EQ(critbit_delete(&tree.t, ""), 0);
  EXPECT_TRUE(critbit_empty(&tree.t));
}

TEST(Critbit, ClearEmptiesAndTreeIsReusable) {
  Tree tree;
  critbit_clear(&tree.t);
  EXPECT_TRUE(critbit_empty(&tree.t));
  for (const char *s : {"a", "a/b", "c"})
    ASSERT_EQ(critbit_insert(&tree.t, s), CRITBIT_INSERTED);
  critbit_clear(&tree.t);
  EXPECT_TRUE(critbit_empty(&tree.t));
  EXPECT_EQ(critbit_contains(&tree.t, "a"), 0);
  EXPECT_EQ(critbit_insert(&tree.t, "c"), CRITBIT_INSERTED);
  EXPECT_EQ(walk(&tree.t, ""), Strings{"c"});
}

TEST(Critbit, StoredStringIsACopy) {
  Tree tree;
  std::string s = "dir/file";
  ASSERT_EQ(critbit_insert(&tree.t, s.c_str()), CRITBIT_INSERTED);
  s[0] = 'X';
  EXPECT_EQ(critbit_contains(&tree.t, "dir/file"), 1);
}

struct StopAt {
  int calls = 0;
};

int
stop_on_second(const char *, void *data) {
  return ++static_cast<StopAt *>(data)->calls == 2 ? 7 : 0;
}

TEST(Critbit, WalkStopsAtFirstNonzeroResult) {
  Tree tree;
  for (const char *s : {"a", "b", "c", "d"})
    ASSERT_EQ(critbit_insert(&tree.t, s), CRITBIT_INSERTED);
  StopAt stop;
  EXPECT_EQ(critbit_walk_prefix(&tree.t, "", stop_on_second, &stop), 7);
  EXPECT_EQ(stop.calls, 2);
}

// An allocator that fails once its budget of successful calls is spent.
struct Budget {
  int left;
  int live = 0;
};

void *
budget_alloc(std::size_t alignment, std::size_t size, void *data) {
  auto *b = static_cast<Budget *>(data);
  if (b->left == 0)
    return nullptr;
  --b->left;
  void *mem = nullptr;
  if (posix_memalign(&mem, alignment, size) != 0)
    return nullptr;
  ++b->live;
  return mem;
}

void
budget_dealloc(void *mem, void *data) {
  --static_cast<Budget *>(data)->live;
  std::free(mem);
}

TEST(Critbit, FailedAllocationLeavesTreeUnchanged) {
  // Budgets: 0 fails the node, 1 fails the string after the node.
  for (int budget : {0, 1}) {
    Budget b{1 + 2};
    critbit_tree t;
    critbit_init(&t);
    t.alloc = budget_alloc;
    t.dealloc = budget_dealloc;
    t.user_data = &b;
    ASSERT_EQ(critbit_insert(&t, "a"), CRITBIT_INSERTED);
    ASSERT_EQ(critbit_insert(&t, "b"), CRITBIT_INSERTED);
    b.left = budget;
    EXPECT_EQ(critbit_insert(&t, "c"), CRITBIT_NO_MEMORY) << budget;
    EXPECT_EQ(b.live, 3) << budget;
    EXPECT_EQ(walk(&t, ""), (Strings{"a", "b"})) << budget;
    critbit_clear(&t);
    EXPECT_EQ(b.live, 0);
  }
  Budget b{0};
  critbit_tree t;
  critbit_init(&t);
  t.alloc = budget_alloc;
  t.dealloc = budget_dealloc;
  t.user_data = &b;
  EXPECT_EQ(critbit_insert(&t, "first"), CRITBIT_NO_MEMORY);
  EXPECT_TRUE(critbit_empty(&t));
}

// Random paths over a small alphabet, so that prefixes, shared components
// and "a" vs "ab" collisions are frequent; checked against std::set.
TEST(Critbit, AgreesWithOrderedSetUnderRandomOperations) {
  std::mt19937 rng(20261210);
  const char alphabet[] = {'a', 'b', '/', '\xff', '0'};
  auto random_string = [&] {
    std::string s;
    for (int n = rng() % 6; n > 0; --n)
      s += alphabet[rng() % sizeof alphabet];
    return s;
  };
  Tree tree;
  std::set<std::string> model;
  for (int i = 0; i < 20000; ++i) {
    std::string s = random_string();
    switch (rng() % 3) {
    case 0:
    case 1:
      ASSERT_EQ(critbit_insert(&tree.t, s.c_str()),
                model.insert(s).second ? CRITBIT_INSERTED : CRITBIT_PRESENT);
      break;
    default:
      ASSERT_EQ(critbit_delete(&tree.t, s.c_str()), model.erase(s) ? 0 : 1);
    }
    ASSERT_EQ(critbit_contains(&tree.t, s.c_str()), model.count(s) ? 1 : 0);
    if (i % 500 == 0) {
      std::string prefix = random_string().substr(0, 2);
      Strings expected;
      for (const auto &m : model)
        if (m.compare(0, prefix.size(), prefix) == 0)
          expected.push_back(m);
      ASSERT_EQ(walk(&tree.t, prefix.c_str()), expected) << prefix;
    }
  }
  EXPECT_EQ(walk(&tree.t, ""), Strings(model.begin(), model.end()));
}

// Insertions in order, as a copied tree's paths come, start below the
// path they share with the string inserted before: runs in ascending and
// descending order, with repeats, failed allocations and deletions between
// them, and paths deeper than the kept path, checked against std::set.
TEST(Critbit, InsertionsInOrderAgreeWithOrderedSet) {
  std::mt19937 rng(20261213);
  const char alphabet[] = {'a', 'b', '/', '\xff', '0'};
  Tree tree;
  int failing = -1; // the allocation (counted down) that fails
  tree.t.user_data = &failing;
  tree.t.alloc = [](std::size_t alignment, std::size_t size,
                    void *data) -> void * {
    int &countdown = *static_cast<int *>(data);
    if (countdown >= 0 && countdown-- == 0)
      return nullptr;
    void *mem = nullptr;
    return posix_memalign(&mem, alignment, size) == 0 ? mem : nullptr;
  };
  std::set<std::string> model;
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> run;
    const std::string stem(rng() % 4, alphabet[rng() % sizeof alphabet]);
    for (int n = rng() % 80; n > 0; --n) {
      std::string s = stem;
      for (int k = rng() % 8; k > 0; --k)
        s += alphabet[rng() % sizeof alphabet];
      run.push_back(s);
    }
    // Each string longer than the one before: a path as deep as the
    // strings are long.
    if (round % 10 == 0)
      for (int k = 1; k <= 3 * CRITBIT_FINGER; ++k)
        run.push_back(std::string(k, 'a'));
    std::sort(run.begin(), run.end());
    if (rng() % 2)
      std::reverse(run.begin(), run.end());
    for (const std::string &s : run) {
      if (rng() % 50 == 0)
        failing = 1; // the string's copy fails
      critbit_insertion got = critbit_insert(&tree.t, s.c_str());
      if (failing == -1 && got == CRITBIT_NO_MEMORY) {
        ASSERT_EQ(0u, model.count(s)) << s;
      } else {
        failing = -1;
        ASSERT_EQ(got,
                  model.insert(s).second ? CRITBIT_INSERTED : CRITBIT_PRESENT)
            << s;
      }
      ASSERT_EQ(critbit_contains(&tree.t, s.c_str()), model.count(s) ? 1 : 0);
    }
    for (int n = rng() % 5; n > 0 && !model.empty(); --n) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      ASSERT_EQ(critbit_delete(&tree.t, it->c_str()), 0);
      model.erase(it);
    }
    ASSERT_EQ(walk(&tree.t, ""), Strings(model.begin(), model.end()));
  }
}

} // namespace
