// Recorded editor drives; see drive_record.h.
//
// A recording is a sequence of calls. Each call is one operation byte, then
// its arguments: numbers as 8 bytes, strings length-prefixed (absent ones as
// length -1). Every directory and file baton that the drive opens is given
// the next number, counted from 1 for the root; later calls name their baton
// by that number. A text delta is its window calls, each naming its file,
// until an end-of-delta call.
#include "repos/drive_record.h"

#include <apr_strings.h>
#include <svn_pools.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each recorded call starts with one of these operation bytes. replay_calls dispatches on the byte
// and reports any other value as corrupt, so recording and replay must agree on every value here.
enum op : std::uint8_t {
  OP_TARGET_REVISION = 'T',
  OP_OPEN_ROOT = 'R',
  OP_DELETE_ENTRY = 'D',
  OP_ADD_DIRECTORY = 'a',
  OP_OPEN_DIRECTORY = 'o',
  OP_CHANGE_DIR_PROP = 'p',
  OP_CLOSE_DIRECTORY = 'c',
  OP_ABSENT_DIRECTORY = 'x',
  OP_ADD_FILE = 'A',
  OP_OPEN_FILE = 'O',
  OP_APPLY_TEXTDELTA = 't',
  OP_WINDOW = 'w',
  OP_WINDOW_END = 'W',
  OP_CHANGE_FILE_PROP = 'P',
  OP_CLOSE_FILE = 'C',
  OP_ABSENT_FILE = 'X',
  OP_CLOSE_EDIT = 'E',
  OP_ABORT_EDIT = 'Z',
};

// The edit baton of the recording editor, shared by every node baton through rec_node::edit.
// drive_record_editor fills it in the caller's pool.
struct rec_edit {
  byte_spool *spool;
  const std::atomic<bool> *stop;
  // Number for the next recorded directory or file baton. It starts at 1 and is taken only by
  // recorded batons, so the numbers stay dense in recording order.
  std::int64_t next_id;
  // A replay's root, or null for a diff's drive.
  const char *replay_root;
  // Length of replay_root, or 0 without a replay. A replay whose root is the empty string records
  // paths and the root as they come, like a diff.
  std::size_t replay_root_len;
  // Paths relative to the replay's root whose deletions are left out of the recording;
  // rec_delete_entry scans this list linearly.
  const apr_array_header_t *replaced; // of a replay; may be null
  const apr_array_header_t *copies;   // of a replay; may be null
  // Set only when no replay is given (drive_record_editor ignores `linked` for a replay).
  diff_as_replay *linked;             // of a diff; may be null
};

// The baton that the recording editor hands out for every directory and file, allocated in the
// pool the driver passes for that node.
struct rec_node {
  rec_edit *edit;
  std::int64_t id; // 0: a directory of a replay outside its root
  // Set only for a file added without copy history; rec_close_file uses this with has_text to
  // write an empty text for a replay.
  bool added_file; // added without history
  bool has_text;   // a text delta was recorded
};

// Error for an add or delete under an outside directory whose path is the replay's root or one of
// its parents.
svn_error_t *
replay_root_touched(const char *path) {
  return svn_error_createf(SVN_ERR_UNSUPPORTED_FEATURE, nullptr,
                           "The replay adds or deletes '%s', at or above "
                           "its root",
                           path);
}

// The state of a call: stopped, or the spool broken, or fine.
svn_error_t *
check(const rec_edit *edit) {
  // Stop is tested before the spool's state, so once stop is set every call reports cancellation,
  // even if the spool has also failed.
  if (edit->stop->load())
    return svn_error_create(SVN_ERR_CANCELLED, nullptr, nullptr);
  if (edit->spool->failed())
    return svn_error_create(SVN_ERR_IO_WRITE_ERROR, nullptr,
                            "Can't write to a temporary file");
  return SVN_NO_ERROR;
}

// The check comes before the write, so no operation byte is appended after a stop or a spool
// failure. The arguments that follow are covered by the check at the end of each call.
svn_error_t *
put_op(rec_edit *edit, op code) {
  SVN_ERR(check(edit));
  edit->spool->append_u8(code);
  return SVN_NO_ERROR;
}

// A null value, such as a property deletion, is written as an absent string. Replay then hands the
// editor null rather than an empty string.
void
put_string(rec_edit *edit, const svn_string_t *value) {
  if (value)
    edit->spool->append_str(value->data, value->len);
  else
    edit->spool->append_str(nullptr, 0);
}

