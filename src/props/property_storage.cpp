/*
 * Keeps the property sets of nodes out of memory. Each set is serialised in the byte order of its
 * names, digested with MD5, compressed and written to "props.db" under its digest, so equal sets
 * share one record. `records` maps digests to reference-counted records and `references` maps each
 * node path to the record it holds. A record whose count falls to zero or below waits in
 * `unreferenced` until property_storage_cleanup removes it from the file and from memory. Once a
 * path is watched, a journal keeps the record a node had before a revision changed it, holding a
 * reference of its own, so property_storage_peek_at can answer for earlier revisions.
 */
#include "props/property_storage.h"

#include "util/diagnostics.h"
#include "util/compress.h"

#include <apr_md5.h>
#include <apr_strings.h>
#include <svn_error_codes.h>
#include <svn_string.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

namespace {

// One property of a set being serialised.
struct sorted_prop {
  const char *name;
  std::size_t name_len;
  const svn_string_t *value;
};

// The keys of `records`, of `unreferenced` and of "props.db" are the raw 16-byte MD5 digest.
constexpr apr_ssize_t DIGEST_LEN = APR_MD5_DIGESTSIZE;

// Lengths are copied in the host's byte order through memcpy, which also allows the unaligned
// positions they take in the buffer.
void
put_u32(char *at, std::uint32_t v) {
  std::memcpy(at, &v, sizeof(v));
}

std::uint32_t
get_u32(const char *at) {
  std::uint32_t v;
  std::memcpy(&v, at, sizeof(v));
  return v;
}

// The record loses one reference; at zero or below it becomes a candidate
// for the next clean-up.
void
release_record(property_storage *ps, prop_record *rec) {
  // The record stays in `records` and in the file; this only marks it. Marking it twice sets the
  // same entry again, and a record that is referenced again before the clean-up is skipped there
  // by its count.
  if (--rec->refcount <= 0)
    apr_hash_set(ps->unreferenced, rec->digest, DIGEST_LEN, rec);
}

// Keeps in the journal that the watched node `path` had `rec` (or none)
// before this revision changed it.
void
journal_old(property_storage *ps, const char *path, prop_record *rec) {
  // When the journal keeps `rec` for this path, that hold counts as a reference, so the record
  // outlives the node's move to another set. The release callback set in property_storage_watch
  // gives the reference back. A null `rec` notes that the node had no properties.
  if (ps->journal && ps->journal->record(path, rec) && rec)
    ++rec->refcount;
}

// Gives up the node's reference, if any, and frees it.
void
drop_reference(property_storage *ps, prop_reference *ref) {
  if (!ref)
    return;
  // The old record is journalled before it is released, so a record the journal keeps never drops
  // to zero on the way.
  journal_old(ps, ref->path, ref->record);
  // The entry leaves the table before `ref->path`, its key, is freed below.
  apr_hash_set(ps->references, ref->path, APR_HASH_KEY_STRING, nullptr);
  release_record(ps, ref->record);
  std::free(ref->path);
  std::free(ref);
}

prop_reference *
find_reference(property_storage *ps, const char *path) {
  return static_cast<prop_reference *>(
      apr_hash_get(ps->references, path, APR_HASH_KEY_STRING));
}

// Parses a serialised set into `out` (pairs of name and svn_string_t *,
// allocated in `pool`). Returns false when the bytes do not form exactly
// one well-formed set.
bool
parse_set(std::span<const char> buf, apr_array_header_t *out,
          apr_pool_t *pool) {
  std::size_t at = 0;
  for (;;) {
    // Each step checks the bytes left before it reads. `at` never passes the end, so the
    // subtraction cannot wrap.
    if (buf.size() - at < 4)
      return false;
    std::size_t name_len = get_u32(buf.data() + at);
    at += 4;
    // A zero name length is the terminator, and the set is well-formed only when it takes the last
    // four bytes.
    if (name_len == 0)
      return at == buf.size();
    if (buf.size() - at < name_len + 4)
      return false;
    // The copy gains a NUL, so the name can serve as an APR_HASH_KEY_STRING key in read_record.
    const char *name = apr_pstrmemdup(pool, buf.data() + at, name_len);
    at += name_len;
    std::size_t value_len = get_u32(buf.data() + at);
    at += 4;
    if (buf.size() - at < value_len)
      return false;
    APR_ARRAY_PUSH(out, const char *) = name;
    APR_ARRAY_PUSH(out, const svn_string_t *) =
        svn_string_ncreate(buf.data() + at, value_len, pool);
    at += value_len;
  }
}

vh::Error
out_of_memory(const char *path) {
  return vh::Error::createf(APR_ENOMEM,
                            _("Out of memory storing the properties of '%s'"),
                            path);
}

// Stored bytes that do not decode to the set they were stored as.
vh::Error
corrupt(const char *path) {
  return vh::Error::createf(SVN_ERR_CORRUPT_PACKED_DATA,
                            _("The stored properties of '%s' are corrupt"),
                            path);
}

// Pool clean-up: frees every record and reference and closes (and thereby
// unlinks) "props.db".
apr_status_t
destroy_storage(void *data) noexcept {
  auto *ps = static_cast<property_storage *>(data);
  // Each entry is taken out of its table before the memory that holds its
  // key is freed: the tables compare keys when entries are removed.
  apr_hash_clear(ps->unreferenced);
  // The journal is deleted while the records its entries point to still exist.
  delete ps->journal;
  ps->journal = nullptr;
  for (apr_hash_index_t *hi = apr_hash_first(nullptr, ps->records); hi;
       hi = apr_hash_next(hi)) {
    void *rec = apr_hash_this_val(hi);
    apr_hash_set(ps->records, apr_hash_this_key(hi), apr_hash_this_key_len(hi),
                 nullptr);
    std::free(rec);
  }
  for (apr_hash_index_t *hi = apr_hash_first(nullptr, ps->references); hi;
       hi = apr_hash_next(hi)) {
    auto *ref = static_cast<prop_reference *>(apr_hash_this_val(hi));
    apr_hash_set(ps->references, apr_hash_this_key(hi),
                 apr_hash_this_key_len(hi), nullptr);
    std::free(ref->path);
    std::free(ref);
  }
  // A clean-up has nobody to hand a failure to.
  static_cast<void>(record_file_close(ps->db));
  return APR_SUCCESS;
}

} // namespace

