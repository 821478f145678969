#include "duplicate_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <unordered_map>

#include "fake_window.h"
#include "line_splitter.h"
#include "run_services.h"
#include "short_bytes.h"

namespace quorrin {
namespace {

struct Marked {
  std::vector<int> flags;
  Count unique;
};

Marked Mark(const std::vector<std::string>& lines) {
  testing::FakeWindow window;
  Engine engine(window);
  for (const std::string& line : lines) engine.inputBuffer.Append(line + "\n");
  Count n = SplitLines(engine);
  engine.duplicateFlags.assign(static_cast<std::size_t>(n), 0);
  Count unique = MarkDuplicates(engine);
  EXPECT_EQ(engine.state.currentIndex.load(), n + 1);
  return {std::vector<int>(engine.duplicateFlags.begin(), engine.duplicateFlags.end()), unique};
}

// Two different texts with one CRC-32, both starting with `head`: random printable
// bytes after it (a pair turns up after about 80,000 texts). Texts of one length
// that differ in fewer than 32 bits never share a CRC-32, so the tail must be long
// enough to differ in more.
std::pair<std::string, std::string> CrcCollision(const std::string& head, std::size_t tail) {
  std::mt19937_64 random(7);
  std::unordered_map<std::uint32_t, std::string> seen;
  for (;;) {
    std::string text = head;
    text.append(tail, 'a');
    for (std::size_t i = head.size(); i < text.size(); ++i) {
      text[i] = static_cast<char>('!' + random() % 94);
    }
    auto [it, inserted] = seen.emplace(Crc32(text), text);
    if (!inserted && it->second != text) return {it->second, text};
  }
}

// The CRC-32 by its definition, a bit at a time: the reference for the fast ways.
std::uint32_t BytewiseCrc32(std::string_view text) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : text) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// `head` and four bytes more, chosen so that the whole has the given CRC-32. The
// register's top byte after a byte names the table entry that byte used, so the
// entries are found from the end backwards and the bytes from the start forwards.
std::string WithCrc(const std::string& head, std::uint32_t crc) {
  std::uint32_t table[256];
  for (std::uint32_t v = 0; v < 256; ++v) {
    std::uint32_t c = v;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[v] = c;
  }
  std::uint32_t used[4];
  std::uint32_t wanted = crc ^ 0xFFFFFFFFu;
  for (int k = 3; k >= 0; --k) {
    for (std::uint32_t v = 0; v < 256; ++v) {
      if ((table[v] >> 24) == (wanted >> 24)) used[k] = v;
    }
    wanted = (wanted ^ table[used[k]]) << 8;
  }
  std::uint32_t reg = Crc32(head) ^ 0xFFFFFFFFu;
  std::string text = head;
  for (int k = 0; k < 4; ++k) {
    text += static_cast<char>((reg ^ used[k]) & 0xFF);
    reg = (reg >> 8) ^ table[used[k]];
  }
  return text;
}

// Texts that fall into one bucket: decimal suffixes searched until enough match.
std::vector<std::string> LinesInOneBucket(int bucket, int count) {
  std::vector<std::string> lines;
  for (long long i = 0; static_cast<int>(lines.size()) < count; ++i) {
    std::string text = "w";
    text += std::to_string(i);
    if (BucketOf(Crc32(text)) == bucket) lines.push_back(text);
  }
  return lines;
}

TEST(Crc32, MatchesTheStandardCheckValue) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("a"), 0xE8B7BE43u);
  // Lengths around the eight-byte steps of the fast loop agree with the bytewise rule.
  std::string text = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(Crc32(text), 0x414FA339u);
  for (std::size_t n = 0; n <= text.size(); ++n) {
    EXPECT_EQ(Crc32(text.substr(0, n)), BytewiseCrc32(text.substr(0, n))) << n;
  }
}

