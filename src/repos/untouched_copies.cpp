// Copies that no later revision reads or changes; see untouched_copies.h.
#include "repos/untouched_copies.h"

#include "util/path.h"

#include <apr_hash.h>

#include <vector>

namespace {

using copy_table = std::map<std::string, svn_revnum_t, std::less<>>;

// Forgets the copies at `path` and above it: a change there, or a copy
// from there, touches them.
void
touch_at_and_above(copy_table &copies, std::string_view path) {
  for (;;) {
    if (auto it = copies.find(path); it != copies.end())
      copies.erase(it);
    if (path.empty())
      return;
    const std::size_t slash = path.rfind('/');
    path = slash == std::string_view::npos ? std::string_view()
                                           : path.substr(0, slash);
  }
}

// Forgets the copies below `path`: deleting or replacing it, or copying
// from it, touches them.
void
touch_below(copy_table &copies, std::string_view path) {
  if (path.empty()) {
    copies.clear();
    return;
  }
  const std::string first = std::string(path) + '/';
  // '0' is the byte after '/': every key below `path` sorts before it.
  const std::string last = std::string(path) + '0';
  copies.erase(copies.lower_bound(first), copies.lower_bound(last));
}

} // namespace

void
untouched_copies_add(untouched_copies *uc, const log_revision *entry,
                     const char *repos_path) {
  if (!entry->changed_paths)
    return;
  copy_table &copies = uc->copies;
  // A revision that adds, deletes or replaces the subtree root or a path
  // above it may take anything with it.
  if (!entry->changes_inside)
    copies.clear();
  std::vector<std::string_view> made;
  apr_pool_t *pool = apr_hash_pool_get(entry->changed_paths);
  for (apr_hash_index_t *hi = apr_hash_first(pool, entry->changed_paths); hi;
       hi = apr_hash_next(hi)) {
    const auto *path = static_cast<const char *>(apr_hash_this_key(hi));
    const auto *change =
        static_cast<const svn_log_changed_path2_t *>(apr_hash_this_val(hi));
    if (!copies.empty()) {
      // A change at a path touches the copies there and above it; one that
      // deletes or replaces the path, those below it too.
      touch_at_and_above(copies, path);
      if (change->action == 'D' || change->action == 'R')
        touch_below(copies, path);
      // A copy reads its source's whole tree.
      if (change->copyfrom_path &&
          path_is_inside(repos_path, change->copyfrom_path)) {
        const char *source =
            path_skip_prefix(repos_path, change->copyfrom_path);
        touch_at_and_above(copies, source);
        touch_below(copies, source);
      }
    }
    if (change->copyfrom_path)
      made.emplace_back(path);
  }
  for (std::string_view target : made)
    copies.insert_or_assign(std::string(target), entry->revision);
}

bool
untouched_copies_has(const untouched_copies *uc, svn_revnum_t revision,
                     std::string_view target) {
  auto it = uc->copies.find(target);
  return it != uc->copies.end() && it->second == revision;
}
