// The text store: every full text and svndiff the dump needs, and for every
// file of the dumped tree the text it holds now and the digest of the text
// last written to the dump for its path with the local revision that wrote
// it. The driver owns one store for the run and hands it to the editor of
// every revision.
//
// Texts are content-addressed: once a text is complete it is looked up by
// its MD5 digest and length (and compared byte for byte), and paths with the
// same content (a copied tree, a reverted file) share one stored text under
// one short name, counted by reference and removed
// when nothing refers to it. A small text is kept in memory (up to a budget
// for all of them, and another for the texts that are never sealed); the
// others are appended to one file, "<temp_dir>/td/spill", whose bytes are
// punched out again when their text goes (a file is made and removed far
// more slowly than a range is written and punched). A text that goes to
// disk while another is still being appended there, or where the file
// system cannot punch holes, gets a file of its own under "<temp_dir>/td/".
//
// The path tables are ordered by path, so that the paths below a directory
// are one contiguous run: forgetting them costs what they hold, not what the
// tree holds. The store lives in the pool given at creation (a clean-up
// there frees it and removes its files).
#pragma once

#include "util/path_journal.h"

#include <apr_pools.h>
#include <svn_io.h>
#include <svn_types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

// The digest of the text last written for a path, and the local revision
// whose node record wrote it.
struct md5_entry {
  unsigned char digest[16];
  svn_revnum_t local_rev;
};

// One stored text: in memory, or in `file`.
// What a reference or a digest needs comes first: in the table's node it
// shares a cache line with the key.
struct stored_text {
  unsigned refs = 0;
  bool sealed = false;   // filed under its content, with a lasting name
  bool complete = false; // its writer is closed
  bool listed = false;   // sealed and the entry of its content in `by_content`
  bool sealable = true;  // its writer keeps `md5`: once complete it may be
                         // shared (else it is held in `unsealed_memory`)
  unsigned char md5[16] = {};
  std::uint64_t size = 0;
  std::string data;
  std::string file; // a file of its own; empty in memory or in the spill file
  bool spilled = false;     // in the spill file, from `offset`
  std::uint64_t offset = 0;
};

// The content of a text as `by_content` files it: its MD5 digest and length.
struct text_content {
  unsigned char md5[16] = {};
  std::uint64_t size = 0;
  bool
  operator==(const text_content &other) const {
    return size == other.size && std::memcmp(md5, other.md5, 16) == 0;
  }
};

struct text_content_hash {
  std::size_t
  operator()(const text_content &content) const noexcept {
    std::size_t head = 0;
    std::memcpy(&head, content.md5, sizeof head);
    return head ^ content.size;
  }
};

// What the store knows of a path: the name of its text (empty for none),
// and the digest of the text last written for it (when `has_digest`).
struct path_texts {
  std::string text;
  bool has_digest = false;
  md5_entry digest{};
};

struct text_store {
  std::string temp_dir;
  // By path, one entry while the path has a text or a digest; looked up by
  // std::string_view, without a copy of the path.
  using path_table = std::map<std::string, path_texts, std::less<>>;
  path_table paths;
  // The entry of `paths` used last (`paths.end()` for none): the paths of a
  // copied tree arrive in order, and a look at the neighbours of the last
  // one spares a descent through the whole table for each.
  path_table::iterator last_path = paths.end();
  // A text's name is a character and a number that no other text had
  // ("~" while it is written, "=" once sealed): the texts are filed by the
  // number.
  using text_table = std::unordered_map<std::uint64_t, stored_text>;
  text_table stored;
  // The content of a sealed text -> its number.
  std::unordered_map<text_content, std::uint64_t, text_content_hash>
      by_content;
  std::uint64_t next_id = 0; // for the names of texts being written
  std::size_t memory = 0;    // bytes of the texts held in memory
  std::size_t memory_budget = 8 << 20;
  // The texts that are never sealed (the svndiffs of a revision's records,
  // dropped once they are written) have a budget of their own: they come
  // and go within a revision, and should not go to files because the
  // lasting texts fill theirs.
  std::size_t unsealed_memory = 0;
  std::size_t unsealed_budget = 4 << 20;
  std::size_t memory_text_limit = 256 << 10; // larger texts go to disk
  // The spill file (descriptor -1 until the first text goes there), where
  // the next text is appended, the bytes of the texts it holds, and the
  // text being appended now.
  int spill_fd = -1;
  std::string spill_path;
  std::uint64_t spill_end = 0;
  std::uint64_t spilled = 0;
  const stored_text *spilling = nullptr;
  bool spill_punches = true; // false once punching a hole failed
  // The texts that watched paths held before recent revisions changed them
  // ("" for none); each entry holds a reference to its text.
  path_journal<std::string> journal;
};

