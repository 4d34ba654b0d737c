// Copies rebuilt from the dump's own stores; see copy_expansion.h.
#include "delta/copy_expansion.h"

#include "delta/copy_source.h"
#include "delta/text_store.h"
#include "history/path_repo.h"
#include "props/property_storage.h"
#include "util/diagnostics.h"
#include "util/path.h"

#include <apr_hash.h>
#include <apr_strings.h>
#include <svn_pools.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One node of a copy source's tree; its strings live in the editor's pool.
struct cx_entry {
  std::string_view key;        // relative to the source ("" is the source)
  const char *text = nullptr;  // a file's text in the store; null for a
                               // directory
  apr_hash_t *props = nullptr; // in the editor's pool
  // Its entries, as elements of the tree (which never move once built).
  std::vector<const cx_entry *> children;
};

// The tree of one copy source, its entries ascending by key, and where it
// comes from.
struct cx_tree {
  std::vector<cx_entry> entries;
  delta_copy_origin origin;
  // Only the root is taken: the untouched nodes below it are left out
  // (delta_withhold_copied).
  bool withheld = false;
};

// The entry `key` of `tree`, or null.
const cx_entry *
find_entry(const cx_tree &tree, std::string_view key) {
  auto it = std::lower_bound(
      tree.entries.begin(), tree.entries.end(), key,
      [](const cx_entry &entry, std::string_view k) { return entry.key < k; });
  return it != tree.entries.end() && it->key == key ? &*it : nullptr;
}

struct cx_edit {
  const svn_delta_editor_t *inner = nullptr;
  void *inner_baton = nullptr;
  text_store *texts = nullptr;
  apr_pool_t *pool = nullptr;
  // By the copy's target; each file of the trees holds a reference to its
  // text.
  std::map<std::string, cx_tree> sources;
};

// A directory or file baton.
struct cx_node {
  cx_edit *edit = nullptr;
  void *inner = nullptr;
  const char *path = nullptr; // as the drive names it
  apr_pool_t *pool = nullptr;
  // Inside a copy that is rebuilt: the source node the node stands for.
  // Null elsewhere, and for a node that is new inside such a copy.
  const cx_tree *tree = nullptr;
  std::string key; // of the source node in `tree`
  const cx_entry *source = nullptr;
  apr_hash_t *props = nullptr;   // the node's properties as the copy ends
  std::set<std::string, std::less<>> touched; // entries the replay sent
  const char *base_text = nullptr; // the text a delta applies to
  const char *new_text = nullptr;  // the replay's text (one reference)
};

template <typename T>
apr_status_t
destroy(void *data) noexcept {
  delete static_cast<T *>(data);
  return APR_SUCCESS;
}

template <typename T>
T *
make_owned(apr_pool_t *pool) {
  T *object = new T;
  apr_pool_cleanup_register(pool, object, destroy<T>, apr_pool_cleanup_null);
  return object;
}

// Runs `body`, with a failed allocation as an error: no exception leaves a
// callback of the drive.
template <typename F>
svn_error_t *
guarded(F &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return svn_error_create(APR_ENOMEM, nullptr, nullptr);
  }
}

const char *
base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

svn_error_t *
not_held(const char *what, const char *path) {
  return svn_error_createf(SVN_ERR_FS_NOT_FOUND, nullptr,
                           "The dump does not hold the %s '%s' of a copy",
                           what, path);
}

cx_node *
make_node(cx_edit *edit, void *inner, const char *path, apr_pool_t *pool) {
  auto *node = make_owned<cx_node>(pool);
  node->edit = edit;
  node->inner = inner;
  node->path = apr_pstrdup(pool, path);
  node->pool = pool;
  return node;
}