// A line inside the input may have its CRC taken with the bytes in front of it at
// hand: every length up to 40, with 0 to 20 such bytes of any value, against the
// bytewise rule.
TEST(Crc32, GivesTheSameValueWithBytesInFrontAtHand) {
  std::mt19937 random(5);
  std::string bytes(64, '\0');
  for (int round = 0; round < 20; ++round) {
    for (char& c : bytes) c = static_cast<char>(random());
    for (std::size_t before = 0; before <= 20; ++before) {
      for (std::size_t n = 0; n <= 40 && before + n <= bytes.size(); ++n) {
        const std::string_view text(bytes.data() + before, n);
        ASSERT_EQ(Crc32(text, before), BytewiseCrc32(text))
            << "length " << n << ", " << before << " bytes before";
      }
    }
  }
}

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return lowered;
}

// Two texts that differ in one byte are the same but for case only where the two
// bytes are one letter A-Z/a-z in both cases: every pair of byte values, at the start,
// the middle and the end of texts of 1 to 20 bytes (every way the comparison reads
// them: bytes one by one, two overlapping words of four or of eight, a loop of
// eight), among bytes of mixed case. The neighbours of the letters ('@', '[', '`',
// '{') and the bytes above 0x80 whose low seven bits are letters (0xC1, 0xE1) must
// stay apart.
TEST(SameBytesAnyCase, FoldsTheLettersAloneWhereverTheyStand) {
  const std::string around = "aBcDeFgHiJkLmNoPqRsT";
  for (std::size_t n = 1; n <= around.size(); ++n) {
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      std::string a = around.substr(0, n), b = Lowered(a);
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          const bool same = Lowered(a) == Lowered(b);
          ASSERT_EQ(SameBytesAnyCase(a.data(), b.data(), n), same)
              << "length " << n << ", bytes " << x << " and " << y << " at " << at;
        }
      }
    }
  }
}

// The CRC of a text with its letters in any case is that of the text in lower case,
// whichever way it is taken (eight bytes at a time, the bytes left one by one, or
// sixteen at once with the bytes in front at hand), for bytes of every value.
TEST(Crc32AnyCase, IsTheCrcOfTheTextInLowerCase) {
  std::mt19937 random(6);
  std::string bytes(64, '\0');
  for (int round = 0; round < 40; ++round) {
    // Half the rounds mostly letters, to fold many of them.
    for (char& c : bytes) {
      c = static_cast<char>(round % 2 == 0 ? random() : 'A' + random() % 58);
    }
    for (std::size_t before = 0; before <= 20; ++before) {
      for (std::size_t n = 0; n <= 40 && before + n <= bytes.size(); ++n) {
        const std::string_view text(bytes.data() + before, n);
        const std::uint32_t lower = BytewiseCrc32(Lowered(text));
        ASSERT_EQ(Crc32AnyCase(text, before), lower) << "length " << n << ", " << before << " before";
        ASSERT_EQ(Crc32AnyCase(text), lower) << "length " << n;
      }
    }
  }
}

TEST(BucketOf, UsesTheLowHalfThenTheHighHalf) {
  EXPECT_EQ(BucketOf(0x1234ABCDu), 0xABCD);
  EXPECT_EQ(BucketOf(0x12340000u), 0x1234);
  EXPECT_EQ(BucketOf(0x00000001u), 1);
  EXPECT_EQ(BucketOf(0u), kBucketCount);
}

TEST(MarkDuplicates, FlagsEveryLaterCopyOnly) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<int> flags;
    Count unique;
  } cases[] = {
      {{}, {}, 0},
      {{"a", "b", "c"}, {0, 0, 0}, 3},
      {{"abc", "ABC", "abc ", "abc"}, {0, 0, 0, 1}, 3},
      {{"x", "x", "x", "y", "x"}, {0, 1, 1, 0, 1}, 2},
      {{"\xc4\xe3", "\xc4\xe4", "\xc4\xe3"}, {0, 0, 1}, 2},
  };
  for (const Case& c : cases) {
    Marked marked = Mark(c.lines);
    EXPECT_EQ(marked.flags, c.flags) << ::testing::PrintToString(c.lines);
    EXPECT_EQ(marked.unique, c.unique);
  }
}

