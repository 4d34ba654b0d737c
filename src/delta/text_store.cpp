// The text store; see text_store.h.
#include "delta/text_store.h"

#include "util/diagnostics.h"

#include <apr_file_io.h>
#include <apr_strings.h>
#include <svn_checksum.h>
#include <svn_pools.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace {

apr_status_t
text_store_cleanup(void *data) noexcept {
  auto *ts = static_cast<text_store *>(data);
  for (auto &entry : ts->stored)
    if (!entry.second.file.empty())
      std::remove(entry.second.file.c_str());
  if (ts->spill_fd >= 0) {
    ::close(ts->spill_fd);
    std::remove(ts->spill_path.c_str());
  }
  ts->~text_store();
  return APR_SUCCESS;
}

// Writes all of `data` to the spill file at `offset`.
svn_error_t *
spill_write(const text_store *ts, const char *data, std::size_t len,
            std::uint64_t offset) {
  while (len > 0) {
    const ssize_t n =
        ::pwrite(ts->spill_fd, data, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return svn_error_wrap_apr(APR_FROM_OS_ERROR(n < 0 ? errno : EIO),
                                "Can't write to '%s'", ts->spill_path.c_str());
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return SVN_NO_ERROR;
}

// A text of the spill file being read: the rest of its range.
struct spill_reader {
  int fd;
  std::uint64_t offset;
  std::uint64_t left;
};

svn_error_t *
spill_read(void *baton, char *buffer, apr_size_t *len) noexcept {
  auto *r = static_cast<spill_reader *>(baton);
  apr_size_t done = 0;
  const apr_size_t want =
      static_cast<apr_size_t>(std::min<std::uint64_t>(*len, r->left));
  while (done < want) {
    const ssize_t n = ::pread(r->fd, buffer + done, want - done,
                              static_cast<off_t>(r->offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return svn_error_wrap_apr(APR_FROM_OS_ERROR(n < 0 ? errno : EIO),
                                "Can't read a stored text");
    done += static_cast<apr_size_t>(n);
    r->offset += static_cast<std::uint64_t>(n);
    r->left -= static_cast<std::uint64_t>(n);
  }
  *len = done;
  return SVN_NO_ERROR;
}

// Opens the spill file, in a directory made the first time a text needs
// it.
svn_error_t *
open_spill(text_store *ts, apr_pool_t *pool) {
  const std::string dir = ts->temp_dir + "/td";
  ts->spill_path = dir + "/spill";
  for (int attempt = 0;; ++attempt) {
    ts->spill_fd = ::open(ts->spill_path.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (ts->spill_fd >= 0)
      return SVN_NO_ERROR;
    if (errno != ENOENT || attempt > 0)
      break;
    const apr_status_t status = apr_dir_make_recursive(
        dir.c_str(), APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE,
        pool);
    if (status != APR_SUCCESS)
      return svn_error_wrap_apr(status, "Unable to create temporary file in %s",
                                ts->temp_dir.c_str());
  }
  return svn_error_wrap_apr(APR_FROM_OS_ERROR(errno),
                            "Unable to create temporary file in %s",
                            ts->temp_dir.c_str());
}

// Every text in the spill file begins on a block of its own, so that
// punching it out frees all its blocks: a block shared with a neighbour
// would stay until the file empties.
constexpr std::uint64_t spill_block = 4096;

std::uint64_t
block_end(std::uint64_t offset) {
  return (offset + spill_block - 1) / spill_block * spill_block;
}

// Gives back the bytes of the spilled `text`, and the whole file once it
// holds no text.
void
unspill(text_store *ts, const stored_text &text) {
  if (&text == ts->spilling)
    ts->spilling = nullptr;
  ts->spilled -= text.size;
  if (ts->spilled == 0 && !ts->spilling) {
    if (::ftruncate(ts->spill_fd, 0) == 0)
      ts->spill_end = 0;
    return;
  }
  if (text.size > 0 &&
      ::fallocate(ts->spill_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(text.offset),
                  static_cast<off_t>(block_end(text.size))) != 0) {
    // The bytes stay until the file holds no text; later texts get files of
    // their own.
    print_debug("text_store: cannot punch the spill file: %s\n",
                std::strerror(errno));
    ts->spill_punches = false;
  }
}

// Keeps in the journal that the watched `path` held the text `name` (or
// none) before this revision changed it.
void
journal_old(text_store *ts, std::string_view path, const std::string &name) {
  if (ts->journal.record(path, name) && !name.empty())
    text_store_ref(ts, name.c_str());
}

// The first entry strictly below `path` and the end of the run of such
// entries: the keys that begin with "path/" sort together.
template <typename Map>
std::pair<typename Map::iterator, typename Map::iterator>
below(Map &map, const char *path) {
  std::string first = std::string(path) + '/';
  // '0' is the byte after '/': every key below `path` sorts before it.
  std::string last = std::string(path) + '0';
  return {map.lower_bound(first), map.lower_bound(last)};
}

// The first entry of `paths` at or after `key` in byte order (where `key`
// is or would go): found from the entry used last when `key` is that entry
// or lies just after it, else by a descent.
text_store::path_table::iterator
slot_of(text_store *ts, std::string_view key) {
  auto &paths = ts->paths;
  auto last = ts->last_path;
  if (last != paths.end()) {
    const int order = std::string_view(last->first).compare(key);
    if (order == 0)
      return last;
    if (order < 0) {
      auto next = std::next(last);
      if (next == paths.end() || std::string_view(next->first) >= key)
        return ts->last_path = next;
    }
  }
  return ts->last_path = paths.lower_bound(key);
}

// The entry of `path`, or `paths.end()`.
text_store::path_table::iterator
entry_of(text_store *ts, std::string_view path) {
  auto it = slot_of(ts, path);
  return it != ts->paths.end() && it->first == path ? it : ts->paths.end();
}

// Erases the entry at `it` of `paths`, and returns the entry after it.
text_store::path_table::iterator
erase_path(text_store *ts,
           text_store::path_table::iterator it) {
  if (it == ts->last_path)
    ts->last_path = ts->paths.end();
  return ts->paths.erase(it);
}

// The writer of a new text. `text` stays valid: the stored texts are nodes
// of a hash table, which never move.
struct text_writer {
  text_store *ts;
  stored_text *text;
  apr_file_t *file;        // once the text has moved to a file
  svn_checksum_ctx_t *md5; // null: a text that is never sealed
  apr_pool_t *pool;
};

// The bytes in memory of the texts of `text`'s kind.
std::size_t &
memory_of(text_store *ts, const stored_text &text) {
  return text.sealable ? ts->memory : ts->unsealed_memory;
}

svn_error_t *
move_to_file(text_writer *w) {
  text_store *ts = w->ts;
  if (ts->spill_punches && !ts->spilling) {
    if (ts->spill_fd < 0)
      SVN_ERR(open_spill(ts, w->pool));
    stored_text &text = *w->text;
    ts->spill_end = block_end(ts->spill_end);
    SVN_ERR(spill_write(ts, text.data.data(), text.data.size(),
                        ts->spill_end));
    text.spilled = true;
    text.offset = ts->spill_end;
    ts->spill_end += text.data.size();
    ts->spilled += text.data.size();
    ts->spilling = &text;
    memory_of(ts, text) -= text.data.size();
    std::string().swap(text.data);
    return SVN_NO_ERROR;
  }
  const char *dir =
      apr_pstrcat(w->pool, w->ts->temp_dir.c_str(), "/td", SVN_VA_NULL);
  const char *tmpl = apr_pstrcat(w->pool, dir, "/XXXXXX", SVN_VA_NULL);
  char *path = apr_pstrdup(w->pool, tmpl);
  const apr_int32_t flags = APR_FOPEN_CREATE | APR_FOPEN_WRITE |
                            APR_FOPEN_EXCL | APR_FOPEN_BINARY |
                            APR_FOPEN_BUFFERED;
  apr_status_t status = apr_file_mktemp(&w->file, path, flags, w->pool);
  if (APR_STATUS_IS_ENOENT(status)) {
    // The directory is made the first time a text needs it.
    status = apr_dir_make_recursive(
        dir, APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE, w->pool);
    if (status == APR_SUCCESS) {
      path = apr_pstrdup(w->pool, tmpl);
      status = apr_file_mktemp(&w->file, path, flags, w->pool);
    }
  }
  if (status != APR_SUCCESS) {
    w->file = nullptr;
    print_debug("text_store: Error creating temporary file in %s\n",
                w->ts->temp_dir.c_str());
    return svn_error_wrap_apr(status, "Unable to create temporary file in %s",
                              w->ts->temp_dir.c_str());
  }
  w->text->file = path;
  SVN_ERR(svn_io_file_write_full(w->file, w->text->data.data(),
                                 w->text->data.size(), nullptr, w->pool));
  memory_of(w->ts, *w->text) -= w->text->data.size();
  std::string().swap(w->text->data);
  return SVN_NO_ERROR;
}

svn_error_t *
writer_write(void *baton, const char *data, apr_size_t *len) noexcept {
  auto *w = static_cast<text_writer *>(baton);
  if (w->md5)
    SVN_ERR(svn_checksum_update(w->md5, data, *len));
  w->text->size += *len;
  if (!w->file && !w->text->spilled) {
    text_store *ts = w->ts;
    std::size_t &memory = memory_of(ts, *w->text);
    const std::size_t budget =
        w->text->sealable ? ts->memory_budget : ts->unsealed_budget;
    if (w->text->data.size() + *len <= ts->memory_text_limit &&
        memory + *len <= budget) {
      try {
        w->text->data.append(data, *len);
      } catch (const std::bad_alloc &) {
        return svn_error_create(APR_ENOMEM, nullptr, nullptr);
      }
      memory += *len;
      return SVN_NO_ERROR;
    }
    SVN_ERR(move_to_file(w));
  }
  if (w->text->spilled) {
    text_store *ts = w->ts;
    SVN_ERR(spill_write(ts, data, *len, ts->spill_end));
    ts->spill_end += *len;
    ts->spilled += *len;
    return SVN_NO_ERROR;
  }
  return svn_io_file_write_full(w->file, data, *len, nullptr, w->pool);
}

svn_error_t *
writer_close(void *baton) noexcept {
  auto *w = static_cast<text_writer *>(baton);
  if (w->ts->spilling == w->text)
    w->ts->spilling = nullptr;
  if (w->file) {
    apr_file_t *file = w->file;
    w->file = nullptr;
    SVN_ERR(svn_io_file_close(file, w->pool));
  }
  if (w->md5) {
    svn_checksum_t *md5 = nullptr;
    SVN_ERR(svn_checksum_final(&md5, w->md5, w->pool));
    std::memcpy(w->text->md5, md5->digest, 16);
  }
  w->text->complete = true;
  return SVN_NO_ERROR;
}

text_content
content_of(const stored_text &text) {
  text_content content;
  std::memcpy(content.md5, text.md5, 16);
  content.size = text.size;
  return content;
}

// The number in the name of a text; one that no text has for a name of
// another form.
std::uint64_t
text_number(std::string_view name) {
  if (name.size() < 2)
    return UINT64_MAX;
  std::uint64_t number = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9')
      return UINT64_MAX;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

// The stored text named `name`, or `stored.end()`.
text_store::text_table::iterator
find_text(const text_store *ts, const char *name) {
  auto *store = const_cast<text_store *>(ts);
  return store->stored.find(text_number(name));
}

// Opens `text` for reading, in `pool`.
svn_error_t *
open_text(const text_store *ts, const stored_text &text, svn_stream_t **stream,
          apr_pool_t *pool) {
  if (text.spilled) {
    auto *reader =
        static_cast<spill_reader *>(apr_palloc(pool, sizeof(spill_reader)));
    *reader = {ts->spill_fd, text.offset, text.size};
    *stream = svn_stream_create(reader, pool);
    svn_stream_set_read2(*stream, spill_read, spill_read);
    return SVN_NO_ERROR;
  }
  if (text.file.empty()) {
    auto *data =
        static_cast<svn_string_t *>(apr_palloc(pool, sizeof(svn_string_t)));
    data->data = text.data.data();
    data->len = text.data.size();
    *stream = svn_stream_from_string(data, pool);
    return SVN_NO_ERROR;
  }
  apr_file_t *handle = nullptr;
  apr_status_t status = apr_file_open(
      &handle, text.file.c_str(), APR_READ | APR_BINARY, APR_OS_DEFAULT, pool);
  if (status != APR_SUCCESS) {
    print_debug("text_store: Error opening %s\n", text.file.c_str());
    return svn_error_wrap_apr(status, "Unable to open %s", text.file.c_str());
  }
  *stream = svn_stream_from_aprfile2(handle, FALSE, pool);
  return SVN_NO_ERROR;
}

// Removes the stored text at `it` and its file.
void
erase(text_store *ts,
      text_store::text_table::iterator it) {
  if (it->second.spilled)
    unspill(ts, it->second);
  if (!it->second.file.empty()) {
    print_debug("text_store: Removing file %s\n", it->second.file.c_str());
    if (std::remove(it->second.file.c_str()) != 0)
      print_debug("text_store: Cannot remove file %s\n",
                  it->second.file.c_str());
  }
  memory_of(ts, it->second) -= it->second.data.size();
  if (it->second.listed)
    ts->by_content.erase(content_of(it->second));
  ts->stored.erase(it);
}

// Whether the stored texts at `a` and `b` hold the same bytes. A text
// that cannot be read counts as different: it is then simply not shared.
bool
same_bytes(text_store *ts,
           text_store::text_table::iterator a,
           text_store::text_table::iterator b,
           apr_pool_t *pool) {
  if (a == ts->stored.end() || a->second.size != b->second.size)
    return false;
  const auto in_memory = [](const stored_text &t) {
    return !t.spilled && t.file.empty();
  };
  if (in_memory(a->second) && in_memory(b->second))
    return a->second.data == b->second.data;
  apr_pool_t *scratch = svn_pool_create(pool);
  svn_stream_t *sa = nullptr, *sb = nullptr;
  svn_boolean_t same = FALSE;
  svn_error_t *err = open_text(ts, a->second, &sa, scratch);
  if (!err)
    err = open_text(ts, b->second, &sb, scratch);
  if (!err)
    err = svn_stream_contents_same2(&same, sa, sb, scratch);
  svn_error_clear(err);
  svn_pool_destroy(scratch);
  return !err && same;
}

} // namespace

text_store *
text_store_create(apr_pool_t *pool, const char *temp_dir) {
  void *mem = apr_palloc(pool, sizeof(text_store));
  auto *ts = new (mem) text_store();
  ts->temp_dir = temp_dir ? temp_dir : ".";
  ts->journal.release = [ts](const std::string &name) {
    if (!name.empty())
      text_store_unref(ts, name.c_str());
  };
  apr_pool_cleanup_register(pool, ts, text_store_cleanup,
                            apr_pool_cleanup_null);
  return ts;
}

svn_error_t *
text_store_new_text(text_store *ts, svn_stream_t **stream, const char **name,
                    apr_pool_t *pool, bool sealable) {
  const std::uint64_t number = ts->next_id++;
  stored_text &text = ts->stored[number];
  text.refs = 1;
  text.sealable = sealable;
  auto *w = static_cast<text_writer *>(apr_pcalloc(pool, sizeof(text_writer)));
  w->ts = ts;
  w->text = &text;
  w->md5 = sealable ? svn_checksum_ctx_create(svn_checksum_md5, pool) : nullptr;
  w->pool = pool;
  *stream = svn_stream_create(w, pool);
  svn_stream_set_write(*stream, writer_write);
  svn_stream_set_close(*stream, writer_close);
  *name = apr_psprintf(pool, "~%" APR_UINT64_T_FMT, number);
  return SVN_NO_ERROR;
}

const char *
text_store_seal(text_store *ts, const char *name, apr_pool_t *pool) {
  auto it = find_text(ts, name);
  // An svndiff has no digest and is never shared.
  if (it == ts->stored.end() || it->second.sealed || !it->second.complete ||
      !it->second.sealable)
    return name;
  auto same = ts->by_content.find(content_of(it->second));
  // The digest and the length only suggest the same content: texts that
  // merely collide in MD5 must not be merged.
  if (same != ts->by_content.end()) {
    auto shared = ts->stored.find(same->second);
    if (same_bytes(ts, shared, it, pool)) {
      // The content is stored already: this copy goes.
      shared->second.refs += it->second.refs;
      erase(ts, it);
      return apr_psprintf(pool, "=%" APR_UINT64_T_FMT, same->second);
    }
  }
  // The sealed text keeps its number.
  stored_text &text = it->second;
  text.sealed = true;
  // On a collision the text is shared by nothing.
  text.listed = same == ts->by_content.end();
  if (text.listed)
    ts->by_content.emplace(content_of(text), it->first);
  return apr_psprintf(pool, "=%" APR_UINT64_T_FMT, it->first);
}

svn_error_t *
text_store_read(text_store *ts, const char *name, svn_stream_t **stream,
                apr_pool_t *pool) {
  auto it = find_text(ts, name);
  if (it == ts->stored.end())
    return svn_error_createf(SVN_ERR_BAD_FILENAME, nullptr, "Unable to open %s",
                             name);
  return open_text(ts, it->second, stream, pool);
}

svn_error_t *
text_store_locate(const text_store *ts, const char *name, const char **file,
                  apr_off_t *offset, svn_string_t *data,
                  svn_filesize_t *size) {
  auto it = find_text(ts, name);
  if (it == ts->stored.end())
    return svn_error_createf(SVN_ERR_BAD_FILENAME, nullptr, "Unable to open %s",
                             name);
  *offset = static_cast<apr_off_t>(it->second.offset);
  *file = it->second.spilled        ? ts->spill_path.c_str()
          : it->second.file.empty() ? nullptr
                                    : it->second.file.c_str();
  data->data = it->second.data.data();
  data->len = it->second.data.size();
  *size = static_cast<svn_filesize_t>(it->second.size);
  return SVN_NO_ERROR;
}

bool
text_store_text_md5(const text_store *ts, const char *name,
                    unsigned char *digest) {
  auto it = find_text(ts, name);
  if (it == ts->stored.end() || !it->second.sealed)
    return false;
  std::memcpy(digest, it->second.md5, 16);
  return true;
}

void
text_store_ref(text_store *ts, const char *name) {
  auto it = find_text(ts, name);
  if (it != ts->stored.end())
    ++it->second.refs;
}

void
text_store_unref(text_store *ts, const char *name) {
  if (!name)
    return;
  auto it = find_text(ts, name);
  if (it == ts->stored.end())
    return;
  if (--it->second.refs == 0)
    erase(ts, it);
}

const char *
text_store_file(const text_store *ts, const char *path) {
  // Only the entry used last changes: the table stays as it is.
  auto *store = const_cast<text_store *>(ts);
  auto it = entry_of(store, path);
  return it == ts->paths.end() || it->second.text.empty()
             ? nullptr
             : it->second.text.c_str();
}

void
text_store_set_file(text_store *ts, const char *path, const char *name,
                    std::string *previous) {
  const std::string_view key(path);
  auto it = slot_of(ts, key);
  const bool listed = it != ts->paths.end() && it->first == key;
  const bool found = listed && !it->second.text.empty();
  std::string old;
  if (found ? !name || it->second.text != name : name != nullptr)
    journal_old(ts, key, found ? it->second.text : std::string());
  if (found) {
    old = std::move(it->second.text);
    it->second.text = name ? name : "";
  } else if (name) {
    if (!listed)
      it = ts->last_path = ts->paths.emplace_hint(it, key, path_texts{});
    it->second.text = name;
  }
  if (listed && !name && !it->second.has_digest)
    erase_path(ts, it);
  if (previous)
    *previous = std::move(old);
  else if (!old.empty())
    text_store_unref(ts, old.c_str());
}

const md5_entry *
text_store_digest(const text_store *ts, const char *path) {
  auto *store = const_cast<text_store *>(ts);
  auto it = entry_of(store, path);
  return it == ts->paths.end() || !it->second.has_digest
             ? nullptr
             : &it->second.digest;
}

void
text_store_set_digest(text_store *ts, const char *path,
                      const unsigned char *digest, svn_revnum_t local_rev) {
  const std::string_view key(path);
  auto it = slot_of(ts, key);
  if (it == ts->paths.end() || it->first != key)
    it = ts->last_path = ts->paths.emplace_hint(it, key, path_texts{});
  std::memcpy(it->second.digest.digest, digest, 16);
  it->second.digest.local_rev = local_rev;
  it->second.has_digest = true;
}

void
text_store_forget_digest(text_store *ts, const char *path) {
  auto it = entry_of(ts, path);
  if (it == ts->paths.end())
    return;
  if (it->second.text.empty())
    erase_path(ts, it);
  else
    it->second.has_digest = false;
}

void
text_store_forget_digests_below(text_store *ts, const char *path,
                                apr_pool_t *) {
  auto [it, last] = below(ts->paths, path);
  while (it != last) {
    if (it->second.has_digest)
      print_debug("deleting %s from md5_hash\n", it->first.c_str());
    it->second.has_digest = false;
    it = it->second.text.empty() ? erase_path(ts, it) : std::next(it);
  }
}

void
text_store_drop_files_below(text_store *ts, const char *path, const char *owner,
                            void (*each)(const char *path, void *baton),
                            void *baton, apr_pool_t *) {
  auto [it, last] = below(ts->paths, path);
  while (it != last) {
    path_texts &entry = it->second;
    if (!entry.text.empty()) {
      const char *name = it->first.c_str();
      print_debug("%s(%s): Dropping text %s\n", owner, path,
                  entry.text.c_str());
      journal_old(ts, it->first, entry.text);
      text_store_unref(ts, entry.text.c_str());
      if (each)
        each(name, baton);
      print_debug("%s(%s): deleting %s from delta_hash\n", owner, path, name);
      entry.text.clear();
    }
    it = entry.has_digest ? std::next(it) : erase_path(ts, it);
  }
}

void
text_store_watch(text_store *ts, const char *path) {
  ts->journal.watch(path);
}

void
text_store_keep_only(text_store *ts, path_journal_need needed,
                     std::size_t budget) {
  ts->journal.needed = std::move(needed);
  ts->journal.budget = budget;
}

bool
text_store_keeps(const text_store *ts, svn_revnum_t local_rev) {
  return ts->journal.knows(local_rev);
}

void
text_store_begin_revision(text_store *ts, svn_revnum_t local_rev) {
  ts->journal.revision = local_rev;
}

void
text_store_forget_through(text_store *ts, svn_revnum_t local_rev) {
  ts->journal.forget_through(local_rev);
}

const char *
text_store_file_at(const text_store *ts, const char *path,
                   svn_revnum_t local_rev) {
  if (const std::string *old = ts->journal.held_at(path, local_rev))
    return old->empty() ? nullptr : old->c_str();
  return text_store_file(ts, path);
}
