// Path repository: change lists and snapshots in "paths.db", the current
// tree and the cache of rebuilt trees; see path_repo.h.
#include "history/path_repo.h"

#include "util/diagnostics.h"
#include "util/record_file.h"
#include "util/apr_glue.h"
#include "util/compress.h"

#include <apr_strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Decoded change lists, kept up to a budget of bytes, the oldest read
// going first.
struct pr_record_cache {
  static constexpr std::size_t budget = 4 << 20;
  static constexpr std::size_t largest = 64 << 10; // larger ones are not kept
  std::unordered_map<svn_revnum_t, std::string> records;
  std::deque<svn_revnum_t> order;
  std::size_t bytes = 0;

  void
  forget(svn_revnum_t revision) {
    auto it = records.find(revision);
    if (it == records.end())
      return;
    bytes -= it->second.size();
    records.erase(it);
  }
};

// Which directories every record written in this run touches, so that a
// tree rebuilt for one copy source skips the change lists that hold nothing
// at or below it without reading them: for each revision, the hashes of the
// first one, two and three components of the paths of its change list.
struct pr_record_index {
  static constexpr int depths = 3;
  static constexpr std::size_t most = 24; // more, and the record is read
  enum : std::uint8_t { none, listed, every };
  struct summary {
    std::uint32_t first = 0;  // into `hashes`
    std::uint16_t count = 0;
    std::uint8_t kind = none; // no record, its directories listed, or any
  };
  std::vector<summary> revisions;    // by revision
  std::vector<std::uint32_t> hashes; // ascending within a record
};