TEST(MarkDuplicates, KeepsTwoTextsThatShareACrc) {
  // Short texts, and long ones that differ only after a common head.
  for (auto [head, tail] : {std::pair<std::string, std::size_t>{"", 7},
                            std::pair<std::string, std::size_t>{"prefix:", 12}}) {
    auto [first, second] = CrcCollision(head, tail);
    ASSERT_EQ(Crc32(first), Crc32(second));
    Marked marked = Mark({first, second, second, first});
    EXPECT_EQ(marked.flags, (std::vector<int>{0, 0, 1, 1})) << first << " " << second;
    EXPECT_EQ(marked.unique, 2);
    // The same with lines found again by their line index.
    testing::FakeWindow window;
    Engine engine(window);
    engine.inputBuffer.Append(first + "\n" + second + "\n");
    SplitLines(engine);
    DuplicateIndex index(engine.lineTable, DuplicateIndex::Places::kByIndex);
    const std::uint32_t crc = Crc32(first);
    EXPECT_FALSE(index.FindOrInsert(crc, 0, engine.lineTable.Entry(0)));
    EXPECT_FALSE(index.FindOrInsert(crc, 1, engine.lineTable.Entry(1)));
    EXPECT_TRUE(index.FindOrInsert(crc, 1, engine.lineTable.Entry(1)));
    EXPECT_TRUE(index.FindOrInsert(crc, 0, engine.lineTable.Entry(0)));
  }
}

// A bucket keeps the high half of each CRC; the low half is its number. A CRC whose
// low half is 0 is filed by its high half, so bucket k also holds CRC k << 16, whose
// high half k is that of CRC (k << 16) | k there: the texts must tell them apart.
TEST(MarkDuplicates, TellsApartTwoCrcsWithOneHighHalfInABucket) {
  const std::string a = WithCrc("first ", 0x12341234u), b = WithCrc("second ", 0x12340000u);
  ASSERT_EQ(Crc32(a), 0x12341234u);
  ASSERT_EQ(Crc32(b), 0x12340000u);
  ASSERT_EQ(BucketOf(Crc32(a)), BucketOf(Crc32(b)));
  for (const auto& [lines, flags] :
       {std::pair<std::vector<std::string>, std::vector<int>>{{a, b, a, b}, {0, 0, 1, 1}},
        {{b, a, a, b, a}, {0, 0, 1, 1, 1}}}) {
    Marked marked = Mark(lines);
    EXPECT_EQ(marked.flags, flags);
    EXPECT_EQ(marked.unique, 2);
  }
}

TEST(MarkDuplicates, FindsLinesStoredBeforeABucketGrew) {
  const int bucket = 0x1234;
  std::vector<std::string> lines = LinesInOneBucket(bucket, 125);
  std::vector<std::string> input = lines;
  input.insert(input.end(), lines.begin(), lines.end());  // every line again
  Marked marked = Mark(input);
  EXPECT_EQ(marked.unique, 125);
  for (std::size_t i = 0; i < input.size(); ++i) {
    EXPECT_EQ(marked.flags[i], i < lines.size() ? 0 : 1) << i;
  }

  // The bucket's capacity steps from 20 to 70 at the 21st line, to 120 at the 71st.
  {
    testing::FakeWindow window;
    Engine engine(window);
    for (const std::string& line : lines) engine.inputBuffer.Append(line + "\n");
    SplitLines(engine);
    DuplicateIndex index(engine.lineTable);
    std::map<int, std::uint32_t> capacityAfter;
    for (std::uint32_t i = 0; i < lines.size(); ++i) {
      EXPECT_FALSE(index.FindOrInsert(Crc32(lines[i]), i, engine.lineTable.Entry(i)));
      capacityAfter[static_cast<int>(i) + 1] = index.Capacity(bucket);
    }
    EXPECT_EQ(capacityAfter[20], 20u);
    EXPECT_EQ(capacityAfter[21], 70u);
    EXPECT_EQ(capacityAfter[70], 70u);
    EXPECT_EQ(capacityAfter[71], 120u);
    EXPECT_EQ(capacityAfter[121], 170u);
    EXPECT_EQ(index.Count(bucket), 125u);
    // Every entry survived the moves into larger arrays.
    for (std::uint32_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(index.FindOrInsert(Crc32(lines[i]), 1000 + i, engine.lineTable.Entry(i))) << i;
    }
  }
}