// An outside node gets id 0 and takes no number, because nothing is recorded for it. Every other
// caller records exactly one opening call, and push_node registers one baton per such call. This
// keeps numbers in step between recording and replay.
rec_node *
new_node(rec_edit *edit, apr_pool_t *pool, bool outside = false) {
  auto *node = static_cast<rec_node *>(apr_palloc(pool, sizeof(rec_node)));
  node->edit = edit;
  node->id = outside ? 0 : edit->next_id++;
  node->added_file = false;
  node->has_text = false;
  return node;
}

bool
outside(const void *baton) {
  return static_cast<const rec_node *>(baton)->id == 0;
}

// A replay names paths from the repository root: a recorded path is made
// relative to the replay's root, as a diff's drive names it.
const char *
recorded_path(const rec_edit *edit, const char *path) {
  // Skips the root and the slash after it. For example, root "trunk" (length 5) and path
  // "trunk/a/b" give "a/b". The path must lie below the root; only children of recorded nodes
  // reach this function.
  if (!edit->replay_root || edit->replay_root_len == 0)
    return path;
  return path + edit->replay_root_len + 1;
}

// Whether `path`, a child of a directory outside the replay's root, is the
// root or one of its parents.
bool
leads_to_root(const rec_edit *edit, const char *path) {
  // Example with root "trunk/src": path "trunk" gives n=5, the prefix matches and root[5] is '/',
  // so true. Path "trunk/src" ends at root[9]=='\0', so true. Path "trunkx" fails the prefix, and
  // "tr" fails because root[2] is 'u'.
  std::size_t n = std::strlen(path);
  return n <= edit->replay_root_len &&
         std::strncmp(edit->replay_root, path, n) == 0 &&
         (edit->replay_root[n] == '\0' || edit->replay_root[n] == '/');
}

svn_error_t *
rec_set_target_revision(void *edit_baton, svn_revnum_t rev,
                        apr_pool_t *) noexcept {
  auto *edit = static_cast<rec_edit *>(edit_baton);
  // Recorded as the operation byte and then the revision as 8 bytes; the check after the call
  // catches a failed write of the revision.
  SVN_ERR(put_op(edit, OP_TARGET_REVISION));
  edit->spool->append_i64(rev);
  return check(edit);
}

svn_error_t *
rec_open_root(void *edit_baton, svn_revnum_t base, apr_pool_t *pool,
              void **root_baton) noexcept {
  auto *edit = static_cast<rec_edit *>(edit_baton);
  // With a non-empty replay root, the repository root becomes an outside node and nothing is
  // written. The drive's root is recorded later, when record_open reaches the replay root's path.
  if (edit->replay_root && edit->replay_root_len > 0) {
    // The repository root, above the replay's root: not recorded.
    *root_baton = new_node(edit, pool, true);
    return check(edit);
  }
  SVN_ERR(put_op(edit, OP_OPEN_ROOT));
  edit->spool->append_i64(base);
  *root_baton = new_node(edit, pool);
  return check(edit);
}

// Writes the start of a call on a child of `parent_baton`: the operation,
// the child's path and the parent's number.
svn_error_t *
put_child(op code, const char *path, void *parent_baton, rec_edit **edit) {
  // The parent's edit is handed back through *edit so callers can append the call's remaining
  // arguments. The order is operation, path, parent number, which matches the order in which
  // replay_calls reads a child call.
  auto *parent = static_cast<rec_node *>(parent_baton);
  *edit = parent->edit;
  SVN_ERR(put_op(*edit, code));
  (*edit)->spool->append_cstr(recorded_path(*edit, path));
  (*edit)->spool->append_i64(parent->id);
  return SVN_NO_ERROR;
}

// Whether `path` is one of `paths` (ascending; may be null).
bool
listed(const apr_array_header_t *paths, const char *path) {
  // A null list matches nothing, so a replay without a copies list rejects every copy in
  // record_add. The binary search needs the list sorted by strcmp.
  if (!paths)
    return false;
  auto *first = reinterpret_cast<const char *const *>(paths->elts);
  auto *last = first + paths->nelts;
  auto *at = std::lower_bound(first, last, path, [](const char *a, const char *b) {
    return std::strcmp(a, b) < 0;
  });
  return at != last && std::strcmp(*at, path) == 0;
}