namespace {

// The hash under which a record lists the directory that the first `depth`
// components of a path name.
std::uint32_t
directory_hash(std::string_view directory, int depth) {
  std::uint32_t h = 2166136261u ^ static_cast<std::uint32_t>(depth);
  for (unsigned char c : directory)
    h = (h ^ c) * 16777619u;
  return h;
}

// The first `depth` components of `path`, or false when it has fewer.
bool
leading_components(std::string_view path, int depth, std::string_view *out) {
  std::size_t end = 0;
  for (int i = 0; i < depth; ++i) {
    if (i > 0) {
      if (end == path.size())
        return false;
      ++end; // the slash
    }
    std::size_t slash = path.find('/', end);
    end = slash == std::string_view::npos ? path.size() : slash;
  }
  *out = path.substr(0, end);
  return !path.empty();
}

// Notes in the index which directories the record of `revision` touches:
// `paths` are its entries' paths, or null for a snapshot, which holds every
// path. A revision written again is noted anew; the old hashes stay unused.
void
index_record(pr_record_index *index, svn_revnum_t revision,
             const apr_array_header_t *changes) {
  try {
    const auto at = static_cast<std::size_t>(revision);
    if (index->revisions.size() <= at)
      index->revisions.resize(at + 1);
    pr_record_index::summary &entry = index->revisions[at];
    entry = {};
    entry.kind = pr_record_index::every;
    if (!changes)
      return;
    std::vector<std::uint32_t> found;
    for (int i = 0; i < changes->nelts; ++i) {
      const std::string_view path = APR_ARRAY_IDX(changes, i, pr_change).path;
      for (int depth = 1; depth <= pr_record_index::depths; ++depth) {
        std::string_view directory;
        if (!leading_components(path, depth, &directory))
          break;
        found.push_back(directory_hash(directory, depth));
      }
      if (found.size() > 4 * pr_record_index::most) {
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        if (found.size() > pr_record_index::most)
          return;
      }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.size() > pr_record_index::most)
      return;
    entry.first = static_cast<std::uint32_t>(index->hashes.size());
    index->hashes.insert(index->hashes.end(), found.begin(), found.end());
    entry.count = static_cast<std::uint16_t>(found.size());
    entry.kind = pr_record_index::listed;
  } catch (const std::bad_alloc &) {
    // Unnoted: such a record is read whenever it is asked for. A revision
    // noted before and written again must not keep its old note.
    if (static_cast<std::size_t>(revision) < index->revisions.size())
      index->revisions[static_cast<std::size_t>(revision)].kind =
          pr_record_index::every;
  }
}

// Whether the record of `revision` may hold a path at or below `prefix`:
// false only when the index knows that it holds none (or that the revision
// wrote no record).
bool
record_may_touch(const path_repo *repo, svn_revnum_t revision,
                 std::string_view prefix) {
  const pr_record_index *index = repo->index;
  if (prefix.empty() || revision < 0 ||
      static_cast<std::size_t>(revision) >= index->revisions.size())
    return true;
  const pr_record_index::summary &entry =
      index->revisions[static_cast<std::size_t>(revision)];
  if (entry.kind != pr_record_index::listed)
    return entry.kind == pr_record_index::every;
  const int components =
      1 + static_cast<int>(std::count(prefix.begin(), prefix.end(), '/'));
  const int depth = std::min(components, pr_record_index::depths);
  std::string_view directory;
  leading_components(prefix, depth, &directory);
  const auto begin = index->hashes.begin() + entry.first;
  return std::binary_search(begin, begin + entry.count,
                            directory_hash(directory, depth));
}

// Room for the decimal digits and sign of any revision number.
struct rev_key {
  char text[24];
  apr_ssize_t len;
};

rev_key
make_key(svn_revnum_t revision) {
  rev_key key;
  key.len = std::snprintf(key.text, sizeof key.text, "%ld",
                          static_cast<long>(revision));
  return key;
}

bool
is_snapshot(svn_revnum_t revision) {
  return revision > 0 && (revision & 1023) == 0;
}

pr_cache_entry &
slot(path_repo *repo, int i) {
  return APR_ARRAY_IDX(repo->cache, i, pr_cache_entry);
}

void
record_change(path_repo *repo, char action, const char *path) {
  pr_change &change = APR_ARRAY_PUSH(repo->changes, pr_change);
  change.action = action;
  change.path = apr_pstrdup(repo->changes_pool, path);
  repo->changes_size += static_cast<std::int32_t>(std::strlen(path) + 2);
}

void
drop_changes(path_repo *repo) {
  repo->changes_size = 0;
  apr_array_clear(repo->changes);
  apr_pool_clear(repo->changes_pool);
}

// Whether `path` is `prefix` or lies below it ("" holds every path).
bool
below(const char *path, const char *prefix, std::size_t prefix_len) {
  return std::strncmp(path, prefix, prefix_len) == 0 &&
         (prefix_len == 0 || path[prefix_len] == '/' ||
          path[prefix_len] == '\0');
}

// Calls `visit` with the action and path of every entry of one
// decompressed record, in order. Returns false when an entry lacks its
// terminator.
template <typename F>
bool
for_each_entry(const char *data, std::size_t length, F &&visit) {
  std::size_t pos = 0;
  while (pos < length) {
    char action = data[pos++];
    const void *end = std::memchr(data + pos, '\0', length - pos);
    if (!end)
      return false;
    visit(action, data + pos);
    pos = static_cast<const char *>(end) - data + 1;
  }
  return true;
}

// Replays one decompressed record over `target`, only the entries at or
// below `prefix` ("" for all). Returns false when an entry lacks its
// terminator.
bool
replay_entries(critbit_tree *target, const char *data, std::size_t length,
               const char *prefix = "") {
  const std::size_t prefix_len = std::strlen(prefix);
  return for_each_entry(data, length, [&](char action, const char *path) {
    if (!below(path, prefix, prefix_len))
      return;
    if (action == '+')
      critbit_insert(target, path);
    else
      critbit_delete(target, path);
  });
}

// A record of "paths.db" that was read back but does not decode.
vh::Error
decode_error(svn_revnum_t revision) {
  return vh::Error::createf(vh::FAILURE,
                            _("Error decoding tree delta for revision %ld"),
                            static_cast<long>(revision));
}

// The slot holding the tree of the last commit, or nullptr.
pr_cache_entry *
latest_slot(path_repo *repo) {
  if (repo->last_rev < 0)
    return nullptr;
  for (int i = 0; i < PR_CACHE_SLOTS; ++i)
    if (slot(repo, i).revision == repo->last_rev)
      return &slot(repo, i);
  return nullptr;
}

void
drop_slot(pr_cache_entry *entry) {
  critbit_clear(&entry->tree);
  entry->revision = -1;
}

// Applies the pending changes to `tree` as a replay of their record would.
// Returns false when memory ran out.
bool
apply_changes(const path_repo *repo, critbit_tree *tree) {
  for (int i = 0; i < repo->changes->nelts; ++i) {
    const pr_change &change = APR_ARRAY_IDX(repo->changes, i, pr_change);
    if (change.action == '+') {
      if (critbit_insert(tree, change.path) == CRITBIT_NO_MEMORY)
        return false;
    } else {
      critbit_delete(tree, change.path);
    }
  }
  return true;
}

// Brings the cache up to a successful commit of `revision`, before the
// pending changes are dropped. The slot holding the tree of the previous
// commit takes the pending changes and becomes the tree of `revision`, so
// that the questions about the revision committed last, which the dump asks
// for nearly every revision, need no rebuild. Any other slot at or above
// `revision` was rebuilt before these changes were recorded and is dropped.
void
advance_cache(path_repo *repo, svn_revnum_t revision) {
  pr_cache_entry *latest =
      revision > repo->last_rev ? latest_slot(repo) : nullptr;
  for (int i = 0; i < PR_CACHE_SLOTS; ++i) {
    pr_cache_entry &entry = slot(repo, i);
    if (&entry != latest && entry.revision >= revision)
      drop_slot(&entry);
  }
  if (!latest)
    return;
  if (apply_changes(repo, &latest->tree))
    latest->revision = revision;
  else
    drop_slot(latest);
}

int
insert_path(const char *str, void *data) noexcept {
  return critbit_insert(static_cast<critbit_tree *>(data), str) ==
                 CRITBIT_NO_MEMORY
             ? CRITBIT_NO_MEMORY
             : 0;
}

pr_subtree_entry &
subtree_slot(path_repo *repo, int i) {
  return APR_ARRAY_IDX(repo->subtrees, i, pr_subtree_entry);
}

void
drop_subtree(pr_subtree_entry *entry) {
  critbit_clear(&entry->tree);
  std::free(entry->prefix);
  entry->prefix = nullptr;
  entry->revision = -1;
}

apr_status_t
pr_cleanup(void *data) noexcept {
  auto *repo = static_cast<path_repo *>(data);
  critbit_clear(&repo->tree);
  for (int i = 0; i < PR_CACHE_SLOTS; ++i)
    critbit_clear(&slot(repo, i).tree);
  for (int i = 0; i < PR_SUBTREE_SLOTS; ++i)
    drop_subtree(&subtree_slot(repo, i));
  delete repo->recent;
  repo->recent = nullptr;
  delete repo->index;
  repo->index = nullptr;
  // A clean-up has nobody to hand a failure to.
  static_cast<void>(record_file_close(repo->db));
  return APR_SUCCESS;
}

// Empties the subtree slots at or above `revision`, which a commit of
// `revision` may have changed.
void
drop_subtrees_from(path_repo *repo, svn_revnum_t revision) {
  for (int i = 0; i < PR_SUBTREE_SLOTS; ++i)
    if (subtree_slot(repo, i).revision >= revision)
      drop_subtree(&subtree_slot(repo, i));
}

} // namespace