// Neighbouring buckets keep their arrays in one block; when enough of them grow, the
// block is full and its arrays are packed into a new one.
TEST(MarkDuplicates, FindsEveryLineAfterTheBucketsOfAGroupAreRepacked) {
  constexpr int kFirstBucket = 0x1201, kBuckets = 8, kPerBucket = 75;
  std::vector<std::vector<std::string>> byBucket(kBuckets);
  int filled = 0;
  for (long long i = 0; filled < kBuckets; ++i) {
    std::string text = "w" + std::to_string(i);
    const int k = BucketOf(Crc32(text)) - kFirstBucket;
    if (k < 0 || k >= kBuckets || byBucket[k].size() == kPerBucket) continue;
    byBucket[k].push_back(text);
    if (byBucket[k].size() == kPerBucket) ++filled;
  }
  std::vector<std::string> lines;  // the buckets take turns, so they grow in turn
  for (int i = 0; i < kPerBucket; ++i) {
    for (int k = 0; k < kBuckets; ++k) lines.push_back(byBucket[k][i]);
  }

  testing::FakeWindow window;
  Engine engine(window);
  for (const std::string& line : lines) engine.inputBuffer.Append(line + "\r\n");
  SplitLines(engine);
  // Both ways of finding a stored line again: by offset, and by line index as in
  // inputs of 4 GiB and more.
  for (auto places : {DuplicateIndex::Places::kByOffset, DuplicateIndex::Places::kByIndex}) {
    SCOPED_TRACE(places == DuplicateIndex::Places::kByOffset ? "by offset" : "by index");
    DuplicateIndex index(engine.lineTable, places);
    for (std::uint32_t i = 0; i < lines.size(); ++i) {
      ASSERT_FALSE(index.FindOrInsert(Crc32(lines[i]), i, engine.lineTable.Entry(i))) << i;
    }
    for (int k = 0; k < kBuckets; ++k) {
      EXPECT_EQ(index.Count(kFirstBucket + k), static_cast<std::uint32_t>(kPerBucket));
      EXPECT_EQ(index.Capacity(kFirstBucket + k), 120u);
    }
    for (std::uint32_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(index.FindOrInsert(Crc32(lines[i]), i, engine.lineTable.Entry(i))) << i;
    }
  }

  std::vector<std::string> twice = lines;
  twice.insert(twice.end(), lines.begin(), lines.end());
  Marked marked = Mark(twice);
  EXPECT_EQ(marked.unique, static_cast<Count>(lines.size()));
  for (std::size_t i = 0; i < twice.size(); ++i) {
    EXPECT_EQ(marked.flags[i], i < lines.size() ? 0 : 1) << i;
  }
}

