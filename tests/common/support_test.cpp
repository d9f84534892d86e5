// Error log, writer, reader and hash table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/hash.h"
#include "common/reader.h"
#include "common/writer.h"

namespace kx {
namespace {

// Each handler call records the message text and the error count seen at that moment, as
// "text#count".
std::vector<std::string> g_seen;
void remember(error_t* e) {
  // The handler runs after the error is in the log.
  g_seen.push_back(std::string(e->writer->buffer) + "#" + std::to_string(errnum()));
}

// The log starts empty after delete_errors, takes 8 slots on the first error and doubles when
// full: the ninth error makes 16 and the seventeenth makes 32.
TEST(ErrorLog, GrowsFrom8ByDoublingAndCallsTheHandlerLast) {
  delete_errors();
  // With no handler the first error is still logged, so the handler registered below sees 16
  // errors, numbered 2 to 17.
  register_error_handler(nullptr);
  EXPECT_EQ(error_log_capacity(), 0);
  error_t* silent = error_t_new();
  append_error_msg(silent, "no handler %d", 1);
  emit_error(silent);
  EXPECT_EQ(errnum(), 1);
  EXPECT_EQ(error_log_capacity(), 8);

  g_seen.clear();
  register_error_handler(remember);
  for (int i = 2; i <= 17; i++) {
    error_t* e = error_t_new();
    append_error_msg(e, "error %d", i);
    // A second append extends the same message rather than starting a new one, giving "error 2 of
    // many".
    append_error_msg(e, " of %s", "many");
    emit_error(e);
    if (i == 8) {
      EXPECT_EQ(error_log_capacity(), 8);
    }
    if (i == 9) {
      EXPECT_EQ(error_log_capacity(), 16);
    }
  }
  EXPECT_EQ(error_log_capacity(), 32);
  EXPECT_EQ(errnum(), 17);
  EXPECT_STREQ(get_error_msg(0), "no handler 1");
  EXPECT_STREQ(get_error_msg(16), "error 17 of many");
  ASSERT_EQ(g_seen.size(), 16u);
  // The count of 2 shows that errnum already includes the new error when the handler runs.
  EXPECT_EQ(g_seen[0], "error 2 of many#2");

  // clear_errors empties the log but keeps its slots; only delete_errors frees them, after which
  // report_error starts again at 8.
  clear_errors();
  EXPECT_EQ(errnum(), 0);
  EXPECT_EQ(error_log_capacity(), 32);
  delete_errors();
  EXPECT_EQ(error_log_capacity(), 0);
  report_error("after %s", "delete");
  EXPECT_EQ(error_log_capacity(), 8);
  EXPECT_STREQ(get_error_msg(0), "after delete");
  // The handler and the log are reset on the way out, leaving the global error state as this test
  // found it.
  register_error_handler(nullptr);
  delete_errors();
}

// The buffer starts at 10 bytes and keeps a byte free for the terminator: 9 characters fit, 10
// need 11 and double it to 20, and 35 need 36, which doubles 20 to 40.
TEST(Writer, BufferCapacityDoublesOnlyWhenNoByteWouldStayFree) {
  struct Case {
    const char* text;
    int capacity;
  } cases[] = {{"123456789", 10}, {"1234567890", 20}, {"12345678901234567890123456789012345", 40}};
  for (const Case& c : cases) {
    writer_t* w = writer_t_new(WRITER_BUFFER);
    EXPECT_EQ(w->capacity, 10);
    out_text(w, "%s", c.text);
    EXPECT_EQ(w->capacity, c.capacity) << c.text;
    EXPECT_EQ(w->length, int(std::strlen(c.text)));
    EXPECT_STREQ(w->buffer, c.text);
    writer_t_delete(w);
  }
}

// Eleven raw bytes, NULs included, exceed the 10-byte start and double it to 20; text written
// afterwards lands directly after them and is terminated, which the STREQ at offset 11 checks.
TEST(Writer, RawBytesAreCopiedWholeWithoutTerminator) {
  writer_t* w = writer_t_new(WRITER_BUFFER);
  out_raw(w, "x", 0);
  EXPECT_EQ(w->length, 0);
  const char bytes[] = {'a', 0, 'b', 0, 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
  out_raw(w, bytes, sizeof bytes);
  EXPECT_EQ(w->length, 11);
  EXPECT_EQ(w->capacity, 20);
  EXPECT_EQ(std::memcmp(w->buffer, bytes, sizeof bytes), 0);
  out_text(w, "%d", 42);
  EXPECT_EQ(w->length, 13);
  EXPECT_STREQ(w->buffer + 11, "42");
  writer_t_delete(w);
}

// In stream mode both calls go straight to the FILE, and deleting the writer closes it, so f is
// not closed here.
TEST(Writer, StreamModeWritesThroughAndDeleteCloses) {
  FILE* f = std::tmpfile();
  writer_t* w = writer_t_new(WRITER_STREAM);
  w->stream = f;
  out_text(w, "%s-%d|", "a", 7);
  out_raw(w, "xyz", 3);
  std::fflush(f);
  std::rewind(f);
  char got[32] = {};
  size_t n = std::fread(got, 1, sizeof got - 1, f);
  EXPECT_EQ(std::string(got, n), "a-7|xyz");
  writer_t_delete(w);  // closes f
}

// The string reader scans from pos and moves it by exactly the characters consumed, so the second
// %d starts at " 34"; at the end of the string in_text returns EOF.
TEST(Reader, StringReaderAdvancesByWhatWasConsumed) {
  char text[] = "12 34";
  reader_t* r = reader_t_new(READER_STRING, text);
  int a = 0, b = 0;
  EXPECT_EQ(in_text(r, "%d", &a), 1);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(in_text(r, "%d", &b), 1);
  EXPECT_EQ(b, 34);
  EXPECT_EQ(*r->pos, '\0');
  EXPECT_EQ(r->pos, text + 5);
  EXPECT_EQ(in_text(r, "%d", &a), EOF);
  reader_t_delete(r);
}

// in_ungetc before any read is ignored and a failed conversion leaves pos where it was; after a
// read, in_ungetc moves pos back one and stores the character in the caller's buffer, so text must
// be a writable array.
TEST(Reader, FailedReadDoesNotMoveAndUngetcStepsBack) {
  char text[] = "ab";
  reader_t* r = reader_t_new(READER_STRING, text);
  in_ungetc(r, 'z');  // nothing read yet: ignored
  EXPECT_EQ(r->pos, text);
  EXPECT_EQ(text[0], 'a');
  int v = 0;
  EXPECT_EQ(in_text(r, "%d", &v), 0);
  EXPECT_EQ(r->pos, text);
  char c = 0;
  EXPECT_EQ(in_text(r, "%c", &c), 1);
  EXPECT_EQ(c, 'a');
  in_ungetc(r, 'q');
  EXPECT_EQ(r->pos, text);
  EXPECT_EQ(text[0], 'q');
  reader_t_delete(r);
}

// Here " %c" skips the space before x, and a pushed-back character is the next one read; f
// outlives the reader and the test closes it itself.
TEST(Reader, StreamReaderReadsAndPushesBack) {
  FILE* f = std::tmpfile();
  std::fputs("7 x", f);
  std::rewind(f);
  reader_t* r = reader_t_new(READER_STREAM, f);
  int v = 0;
  char c = 0;
  EXPECT_EQ(in_text(r, "%d", &v), 1);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(in_text(r, " %c", &c), 1);
  EXPECT_EQ(c, 'x');
  in_ungetc(r, 'y');
  EXPECT_EQ(in_text(r, "%c", &c), 1);
  EXPECT_EQ(c, 'y');
  reader_t_delete(r);
  std::fclose(f);
}

// The deleter records every pointer it is called with, in call order.
std::vector<void*> g_deleted;
void note_delete(void* v) { g_deleted.push_back(v); }

// Requests below 16 get 16 slots, while 16 and 64 are kept. Eight entries fill half of 16 slots,
// and the ninth doubles the table to 32, with every key still found after the move.
TEST(HashTable, SizesAndGrowthAtHalfLoad) {
  struct Case {
    int asked, slots;
  } cases[] = {{0, 16}, {10, 16}, {16, 16}, {64, 64}};
  for (const Case& c : cases) {
    hash_table_t* t = hash_table_t_new(c.asked, nullptr);
    EXPECT_EQ(t->size, c.slots);
    hash_table_t_delete(t);
  }
  hash_table_t* t = hash_table_t_new(16, nullptr);
  int values[9];
  for (int i = 0; i < 8; i++) hash_put(t, uint64_t(i) * 1000, &values[i]);
  EXPECT_EQ(t->size, 16);
  hash_put(t, 9999, &values[8]);
  EXPECT_EQ(t->size, 32);
  for (int i = 0; i < 8; i++) EXPECT_EQ(hash_get(t, uint64_t(i) * 1000), &values[i]);
  EXPECT_EQ(hash_get(t, 9999), &values[8]);
  EXPECT_EQ(hash_get(t, 12345), nullptr);
  hash_table_t_delete(t);
}

// Putting an existing key again hands the old value to the deleter once, yet count still rises to
// 2; deleting the table passes the remaining value to the deleter.
TEST(HashTable, ReplaceCallsDeleterOnceAndStillCounts) {
  g_deleted.clear();
  hash_table_t* t = hash_table_t_new(16, note_delete);
  EXPECT_EQ(hash_get(t, 5), nullptr);
  int a, b;
  hash_put(t, 5, &a);
  hash_put(t, 5, &b);
  EXPECT_EQ(t->count, 2);
  ASSERT_EQ(g_deleted.size(), 1u);
  EXPECT_EQ(g_deleted[0], &a);
  EXPECT_EQ(hash_get(t, 5), &b);
  hash_remove(t, 77);  // absent: nothing
  EXPECT_EQ(g_deleted.size(), 1u);
  hash_table_t_delete(t);
  ASSERT_EQ(g_deleted.size(), 2u);
  EXPECT_EQ(g_deleted[1], &b);
}

// Each round builds a fresh table with five keys that share one home slot and removes a different
// one of them, which must leave the other four findable wherever they were placed.
TEST(HashTable, RemovalKeepsCollidingKeysFindable) {
  // Collect keys that share one home slot in a 64-slot table, plus a neighbour run.
  std::vector<uint64_t> same;
  // home is key 1's slot, so key 1 is always the first member of same.
  uint64_t home = hash_splitmix64(1) % 64;
  for (uint64_t k = 1; same.size() < 5; k++)
    if (hash_splitmix64(k) % 64 == home) same.push_back(k);
  for (int round = 0; round < 5; round++) {
    hash_table_t* t = hash_table_t_new(64, nullptr);
    for (uint64_t k : same) hash_put(t, k, reinterpret_cast<void*>(k));
    hash_remove(t, same[size_t(round)]);
    for (size_t i = 0; i < same.size(); i++) {
      void* expect = int(i) == round ? nullptr : reinterpret_cast<void*>(same[i]);
      EXPECT_EQ(hash_get(t, same[i]), expect) << "removed " << round << ", looked for " << i;
    }
    hash_table_t_delete(t);
  }
}

// With growth at half load, 2000 keys need more than 4000 slots: 100 doubles six times to 6400,
// since 3200 slots would hold only 1600.
TEST(HashTable, ManyPutsAndRemovesStayConsistent) {
  // A power of two, and a size that is not: 2000 puts leave the first table above 3998 slots.
  for (auto [size, grown] : {std::pair{16, 4096}, std::pair{100, 6400}}) {
    hash_table_t* t = hash_table_t_new(size, nullptr);
    for (uint64_t k = 1; k <= 2000; k++) hash_put(t, k, reinterpret_cast<void*>(k));
    EXPECT_EQ(t->size, grown);
    // Odd keys are removed, so afterwards only even keys may still be found.
    for (uint64_t k = 1; k <= 2000; k += 2) hash_remove(t, k);
    for (uint64_t k = 1; k <= 2000; k++)
      EXPECT_EQ(hash_get(t, k), k % 2 ? nullptr : reinterpret_cast<void*>(k)) << k;
    hash_table_t_delete(t);
  }
}

}  // namespace
}  // namespace kx