svn_error_t *
rec_delete_entry(const char *path, svn_revnum_t rev, void *parent_baton,
                 apr_pool_t *) noexcept {
  // Under an outside directory, deleting the replay root or one of its parents is an error. Any
  // other deletion there lies outside the root and is dropped.
  if (outside(parent_baton))
    return leads_to_root(static_cast<rec_node *>(parent_baton)->edit, path)
               ? replay_root_touched(path)
               : SVN_NO_ERROR;
  rec_edit *edit = static_cast<rec_node *>(parent_baton)->edit;
  const char *recorded = recorded_path(edit, path);
  // A replaced path's deletion is skipped, and only the usual check is returned.
  for (int i = 0; edit->replaced && i < edit->replaced->nelts; ++i)
    if (std::strcmp(recorded, APR_ARRAY_IDX(edit->replaced, i,
                                            const char *)) == 0)
      return check(edit);
  SVN_ERR(put_child(OP_DELETE_ENTRY, path, parent_baton, &edit));
  edit->spool->append_i64(rev);
  return check(edit);
}

svn_error_t *
record_add(op code, const char *path, void *parent_baton,
           const char *copyfrom_path, svn_revnum_t copyfrom_rev,
           apr_pool_t *pool, void **child_baton) {
  // Under an outside directory, an add of the root or a parent fails. Other adds give outside
  // children, so their whole subtree is left unrecorded.
  if (outside(parent_baton)) {
    rec_edit *edit = static_cast<rec_node *>(parent_baton)->edit;
    if (leads_to_root(edit, path))
      return replay_root_touched(path);
    *child_baton = new_node(edit, pool, true);
    return SVN_NO_ERROR;
  }
  rec_edit *edit = static_cast<rec_node *>(parent_baton)->edit;
  // Only a replay checks copy sources, because only a replay has replay_root set. A diff's copies,
  // including those made by linked opens, pass unchecked.
  if (copyfrom_path && edit->replay_root &&
      !listed(edit->copies, recorded_path(edit, path)))
    return svn_error_createf(SVN_ERR_UNSUPPORTED_FEATURE, nullptr,
                             "The replay copies '%s' from a source that the "
                             "dump does not hold",
                             path);
  // Written as operation, path, parent number, copy source (absent when null), copy revision.
  // replay_calls reads the add arguments in this same order.
  SVN_ERR(put_child(code, path, parent_baton, &edit));
  edit->spool->append_cstr(copyfrom_path);
  edit->spool->append_i64(copyfrom_rev);
  rec_node *node = new_node(edit, pool);
  node->added_file = code == OP_ADD_FILE && !copyfrom_path;
  *child_baton = node;
  return check(edit);
}

svn_error_t *
record_open(op code, const char *path, void *parent_baton, svn_revnum_t base,
            apr_pool_t *pool, void **child_baton) {
  if (outside(parent_baton)) {
    rec_edit *edit = static_cast<rec_node *>(parent_baton)->edit;
    // Opening the replay root's own path from outside is recorded as the drive's root, and the
    // root takes the next number. Opening a file of the same name does not match this case.
    if (code == OP_OPEN_DIRECTORY && std::strcmp(path, edit->replay_root) == 0) {
      // The replay's root: the root of the recorded drive.
      SVN_ERR(put_op(edit, OP_OPEN_ROOT));
      edit->spool->append_i64(base);
      *child_baton = new_node(edit, pool);
      return check(edit);
    }
    *child_baton = new_node(edit, pool, true);
    return SVN_NO_ERROR;
  }
  rec_edit *edit = static_cast<rec_node *>(parent_baton)->edit;
  // When the opened path is a link target, the open is recorded as an add with the link's source
  // and revision as history, and the base revision is dropped. lower_bound needs links sorted
  // ascending by target under strcmp.
  if (diff_as_replay *linked = edit->linked) {
    // A linked copy: the diff opens it as its source.
    const diff_link *last = linked->links + linked->count;
    const diff_link *link = std::lower_bound(
        linked->links, last, path, [](const diff_link &l, const char *p) {
          return std::strcmp(l.target, p) < 0;
        });
    if (link != last && std::strcmp(link->target, path) == 0) {
      ++linked->opened;
      return record_add(code == OP_OPEN_FILE ? OP_ADD_FILE : OP_ADD_DIRECTORY,
                        path, parent_baton, link->source, link->revision,
                        pool, child_baton);
    }
  }
  // Written as operation, path, parent number, base revision.
  SVN_ERR(put_child(code, path, parent_baton, &edit));
  edit->spool->append_i64(base);
  *child_baton = new_node(edit, pool);
  return check(edit);
}