vh::Error
path_repo_create(const char *temp_dir, apr_pool_t *pool, path_repo **made) {
  *made = nullptr;
  apr_pool_t *own_pool = nullptr;
  apr_pool_create(&own_pool, pool);
  auto *repo =
      static_cast<path_repo *>(apr_pcalloc(own_pool, sizeof(path_repo)));
  repo->pool = own_pool;
  apr_pool_create(&repo->changes_pool, own_pool);
  critbit_init(&repo->tree);

  repo->changes = apr_array_make(own_pool, 1, sizeof(pr_change));
  repo->cache =
      apr_array_make(own_pool, PR_CACHE_SLOTS, sizeof(pr_cache_entry));
  for (int i = 0; i < PR_CACHE_SLOTS; ++i) {
    pr_cache_entry &entry = APR_ARRAY_PUSH(repo->cache, pr_cache_entry);
    entry.revision = -1;
    critbit_init(&entry.tree);
  }
  repo->cache_next = 0;
  repo->subtrees =
      apr_array_make(own_pool, PR_SUBTREE_SLOTS, sizeof(pr_subtree_entry));
  for (int i = 0; i < PR_SUBTREE_SLOTS; ++i) {
    pr_subtree_entry &entry = APR_ARRAY_PUSH(repo->subtrees, pr_subtree_entry);
    entry.revision = -1;
    entry.prefix = nullptr;
    critbit_init(&entry.tree);
  }
  repo->subtree_next = 0;
  repo->recent = new (std::nothrow) pr_record_cache;
  repo->index = new (std::nothrow) pr_record_index;
  repo->last_rev = 0;

  const char *path = apr_psprintf(pool, "%s/paths.db", temp_dir);
  repo->db = repo->recent && repo->index ? record_file_open(path, own_pool)
                                         : nullptr;
  if (!repo->db) {
    delete repo->recent;
    delete repo->index;
    const int reason = errno;
    apr_pool_destroy(own_pool);
    return vh::Error::createf(APR_FROM_OS_ERROR(reason),
                              _("Error creating path database (%s)"),
                              std::strerror(reason));
  }
  // Debian's snappy keeps no working state, so there is no compressor
  // environment to set up or release.
  apr_pool_cleanup_register(own_pool, repo, pr_cleanup, apr_pool_cleanup_null);
  *made = repo;
  return {};
}