vh::Error
property_storage_create(const char *temp_dir, apr_pool_t *pool,
                        property_storage **made) {
  *made = nullptr;
  auto *ps = static_cast<property_storage *>(
      apr_pcalloc(pool, sizeof(property_storage)));
  // Everything except the structure itself lives in a child pool, whose destruction runs
  // destroy_storage.
  if (apr_pool_create(&ps->pool, pool) != APR_SUCCESS)
    return vh::Error::createf(APR_ENOMEM, "%s",
                              "Error creating property storage: out of memory");
  ps->records = apr_hash_make(ps->pool);
  ps->references = apr_hash_make(ps->pool);
  ps->unreferenced = apr_hash_make(ps->pool);

  const char *path = apr_psprintf(ps->pool, "%s/props.db", temp_dir);
  ps->db = record_file_open(path, ps->pool);
  if (!ps->db) {
    // errno is saved before apr_pool_destroy, which may change it.
    const int reason = errno;
    apr_pool_destroy(ps->pool);
    return vh::Error::createf(APR_FROM_OS_ERROR(reason),
                              "Error creating path database (%s)",
                              std::strerror(reason));
  }
  // The clean-up is registered only once the file is open, so destroy_storage always has a file to
  // close.
  apr_pool_cleanup_register(ps->pool, ps, destroy_storage,
                            apr_pool_cleanup_null);
  *made = ps;
  return {};
}