svn_error_t *
record_prop(op code, void *baton, const char *name, const svn_string_t *value) {
  // Property changes on outside nodes are dropped; recorded ones are operation, node number, name,
  // value (absent for a deletion).
  if (outside(baton))
    return SVN_NO_ERROR;
  auto *node = static_cast<rec_node *>(baton);
  rec_edit *edit = node->edit;
  SVN_ERR(put_op(edit, code));
  edit->spool->append_i64(node->id);
  edit->spool->append_cstr(name);
  put_string(edit, value);
  return check(edit);
}

// An absent entry opens no baton, so it takes no number; only operation, path and parent number
// are written.
svn_error_t *
record_absent(op code, const char *path, void *parent_baton) {
  if (outside(parent_baton))
    return SVN_NO_ERROR;
  rec_edit *edit = nullptr;
  SVN_ERR(put_child(code, path, parent_baton, &edit));
  return check(edit);
}

svn_error_t *
rec_add_directory(const char *path, void *parent_baton,
                  const char *copyfrom_path, svn_revnum_t copyfrom_rev,
                  apr_pool_t *pool, void **child_baton) noexcept {
  return record_add(OP_ADD_DIRECTORY, path, parent_baton, copyfrom_path,
                    copyfrom_rev, pool, child_baton);
}

svn_error_t *
rec_open_directory(const char *path, void *parent_baton, svn_revnum_t base,
                   apr_pool_t *pool, void **child_baton) noexcept {
  return record_open(OP_OPEN_DIRECTORY, path, parent_baton, base, pool,
                     child_baton);
}

svn_error_t *
rec_change_dir_prop(void *baton, const char *name, const svn_string_t *value,
                    apr_pool_t *) noexcept {
  return record_prop(OP_CHANGE_DIR_PROP, baton, name, value);
}

svn_error_t *
rec_close_directory(void *baton, apr_pool_t *) noexcept {
  if (outside(baton))
    return SVN_NO_ERROR;
  auto *node = static_cast<rec_node *>(baton);
  // After this call replay destroys the directory's pool and marks its number closed.
  SVN_ERR(put_op(node->edit, OP_CLOSE_DIRECTORY));
  node->edit->spool->append_i64(node->id);
  return check(node->edit);
}

svn_error_t *
rec_absent_directory(const char *path, void *parent_baton,
                     apr_pool_t *) noexcept {
  return record_absent(OP_ABSENT_DIRECTORY, path, parent_baton);
}

svn_error_t *
rec_add_file(const char *path, void *parent_baton, const char *copyfrom_path,
             svn_revnum_t copyfrom_rev, apr_pool_t *pool,
             void **file_baton) noexcept {
  return record_add(OP_ADD_FILE, path, parent_baton, copyfrom_path,
                    copyfrom_rev, pool, file_baton);
}

svn_error_t *
rec_open_file(const char *path, void *parent_baton, svn_revnum_t base,
              apr_pool_t *pool, void **file_baton) noexcept {
  return record_open(OP_OPEN_FILE, path, parent_baton, base, pool, file_baton);
}

// The window handler for recorded files only; rec_apply_textdelta gives outside files the no-op
// handler. A null window ends the delta and is written as OP_WINDOW_END with the file's number.
svn_error_t *
rec_window(svn_txdelta_window_t *window, void *baton) noexcept {
  auto *node = static_cast<rec_node *>(baton);
  rec_edit *edit = node->edit;
  if (!window) {
    SVN_ERR(put_op(edit, OP_WINDOW_END));
    edit->spool->append_i64(node->id);
    return check(edit);
  }
  // Written as operation, file number, sview_offset, sview_len, tview_len, src_ops, num_ops. Then,
  // for each op, the action byte, offset and length, and last new_data (absent when null).
  // replay_window reads the same order.
  SVN_ERR(put_op(edit, OP_WINDOW));
  byte_spool *s = edit->spool;
  s->append_i64(node->id);
  s->append_i64(window->sview_offset);
  s->append_i64(static_cast<std::int64_t>(window->sview_len));
  s->append_i64(static_cast<std::int64_t>(window->tview_len));
  s->append_i64(window->src_ops);
  s->append_i64(window->num_ops);
  for (int i = 0; i < window->num_ops; ++i) {
    const svn_txdelta_op_t &o = window->ops[i];
    s->append_u8(static_cast<std::uint8_t>(o.action_code));
    s->append_i64(static_cast<std::int64_t>(o.offset));
    s->append_i64(static_cast<std::int64_t>(o.length));
  }
  put_string(edit, window->new_data);
  return check(edit);
}