// Makes an empty store in `pool` whose files go below `temp_dir`, and
// registers its clean-up there.
text_store *text_store_create(apr_pool_t *pool, const char *temp_dir);

// Starts a new text: *name (in `pool`) names it from now on, with one
// reference, and *stream (in `pool`) writes it; the text is complete when
// the stream is closed. Only a `sealable` text gets a digest and can be
// shared (an svndiff never is).
svn_error_t *text_store_new_text(text_store *ts, svn_stream_t **stream,
                                 const char **name, apr_pool_t *pool,
                                 bool sealable = true);

// Files the complete text `name` under its content (the digests of what
// was written) and returns its lasting name in `pool`: a text with the
// same content that is stored already takes the reference, and this one
// goes.
const char *text_store_seal(text_store *ts, const char *name, apr_pool_t *pool);

// Opens the text `name` for reading, in `pool`.
svn_error_t *text_store_read(text_store *ts, const char *name,
                             svn_stream_t **stream, apr_pool_t *pool);

// Where the text `name` is: *file names the file that holds it from byte
// *offset on, or *data (valid while the text is stored) holds it; *size is
// its length. Fails when it is not stored.
svn_error_t *text_store_locate(const text_store *ts, const char *name,
                               const char **file, apr_off_t *offset,
                               svn_string_t *data, svn_filesize_t *size);

// The MD5 digest of the sealed text `name` into `digest`; false when the
// text is not stored or not sealed.
bool text_store_text_md5(const text_store *ts, const char *name,
                         unsigned char *digest);

// Adds a reference to the text `name`.
void text_store_ref(text_store *ts, const char *name);

// Drops a reference to the text `name` (null is ignored); the text goes
// with its last one.
void text_store_unref(text_store *ts, const char *name);

// The name of the current text of `path`, or null. The name stays valid
// until the path's text is set again or forgotten.
const char *text_store_file(const text_store *ts, const char *path);

// Makes `name` the current text of `path` (the path takes over the caller's
// reference), or forgets it (null). The reference of the text the path had
// is handed back through *previous when given (the caller then drops it),
// else dropped.
void text_store_set_file(text_store *ts, const char *path, const char *name,
                         std::string *previous = nullptr);

// The journal of earlier texts (util/path_journal.h): from now on the text
// that `path`, or a path below it, held before a revision changed it is
// kept until it is forgotten, so that text_store_file_at can name it.
void text_store_watch(text_store *ts, const char *path);

// Keeps of the earlier texts only those that `needed` asks for, and at
// most `budget` of them (the oldest go first).
void text_store_keep_only(text_store *ts, path_journal_need needed,
                          std::size_t budget);

// Whether the text that watched paths held at the end of the dump's
// revision `local_rev` is still known (text_store_file_at).
bool text_store_keeps(const text_store *ts, svn_revnum_t local_rev);

// The changes from now on belong to the dump's revision `local_rev`.
void text_store_begin_revision(text_store *ts, svn_revnum_t local_rev);

// Forgets the earlier texts that revisions up to `local_rev` replaced.
void text_store_forget_through(text_store *ts, svn_revnum_t local_rev);

// The name of the text the watched `path` held at the end of the dump's
// revision `local_rev` (no earlier than the revisions forgotten), or null.
const char *text_store_file_at(const text_store *ts, const char *path,
                               svn_revnum_t local_rev);

// The digest last written for `path`, or null.
const md5_entry *text_store_digest(const text_store *ts, const char *path);

// Records `digest` as written for `path` by the local revision `local_rev`.
void text_store_set_digest(text_store *ts, const char *path,
                           const unsigned char *digest, svn_revnum_t local_rev);

// Forgets the digest of `path`.
void text_store_forget_digest(text_store *ts, const char *path);

// Forgets the digests of the paths strictly below `path`: the loader's
// copies of them are gone with the path. `pool` is unused scratch.
void text_store_forget_digests_below(text_store *ts, const char *path,
                                     apr_pool_t *pool);

// Drops the texts of the paths strictly below `path` and forgets them,
// calling `each` (when given) with every such path before it is forgotten.
// `owner` names the caller in debug lines. `pool` is scratch.
void text_store_drop_files_below(text_store *ts, const char *path,
                                 const char *owner,
                                 void (*each)(const char *path, void *baton),
                                 void *baton, apr_pool_t *pool);