vh::Error
path_repo_add(path_repo *repo, const char *path) {
  record_change(repo, '+', path);
  switch (critbit_insert(&repo->tree, path)) {
  case CRITBIT_INSERTED:
    return {};
  case CRITBIT_PRESENT:
    return vh::Error::createf(vh::FAILURE, _("Path '%s' is already present"),
                              path);
  case CRITBIT_NO_MEMORY:
    break;
  }
  return vh::Error::createf(APR_ENOMEM, _("Out of memory adding path '%s'"),
                            path);
}

vh::Error
path_repo_delete(path_repo *repo, const char *path, apr_pool_t *pool) {
  pr_collect collect{apr_array_make(pool, 16, sizeof(const char *)),
                     std::strlen(path), pool};
  critbit_walk_prefix(&repo->tree, path, pr_collect_path, &collect);
  for (int i = 0; i < collect.list->nelts; ++i) {
    const char *victim = APR_ARRAY_IDX(collect.list, i, const char *);
    record_change(repo, '-', victim);
    critbit_delete(&repo->tree, victim);
  }
  return {};
}

vh::Error
path_repo_commit(path_repo *repo, svn_revnum_t revision, apr_pool_t *pool) {
  if (!is_snapshot(revision) && repo->changes_size == 0) {
    advance_cache(repo, revision);
    drop_subtrees_from(repo, revision);
    repo->last_rev = revision;
    return {};
  }

  char *encoded;
  std::size_t encoded_len = 0;
  if (is_snapshot(revision)) {
    pr_collect collect{apr_array_make(pool, 1024, sizeof(const char *)), 0,
                       pool};
    if (critbit_walk_prefix(&repo->tree, "", pr_collect_path, &collect) != 0)
      return vh::Error::createf(vh::FAILURE, "%s",
                                _("Error encoding tree data for snapshot"));
    for (int i = 0; i < collect.list->nelts; ++i)
      encoded_len +=
          std::strlen(APR_ARRAY_IDX(collect.list, i, const char *)) + 2;
    encoded = static_cast<char *>(apr_palloc(pool, encoded_len + 1));
    char *out = encoded;
    for (int i = 0; i < collect.list->nelts; ++i) {
      const char *path = APR_ARRAY_IDX(collect.list, i, const char *);
      std::size_t len = std::strlen(path);
      *out++ = '+';
      std::memcpy(out, path, len + 1);
      out += len + 1;
    }
  } else {
    encoded_len = static_cast<std::size_t>(repo->changes_size);
    encoded = static_cast<char *>(apr_palloc(pool, encoded_len));
    char *out = encoded;
    for (int i = 0; i < repo->changes->nelts; ++i) {
      const pr_change &change = APR_ARRAY_IDX(repo->changes, i, pr_change);
      std::size_t len = std::strlen(change.path);
      *out++ = change.action;
      std::memcpy(out, change.path, len + 1);
      out += len + 1;
    }
  }

  std::size_t bound = compress_bound(encoded_len);
  auto *compressed = static_cast<char *>(apr_palloc(pool, bound));
  std::size_t compressed_len =
      compress_block({encoded, encoded_len}, {compressed, bound});
  if (compressed_len == 0)
    return vh::Error::createf(vh::FAILURE,
                              _("Error compressing tree data for revision %ld"),
                              static_cast<long>(revision));

  rev_key key = make_key(revision);
  // A revision committed again has a record anew.
  repo->recent->forget(revision);
  if (vh::Error err = record_file_put(repo->db, key.text, key.len, compressed,
                                      compressed_len))
    return vh::Error::wrapf(std::move(err),
                            _("Error storing paths for revision %ld"),
                            static_cast<long>(revision));
  index_record(repo->index, revision,
               is_snapshot(revision) ? nullptr : repo->changes);

  advance_cache(repo, revision);
  drop_subtrees_from(repo, revision);
  repo->last_rev = revision;
  drop_changes(repo);
  return {};
}