// A call on a file that names a checksum (or none).
svn_error_t *
record_checksum(op code, rec_node *node, const char *checksum) {
  SVN_ERR(put_op(node->edit, code));
  node->edit->spool->append_i64(node->id);
  node->edit->spool->append_cstr(checksum);
  return check(node->edit);
}

svn_error_t *
rec_apply_textdelta(void *file_baton, const char *base_checksum, apr_pool_t *,
                    svn_txdelta_window_handler_t *handler,
                    void **handler_baton) noexcept {
  auto *node = static_cast<rec_node *>(file_baton);
  // An outside file's delta is consumed by the no-op handler, so no window of it reaches the
  // spool.
  if (outside(node)) {
    *handler = svn_delta_noop_window_handler;
    *handler_baton = nullptr;
    return SVN_NO_ERROR;
  }
  *handler = rec_window;
  *handler_baton = node;
  node->has_text = true;
  return record_checksum(OP_APPLY_TEXTDELTA, node, base_checksum);
}

svn_error_t *
rec_change_file_prop(void *baton, const char *name, const svn_string_t *value,
                     apr_pool_t *) noexcept {
  return record_prop(OP_CHANGE_FILE_PROP, baton, name, value);
}

svn_error_t *
rec_close_file(void *baton, const char *text_checksum, apr_pool_t *) noexcept {
  auto *node = static_cast<rec_node *>(baton);
  if (outside(node))
    return SVN_NO_ERROR;
  // A replay's added file without history and without a delta gets an empty one here:
  // apply_textdelta with no base checksum, then at once the end of the delta. This comes before
  // close_file, which must come last for the file.
  if (node->edit->replay_root && node->added_file && !node->has_text) {
    // An empty text, as a diff drive sends it for every added file.
    SVN_ERR(record_checksum(OP_APPLY_TEXTDELTA, node, nullptr));
    SVN_ERR(rec_window(nullptr, node));
  }
  return record_checksum(OP_CLOSE_FILE, node, text_checksum);
}

svn_error_t *
rec_absent_file(const char *path, void *parent_baton, apr_pool_t *) noexcept {
  return record_absent(OP_ABSENT_FILE, path, parent_baton);
}

svn_error_t *
rec_close_edit(void *edit_baton, apr_pool_t *) noexcept {
  // Only the operation byte is written; put_op refuses after a stop or a spool failure.
  return put_op(static_cast<rec_edit *>(edit_baton), OP_CLOSE_EDIT);
}

svn_error_t *
rec_abort_edit(void *edit_baton, apr_pool_t *) noexcept {
  auto *edit = static_cast<rec_edit *>(edit_baton);
  // An aborted drive is recorded only while the recording is still wanted.
  if (!edit->stop->load() && !edit->spool->failed())
    edit->spool->append_u8(OP_ABORT_EDIT);
  return SVN_NO_ERROR;
}

// The replay: the recorded batons by number, each with the pool it lives
// in, and the window handler of the file whose delta is being applied.
struct replay_node {
  // The editor's baton for this number; each number's pool comes from replay_calls.
  void *baton = nullptr;
  // Null once the baton is closed; get_node then rejects its number.
  apr_pool_t *pool = nullptr;
  // Set by apply_textdelta and cleared at the end of the delta; while it is null, windows for this
  // file are corrupt.
  svn_txdelta_window_handler_t handler = nullptr;
  void *handler_baton = nullptr;
};

// State of one replay. The a and b buffers are reused by every call, so pointers into them last
// only until the next string is read into that buffer.
struct replayer {
  byte_spool *spool;
  // Entry 0 is a placeholder pushed by replay_calls, so an entry's index equals its recorded baton
  // number.
  std::vector<replay_node> nodes; // index: baton number
  std::string a, b;               // string arguments of the current call
  bool a_present = false, b_present = false;
};

