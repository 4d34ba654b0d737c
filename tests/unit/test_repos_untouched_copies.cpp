// Copies that no later revision reads or changes: a table of later changes
// against a tag made in revision 2 of the subtree "proj".
#include "repos/untouched_copies.h"

#include "util/apr_glue.h"

#include <gtest/gtest.h>

#include <apr_hash.h>

#include <string>
#include <vector>

namespace {

// One changed path: key (subtree-relative), action, copy source
// (repository-relative, or null).
struct change_spec {
  const char *key;
  char action;
  const char *from;
};

// Builds one revision of the subtree "proj" and feeds it to untouched_copies_add; each copy source
// gets the previous revision, and changes_inside false stands for a revision whose change lies
// above the subtree.
void
add(untouched_copies *uc, svn_revnum_t revision,
    const std::vector<change_spec> &changes, apr_pool_t *pool,
    bool changes_inside = true) {
  log_revision entry;
  entry.revision = revision;
  entry.changes_inside = changes_inside;
  entry.changed_paths = apr_hash_make(pool);
  for (const change_spec &ch : changes) {
    svn_log_changed_path2_t *change = svn_log_changed_path2_create(pool);
    change->action = ch.action;
    change->copyfrom_path = ch.from;
    change->copyfrom_rev = ch.from ? revision - 1 : -1;
    apr_hash_set(entry.changed_paths, ch.key, APR_HASH_KEY_STRING, change);
  }
  untouched_copies_add(uc, &entry, "proj");
}

struct later_case {
  const char *name;
  std::vector<change_spec> later; // revision 3
  bool untouched;
};

TEST(UntouchedCopies, LaterChanges) {
  // Keys are subtree-relative and copy sources repository-relative, so "proj/tags/v1" names the
  // tag; a sibling such as "tags/v1-x", a property of "tags" or a copy from elsewhere leave the
  // tag untouched, while any change at or inside it, deleting or replacing an ancestor, or copying
  // from it, from inside it or from above it touches it.
  const later_case cases[] = {
      {"nothing", {}, true},
      {"a change beside it", {{"trunk/a", 'M', nullptr}}, true},
      {"a sibling whose name continues it",
       {{"tags/v1-x/a", 'M', nullptr}},
       true},
      {"a property of its parent", {{"tags", 'M', nullptr}}, true},
      {"a copy from beside it", {{"tags/v2", 'A', "proj/trunk"}}, true},
      {"a copy from outside the subtree", {{"x", 'A', "other/tags"}}, true},
      {"a change inside", {{"tags/v1/a", 'M', nullptr}}, false},
      {"an add inside", {{"tags/v1/new", 'A', nullptr}}, false},
      {"a property of its own", {{"tags/v1", 'M', nullptr}}, false},
      {"its deletion", {{"tags/v1", 'D', nullptr}}, false},
      {"the deletion of its parent", {{"tags", 'D', nullptr}}, false},
      {"the replacement of the subtree root", {{"", 'R', nullptr}}, false},
      {"a copy from it", {{"tags/v2", 'A', "proj/tags/v1"}}, false},
      {"a copy from inside it", {{"x", 'A', "proj/tags/v1/a"}}, false},
      {"a copy from above it", {{"old", 'A', "proj/tags"}}, false},
  };
  for (const later_case &c : cases) {
    SCOPED_TRACE(c.name);
    vh::Pool pool;
    untouched_copies uc;
    // Revision 2 creates the tag tags/v1 from proj/trunk and, beside it, modifies trunk/b.
    add(&uc, 2, {{"tags/v1", 'A', "proj/trunk"}, {"trunk/b", 'M', nullptr}},
        pool.get());
    add(&uc, 3, c.later, pool.get());
    EXPECT_EQ(untouched_copies_has(&uc, 2, "tags/v1"), c.untouched);
    // A copy made later is untouched by what came before it.
    if (!c.later.empty() && c.later[0].from &&
        std::string(c.later[0].from).rfind("proj/", 0) == 0) {
      // Only rows whose first change copies from inside proj reach here; a copy from outside the
      // subtree is not checked.
      EXPECT_TRUE(untouched_copies_has(&uc, 3, c.later[0].key));
    }
  }
}

TEST(UntouchedCopies, AChangeAboveTheSubtreeTouchesEveryCopy) {
  vh::Pool pool;
  untouched_copies uc;
  add(&uc, 2, {{"tags/v1", 'A', "proj/trunk"}}, pool.get());
  add(&uc, 3, {}, pool.get(), false);
  EXPECT_FALSE(untouched_copies_has(&uc, 2, "tags/v1"));
}

// r3 replaces tags/v1 with a fresh copy: the r2 copy counts as touched, the r3 copy as untouched,
// and v2, never copied, is not found.
TEST(UntouchedCopies, ACopyMadeAgainIsTheNewOne) {
  vh::Pool pool;
  untouched_copies uc;
  add(&uc, 2, {{"tags/v1", 'A', "proj/trunk"}}, pool.get());
  add(&uc, 3, {{"tags/v1", 'R', "proj/trunk"}}, pool.get());
  EXPECT_FALSE(untouched_copies_has(&uc, 2, "tags/v1"));
  EXPECT_TRUE(untouched_copies_has(&uc, 3, "tags/v1"));
  EXPECT_FALSE(untouched_copies_has(&uc, 3, "tags/v2"));
}

} // namespace
