// KxStar: owned text list, client records, hash index, file form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "kx_star.h"
#include "kxtest.h"

namespace {

// Little helpers to write the file form by hand, native byte order.
void put32(std::string& s, int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
// Appends the bytes as they lie in memory, so expected files carry the byte order of the machine
// running the test.
void put64(std::string& s, int64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

// Builds the 16 byte header: 8 for the stamp, 4 for the record length and 4 for the item count.
// The values are not checked, so that damaged headers can be made with it.
std::string star_file(int64_t stamp, int32_t record_len, int32_t n) {
    std::string s;
    put64(s, stamp);
    put32(s, record_len);
    put32(s, n);
    return s;
}

// An item is its length and then its bytes without a terminator, so "ab" takes 6 bytes.
void put_item(std::string& s, const std::string& text) {
    put32(s, static_cast<int32_t>(text.size()));
    s += text;
}

// The constructor argument is the record length and fixes the kind of list. A list with records
// refuses add, and one without refuses add_client.
TEST(KxStarTest, ListKindsAndGrowth) {
    KxStar with_records(8);
    EXPECT_FALSE(with_records.add("x"));
    KxStar plain;
    EXPECT_FALSE(plain.add_client("x", "12345678"));
    EXPECT_EQ(plain.n(), 0);
    // A refused add must not allocate, so the first 16 entries appear with the first accepted
    // item.
    EXPECT_EQ(plain.capacity, 0);
    EXPECT_EQ(plain.items, nullptr);

    for (int i = 0; i < 16; ++i) ASSERT_TRUE(plain.add(std::to_string(i).c_str()));
    EXPECT_EQ(plain.capacity, 16);
    // The 17th item finds the 16 entries full, and the capacity doubles.
    ASSERT_TRUE(plain.add("16"));
    EXPECT_EQ(plain.capacity, 32);
    EXPECT_EQ(plain.n(), 17);
    EXPECT_STREQ(plain.get(16), "16");
    EXPECT_EQ(plain.get(17), nullptr);
    EXPECT_EQ(plain.get(-1), nullptr);
    EXPECT_EQ(plain.get_client(0), nullptr);

    // The list keeps its own copy of what it is given.
    char text[] = "mutable";
    char record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(with_records.add_client(text, record));
    // Changes the caller's buffers after the add. The list must still return the earlier text and
    // record.
    text[0] = 'M';
    record[0] = 99;
    EXPECT_STREQ(with_records.get(0), "mutable");
    ASSERT_NE(with_records.get_client(0), nullptr);
    EXPECT_EQ(static_cast<char*>(with_records.get_client(0))[0], 1);
    EXPECT_EQ(with_records.get_client(1), nullptr);
}

TEST(KxStarTest, DeleteMovesLaterItemsAndRecordsDown) {
    KxStar list(4);
    const char* names[] = {"a", "b", "c"};
    // The record is the 4 bytes of i, copied at each call, so the items carry 0, 1 and 2.
    for (int32_t i = 0; i < 3; ++i) ASSERT_TRUE(list.add_client(names[i], &i));
    EXPECT_FALSE(list.del(5));
    EXPECT_FALSE(list.del(-2));
    // "c" moves from index 2 to 1 and its record has to move with it, which is why record 2 is
    // expected there.
    ASSERT_TRUE(list.del(1));
    ASSERT_EQ(list.n(), 2);
    EXPECT_STREQ(list.get(1), "c");
    int32_t record;
    std::memcpy(&record, list.get_client(1), 4);
    EXPECT_EQ(record, 2);

    // -1 stands for the whole list. Other negative indexes and those past the end are refused, as
    // shown above.
    ASSERT_TRUE(list.del(-1));
    EXPECT_EQ(list.n(), 0);
    EXPECT_EQ(list.capacity, 16);  // the arrays stay for reuse
    KxStar empty;
    EXPECT_TRUE(empty.del(-1));
}

TEST(KxStarTest, HashIndexAndFind) {
    // The hash is the sum of the bytes: 97 + 98 = 195. The order of the letters therefore does not
    // matter.
    EXPECT_EQ(KxStar::hashfunc("ab"), 195);
    EXPECT_EQ(KxStar::hashfunc("ba"), KxStar::hashfunc("ab"));
    EXPECT_EQ(KxStar::hashfunc(""), 0);
    // Bytes count 0..255, so high-bit characters never give a negative bucket.
    EXPECT_EQ(KxStar::hashfunc("\xff\xff"), 510);

    KxStar list;
    for (const char* s : {"x", "y", "x"}) ASSERT_TRUE(list.add(s));
    // Without an index the search runs from the front and returns the first of two equal items.
    EXPECT_EQ(list.find("x", true), 0);
    EXPECT_EQ(list.find("X", false), 0);
    EXPECT_EQ(list.find("z", true), -1);
    ASSERT_TRUE(list.hash());
    EXPECT_TRUE(list.hashed);
    EXPECT_EQ(list.find("x", true), 2);  // later items head their chains
    // "X" and "x" have different byte sums, so a search that ignores case cannot rely on the
    // index. It gives the first match in list order, 0 and not 2.
    EXPECT_EQ(list.find("X", false), 0);
    EXPECT_EQ(list.find("X", true), -1);
    ASSERT_TRUE(list.add("w"));
    // Adding makes the index out of date, so it is dropped, and the next search runs from the
    // front again.
    EXPECT_FALSE(list.hashed);
    EXPECT_EQ(list.find("x", true), 0);

    ASSERT_TRUE(list.hash());
    ASSERT_TRUE(list.del(0));
    EXPECT_FALSE(list.hashed);
    // With the first "x" gone the list is "y", "x", "w", so the remaining one is at 1. An index
    // kept from before the deletion would give a wrong place.
    EXPECT_EQ(list.find("x", true), 1);
}

TEST(KxStarTest, FindStatistics) {
    KxStar list;
    for (const char* s : {"alpha", "beta", "gamma"}) ASSERT_TRUE(list.add(s));
    EXPECT_EQ(list.get_find_stats(false), 0.0f);  // no index yet
    ASSERT_TRUE(list.hash());
    EXPECT_EQ(list.get_find_stats(false), 0.0f);  // no lookup yet
    for (const char* s : {"alpha", "beta", "gamma"}) EXPECT_GE(list.find(s, true), 0);
    // The figure is the average number of items looked at per lookup: 3 for 3 lookups. Passing
    // true resets the counts, hence the 0 on the next line.
    EXPECT_FLOAT_EQ(list.get_find_stats(true), 1.0f);
    EXPECT_EQ(list.get_find_stats(false), 0.0f);

    // Anagrams share a bucket: the later one is found first.
    KxStar anagrams;
    for (const char* s : {"ab", "ba"}) ASSERT_TRUE(anagrams.add(s));
    ASSERT_TRUE(anagrams.hash());
    EXPECT_EQ(anagrams.find("ab", true), 0);
    // "ba" was added later and heads the chain, so reaching "ab" takes 2 steps in 1 lookup.
    EXPECT_FLOAT_EQ(anagrams.get_find_stats(false), 2.0f);
}

TEST(KxStarTest, FileFormRoundTrip) {
    kxtest::TempDir dir;
    const std::string path = dir / "list.star";

    KxStar list;
    ASSERT_TRUE(list.add("ab"));
    ASSERT_TRUE(list.add("c"));
    time_t before = std::time(nullptr);
    ASSERT_TRUE(list.filewrite(path.c_str()));
    // filewrite sets the stamp itself. It counts whole seconds, so it may equal the time taken
    // just before.
    EXPECT_GE(list.get_timestamp(), before);

    std::string bytes = kxtest::read_file(path);
    std::string expected = star_file(list.get_timestamp(), 0, 2);
    put_item(expected, "ab");
    put_item(expected, "c");
    // 16 for the header, 4 + 2 for "ab" and 4 + 1 for "c".
    EXPECT_EQ(bytes.size(), 27u);
    EXPECT_EQ(bytes, expected);

    // fileread returns a list that the caller owns, or null if it fails.
    std::unique_ptr<KxStar> back(KxStar::fileread(path.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->n(), 2);
    // A list that was read has exactly as many entries as items, so the very next add doubles it
    // from 2 to 4.
    EXPECT_EQ(back->capacity, 2);
    EXPECT_EQ(back->client_len, 0);
    EXPECT_STREQ(back->get(0), "ab");
    EXPECT_STREQ(back->get(1), "c");
    EXPECT_EQ(back->get_timestamp(), list.get_timestamp());
    EXPECT_FALSE(back->hashed);
    // A read list grows like any other.
    EXPECT_TRUE(back->add("d"));
    EXPECT_EQ(back->capacity, 4);

    char expected_text[64];
    time_t stamp = list.get_timestamp();
    ASSERT_NE(ctime_r(&stamp, expected_text), nullptr);
    // ctime_r ends its text with a newline. Taking 24 characters leaves it out, as the list's own
    // string does.
    EXPECT_EQ(std::string(list.get_timestamp_string()), std::string(expected_text, 24));
}

TEST(KxStarTest, FileFormWithClientRecords) {
    kxtest::TempDir dir;
    const std::string path = dir / "records.star";
    struct Record {
        int32_t frame;
        float weight;
    };
    KxStar list(sizeof(Record));
    Record r1{7, 0.5f}, r2{9, 2.0f};
    ASSERT_TRUE(list.add_client("job one", &r1));
    ASSERT_TRUE(list.add_client("", &r2));
    ASSERT_TRUE(list.filewrite(path.c_str()));
    // The header, "job one" with its length, an empty item that is just a length, and one record
    // for each item.
    EXPECT_EQ(kxtest::read_file(path).size(), 16u + 4 + 7 + 4 + 0 + 2 * sizeof(Record));

    std::unique_ptr<KxStar> back(KxStar::fileread(path.c_str()));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->n(), 2);
    EXPECT_EQ(back->client_len, static_cast<int>(sizeof(Record)));
    EXPECT_STREQ(back->get(1), "");
    Record got;
    // Copies the record out, so the test assumes nothing about how the list aligns it.
    std::memcpy(&got, back->get_client(1), sizeof got);
    EXPECT_EQ(got.frame, 9);
    EXPECT_EQ(got.weight, 2.0f);
}

TEST(KxStarTest, DamagedFilesAreRefused) {
    kxtest::TempDir dir;
    // A valid file of 27 bytes from which the damaged ones are derived, each with one thing wrong.
    std::string good = star_file(1000, 0, 2);
    put_item(good, "ab");
    put_item(good, "c");

    std::string with_records = star_file(1000, 4, 1);
    put_item(with_records, "x");
    with_records += "WXYZ";

    struct Case {
        std::string bytes;
        const char* why;
    } cases[] = {
        {good.substr(0, 22), "cut short in the middle of an item"},
        {good.substr(0, 10), "cut short in the header"},
        {"", "empty file"},
        {good + "!", "bytes after the last item"},
        {star_file(1000, 0, 0x7fffffff), "item count far beyond the file"},
        {star_file(1000, 0, -1), "negative item count"},
        {star_file(1000, -4, 0), "negative record length"},
        {[] {
             // The length is close to the largest int32_t, so adding it to a position in 32 bits
             // could overflow. It has to be compared with what remains in the file.
             std::string s = star_file(1000, 0, 1);
             put32(s, 0x7ffffff0);
             return s + "abc";
         }(),
         "item length far beyond the file"},
        {[] {
             std::string s = star_file(1000, 0, 1);
             put32(s, -3);
             return s;
         }(),
         "negative item length"},
        {with_records.substr(0, with_records.size() - 1), "client records cut short"},
        {[&] {
             // The item is complete, but no record follows, and the header claims 1 GiB for it.
             // The length must be checked against the file before it is relied on.
             std::string s = star_file(1000, 0x40000000, 1);
             put_item(s, "x");
             return s;
         }(),
         "record length beyond the file"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::string path = dir / ("bad" + std::to_string(i));
        ASSERT_TRUE(kxtest::write_file(path, cases[i].bytes));
        EXPECT_EQ(KxStar::fileread(path.c_str()), nullptr) << cases[i].why;
    }

    // The same fixtures whole are fine, so the refusals above are the damage.
    const std::string good_path = dir / "good";
    ASSERT_TRUE(kxtest::write_file(good_path, good));
    std::unique_ptr<KxStar> ok(KxStar::fileread(good_path.c_str()));
    EXPECT_NE(ok, nullptr);
    ASSERT_TRUE(kxtest::write_file(good_path, with_records));
    ok.reset(KxStar::fileread(good_path.c_str()));
    ASSERT_NE(ok, nullptr);
    // The record has no terminator, so its 4 bytes are compared as raw memory.
    EXPECT_EQ(std::memcmp(ok->get_client(0), "WXYZ", 4), 0);

    EXPECT_EQ(KxStar::fileread((dir / "missing").c_str()), nullptr);
    // On Linux a directory can often be opened for reading and fails at the first read, so this
    // differs from a missing file.
    EXPECT_EQ(KxStar::fileread(dir.path().c_str()), nullptr);  // a directory
}

TEST(KxStarTest, WriteFailureAndOddStamps) {
    kxtest::TempDir dir;
    KxStar list;
    ASSERT_TRUE(list.add("a"));
    EXPECT_FALSE(list.filewrite((dir / "no/such/dir/list.star").c_str()));
    // A disk that fills up shows as a failed write, not a success.
    if (access("/dev/full", W_OK) == 0) {
        // On this device every write fails for lack of space. With buffered output such an error
        // may not show before the flush or close, so their results matter too.
        EXPECT_FALSE(list.filewrite("/dev/full"));
    }

    // A stamp that ctime cannot express gives an empty text, not a crash.
    const std::string path = dir / "odd.star";
    // A header with no items is a complete file. The stamp lies so far ahead that its year does
    // not fit in an int, and ctime has no text for it.
    ASSERT_TRUE(kxtest::write_file(path, star_file(INT64_MAX, 0, 0)));
    std::unique_ptr<KxStar> odd(KxStar::fileread(path.c_str()));
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->n(), 0);
    // strlen must find a terminator within the usual 24 characters, which an empty text also
    // satisfies.
    EXPECT_LE(std::strlen(odd->get_timestamp_string()), 24u);
}

}  // namespace