// Makes `node` stand for the source node `key` of `tree`, which must be of
// the node's kind.
svn_error_t *
stand_for(cx_node *node, const cx_tree *tree, const std::string &key,
          bool file) {
  const cx_entry *entry = find_entry(*tree, key);
  if (!entry || (entry->text != nullptr) != file)
    return not_held(file ? "file" : "directory", node->path);
  node->tree = tree;
  node->key = key;
  node->source = entry;
  node->props = apr_hash_copy(node->pool, entry->props);
  node->base_text = entry->text;
  return SVN_NO_ERROR;
}

// The tree of the copy whose target is `path`.
svn_error_t *
copy_tree(const cx_edit *edit, const char *path, const cx_tree **tree) {
  auto it = edit->sources.find(path);
  if (it == edit->sources.end())
    return not_held("source", path);
  *tree = &it->second;
  return SVN_NO_ERROR;
}

// The key in its parent's tree of the entry `path` of the rebuilt `parent`.
std::string
child_key(const cx_node *parent, const char *path) {
  return parent->key.empty() ? std::string(base_name(path))
                             : parent->key + "/" + base_name(path);
}

svn_error_t *
send_props(cx_edit *edit, void *inner, bool file, apr_hash_t *props,
           apr_pool_t *pool) {
  for (apr_hash_index_t *hi = apr_hash_first(pool, props); hi;
       hi = apr_hash_next(hi)) {
    const void *key = nullptr;
    void *value = nullptr;
    apr_hash_this(hi, &key, nullptr, &value);
    auto *name = static_cast<const char *>(key);
    auto *v = static_cast<const svn_string_t *>(value);
    SVN_ERR(file ? edit->inner->change_file_prop(inner, name, v, pool)
                 : edit->inner->change_dir_prop(inner, name, v, pool));
  }
  return SVN_NO_ERROR;
}

