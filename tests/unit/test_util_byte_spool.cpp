// Byte and entry spools: what goes in comes back out, in memory and once
// the bytes have moved to a file.
#include "util/byte_spool.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

TEST(ByteSpool, ReadsBackWhatWasWrittenBeforeAndAfterItMovesToAFile) {
  vh_test::TempDir tmp("vh-spool-");
  // A 1 MiB limit keeps every byte in memory; a 10-byte limit forces the move to a file, which the
  // check below confirms by comparing memory_bytes with size.
  for (std::size_t limit : {std::size_t(1) << 20, std::size_t(10)}) {
    byte_spool spool(tmp.path(), limit);
    ASSERT_TRUE(spool.append_u8('x'));
    ASSERT_TRUE(spool.append_i64(-5));
    ASSERT_TRUE(spool.append_cstr("a string"));
    // A null string is written as absent, distinct from an empty one, and reads back with present
    // false.
    ASSERT_TRUE(spool.append_cstr(nullptr));
    std::string big(200000, 'b');
    ASSERT_TRUE(spool.append_str(big.data(), big.size()));
    EXPECT_EQ(limit < 100, spool.memory_bytes() < spool.size());
    ASSERT_TRUE(spool.rewind());
    std::uint8_t c = 0;
    std::int64_t n = 0;
    std::string s;
    bool present = false;
    ASSERT_TRUE(spool.read_u8(&c));
    EXPECT_EQ('x', c);
    ASSERT_TRUE(spool.read_i64(&n));
    EXPECT_EQ(-5, n);
    ASSERT_TRUE(spool.read_str(&s, &present));
    EXPECT_TRUE(present);
    EXPECT_EQ("a string", s);
    ASSERT_TRUE(spool.read_str(&s, &present));
    EXPECT_FALSE(present);
    ASSERT_TRUE(spool.read_str(&s, &present));
    EXPECT_EQ(big, s);
    // Reading past the last value returns false.
    EXPECT_FALSE(spool.read_u8(&c)); // the end
  }
}

TEST(EntrySpool, ReadsEntriesByNumberInMemoryAndFromAFile) {
  vh_test::TempDir tmp("vh-spool-");
  // Entry lengths run from 0 to 49 bytes, so the 16-byte limit moves them to a file; reads go out
  // of order, and index 50, equal to count, must fail.
  for (std::size_t limit : {std::size_t(1) << 20, std::size_t(16)}) {
    entry_spool spool(tmp.path(), limit);
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(
          spool.append(std::string(i, static_cast<char>('a' + i % 26))));
    ASSERT_EQ(50u, spool.count());
    std::string out;
    for (int i : {49, 0, 7, 26}) {
      ASSERT_TRUE(spool.read(i, &out));
      EXPECT_EQ(std::string(i, static_cast<char>('a' + i % 26)), out);
    }
    EXPECT_FALSE(spool.read(50, &out));
  }
}

// The helpers read entries while the log adds more, also across the move
// to a file.
TEST(EntrySpool, ReadsWhileEntriesAreAppended) {
  vh_test::TempDir tmp("vh-spool-");
  entry_spool spool(tmp.path(), 4096);
  // Each entry depends only on its index, so the reader can check any entry it reads; lengths vary
  // with i % 97.
  auto entry = [](std::size_t i) {
    return std::to_string(i) + std::string(i % 97, 'x');
  };
  constexpr std::size_t count = 2000;
  std::atomic<bool> appended{false};
  std::thread reader([&] {
    std::string out;
    for (std::size_t seen = 0;;) {
      // appended is read before count: if the writer had finished by then, that count covers every
      // entry, so the last pass reads all of them before returning.
      const bool last = appended.load();
      const std::size_t listed = spool.count();
      for (; seen < listed; ++seen) {
        ASSERT_TRUE(spool.read(seen, &out));
        ASSERT_EQ(entry(seen), out);
      }
      if (last)
        return;
    }
  });
  std::size_t added = 0;
  // The loop stops at the first failed append, and the final check then reports how many entries
  // got in.
  while (added < count && spool.append(entry(added)))
    ++added;
  appended = true;
  reader.join();
  EXPECT_EQ(count, added);
}

} // namespace