svn_error_t *
corrupt() {
  return svn_error_create(SVN_ERR_STREAM_MALFORMED_DATA, nullptr,
                          "A recorded editor drive is cut short or corrupt");
}

svn_error_t *
get_i64(replayer *r, std::int64_t *value) {
  if (!r->spool->read_i64(value))
    return corrupt();
  return SVN_NO_ERROR;
}

svn_error_t *
get_str(replayer *r, std::string *out, bool *present) {
  if (!r->spool->read_str(out, present))
    return corrupt();
  return SVN_NO_ERROR;
}

// The open baton numbered `id`.
svn_error_t *
get_node(replayer *r, replay_node **node) {
  std::int64_t id = 0;
  SVN_ERR(get_i64(r, &id));
  if (id <= 0 || static_cast<std::size_t>(id) >= r->nodes.size() ||
      !r->nodes[id].pool)
    return corrupt();
  *node = &r->nodes[id];
  return SVN_NO_ERROR;
}

// Registers the baton that the call just opened as the next number.
void
push_node(replayer *r, void *baton, apr_pool_t *pool) {
  replay_node node;
  node.baton = baton;
  node.pool = pool;
  r->nodes.push_back(node);
}

// An absent recorded string becomes a null argument for the editor.
const char *
arg(const std::string &value, bool present) {
  return present ? value.c_str() : nullptr;
}

svn_error_t *
replay_window(replayer *r, apr_pool_t *scratch) {
  replay_node *node = nullptr;
  SVN_ERR(get_node(r, &node));
  std::int64_t sview_offset = 0, sview_len = 0, tview_len = 0, src_ops = 0,
               num_ops = 0;
  SVN_ERR(get_i64(r, &sview_offset));
  SVN_ERR(get_i64(r, &sview_len));
  SVN_ERR(get_i64(r, &tview_len));
  SVN_ERR(get_i64(r, &src_ops));
  SVN_ERR(get_i64(r, &num_ops));
  // Each op takes more than one byte of the spool, so a count above the spool's size is rejected
  // as corrupt before any allocation. A window also needs a handler, that is, an applied delta
  // that has not yet ended.
  if (num_ops < 0 || static_cast<std::uint64_t>(num_ops) > r->spool->size() ||
      !node->handler)
    return corrupt();
  auto *ops = static_cast<svn_txdelta_op_t *>(
      apr_palloc(scratch, sizeof(svn_txdelta_op_t) * (num_ops ? num_ops : 1)));
  for (std::int64_t i = 0; i < num_ops; ++i) {
    std::uint8_t code = 0;
    std::int64_t offset = 0, length = 0;
    if (!r->spool->read_u8(&code))
      return corrupt();
    SVN_ERR(get_i64(r, &offset));
    SVN_ERR(get_i64(r, &length));
    ops[i].action_code = static_cast<enum svn_delta_action>(code);
    ops[i].offset = static_cast<apr_size_t>(offset);
    ops[i].length = static_cast<apr_size_t>(length);
  }
  SVN_ERR(get_str(r, &r->a, &r->a_present));
  // new_data borrows r->a. It stays valid for the handler call below, which runs before the next
  // string is read.
  svn_string_t new_data = {r->a.data(), r->a.size()};
  svn_txdelta_window_t window{};
  window.sview_offset = static_cast<svn_filesize_t>(sview_offset);
  window.sview_len = static_cast<apr_size_t>(sview_len);
  window.tview_len = static_cast<apr_size_t>(tview_len);
  window.num_ops = static_cast<int>(num_ops);
  window.src_ops = static_cast<int>(src_ops);
  window.ops = ops;
  window.new_data = r->a_present ? &new_data : nullptr;
  return node->handler(&window, node->handler_baton);
}

