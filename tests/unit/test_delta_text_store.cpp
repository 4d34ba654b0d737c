// The text store: texts in memory or in files, shared by content, removed
// with their last reference.
#include "delta/text_store.h"

#include "test_support.h"
#include "util/apr_glue.h"

#include <gtest/gtest.h>
#include <svn_checksum.h>

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Stores `content` as a complete, sealed text; its name.
std::string
store(text_store *ts, const std::string &content, apr_pool_t *pool,
      bool sealable = true) {
  svn_stream_t *stream = nullptr;
  const char *name = nullptr;
  EXPECT_FALSE(
      vh::Error(text_store_new_text(ts, &stream, &name, pool, sealable)));
  apr_size_t len = content.size();
  EXPECT_FALSE(vh::Error(svn_stream_write(stream, content.data(), &len)));
  EXPECT_FALSE(vh::Error(svn_stream_close(stream)));
  return text_store_seal(ts, name, pool);
}

std::string
read_back(text_store *ts, const std::string &name, apr_pool_t *pool) {
  svn_stream_t *stream = nullptr;
  EXPECT_FALSE(vh::Error(text_store_read(ts, name.c_str(), &stream, pool)));
  svn_stringbuf_t *buf = nullptr;
  EXPECT_FALSE(vh::Error(svn_stringbuf_from_stream(&buf, stream, 0, pool)));
  return buf ? std::string(buf->data, buf->len) : std::string();
}

// Where the store has the text `name` (text_store_locate).
struct located {
  bool stored = false;
  const char *file = nullptr;
  apr_off_t offset = 0;
  svn_string_t data{};
  svn_filesize_t size = 0;
};

located
locate(const text_store *ts, const std::string &name) {
  located at;
  svn_error_t *err = text_store_locate(ts, name.c_str(), &at.file, &at.offset,
                                       &at.data, &at.size);
  svn_error_clear(err);
  at.stored = !err;
  return at;
}

// Whether the store holds the text `name`.
bool
is_stored(const text_store *ts, const std::string &name) {
  return locate(ts, name).stored;
}

bool
exists(const std::string &file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0;
}

// The bytes the file `path` has on disk.
long long
disk_bytes(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_blocks * 512LL : -1;
}

TEST(TextStore,
     SmallTextsStayInMemoryLargeOnesGoToDiskAndGoWithTheirLastReference) {
  vh_test::TempDir tmp("vh-text-store-");
  vh::Pool pool;
  text_store *ts = text_store_create(pool.get(), tmp.path().c_str());
  ts->memory_text_limit = 16;

  std::string small = store(ts, "short\n", pool.get());
  std::string large = store(ts, std::string(100, 'x'), pool.get());
  located at = locate(ts, small);
  ASSERT_TRUE(at.stored);
  EXPECT_EQ(nullptr, at.file);
  EXPECT_EQ("short\n", std::string(at.data.data, at.data.len));
  at = locate(ts, large);
  ASSERT_TRUE(at.stored);
  ASSERT_NE(nullptr, at.file);
  EXPECT_EQ(ts->spill_path, at.file);
  EXPECT_EQ(100, at.size);
  EXPECT_EQ(std::string(100, 'x'), read_back(ts, large, pool.get()));

  // Two paths with the same content share one text.
  std::string again = store(ts, std::string(100, 'x'), pool.get());
  EXPECT_EQ(large, again);
  text_store_set_file(ts, "a", large.c_str());
  text_store_set_file(ts, "b", again.c_str());
  unsigned char md5[16];
  EXPECT_TRUE(text_store_text_md5(ts, large.c_str(), md5));

  text_store_set_file(ts, "a", nullptr);
  EXPECT_EQ(100u, ts->spilled);
  text_store_drop_files_below(ts, "", "test", nullptr, nullptr, pool.get());
  EXPECT_EQ(100u, ts->spilled); // "b" is not below ""
  text_store_set_file(ts, "b", nullptr);
  EXPECT_EQ(0u, ts->spilled);
  EXPECT_EQ(0, disk_bytes(ts->spill_path)); // the file is emptied
  EXPECT_FALSE(text_store_text_md5(ts, large.c_str(), md5));

  // Memory beyond the budget moves later texts to disk.
  ts->memory_text_limit = 1 << 20;
  ts->memory_budget = ts->memory + 10;
  std::string over = store(ts, std::string(50, 'y'), pool.get());
  EXPECT_NE(nullptr, locate(ts, over).file);
  // A text that is never sealed stays in memory within a budget of its own.
  ts->unsealed_budget = 60;
  std::string diff = store(ts, std::string(50, 'z'), pool.get(), false);
  EXPECT_EQ(nullptr, locate(ts, diff).file);
  std::string more = store(ts, std::string(50, 'z'), pool.get(), false);
  EXPECT_NE(diff, more); // never shared
  EXPECT_NE(nullptr, locate(ts, more).file);
  EXPECT_EQ(std::string(50, 'z'), read_back(ts, more, pool.get()));
  text_store_unref(ts, diff.c_str());
  text_store_unref(ts, more.c_str());
  EXPECT_EQ(0u, ts->unsealed_memory);
  text_store_unref(ts, small.c_str());
  EXPECT_EQ(0u, ts->memory);
}