vh::Error
property_storage_store(property_storage *ps, const char *path,
                       apr_hash_t *props, apr_pool_t *pool) {
  prop_reference *ref = find_reference(ps, path);
  // An empty set stores nothing. The node just loses its reference, which is journalled like any
  // other change.
  if (apr_hash_count(props) == 0) {
    drop_reference(ps, ref);
    return {};
  }

  constexpr std::size_t max_field = std::numeric_limits<std::uint32_t>::max();
  // The size is four bytes for the terminating zero length, plus each name and value and their two
  // four-byte lengths. One property "a" with value "xy" gives 4 + 1 + 2 + 8 = 15 bytes.
  std::size_t size = 4;
  for (apr_hash_index_t *hi = apr_hash_first(pool, props); hi;
       hi = apr_hash_next(hi)) {
    auto name_len = static_cast<std::size_t>(apr_hash_this_key_len(hi));
    auto *value = static_cast<const svn_string_t *>(apr_hash_this_val(hi));
    // A zero name length would end the set early when it is read back.
    if (name_len == 0 || name_len > max_field || value->len > max_field)
      return vh::Error::createf(SVN_ERR_BAD_PROPERTY_VALUE,
                                _("A property of '%s' cannot be stored: its "
                                  "name is empty or too long, or its value "
                                  "too long"),
                                path);
    size += name_len + value->len + 8;
  }

  // The set is written in the byte order of its names: the hash's own order
  // differs from run to run and between equal sets built in another order,
  // and equal sets must serialise equally to share one record.
  const unsigned count = apr_hash_count(props);
  auto *entries =
      static_cast<sorted_prop *>(apr_palloc(pool, count * sizeof(sorted_prop)));
  unsigned n = 0;
  for (apr_hash_index_t *hi = apr_hash_first(pool, props); hi;
       hi = apr_hash_next(hi), ++n)
    entries[n] = {static_cast<const char *>(apr_hash_this_key(hi)),
                  static_cast<std::size_t>(apr_hash_this_key_len(hi)),
                  static_cast<const svn_string_t *>(apr_hash_this_val(hi))};
  std::sort(entries, entries + count,
            [](const sorted_prop &a, const sorted_prop &b) {
              return std::string_view(a.name, a.name_len) <
                     std::string_view(b.name, b.name_len);
            });

  // Each property is laid out as name length, name, value length and value, in sorted order,
  // followed by a zero length. The writes fill exactly `size` bytes.
  auto *buf = static_cast<char *>(apr_palloc(pool, size));
  char *at = buf;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t name_len = entries[i].name_len;
    const svn_string_t *value = entries[i].value;
    put_u32(at, static_cast<std::uint32_t>(name_len));
    std::memcpy(at + 4, entries[i].name, name_len);
    at += 4 + name_len;
    put_u32(at, static_cast<std::uint32_t>(value->len));
    // The copy is skipped for an empty value because memcpy from a null pointer is undefined even
    // for zero bytes.
    if (value->len)
      std::memcpy(at + 4, value->data, value->len);
    at += 4 + value->len;
  }
  put_u32(at, 0);

  unsigned char digest[APR_MD5_DIGESTSIZE];
  // The digest covers the uncompressed serialisation, so equal sets give equal keys.
  if (apr_status_t status = apr_md5(digest, buf, size); status != APR_SUCCESS)
    return vh::Error::createf(status, _("Cannot digest the properties of '%s'"),
                              path);

  // When a record with this digest already exists, it is reused and nothing is written.
  auto *rec =
      static_cast<prop_record *>(apr_hash_get(ps->records, digest, DIGEST_LEN));
  if (!rec) {
    std::size_t bound = compress_bound(size);
    auto *out = static_cast<char *>(apr_palloc(pool, bound));
    // compress_block reports failure as 0 bytes; `bound` is the largest output compress_bound
    // allows for `size` bytes.
    std::size_t out_len = compress_block({buf, size}, {out, bound});
    if (out_len == 0)
      return vh::Error::createf(vh::FAILURE, "%s", "Error compressing data");
    // The record joins `records` only once its bytes are in the file, so a
    // failed store leaves no record that a later store could refer to.
    if (vh::Error err =
            record_file_put(ps->db, digest, DIGEST_LEN, out, out_len))
      return err;
    rec = static_cast<prop_record *>(std::malloc(sizeof(prop_record)));
    if (!rec) {
      // The bytes just written are taken out again, so the file holds no record that `records`
      // lacks.
      record_file_remove(ps->db, digest, DIGEST_LEN);
      return out_of_memory(path);
    }
    std::memcpy(rec->digest, digest, sizeof(rec->digest));
    // The count starts at zero and the reference taken below raises it to one.
    rec->refcount = 0;
    apr_hash_set(ps->records, rec->digest, DIGEST_LEN, rec);
  }

  if (ref) {
    // The node keeps the same set, so nothing changes and nothing is journalled.
    if (ref->record == rec)
      return {};
    // Journalled before the release, so a record the journal keeps does not reach zero in between.
    journal_old(ps, path, ref->record);
    release_record(ps, ref->record);
  } else {
    // The node had no properties before this revision.
    journal_old(ps, path, nullptr);
    ref = static_cast<prop_reference *>(std::malloc(sizeof(prop_reference)));
    char *path_copy = strdup(path);
    if (!ref || !path_copy) {
      std::free(ref);
      std::free(path_copy);
      return out_of_memory(path);
    }
    ref->path = path_copy;
  }
  ref->record = rec;
  ++rec->refcount;
  // The key is the reference's own copy of the path, which lives exactly as long as the entry.
  apr_hash_set(ps->references, ref->path, APR_HASH_KEY_STRING, ref);
  return {};
}