// Reads calls until close_edit or abort_edit, whose result it returns. A read error, an unknown
// byte or the spool ending first gives the corrupt error. Each call's temporary values live in
// scratch, which is cleared before every call.
svn_error_t *
replay_calls(replayer *r, const svn_delta_editor_t *editor, void *edit_baton,
             apr_pool_t *pool) {
  apr_pool_t *scratch = svn_pool_create(pool);
  // Placeholder for number 0, which no recorded baton uses.
  r->nodes.emplace_back(); // numbers start at 1
  for (;;) {
    svn_pool_clear(scratch);
    std::uint8_t code = 0;
    if (!r->spool->read_u8(&code))
      return corrupt();
    std::int64_t n = 0;
    replay_node *node = nullptr;
    void *child = nullptr;
    switch (code) {
    case OP_TARGET_REVISION:
      SVN_ERR(get_i64(r, &n));
      SVN_ERR(editor->set_target_revision(edit_baton, n, scratch));
      break;
    case OP_OPEN_ROOT: {
      SVN_ERR(get_i64(r, &n));
      // The root's pool is a child of the replay pool, not of scratch, so it outlives the scratch
      // clears until close_directory.
      apr_pool_t *dir_pool = svn_pool_create(pool);
      SVN_ERR(editor->open_root(edit_baton, n, dir_pool, &child));
      push_node(r, child, dir_pool);
      break;
    }
    case OP_DELETE_ENTRY:
      SVN_ERR(get_str(r, &r->a, &r->a_present));
      SVN_ERR(get_node(r, &node));
      SVN_ERR(get_i64(r, &n));
      SVN_ERR(editor->delete_entry(arg(r->a, r->a_present), n, node->baton,
                                   scratch));
      break;
    case OP_ADD_DIRECTORY:
    case OP_ADD_FILE: {
      SVN_ERR(get_str(r, &r->a, &r->a_present));
      SVN_ERR(get_node(r, &node));
      SVN_ERR(get_str(r, &r->b, &r->b_present));
      SVN_ERR(get_i64(r, &n));
      // A child's pool is created under its parent's pool, so destroying a parent's pool also
      // destroys any children still open under it.
      apr_pool_t *child_pool = svn_pool_create(node->pool);
      if (code == OP_ADD_DIRECTORY)
        SVN_ERR(editor->add_directory(arg(r->a, r->a_present), node->baton,
                                      arg(r->b, r->b_present), n, child_pool,
                                      &child));
      else
        SVN_ERR(editor->add_file(arg(r->a, r->a_present), node->baton,
                                 arg(r->b, r->b_present), n, child_pool,
                                 &child));
      push_node(r, child, child_pool);
      break;
    }
    case OP_OPEN_DIRECTORY:
    case OP_OPEN_FILE: {
      SVN_ERR(get_str(r, &r->a, &r->a_present));
      SVN_ERR(get_node(r, &node));
      SVN_ERR(get_i64(r, &n));
      apr_pool_t *child_pool = svn_pool_create(node->pool);
      if (code == OP_OPEN_DIRECTORY)
        SVN_ERR(editor->open_directory(arg(r->a, r->a_present), node->baton, n,
                                       child_pool, &child));
      else
        SVN_ERR(editor->open_file(arg(r->a, r->a_present), node->baton, n,
                                  child_pool, &child));
      push_node(r, child, child_pool);
      break;
    }
    case OP_CHANGE_DIR_PROP:
    case OP_CHANGE_FILE_PROP: {
      SVN_ERR(get_node(r, &node));
      SVN_ERR(get_str(r, &r->a, &r->a_present));
      SVN_ERR(get_str(r, &r->b, &r->b_present));
      // The value borrows r->b for the duration of the editor call.
      svn_string_t value = {r->b.data(), r->b.size()};
      const svn_string_t *v = r->b_present ? &value : nullptr;
      if (code == OP_CHANGE_DIR_PROP)
        SVN_ERR(editor->change_dir_prop(node->baton, arg(r->a, r->a_present), v,
                                        scratch));
      else
        SVN_ERR(editor->change_file_prop(node->baton, arg(r->a, r->a_present),
                                         v, scratch));
      break;
    }
    case OP_CLOSE_DIRECTORY:
      SVN_ERR(get_node(r, &node));
      // The editor gets the baton's own pool, which is destroyed afterwards; the null pool marks
      // the number as closed.
      SVN_ERR(editor->close_directory(node->baton, node->pool));
      svn_pool_destroy(node->pool);
      node->pool = nullptr;
      break;
    case OP_ABSENT_DIRECTORY:
    case OP_ABSENT_FILE:
      SVN_ERR(get_str(r, &r->a, &r->a_present));
      SVN_ERR(get_node(r, &node));
      if (code == OP_ABSENT_DIRECTORY)
        SVN_ERR(editor->absent_directory(arg(r->a, r->a_present), node->baton,
                                         scratch));
      else
        SVN_ERR(
            editor->absent_file(arg(r->a, r->a_present), node->baton, scratch));
      break;
    case OP_APPLY_TEXTDELTA:
      SVN_ERR(get_node(r, &node));
      SVN_ERR(get_str(r, &r->a, &r->a_present));
      // The base checksum is copied into the file's pool so that it outlives r->a, which the next
      // call overwrites. The returned handler is kept on the node for the windows that follow.
      SVN_ERR(editor->apply_textdelta(
          node->baton,
          r->a_present ? apr_pstrdup(node->pool, r->a.c_str()) : nullptr,
          node->pool, &node->handler, &node->handler_baton));
      break;
    case OP_WINDOW:
      SVN_ERR(replay_window(r, scratch));
      break;
    case OP_WINDOW_END:
      SVN_ERR(get_node(r, &node));
      if (!node->handler)
        return corrupt();
      // A null window ends the delta; clearing the handler makes any further window for this file
      // corrupt.
      SVN_ERR(node->handler(nullptr, node->handler_baton));
      node->handler = nullptr;
      break;
    case OP_CLOSE_FILE:
      SVN_ERR(get_node(r, &node));
      SVN_ERR(get_str(r, &r->a, &r->a_present));
      SVN_ERR(
          editor->close_file(node->baton, arg(r->a, r->a_present), node->pool));
      svn_pool_destroy(node->pool);
      node->pool = nullptr;
      break;
    case OP_CLOSE_EDIT:
      // Batons left open are not closed here; their pools go with the replay pool that
      // drive_replay destroys.
      return editor->close_edit(edit_baton, scratch);
    case OP_ABORT_EDIT:
      return editor->abort_edit(edit_baton, scratch);
    default:
      return corrupt();
    }
  }
}

} // namespace