// The last component of a key.
std::string_view
key_name(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// "dir/name" in `pool` ("name" for an empty `dir`).
const char *
join(const char *dir, std::string_view name, apr_pool_t *pool) {
  const std::size_t length = std::strlen(dir);
  const std::size_t slash = length ? 1 : 0;
  auto *path =
      static_cast<char *>(apr_palloc(pool, length + slash + name.size() + 1));
  std::memcpy(path, dir, length);
  if (slash)
    path[length] = '/';
  std::memcpy(path + length + slash, name.data(), name.size());
  path[length + slash + name.size()] = '\0';
  return path;
}

// Lists the source node `entry` of a tree, and everything below it, at
// `path` and `depth` in `nodes` (of delta_copied_node, in the edit's pool).
void
list_whole(cx_edit *edit, apr_array_header_t *nodes, const cx_entry &entry,
           const char *path, int depth) {
  delta_copied_node &node = APR_ARRAY_PUSH(nodes, delta_copied_node);
  node.path = path;
  node.text = entry.text;
  node.props = entry.props;
  node.depth = depth;
  for (const cx_entry *child : entry.children)
    list_whole(edit, nodes, *child,
               join(path, key_name(child->key), edit->pool), depth + 1);
}

// Notes that the replay sent the entry `path` of `parent`.
void
touch(cx_node *parent, const char *path) {
  if (parent->source)
    parent->touched.insert(base_name(path));
}

void
set_prop(cx_node *node, const char *name, const svn_string_t *value) {
  apr_hash_set(node->props, apr_pstrdup(node->pool, name), APR_HASH_KEY_STRING,
               value ? svn_string_dup(value, node->pool) : nullptr);
}

svn_error_t *
cx_set_target_revision(void *edit_baton, svn_revnum_t revision,
                       apr_pool_t *pool) noexcept {
  auto *edit = static_cast<cx_edit *>(edit_baton);
  return edit->inner->set_target_revision(edit->inner_baton, revision, pool);
}

svn_error_t *
cx_open_root(void *edit_baton, svn_revnum_t base, apr_pool_t *pool,
             void **root_baton) noexcept {
  auto *edit = static_cast<cx_edit *>(edit_baton);
  return guarded([&]() -> svn_error_t * {
    void *inner = nullptr;
    SVN_ERR(edit->inner->open_root(edit->inner_baton, base, pool, &inner));
    *root_baton = make_node(edit, inner, "", pool);
    return SVN_NO_ERROR;
  });
}

svn_error_t *
cx_delete_entry(const char *path, svn_revnum_t revision, void *parent_baton,
                apr_pool_t *pool) noexcept {
  auto *parent = static_cast<cx_node *>(parent_baton);
  return guarded([&]() -> svn_error_t * {
    // Below a rebuilt copy the path only leaves the copy: the diff adds
    // the copy without it.
    if (parent->source) {
      touch(parent, path);
      return SVN_NO_ERROR;
    }
    return parent->edit->inner->delete_entry(path, revision, parent->inner,
                                             pool);
  });
}

svn_error_t *
add_node(const char *path, cx_node *parent, bool file,
         const char *copyfrom_path, apr_pool_t *pool, void **child_baton) {
  cx_edit *edit = parent->edit;
  touch(parent, path);
  void *inner = nullptr;
  SVN_ERR(file ? edit->inner->add_file(path, parent->inner, nullptr,
                                       SVN_INVALID_REVNUM, pool, &inner)
               : edit->inner->add_directory(path, parent->inner, nullptr,
                                            SVN_INVALID_REVNUM, pool, &inner));
  cx_node *node = make_node(edit, inner, path, pool);
  if (copyfrom_path) {
    print_debug("copy_expansion: %s from %s\n", node->path, copyfrom_path);
    const cx_tree *tree = nullptr;
    SVN_ERR(copy_tree(edit, node->path, &tree));
    SVN_ERR(stand_for(node, tree, "", file));
  }
  *child_baton = node;
  return SVN_NO_ERROR;
}

svn_error_t *
open_node(const char *path, cx_node *parent, bool file, svn_revnum_t base,
          apr_pool_t *pool, void **child_baton) {
  cx_edit *edit = parent->edit;
  void *inner = nullptr;
  if (!parent->source) {
    SVN_ERR(file ? edit->inner->open_file(path, parent->inner, base, pool,
                                          &inner)
                 : edit->inner->open_directory(path, parent->inner, base,
                                               pool, &inner));
    *child_baton = make_node(edit, inner, path, pool);
    return SVN_NO_ERROR;
  }
  // An entry of a rebuilt copy that the revision changes: the diff adds it
  // whole.
  touch(parent, path);
  SVN_ERR(file ? edit->inner->add_file(path, parent->inner, nullptr,
                                       SVN_INVALID_REVNUM, pool, &inner)
               : edit->inner->add_directory(path, parent->inner, nullptr,
                                            SVN_INVALID_REVNUM, pool, &inner));
  cx_node *node = make_node(edit, inner, path, pool);
  SVN_ERR(stand_for(node, parent->tree, child_key(parent, path), file));
  *child_baton = node;
  return SVN_NO_ERROR;
}

svn_error_t *
cx_add_directory(const char *path, void *parent_baton,
                 const char *copyfrom_path, svn_revnum_t, apr_pool_t *pool,
                 void **child_baton) noexcept {
  return guarded([&]() {
    return add_node(path, static_cast<cx_node *>(parent_baton), false,
                    copyfrom_path, pool, child_baton);
  });
}

svn_error_t *
cx_open_directory(const char *path, void *parent_baton, svn_revnum_t base,
                  apr_pool_t *pool, void **child_baton) noexcept {
  return guarded([&]() {
    return open_node(path, static_cast<cx_node *>(parent_baton), false, base,
                     pool, child_baton);
  });
}

svn_error_t *
cx_add_file(const char *path, void *parent_baton, const char *copyfrom_path,
            svn_revnum_t, apr_pool_t *pool, void **file_baton) noexcept {
  return guarded([&]() {
    return add_node(path, static_cast<cx_node *>(parent_baton), true,
                    copyfrom_path, pool, file_baton);
  });
}

svn_error_t *
cx_open_file(const char *path, void *parent_baton, svn_revnum_t base,
             apr_pool_t *pool, void **file_baton) noexcept {
  return guarded([&]() {
    return open_node(path, static_cast<cx_node *>(parent_baton), true, base,
                     pool, file_baton);
  });
}

svn_error_t *
cx_change_dir_prop(void *dir_baton, const char *name, const svn_string_t *value,
                   apr_pool_t *pool) noexcept {
  auto *node = static_cast<cx_node *>(dir_baton);
  if (!node->source)
    return node->edit->inner->change_dir_prop(node->inner, name, value, pool);
  set_prop(node, name, value);
  return SVN_NO_ERROR;
}

svn_error_t *
cx_change_file_prop(void *file_baton, const char *name,
                    const svn_string_t *value, apr_pool_t *pool) noexcept {
  auto *node = static_cast<cx_node *>(file_baton);
  if (!node->source)
    return node->edit->inner->change_file_prop(node->inner, name, value, pool);
  set_prop(node, name, value);
  return SVN_NO_ERROR;
}

svn_error_t *
cx_close_directory(void *dir_baton, apr_pool_t *pool) noexcept {
  auto *node = static_cast<cx_node *>(dir_baton);
  cx_edit *edit = node->edit;
  return guarded([&]() -> svn_error_t * {
    if (node->source && node->tree->withheld && node->key.empty()) {
      print_debug("copy_expansion: the untouched nodes of %s are left out\n",
                  node->path);
      SVN_ERR(delta_withhold_copied(node->inner, &node->tree->origin));
      SVN_ERR(send_props(edit, node->inner, false, node->props, pool));
    } else if (node->source) {
      // The entries that the replay did not touch come as the source has
      // them; the dump's editor takes them whole.
      apr_array_header_t *nodes =
          apr_array_make(edit->pool, 0, sizeof(delta_copied_node));
      for (const cx_entry *child : node->source->children) {
        const std::string_view name = key_name(child->key);
        if (node->touched.count(name))
          continue;
        list_whole(edit, nodes, *child, join(node->path, name, edit->pool), 0);
      }
      if (nodes->nelts)
        SVN_ERR(delta_add_copied(node->inner, nodes, &node->tree->origin));
      SVN_ERR(send_props(edit, node->inner, false, node->props, pool));
    }
    return edit->inner->close_directory(node->inner, pool);
  });
}

svn_error_t *
cx_absent_directory(const char *path, void *parent_baton,
                    apr_pool_t *pool) noexcept {
  auto *parent = static_cast<cx_node *>(parent_baton);
  return guarded([&]() {
    touch(parent, path);
    return parent->edit->inner->absent_directory(path, parent->inner, pool);
  });
}

svn_error_t *
cx_absent_file(const char *path, void *parent_baton,
               apr_pool_t *pool) noexcept {
  auto *parent = static_cast<cx_node *>(parent_baton);
  return guarded([&]() {
    touch(parent, path);
    return parent->edit->inner->absent_file(path, parent->inner, pool);
  });
}

svn_error_t *
cx_apply_textdelta(void *file_baton, const char *base_checksum,
                   apr_pool_t *pool, svn_txdelta_window_handler_t *handler,
                   void **handler_baton) noexcept {
  auto *node = static_cast<cx_node *>(file_baton);
  cx_edit *edit = node->edit;
  if (!node->source)
    return edit->inner->apply_textdelta(node->inner, base_checksum, pool,
                                        handler, handler_baton);
  // The delta is against the source's text; its result is sent whole at
  // the close.
  if (node->new_text)
    return svn_error_createf(SVN_ERR_STREAM_MALFORMED_DATA, nullptr,
                             "Two texts for '%s'", node->path);
  svn_stream_t *target = nullptr;
  const char *name = nullptr;
  SVN_ERR(text_store_new_text(edit->texts, &target, &name, node->pool));
  node->new_text = apr_pstrdup(node->pool, name);
  svn_stream_t *source = nullptr;
  SVN_ERR(text_store_read(edit->texts, node->base_text, &source, node->pool));
  svn_txdelta_apply(source, target, nullptr, node->path, node->pool, handler,
                    handler_baton);
  return SVN_NO_ERROR;
}

svn_error_t *
cx_close_file(void *file_baton, const char *text_checksum,
              apr_pool_t *pool) noexcept {
  auto *node = static_cast<cx_node *>(file_baton);
  cx_edit *edit = node->edit;
  if (!node->source)
    return edit->inner->close_file(node->inner, text_checksum, pool);
  // The replay's text is sealed first, so that it is named by its content
  // like every text the editor takes.
  const char *text = node->base_text;
  if (node->new_text)
    text = node->new_text =
        text_store_seal(edit->texts, node->new_text, node->pool);
  svn_error_t *err = delta_adopt_text(node->inner, text);
  if (!err)
    err = send_props(edit, node->inner, true, node->props, pool);
  if (!err)
    err = edit->inner->close_file(node->inner, nullptr, pool);
  if (node->new_text)
    text_store_unref(edit->texts, node->new_text);
  node->new_text = nullptr;
  return err;
}

svn_error_t *
cx_close_edit(void *edit_baton, apr_pool_t *pool) noexcept {
  auto *edit = static_cast<cx_edit *>(edit_baton);
  return edit->inner->close_edit(edit->inner_baton, pool);
}

svn_error_t *
cx_abort_edit(void *edit_baton, apr_pool_t *pool) noexcept {
  auto *edit = static_cast<cx_edit *>(edit_baton);
  return edit->inner->abort_edit(edit->inner_baton, pool);
}

// Drops the references of the sources' texts.
apr_status_t
release_texts(void *data) noexcept {
  auto *edit = static_cast<cx_edit *>(data);
  for (auto &source : edit->sources)
    for (const cx_entry &entry : source.second.entries)
      text_store_unref(edit->texts, entry.text);
  edit->sources.clear();
  return APR_SUCCESS;
}

// Takes only the root of the directory `source` into `tree`, as take_tree
// would: its untouched nodes are left out. False (and `tree` untouched)
// when the source is a file.
svn_error_t *
take_root(cx_edit *edit, const dump_context *ctx, const char *target,
          const char *source, svn_revnum_t at, cx_tree *tree, bool *taken) {
  *taken = false;
  const char *path = *source ? source : "/";
  if (*source && (at < 0 ? text_store_file(ctx->texts, source)
                         : text_store_file_at(ctx->texts, source, at)))
    return SVN_NO_ERROR;
  apr_hash_t *props = apr_hash_make(edit->pool);
  if (vh::Error err =
          at < 0 ? property_storage_peek(ctx->props, path, props, edit->pool)
                 : property_storage_peek_at(ctx->props, path, at, props,
                                            edit->pool))
    return err.release();
  tree->origin = {apr_pstrdup(edit->pool, target),
                  apr_pstrdup(edit->pool, source),
                  at >= 0 ? at : ctx->prepo->last_rev};
  tree->entries.emplace_back().props = props;
  tree->withheld = true;
  *taken = true;
  return SVN_NO_ERROR;
}

// Whether the untouched nodes of the copy to `target` (made by `change`,
// its source taken at the dump's revision `at`, -1 for the stores' last)
// may be left out: no later revision reads or changes the copy, the log
// lists nothing below it, and the dump keeps it from that revision.
bool
may_withhold(const dump_context *ctx, const untouched_copies *untouched,
             const log_revision *logrev, const char *target,
             const svn_log_changed_path2_t *change, svn_revnum_t at,
             apr_pool_t *pool) {
  if (!untouched || !*target ||
      !untouched_copies_has(untouched, logrev->revision, target) ||
      log_lists_below(logrev, target, pool))
    return false;
  svn_revnum_t local = -1;
  return delta_resolve_copy(ctx->sess, ctx->opts, ctx->revs,
                            change->copyfrom_path, change->copyfrom_rev,
                            &local) == CPI_COPY &&
         local == (at >= 0 ? at : ctx->prepo->last_rev);
}

// Takes the tree of `source` (subtree-relative, "" for the subtree root)
// of the copy to `target` into `tree`: as the stores hold it now, or with
// `at` (not negative) as they kept it from the end of the dump's revision
// `at`.
svn_error_t *
take_tree(cx_edit *edit, const dump_context *ctx, const char *target,
          const char *source, svn_revnum_t at, cx_tree *tree,
          apr_pool_t *scratch) {
  // Now the stores stand at the revision committed last.
  tree->origin = {apr_pstrdup(edit->pool, target),
                  apr_pstrdup(edit->pool, source),
                  at >= 0 ? at : ctx->prepo->last_rev};
  std::vector<cx_entry> &entries = tree->entries;
  // The paths live as long as the tree, whose keys are their ends.
  apr_array_header_t *paths = nullptr;
  if (at < 0) {
    paths = apr_array_make(edit->pool, 16, sizeof(const char *));
    pr_collect collect{paths, std::strlen(source), edit->pool};
    critbit_walk_prefix(&ctx->prepo->tree, source, pr_collect_path, &collect);
  } else if (vh::Error err = path_repo_subtree(ctx->prepo, source, at,
                                               edit->pool, &paths)) {
    return err.release();
  }
  const std::size_t skip = *source ? std::strlen(source) + 1 : 0;
  entries.reserve(static_cast<std::size_t>(paths->nelts) + 1);
  if (!*source)
    entries.emplace_back();
  for (int i = 0; i < paths->nelts; ++i) {
    const char *path = APR_ARRAY_IDX(paths, i, const char *);
    const std::size_t length = std::strlen(path);
    // The paths ascend, and so do their keys.
    const std::string_view key =
        length > skip ? std::string_view(path + skip, length - skip)
                      : std::string_view();
    if (key.empty() && !entries.empty())
      continue; // the subtree root, taken already
    cx_entry &entry = entries.emplace_back();
    entry.key = key;
    const char *text = !*path   ? nullptr
                       : at < 0 ? text_store_file(ctx->texts, path)
                                : text_store_file_at(ctx->texts, path, at);
    if (text) {
      // The path's text may change during the drive: the name is kept.
      entry.text = apr_pstrdup(edit->pool, text);
      text_store_ref(ctx->texts, text);
    }
  }
  if (entries.empty() || !entries.front().key.empty())
    return not_held("source", source);
  // Most nodes have no properties: they share one empty table, and only a
  // node with some gets a table of its own.
  apr_hash_t *none = apr_hash_make(edit->pool);
  apr_hash_t *found = apr_hash_make(scratch);
  for (cx_entry &entry : entries) {
    const std::string_view key = entry.key;
    apr_hash_clear(found);
    // A key ends the path that it came from.
    const char *path = key.empty() ? (*source ? source : "/")
                       : *source   ? key.data() - skip
                                   : key.data();
    if (vh::Error err =
            at < 0 ? property_storage_peek(ctx->props, path, found, edit->pool)
                   : property_storage_peek_at(ctx->props, path, at, found,
                                              edit->pool))
      return err.release();
    entry.props = apr_hash_count(found) ? apr_hash_copy(edit->pool, found)
                                        : none;
    if (key.empty())
      continue;
    const std::size_t slash = key.rfind('/');
    auto *parent = const_cast<cx_entry *>(find_entry(
        *tree, slash == std::string_view::npos ? std::string_view()
                                               : key.substr(0, slash)));
    if (!parent || parent->text)
      return not_held("directory",
                      apr_pstrmemdup(scratch, key.data(), key.size()));
    parent->children.push_back(&entry);
  }
  return SVN_NO_ERROR;
}

} // namespace