vh::Error
path_repo_discard(path_repo *repo, apr_pool_t *pool) {
  drop_changes(repo);
  critbit_clear(&repo->tree);
  // The tree of the last commit is usually cached: a copy of it spares the
  // replay of up to 1024 records.
  if (const pr_cache_entry *latest = latest_slot(repo)) {
    if (critbit_walk_prefix(&latest->tree, "", insert_path, &repo->tree) == 0)
      return {};
    critbit_clear(&repo->tree);
  }
  return pr_build_tree(repo, &repo->tree, repo->last_rev, pool);
}

namespace {

// Reads the record of `revision` into *data (decompressed, *length bytes).
// *present is false, and nothing is read, when the revision wrote none.
vh::Error
read_record(path_repo *repo, svn_revnum_t revision, apr_pool_t *pool,
            std::unique_ptr<char[]> *data, std::size_t *length,
            bool *present) {
  rev_key key = make_key(revision);
  *present = record_file_contains(repo->db, key.text, key.len);
  if (!*present)
    return {};
  std::size_t block_len = 0;
  char *block =
      record_file_get(repo->db, key.text, key.len, pool, &block_len);
  if (!block)
    return vh::Error::createf(vh::FAILURE,
                              _("Error fetching tree delta for revision %ld"),
                              static_cast<long>(revision));
  if (!compress_uncompressed_length({block, block_len}, length))
    return decode_error(revision);
  data->reset(new (std::nothrow) char[*length]);
  if (!*data)
    return vh::Error::createf(
        APR_ENOMEM, _("Out of memory decoding tree delta for revision %ld"),
        static_cast<long>(revision));
  if (!compress_uncompress({block, block_len}, {data->get(), *length}))
    return decode_error(revision);
  return {};
}

// Hands the decoded entries of the record of `revision`, when it wrote
// one, to `apply`, which returns false for entries that do not decode.
template <typename F>
vh::Error
with_record(path_repo *repo, svn_revnum_t revision, apr_pool_t *pool,
            F &&apply) {
  pr_record_cache *cache = repo->recent;
  if (auto it = cache->records.find(revision); it != cache->records.end())
    return apply(it->second.data(), it->second.size())
               ? vh::Error()
               : decode_error(revision);
  std::unique_ptr<char[]> data;
  std::size_t length = 0;
  bool present = false;
  if (vh::Error err =
          read_record(repo, revision, pool, &data, &length, &present))
    return err;
  if (present && !apply(data.get(), length))
    return decode_error(revision);
  if (present && length <= pr_record_cache::largest) {
    try {
      cache->records.emplace(revision, std::string(data.get(), length));
      cache->order.push_back(revision);
      cache->bytes += length;
      while (cache->bytes > pr_record_cache::budget && !cache->order.empty()) {
        cache->forget(cache->order.front());
        cache->order.pop_front();
      }
    } catch (const std::bad_alloc &) {
      // Not kept: the record is read again when asked for again.
    }
  }
  return {};
}

// An allocation failed while a tree was rebuilt.
vh::Error
rebuild_out_of_memory() {
  return vh::Error::createf(APR_ENOMEM, "%s",
                            _("Out of memory rebuilding a tree"));
}

// Replays over `target` the records from the latest snapshot at or below
// `revision` up to `revision`, only their entries at or below `prefix`
// ("" for all).
vh::Error
replay_records(path_repo *repo, critbit_tree *target, svn_revnum_t revision,
               const char *prefix, apr_pool_t *pool) {
  // Start at the snapshot at or below `revision`. A multiple of 1024 that
  // was never committed (the log replay of a subdirectory with kept
  // revision numbers commits only the revisions that touch it) has none:
  // then start at the snapshot before it, so that no path from before the
  // gap is lost; the change lists in between are replayed too.
  svn_revnum_t start = revision & ~svn_revnum_t{1023};
  while (start > 0) {
    rev_key key = make_key(start);
    if (record_file_contains(repo->db, key.text, key.len))
      break;
    start -= 1024;
  }
  if (revision >= 0 && start < 0)
    start = 0;

  vh::Pool iterpool(pool);
  for (svn_revnum_t i = start; i <= revision; ++i) {
    if (!record_may_touch(repo, i, prefix))
      continue;
    iterpool.clear();
    if (vh::Error err = with_record(
            repo, i, iterpool.get(), [&](const char *data, std::size_t length) {
              return replay_entries(target, data, length, prefix);
            }))
      return err;
  }
  return {};
}

// The slot of the tree cache holding `revision`, or nullptr.
const pr_cache_entry *
cached_slot(path_repo *repo, svn_revnum_t revision) {
  for (int i = 0; i < PR_CACHE_SLOTS; ++i)
    if (slot(repo, i).revision == revision)
      return &slot(repo, i);
  return nullptr;
}

// Whether the tree of `revision` can be had by undoing the changes made
// since: the revision was committed not long ago and no snapshot (which
// holds no change list) lies after it.
bool
undo_reaches(const path_repo *repo, svn_revnum_t revision) {
  if (revision < 0 || revision > repo->last_rev ||
      repo->last_rev - revision > 1023)
    return false;
  for (svn_revnum_t r = revision + 1; r <= repo->last_rev; ++r)
    if (is_snapshot(r))
      return false;
  return true;
}

// Appends to `collect` the paths at or below `prefix` at `revision`,
// ascending, for a revision near the last commit (undo_reaches): the
// current subtree, less the paths whose first change since was their
// addition, with those whose first change since was their deletion.
vh::Error
collect_undone(path_repo *repo, const char *prefix, svn_revnum_t revision,
               apr_pool_t *pool, pr_collect *collect) {
  const std::size_t prefix_len = std::strlen(prefix);
  try {
    // Each changed path and its first change since `revision`: the
    // changes are taken latest first, an earlier one overriding.
    std::map<std::string, char, std::less<>> first;
    auto note = [&](char action, const char *path) {
      if (below(path, prefix, prefix_len))
        first.insert_or_assign(path, action);
    };
    for (int i = repo->changes->nelts - 1; i >= 0; --i) {
      const pr_change &change = APR_ARRAY_IDX(repo->changes, i, pr_change);
      note(change.action, change.path);
    }
    vh::Pool iterpool(pool);
    std::vector<std::pair<char, const char *>> entries;
    for (svn_revnum_t r = repo->last_rev; r > revision; --r) {
      if (!record_may_touch(repo, r, prefix))
        continue;
      iterpool.clear();
      // The record's bytes last only as long as the call.
      if (vh::Error err = with_record(
              repo, r, iterpool.get(),
              [&](const char *data, std::size_t length) {
                entries.clear();
                if (!for_each_entry(data, length,
                                    [&](char action, const char *path) {
                                      entries.emplace_back(action, path);
                                    }))
                  return false;
                for (auto it = entries.rbegin(); it != entries.rend(); ++it)
                  note(it->first, it->second);
                return true;
              }))
        return err;
    }
    // Both in ascending order of bytes: merged. The current paths are
    // copied into the list's pool as they are walked, the changed ones as
    // they are put.
    apr_array_header_t *now = apr_array_make(pool, 16, sizeof(const char *));
    pr_collect current{now, prefix_len, collect->pool};
    critbit_walk_prefix(&repo->tree, prefix, pr_collect_path, &current);
    auto changed = first.begin();
    auto put = [&](const char *path) {
      APR_ARRAY_PUSH(collect->list, const char *) = path;
    };
    auto put_copy = [&](const std::string &path) {
      put(apr_pstrmemdup(collect->pool, path.data(), path.size()));
    };
    for (int i = 0; i < now->nelts; ++i) {
      const char *path = APR_ARRAY_IDX(now, i, const char *);
      for (; changed != first.end() && changed->first < path; ++changed)
        if (changed->second == '-')
          put_copy(changed->first);
      if (changed != first.end() && changed->first == path) {
        if (changed->second == '-')
          put(path);
        ++changed;
      } else {
        put(path);
      }
    }
    for (; changed != first.end(); ++changed)
      if (changed->second == '-')
        put_copy(changed->first);
  } catch (const std::bad_alloc &) {
    return rebuild_out_of_memory();
  }
  return {};
}

// Fills the empty `sub` with the paths at or below `prefix` at `revision`
// without rebuilding the whole tree. Near the last commit (undo_reaches)
// the subtree is taken as collect_undone finds it: a cost of the subtree
// and of the changes since. Elsewhere the records from the
// snapshot below `revision` are replayed, only their entries at or below
// `prefix`. `sub` may also hold paths that merely begin with `prefix`
// ("ab" for "a"), which the callers filter.
vh::Error
build_subtree(path_repo *repo, const char *prefix, svn_revnum_t revision,
              critbit_tree *sub, apr_pool_t *pool) {
  if (const pr_cache_entry *cached = cached_slot(repo, revision)) {
    if (critbit_walk_prefix(&cached->tree, prefix, insert_path, sub) != 0)
      return rebuild_out_of_memory();
    return {};
  }
  if (!undo_reaches(repo, revision))
    return replay_records(repo, sub, revision, prefix, pool);
  pr_collect collect{apr_array_make(pool, 16, sizeof(const char *)),
                     std::strlen(prefix), pool};
  if (vh::Error err = collect_undone(repo, prefix, revision, pool, &collect))
    return err;
  for (int i = 0; i < collect.list->nelts; ++i)
    if (critbit_insert(sub, APR_ARRAY_IDX(collect.list, i, const char *)) ==
        CRITBIT_NO_MEMORY)
      return rebuild_out_of_memory();
  return {};
}

// The slot of the subtree cache that holds the subtree of `prefix` at
// `revision`, built into the slot next in turn when none does.
vh::Error
cached_subtree(path_repo *repo, const char *prefix, svn_revnum_t revision,
               apr_pool_t *pool, const pr_subtree_entry **found) {
  *found = nullptr;
  for (int i = 0; i < PR_SUBTREE_SLOTS; ++i) {
    const pr_subtree_entry &candidate = subtree_slot(repo, i);
    if (candidate.revision == revision &&
        std::strcmp(candidate.prefix, prefix) == 0) {
      *found = &candidate;
      return {};
    }
  }
  pr_subtree_entry *entry = &subtree_slot(repo, repo->subtree_next);
  drop_subtree(entry);
  entry->prefix = strdup(prefix);
  if (!entry->prefix)
    return rebuild_out_of_memory();
  if (vh::Error err = build_subtree(repo, prefix, revision, &entry->tree,
                                    pool)) {
    // A partial subtree must never answer a later query.
    drop_subtree(entry);
    return err;
  }
  entry->revision = revision;
  repo->subtree_next = (repo->subtree_next + 1) % PR_SUBTREE_SLOTS;
  *found = entry;
  return {};
}

} // namespace