// Starts a new text with `first_half` written; *name names it.
svn_stream_t *
begin_text(text_store *ts, const std::string &first_half, std::string *name,
           apr_pool_t *pool) {
  svn_stream_t *stream = nullptr;
  const char *made = nullptr;
  EXPECT_FALSE(vh::Error(text_store_new_text(ts, &stream, &made, pool)));
  *name = made;
  apr_size_t len = first_half.size();
  EXPECT_FALSE(vh::Error(svn_stream_write(stream, first_half.data(), &len)));
  return stream;
}

TEST(TextStore, TextsOnDiskShareOneFileWhoseRangesAreFreedAgain) {
  vh_test::TempDir tmp("vh-text-store-");
  vh::Pool pool;
  text_store *ts = text_store_create(pool.get(), tmp.path().c_str());
  ts->memory_text_limit = 16;
  const std::string a(3 * 4096, 'a'), b(2 * 4096 + 7, 'b'), c(5000, 'c');
  // A text goes to disk while `a` is still being written there: it gets a
  // file of its own; `c`, written after, shares the file with `a`.
  std::string name_a, name_b;
  svn_stream_t *sa = begin_text(ts, a.substr(0, 100), &name_a, pool.get());
  svn_stream_t *sb = begin_text(ts, b.substr(0, 100), &name_b, pool.get());
  apr_size_t len = a.size() - 100;
  ASSERT_FALSE(vh::Error(svn_stream_write(sa, a.data() + 100, &len)));
  len = b.size() - 100;
  ASSERT_FALSE(vh::Error(svn_stream_write(sb, b.data() + 100, &len)));
  ASSERT_FALSE(vh::Error(svn_stream_close(sa)));
  ASSERT_FALSE(vh::Error(svn_stream_close(sb)));
  name_a = text_store_seal(ts, name_a.c_str(), pool.get());
  name_b = text_store_seal(ts, name_b.c_str(), pool.get());
  std::string name_c = store(ts, c, pool.get());

  located at = locate(ts, name_b);
  ASSERT_NE(nullptr, at.file);
  EXPECT_NE(ts->spill_path, at.file);
  const std::string own_file = at.file;
  at = locate(ts, name_c);
  EXPECT_EQ(ts->spill_path, at.file);
  EXPECT_EQ(3 * 4096, at.offset); // on a block of its own, after `a`
  EXPECT_EQ(a, read_back(ts, name_a, pool.get()));
  EXPECT_EQ(b, read_back(ts, name_b, pool.get()));
  EXPECT_EQ(c, read_back(ts, name_c, pool.get()));

  // A text that goes gives back its blocks, or its file.
  const long long before = disk_bytes(ts->spill_path);
  text_store_unref(ts, name_a.c_str());
  if (ts->spill_punches) { // where the file system can punch holes
    EXPECT_EQ(before - 3 * 4096, disk_bytes(ts->spill_path));
  }
  EXPECT_EQ(c, read_back(ts, name_c, pool.get()));
  text_store_unref(ts, name_b.c_str());
  EXPECT_FALSE(exists(own_file));
  text_store_unref(ts, name_c.c_str());
  EXPECT_EQ(0u, ts->spilled);
}