svn_error_t *
copy_expansion_editor(const svn_delta_editor_t **editor, void **edit_baton,
                      const svn_delta_editor_t *inner, void *inner_baton,
                      const dump_context *ctx, const log_revision *logrev,
                      const apr_array_header_t *copies, svn_revnum_t current,
                      const untouched_copies *untouched, apr_pool_t *pool) {
  return guarded([&]() -> svn_error_t * {
    auto *edit = make_owned<cx_edit>(pool);
    edit->inner = inner;
    edit->inner_baton = inner_baton;
    edit->texts = ctx->texts;
    edit->pool = pool;
    apr_pool_cleanup_register(pool, edit, release_texts, apr_pool_cleanup_null);
    const char *subtree = session_subtree(ctx->sess);
    apr_pool_t *scratch = svn_pool_create(pool);
    for (int i = 0; i < copies->nelts; ++i) {
      const char *target = APR_ARRAY_IDX(copies, i, const char *);
      const auto *change = static_cast<const svn_log_changed_path2_t *>(
          apr_hash_get(logrev->changed_paths, target, APR_HASH_KEY_STRING));
      if (!change || !change->copyfrom_path ||
          !path_is_inside(subtree, change->copyfrom_path))
        return not_held("source", target);
      const char *source = path_skip_prefix(subtree, change->copyfrom_path);
      // What the user may not read there the stores never had, while the
      // copy may be readable where it lands.
      if (ctx->unreadable)
        for (const std::string &hidden : *ctx->unreadable)
          if (path_is_inside(source, hidden.c_str()) ||
              path_is_inside(hidden.c_str(), source))
            return svn_error_createf(
                SVN_ERR_AUTHZ_UNREADABLE, nullptr,
                "The source '%s' of the copy to '%s' holds paths that "
                "cannot be read",
                source, target);
      // The stores stand at `current`, and the subtree has not changed
      // since; an older source is rebuilt from what they kept.
      svn_revnum_t at = -1;
      if (change->copyfrom_rev < current) {
        at = revision_map_local_of(ctx->revs, change->copyfrom_rev);
        if (at < 0)
          return not_held("source", target);
        if (!text_store_keeps(ctx->texts, at) ||
            !property_storage_keeps(ctx->props, at))
          return svn_error_createf(
              SVN_ERR_UNSUPPORTED_FEATURE, nullptr,
              "The stores no longer keep what the source '%s' of the copy "
              "to '%s' held in revision %ld",
              source, target, static_cast<long>(at));
      }
      cx_tree &tree = edit->sources[target];
      bool taken = false;
      if (may_withhold(ctx, untouched, logrev, target, change, at, scratch))
        SVN_ERR(take_root(edit, ctx, target, source, at, &tree, &taken));
      if (!taken)
        SVN_ERR(take_tree(edit, ctx, target, source, at, &tree, scratch));
      svn_pool_clear(scratch);
    }
    svn_pool_destroy(scratch);

    svn_delta_editor_t *table = svn_delta_default_editor(pool);
    table->set_target_revision = cx_set_target_revision;
    table->open_root = cx_open_root;
    table->delete_entry = cx_delete_entry;
    table->add_directory = cx_add_directory;
    table->open_directory = cx_open_directory;
    table->change_dir_prop = cx_change_dir_prop;
    table->close_directory = cx_close_directory;
    table->absent_directory = cx_absent_directory;
    table->add_file = cx_add_file;
    table->open_file = cx_open_file;
    table->apply_textdelta = cx_apply_textdelta;
    table->change_file_prop = cx_change_file_prop;
    table->close_file = cx_close_file;
    table->absent_file = cx_absent_file;
    table->close_edit = cx_close_edit;
    table->abort_edit = cx_abort_edit;
    *editor = table;
    *edit_baton = edit;
    return SVN_NO_ERROR;
  });
}