vh::Error
path_repo_subtree(path_repo *repo, const char *prefix, svn_revnum_t revision,
                  apr_pool_t *pool, apr_array_header_t **paths) {
  *paths = apr_array_make(pool, 16, sizeof(const char *));
  pr_collect collect{*paths, std::strlen(prefix), pool};
  if (revision < 0)
    return {};
  // A cached tree of the revision holds the subtree as it is.
  if (const pr_cache_entry *cached = cached_slot(repo, revision)) {
    critbit_walk_prefix(&cached->tree, prefix, pr_collect_path, &collect);
    return {};
  }
  if (undo_reaches(repo, revision))
    return collect_undone(repo, prefix, revision, pool, &collect);
  const pr_subtree_entry *entry = nullptr;
  if (vh::Error err = cached_subtree(repo, prefix, revision, pool, &entry))
    return err;
  critbit_walk_prefix(&entry->tree, prefix, pr_collect_path, &collect);
  return {};
}

vh::Error
pr_build_tree(path_repo *repo, critbit_tree *target, svn_revnum_t revision,
              apr_pool_t *pool) {
  return replay_records(repo, target, revision, "", pool);
}

vh::Error
pr_cached_tree(path_repo *repo, svn_revnum_t revision, apr_pool_t *pool,
               const critbit_tree **tree) {
  *tree = nullptr;
  for (int i = 0; i < PR_CACHE_SLOTS; ++i)
    if (slot(repo, i).revision == revision) {
      *tree = &slot(repo, i).tree;
      return {};
    }

  // The tree of the last commit is kept: the dump asks about that revision
  // more than about any other, and commits keep it current.
  int victim = repo->cache_next;
  if (&slot(repo, victim) == latest_slot(repo))
    victim = (victim + 1) % PR_CACHE_SLOTS;
  pr_cache_entry &entry = slot(repo, victim);
  critbit_clear(&entry.tree);
  if (vh::Error err = pr_build_tree(repo, &entry.tree, revision, pool)) {
    // A partial replay must never answer a later query.
    drop_slot(&entry);
    return err;
  }
  entry.revision = revision;
  repo->cache_next = (victim + 1) % PR_CACHE_SLOTS;
  *tree = &entry.tree;
  return {};
}