TEST(TextStore, TextsThatOnlyShareTheirDigestAreKeptApart) {
  vh_test::TempDir tmp("vh-text-store-");
  vh::Pool pool;
  text_store *ts = text_store_create(pool.get(), tmp.path().c_str());
  std::string first = store(ts, "aaaa", pool.get());
  // As if "bbbb" had the MD5 of "aaaa": the lookup by digest finds the
  // other text, whose bytes differ.
  svn_checksum_t *md5 = nullptr;
  ASSERT_FALSE(
      vh::Error(svn_checksum(&md5, svn_checksum_md5, "bbbb", 4, pool.get())));
  text_content content;
  std::memcpy(content.md5, md5->digest, 16);
  content.size = 4;
  ts->by_content[content] = std::stoull(first.substr(1));
  std::string second = store(ts, "bbbb", pool.get());
  EXPECT_NE(first, second);
  EXPECT_EQ("aaaa", read_back(ts, first, pool.get()));
  EXPECT_EQ("bbbb", read_back(ts, second, pool.get()));
}

TEST(TextStore, AWatchedPathKeepsTheTextsItHadForItsEarlierRevisions) {
  vh_test::TempDir tmp("vh-text-store-");
  vh::Pool pool;
  text_store *ts = text_store_create(pool.get(), tmp.path().c_str());
  text_store_watch(ts, "trunk");
  text_store_begin_revision(ts, 1);
  std::string one = store(ts, "one", pool.get());
  text_store_set_file(ts, "trunk/f", one.c_str());
  text_store_begin_revision(ts, 2);
  std::string two = store(ts, "two", pool.get());
  text_store_set_file(ts, "trunk/f", two.c_str());
  text_store_begin_revision(ts, 3);
  text_store_drop_files_below(ts, "trunk", "test", nullptr, nullptr,
                              pool.get());
  // The journal holds the texts that the path no longer names.
  EXPECT_EQ(text_store_file(ts, "trunk/f"), nullptr);
  EXPECT_EQ(text_store_file_at(ts, "trunk/f", 0), nullptr);
  EXPECT_EQ(std::string(text_store_file_at(ts, "trunk/f", 1)), one);
  EXPECT_EQ(std::string(text_store_file_at(ts, "trunk/f", 2)), two);
  EXPECT_EQ(text_store_file_at(ts, "trunk/f", 3), nullptr);
  EXPECT_TRUE(is_stored(ts, one));
  // Forgotten, a text goes with its last reference.
  text_store_forget_through(ts, 2);
  EXPECT_FALSE(is_stored(ts, one));
  EXPECT_TRUE(is_stored(ts, two));
  text_store_forget_through(ts, 3);
  EXPECT_FALSE(is_stored(ts, two));
}

// The journal's budget may run out within one revision: the entries it
// then forgets include the one being made, whose text the path hands back
// to the caller (who still reads it, as a delta base) and the journal must
// not drop before the caller does.
TEST(TextStore, AJournalOutOfBudgetKeepsTheTextsHandedBack) {
  vh_test::TempDir tmp("vh-text-store-");
  vh::Pool pool;
  text_store *ts = text_store_create(pool.get(), tmp.path().c_str());
  text_store_watch(ts, "");
  text_store_keep_only(ts, nullptr, 2);
  text_store_begin_revision(ts, 1);
  for (int i = 0; i < 4; ++i) {
    std::string text = store(ts, "old " + std::to_string(i), pool.get());
    text_store_set_file(ts, ("f" + std::to_string(i)).c_str(), text.c_str());
  }
  text_store_begin_revision(ts, 2);
  for (int i = 0; i < 4; ++i) {
    std::string path = "f" + std::to_string(i);
    std::string text = store(ts, "new " + std::to_string(i), pool.get());
    std::string previous;
    text_store_set_file(ts, path.c_str(), text.c_str(), &previous);
    EXPECT_TRUE(is_stored(ts, previous)) << path;
    text_store_unref(ts, previous.c_str());
    EXPECT_TRUE(is_stored(ts, text_store_file(ts, path.c_str()))) << path;
  }
  // What the journal could not keep is unknown, not wrong.
  EXPECT_FALSE(text_store_keeps(ts, 1));
  EXPECT_EQ(ts->stored.size(), 4u + ts->journal.order.size());
}