// A counting index carries its lines' indices and counts through every move of a
// bucket's arrays: growing, and the repacking of a group's block, as above.
TEST(MarkDuplicates, CountsSurviveTheBucketsGrowingAndRepacked) {
  constexpr int kFirstBucket = 0x2301, kBuckets = 8, kPerBucket = 75;
  std::vector<std::vector<std::string>> byBucket(kBuckets);
  int filled = 0;
  for (long long i = 0; filled < kBuckets; ++i) {
    std::string text = "c" + std::to_string(i);
    const int k = BucketOf(Crc32(text)) - kFirstBucket;
    if (k < 0 || k >= kBuckets || byBucket[k].size() == kPerBucket) continue;
    byBucket[k].push_back(text);
    if (byBucket[k].size() == kPerBucket) ++filled;
  }
  // Line j of the order below occurs 1 + j % 4 times: its repeats come after every
  // line has grown its bucket, some of them before the last first occurrences.
  std::vector<std::string> lines;
  for (int i = 0; i < kPerBucket; ++i) {
    for (int k = 0; k < kBuckets; ++k) lines.push_back(byBucket[k][i]);
  }
  std::vector<std::string> input = lines;
  for (int round = 1; round < 4; ++round) {
    for (std::size_t j = 0; j < lines.size(); ++j) {
      if (static_cast<int>(j % 4) >= round) input.push_back(lines[j]);
    }
  }
  input.insert(input.begin() + static_cast<std::ptrdiff_t>(lines.size()) + 7, lines.back());
  testing::FakeWindow window;
  Engine engine(window);
  engine.writeCounts = true;
  for (const std::string& line : input) engine.inputBuffer.Append(line + "\n");
  const Count n = SplitLines(engine);
  engine.duplicateFlags.assign(static_cast<std::size_t>(n), 0);
  EXPECT_EQ(MarkDuplicates(engine), static_cast<Count>(lines.size()));
  ASSERT_EQ(engine.lineCounts.size(), static_cast<std::size_t>(n));
  std::vector<std::uint32_t> expected, counted(engine.lineCounts.begin(),
                                               engine.lineCounts.begin() + static_cast<std::ptrdiff_t>(lines.size()));
  for (std::size_t j = 0; j < lines.size(); ++j) expected.push_back(static_cast<std::uint32_t>(1 + j % 4));
  ++expected.back();
  EXPECT_EQ(counted, expected);
}

TEST(MarkDuplicates, StoresACrcWithZeroLowBitsByItsHighBits) {
  std::string text;
  for (long long i = 0; text.empty(); ++i) {
    std::string candidate = "z";
    candidate += std::to_string(i);
    if ((Crc32(candidate) & 0xFFFF) == 0) text = candidate;
  }
  EXPECT_EQ(Mark({text, "other", text}).flags, (std::vector<int>{0, 0, 1}));
  testing::FakeWindow window;
  Engine engine(window);
  engine.inputBuffer.Append(text);
  SplitLines(engine);
  DuplicateIndex index(engine.lineTable);
  index.FindOrInsert(Crc32(text), 0, engine.lineTable.Entry(0));
  EXPECT_EQ(index.Count(static_cast<int>(Crc32(text) >> 16)), 1u);
}

TEST(MarkDuplicates, StopsAfterTheCurrentLine) {
  testing::FakeWindow window;
  window.onPending = [&](long long call) {
    if (call == 1 + 4 + 1 + 2) throw std::runtime_error("checked too late");
  };
  Engine engine(window);
  engine.inputBuffer.Append("a\nb\nc\nd\n");
  SplitLines(engine);  // 1 + 4 message steps
  engine.duplicateFlags.assign(4, 0);
  engine.state.stopRequested = 1;
  // The stop check runs before the message step of the first line.
  EXPECT_THROW(MarkDuplicates(engine), ProgramEnd);
  EXPECT_EQ(engine.state.currentIndex.load(), 1);
}

// Short lines are compared and copied in two overlapping words: every length up to
// past the longest such case, with a difference at every position.
TEST(ShortBytes, CompareAndCopyEveryByteOfEveryLength) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a(n, '\0');
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(SameBytes(a.data(), std::string(a).data(), n)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = static_cast<char>(b[at] ^ 0x80);
      EXPECT_FALSE(SameBytes(a.data(), b.data(), n)) << "length " << n << ", byte " << at;
    }
    std::string copy(n + 2, '#');
    CopyBytes(copy.data() + 1, a.data(), n);
    EXPECT_EQ(copy, "#" + a + "#") << n;
  }
}

}  // namespace
}  // namespace quorrin