vh::Error
path_repo_exists(path_repo *repo, const char *path, svn_revnum_t revision,
                 apr_pool_t *pool, bool *exists) {
  *exists = false;
  if (revision < 0)
    return {};
  const critbit_tree *tree = nullptr;
  if (vh::Error err = pr_cached_tree(repo, revision, pool, &tree))
    return err;
  *exists = critbit_contains(tree, path) == 1;
  return {};
}

vh::Error
path_repo_check_parent(path_repo *repo, const char *parent, const char *name,
                       svn_revnum_t revision, apr_pool_t *pool, bool *exists) {
  const char *path =
      *parent ? apr_pstrcat(pool, parent, "/", name, SVN_VA_NULL) : name;
  if (!*parent || revision < 0 || cached_slot(repo, revision))
    return path_repo_exists(repo, path, revision, pool, exists);
  *exists = false;
  const pr_subtree_entry *entry = nullptr;
  if (vh::Error err = cached_subtree(repo, parent, revision, pool, &entry))
    return err;
  *exists = critbit_contains(&entry->tree, path) == 1;
  return {};
}

void
pr_forget_recent(path_repo *repo) {
  repo->recent->records.clear();
  repo->recent->order.clear();
  repo->recent->bytes = 0;
}

int
pr_collect_path(const char *str, void *data) noexcept {
  auto *collect = static_cast<pr_collect *>(data);
  std::size_t p = collect->prefix_len;
  if (p != 0 && str[p] != '/' && str[p] != '\0')
    return 0;
  APR_ARRAY_PUSH(collect->list, const char *) = apr_pstrdup(collect->pool, str);
  return 0;
}