namespace {

// Adds the set that `ref` names to `props`.
vh::Error
read_record(property_storage *ps, const prop_record *record, const char *path,
            apr_hash_t *props, apr_pool_t *pool) {

  std::size_t block_len = 0;
  const char *block = record_file_get(ps->db, record->digest, DIGEST_LEN,
                                      pool, &block_len);
  if (!block)
    return vh::Error::createf(vh::FAILURE,
                              _("Cannot read the stored properties of '%s'"),
                              path);
  std::size_t size = 0;
  // A block whose declared length cannot be read counts as corrupt.
  if (!compress_uncompressed_length({block, block_len}, &size))
    return corrupt(path);
  // At least one byte is allocated so the buffer never has zero size, although a valid set is
  // never shorter than four bytes.
  auto *buf = static_cast<char *>(apr_palloc(pool, size ? size : 1));
  if (!compress_uncompress({block, block_len}, {buf, size}))
    return corrupt(path);

  // Snappy does not notice every damaged byte; the digest does.
  unsigned char digest[APR_MD5_DIGESTSIZE];
  if (apr_md5(digest, buf, size) != APR_SUCCESS ||
      std::memcmp(digest, record->digest, sizeof(digest)) != 0)
    return corrupt(path);

  // Names and values alternate in one array of pointers, which is why its elements are sizeof(void
  // *).
  apr_array_header_t *pairs = apr_array_make(pool, 8, sizeof(void *));
  if (!parse_set({buf, size}, pairs, pool))
    return corrupt(path);
  // Entries are added on top of what `props` already holds, and a name already present takes the
  // stored value.
  for (int i = 0; i + 1 < pairs->nelts; i += 2)
    apr_hash_set(props, APR_ARRAY_IDX(pairs, i, const char *),
                 APR_HASH_KEY_STRING,
                 APR_ARRAY_IDX(pairs, i + 1, const svn_string_t *));
  return {};
}

} // namespace

vh::Error
property_storage_load(property_storage *ps, const char *path, apr_hash_t *props,
                      apr_pool_t *pool) {
  prop_reference *ref = find_reference(ps, path);
  if (!ref)
    return {};
  // When the read fails the reference stays, so the set is not lost. Only after a successful read
  // does the node give up its reference, journalled as for a deletion.
  if (vh::Error err = read_record(ps, ref->record, path, props, pool))
    return err;
  drop_reference(ps, ref);
  return {};
}

vh::Error
property_storage_peek(property_storage *ps, const char *path, apr_hash_t *props,
                      apr_pool_t *pool) {
  if (prop_reference *ref = find_reference(ps, path))
    return read_record(ps, ref->record, path, props, pool);
  return {};
}

void
property_storage_delete(property_storage *ps, const char *path) {
  // As load without the read. A path with no reference is left alone.
  drop_reference(ps, find_reference(ps, path));
}