// Fills a default editor table, replacing every callback with the recording ones, and an edit
// baton in `pool`. The given replay, if any, sets the root, the replaced paths and the copies, and
// a replay disables `linked`.
void
drive_record_editor(const svn_delta_editor_t **editor, void **edit_baton,
                    byte_spool *spool, const std::atomic<bool> *stop,
                    const replay_as_diff *replay, apr_pool_t *pool,
                    diff_as_replay *linked) {
  svn_delta_editor_t *table = svn_delta_default_editor(pool);
  table->set_target_revision = rec_set_target_revision;
  table->open_root = rec_open_root;
  table->delete_entry = rec_delete_entry;
  table->add_directory = rec_add_directory;
  table->open_directory = rec_open_directory;
  table->change_dir_prop = rec_change_dir_prop;
  table->close_directory = rec_close_directory;
  table->absent_directory = rec_absent_directory;
  table->add_file = rec_add_file;
  table->open_file = rec_open_file;
  table->apply_textdelta = rec_apply_textdelta;
  table->change_file_prop = rec_change_file_prop;
  table->close_file = rec_close_file;
  table->absent_file = rec_absent_file;
  table->close_edit = rec_close_edit;
  table->abort_edit = rec_abort_edit;
  auto *edit = static_cast<rec_edit *>(apr_palloc(pool, sizeof(rec_edit)));
  edit->spool = spool;
  edit->stop = stop;
  edit->next_id = 1;
  edit->replay_root = replay ? replay->root : nullptr;
  edit->replay_root_len = replay ? std::strlen(replay->root) : 0;
  edit->replaced = replay ? replay->replaced : nullptr;
  edit->copies = replay ? replay->copies : nullptr;
  edit->linked = replay ? nullptr : linked;
  *editor = table;
  *edit_baton = edit;
}

svn_error_t *
drive_replay(byte_spool *spool, const svn_delta_editor_t *editor,
             void *edit_baton, apr_pool_t *pool) {
  // A spool that cannot be rewound is reported as a corrupt recording.
  if (!spool->rewind())
    return corrupt();
  replayer r{spool, {}, {}, {}};
  // Scratch space and every baton pool live under this pool, which is destroyed whether the replay
  // succeeds or fails.
  apr_pool_t *replay_pool = svn_pool_create(pool);
  svn_error_t *err = replay_calls(&r, editor, edit_baton, replay_pool);
  svn_pool_destroy(replay_pool);
  return err;
}