// The tables by path answer as a plain table would, whatever the order of
// the paths asked for: in order (a copied tree), backwards, at random, and
// after the entries around the one used last went.
TEST(TextStore, ThePathTablesAnswerAsAPlainTableWouldInAnyOrder) {
  vh_test::TempDir tmp("vh-text-store-");
  vh::Pool pool;
  text_store *ts = text_store_create(pool.get(), tmp.path().c_str());
  const std::string text = store(ts, "content", pool.get());
  struct expected {
    bool text = false;
    bool digest = false;
    unsigned char first = 0; // the digest's first byte
  };
  std::map<std::string, expected> model;
  std::vector<std::string> paths;
  for (const char *dir : {"a", "a/b", "a/b0", "ab", "b"})
    for (int i = 0; i < 6; ++i)
      paths.push_back(std::string(dir) + "/f" + std::to_string(i));
  paths.insert(paths.end(), {"a", "a/b", "a/b0", "ab", "b"});
  auto below = [](const std::string &path, const std::string &dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
  };
  auto check = [&](const std::string &path) {
    const expected &want = model[path];
    EXPECT_EQ(want.text, text_store_file(ts, path.c_str()) != nullptr) << path;
    const md5_entry *digest = text_store_digest(ts, path.c_str());
    ASSERT_EQ(want.digest, digest != nullptr) << path;
    if (digest) {
      EXPECT_EQ(want.first, digest->digest[0]) << path;
    }
  };
  unsigned seed = 7;
  auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int step = 0; step < 4000; ++step) {
    // Runs in order and backwards, as copies and deletions visit paths,
    // between picks at random.
    const std::size_t at = step % 40 < 10   ? step % paths.size()
                           : step % 40 < 20 ? paths.size() - 1 -
                                                  step % paths.size()
                                            : next(paths.size());
    const std::string &path = paths[at];
    switch (next(7)) {
    case 0:
      text_store_ref(ts, text.c_str());
      text_store_set_file(ts, path.c_str(), text.c_str());
      model[path].text = true;
      break;
    case 1:
      text_store_set_file(ts, path.c_str(), nullptr);
      model[path].text = false;
      break;
    case 2: {
      unsigned char digest[16] = {static_cast<unsigned char>(step)};
      text_store_set_digest(ts, path.c_str(), digest, step);
      model[path].digest = true;
      model[path].first = digest[0];
      break;
    }
    case 3:
      text_store_forget_digest(ts, path.c_str());
      model[path].digest = false;
      break;
    case 4:
      text_store_drop_files_below(ts, path.c_str(), "test", nullptr, nullptr,
                                  pool.get());
      for (auto &[other, want] : model)
        if (below(other, path))
          want.text = false;
      break;
    case 5:
      text_store_forget_digests_below(ts, path.c_str(), pool.get());
      for (auto &[other, want] : model)
        if (below(other, path))
          want.digest = false;
      break;
    default:
      break;
    }
    check(path);
    check(paths[next(paths.size())]);
  }
  for (const std::string &path : paths)
    check(path);
  // Only paths with a text or a digest are listed.
  std::size_t listed = 0;
  for (const auto &[path, want] : model)
    listed += want.text || want.digest;
  EXPECT_EQ(listed, ts->paths.size());
}

} // namespace