vh::Error
property_storage_cleanup(property_storage *ps, apr_pool_t *pool) {
  print_debug("property_storage_cleanup(): %d items in database, "
              "%d references\n",
              static_cast<int>(apr_hash_count(ps->records)),
              static_cast<int>(apr_hash_count(ps->references)));
  // Nothing was released since the last clean-up.
  if (apr_hash_count(ps->unreferenced) == 0)
    return {};

  apr_array_header_t *removed =
      apr_array_make(pool, static_cast<int>(apr_hash_count(ps->unreferenced)),
                     sizeof(prop_record *));
  int rc = 0;
  for (apr_hash_index_t *hi = apr_hash_first(pool, ps->unreferenced); hi;
       hi = apr_hash_next(hi)) {
    auto *rec = static_cast<prop_record *>(apr_hash_this_val(hi));
    // Records that were referenced again after being marked stay.
    if (rec->refcount >= 1)
      continue;
    // The record leaves `records` at once, so no later store can pick up a record that is about to
    // be freed.
    apr_hash_set(ps->records, rec->digest, DIGEST_LEN, nullptr);
    if (verbosity >= 3) {
      char hex[2 * APR_MD5_DIGESTSIZE + 1];
      for (int i = 0; i < APR_MD5_DIGESTSIZE; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", rec->digest[i]);
      print_debug("property_storage_cleanup(): removing %s\n", hex);
    }
    APR_ARRAY_PUSH(removed, prop_record *) = rec;
    // The loop stops at the first removal that fails. That record is already out of `records` and
    // is freed with the others.
    if (record_file_remove(ps->db, rec->digest, DIGEST_LEN) != 0) {
      print_debug("removal from database failed\n");
      rc = -1;
      break;
    }
  }
  apr_hash_clear(ps->unreferenced);
  if (rc == 0)
    print_debug("property_storage_cleanup(): Cleaned up %d properties\n",
                removed->nelts);
  // Records are freed only after `unreferenced` is cleared, because its keys point into their
  // digests.
  for (int i = 0; i < removed->nelts; ++i)
    std::free(APR_ARRAY_IDX(removed, i, prop_record *));
  if (rc != 0)
    return vh::Error::createf(vh::FAILURE, "%s",
                              _("Cannot forget unreferenced property sets"));
  return {};
}

void
property_storage_watch(property_storage *ps, const char *path) {
  // The journal is created for the first watched path. Its callback gives back the reference
  // journal_old took for any record the journal lets go of.
  if (!ps->journal) {
    ps->journal = new path_journal<prop_record *>;
    ps->journal->release = [ps](prop_record *const &rec) {
      if (rec)
        release_record(ps, rec);
    };
  }
  ps->journal->watch(path);
}

void
property_storage_keep_only(property_storage *ps, path_journal_need needed,
                           std::size_t budget) {
  // Without a journal nothing is kept, so there are no limits to set.
  if (!ps->journal)
    return;
  ps->journal->needed = std::move(needed);
  ps->journal->budget = budget;
}

bool
property_storage_keeps(const property_storage *ps, svn_revnum_t local_rev) {
  // Without a journal every revision counts as known, and peek_at answers from the current sets.
  return !ps->journal || ps->journal->knows(local_rev);
}

void
property_storage_begin_revision(property_storage *ps, svn_revnum_t local_rev) {
  // The journal files the old records of the changes that follow under this revision.
  if (ps->journal)
    ps->journal->revision = local_rev;
}

void
property_storage_forget_through(property_storage *ps, svn_revnum_t local_rev) {
  if (ps->journal)
    ps->journal->forget_through(local_rev);
}

vh::Error
property_storage_peek_at(property_storage *ps, const char *path,
                         svn_revnum_t local_rev, apr_hash_t *props,
                         apr_pool_t *pool) {
  // When the journal holds an entry for the path at `local_rev`, a held null means the node had no
  // properties then, and `props` is left as it is. Otherwise the node's current set answers.
  if (ps->journal)
    if (prop_record *const *old = ps->journal->held_at(path, local_rev))
      return *old ? read_record(ps, *old, path, props, pool) : vh::Error();
  return property_storage_peek(ps, path, props, pool);
}
