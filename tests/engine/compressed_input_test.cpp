// SourceFile: plain and gzip input, every case read on the reader's thread and
// through the thread that inflates ahead, in several read sizes.
#include "compressed_input.h"
#include "memory_budget.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(QUORRIN_HAVE_ZLIB)
#include <zlib.h>
#endif
#ifndef _WIN32
#include <unistd.h>
#endif

#include "test_files.h"

namespace quorrin {
namespace {

using testing::ReadFile;
using testing::ScratchFolder;
using testing::WriteFile;
#if defined(QUORRIN_HAVE_ZLIB)
using testing::Gzip;
#endif

constexpr char kEndsEarly[] = "the compressed data ends early";
constexpr char kTrailing[] = "trailing bytes after the compressed data";

// "alpha\r\nbeta\r\n" compressed by another gzip writer (Python's, mtime 0).
const std::string kForeignGzip(
    "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\x4B\xCC\x29\xC8\x48\xE4\xE5\x4A\x4A\x2D\x01\x92"
    "\x00\x3C\xFA\xEB\x55\x0D\x00\x00\x00",
    31);

constexpr SourceFile::Inflation kBothWays[] = {SourceFile::Inflation::kOnReaderThread,
                                               SourceFile::Inflation::kAhead};

const char* WayName(SourceFile::Inflation way) {
  return way == SourceFile::Inflation::kAhead ? "ahead" : "reader's thread";
}

struct ReadOutcome {
  std::string content;
  bool failed = false;
  std::string reason;
};

// Reads to the end or the first failure, taking the read sizes in turn. A failure
// must repeat on the next read.
ReadOutcome ReadAll(SourceFile& file, const std::vector<std::size_t>& readSizes) {
  ReadOutcome outcome;
  std::vector<char> buffer(*std::max_element(readSizes.begin(), readSizes.end()));
  for (std::size_t turn = 0;; ++turn) {
    const std::size_t n = readSizes[turn % readSizes.size()];
    const std::ptrdiff_t got = file.Read(buffer.data(), n, &outcome.reason);
    if (got == 0) return outcome;
    if (got < 0) {
      outcome.failed = true;
      std::string again;
      EXPECT_EQ(file.Read(buffer.data(), n, &again), -1) << "a failure that did not last";
      EXPECT_EQ(again, outcome.reason);
      return outcome;
    }
    EXPECT_LE(static_cast<std::size_t>(got), n);
    outcome.content.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

#if defined(QUORRIN_HAVE_ZLIB)
std::string WithByteFlipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  return bytes;
}

// Word-list lines with runs of random bytes among them, so that the deflate data
// holds both matches and literals.
std::string MixedContent(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  const char* const words[] = {"password", "qwerty", "dragon", "123456", "letmein", "monkey"};
  std::string content;
  content.reserve(size + 64);
  while (content.size() < size) {
    if (random() % 4 == 0) {
      for (int i = 0; i < 24; ++i) content += static_cast<char>(random() & 0xFF);
    } else {
      content += words[random() % 6];
      content += std::to_string(random() % 10000);
    }
    content += "\r\n";
  }
  content.resize(size);
  return content;
}
#endif

struct Case {
  const char* name;
  std::string bytes;
  bool detect;
  bool compressed;
  // The whole content; for a failing case, what may come out before the failure.
  std::string content;
  // Empty when the read ends well.
  std::string reason;
};

std::vector<Case> Cases() {
  const std::string text = "alpha\r\nbeta\r\ngamma\r\n";
  std::vector<Case> cases = {
      {"empty file", "", true, false, "", ""},
      {"plain file", text, true, false, text, ""},
      {"a single 0x1F byte is plain", "\x1F", true, false, "\x1F", ""},
      {"0x1F 0x8B read as it is when not detecting", kForeignGzip, false, false, kForeignGzip,
       ""},
  };
#if defined(QUORRIN_HAVE_ZLIB)
  const std::string member = Gzip(text);
  // The last 8 bytes of a member: the CRC-32 of its content, then its length.
  const std::size_t crcAt = member.size() - 8;
  const std::string more = "delta\r\n";
  cases.insert(
      cases.end(),
      {
          {"one member", member, true, true, text, ""},
          {"a member from another writer", kForeignGzip, true, true, "alpha\r\nbeta\r\n", ""},
          {"several members, one of them empty", member + Gzip("") + Gzip(more) + Gzip(""),
           true, true, text + more, ""},
          {"a member of nothing", Gzip(""), true, true, "", ""},
          {"zero bytes after the last member", member + std::string(1000, '\0'), true, true,
           text, ""},
          {"the magic alone", "\x1F\x8B", true, true, "", kEndsEarly},
          {"trailing garbage", member + "garbage", true, true, text, kTrailing},
          {"one trailing byte", member + "x", true, true, text, kTrailing},
          {"garbage after trailing zeros", member + std::string(10, '\0') + "x", true, true,
           text, kTrailing},
          {"wrong CRC", WithByteFlipped(member, crcAt), true, true, text,
           "corrupt compressed data (incorrect data check)"},
          {"wrong length", WithByteFlipped(member, crcAt + 4), true, true, text,
           "corrupt compressed data (incorrect length check)"},
          // The byte after the 10-byte header starts the first block; 0x06 sets its
          // type to 3, which does not exist.
          {"corrupt deflate data",
           [&] {
             std::string bytes = member;
             bytes[10] = static_cast<char>(bytes[10] | 0x06);
             return bytes;
           }(),
           true, true, "", "corrupt compressed data (invalid block type)"},
          {"a second member that is corrupt", member + WithByteFlipped(Gzip(more), 10), true,
           true, text + more, "corrupt compressed data"},
      });
#endif
  return cases;
}

TEST(CompressedInput, EveryCaseBothWaysInEveryReadSize) {
  ScratchFolder folder;
  const std::vector<std::vector<std::size_t>> readSizes = {{1}, {3, 1, 2}, {1 << 16}};
  for (const Case& row : Cases()) {
    const std::string path = folder / "input";
    WriteFile(path, row.bytes);
    for (SourceFile::Inflation way : kBothWays) {
      for (const auto& sizes : readSizes) {
        SCOPED_TRACE(std::string(row.name) + ", " + WayName(way) + ", reads of " +
                     std::to_string(sizes[0]));
        SourceFile file(way);
        std::string reason;
        ASSERT_TRUE(file.Open(path, row.detect, &reason)) << reason;
        EXPECT_EQ(file.Compressed(), row.compressed);
        const ReadOutcome outcome = ReadAll(file, sizes);
        EXPECT_EQ(outcome.failed, !row.reason.empty()) << outcome.reason;
        if (row.reason.empty()) {
          EXPECT_EQ(outcome.content, row.content);
        } else {
          EXPECT_EQ(outcome.reason.rfind(row.reason, 0), 0u) << outcome.reason;
          EXPECT_EQ(row.content.rfind(outcome.content, 0), 0u)
              << "bytes that are not the content came out before the failure";
        }
      }
    }
  }
}

#if defined(QUORRIN_HAVE_ZLIB)

TEST(CompressedInput, CutAnywhereInsideAMemberIsAnError) {
  ScratchFolder folder;
  const std::string first = "first\r\nmember\r\n";
  const std::string second = "second\r\n";
  const std::string firstMember = Gzip(first);
  const std::string bytes = firstMember + Gzip(second);
  const std::string path = folder / "cut.gz";
  // From 2: one byte is a plain file. The end of the first member is a whole file.
  for (std::size_t cut = 2; cut < bytes.size(); ++cut) {
    if (cut == firstMember.size()) continue;
    WriteFile(path, bytes.substr(0, cut));
    for (SourceFile::Inflation way : kBothWays) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + ", " + WayName(way));
      SourceFile file(way);
      std::string reason;
      ASSERT_TRUE(file.Open(path, true, &reason)) << reason;
      const ReadOutcome outcome = ReadAll(file, {4096});
      EXPECT_TRUE(outcome.failed) << "a cut file read as whole, " << outcome.content.size()
                                  << " bytes";
      EXPECT_EQ(outcome.reason, kEndsEarly);
      EXPECT_EQ((first + second).rfind(outcome.content, 0), 0u);
    }
  }
}

// Larger than the ring of blocks ahead and than the compressed piece, in members of
// uneven sizes, read in sizes that cross every boundary somewhere.
TEST(CompressedInput, SeveralMegabytesReadBackWhole) {
  ScratchFolder folder;
  const std::string content = MixedContent(9'000'001, 7);
  const std::string bytes = Gzip(content.substr(0, 2'500'000), 1) +
                            Gzip(content.substr(2'500'000, 3), 9) +
                            Gzip(content.substr(2'500'003)) + std::string(5, '\0');
  const std::string path = folder / "large.gz";
  WriteFile(path, bytes);
  for (SourceFile::Inflation way : kBothWays) {
    SCOPED_TRACE(WayName(way));
    SourceFile file(way);
    std::string reason;
    ASSERT_TRUE(file.Open(path, true, &reason)) << reason;
    const ReadOutcome outcome = ReadAll(file, {1, 7, 4093, 65536, (3u << 20) + 1});
    EXPECT_EQ(file.InflatingAhead(), way == SourceFile::Inflation::kAhead);
    EXPECT_FALSE(outcome.failed) << outcome.reason;
    EXPECT_TRUE(outcome.content == content) << "content differs, " << outcome.content.size()
                                            << " bytes of " << content.size();
  }
}

// A run stopped at any moment closes its input with the thread still busy: Close must
// neither wait for the rest of the file nor leave the thread behind.
TEST(CompressedInput, ClosingMidStreamStopsTheThread) {
  ScratchFolder folder;
  const std::string content = MixedContent(16'000'000, 3);
  const std::string path = folder / "long.gz";
  WriteFile(path, Gzip(content, 1));
  char buffer[100];
  std::string reason;
  SourceFile file(SourceFile::Inflation::kAhead);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(file.Open(path, true, &reason)) << reason;
    ASSERT_EQ(file.Read(buffer, sizeof buffer, &reason), 100) << reason;
    EXPECT_EQ(std::string(buffer, 100), content.substr(0, 100));
    EXPECT_TRUE(file.InflatingAhead());
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.InflatingAhead());
  }
  // The destructor, with the ring full.
  {
    SourceFile another(SourceFile::Inflation::kAhead);
    ASSERT_TRUE(another.Open(path, true, &reason)) << reason;
    ASSERT_EQ(another.Read(buffer, sizeof buffer, &reason), 100) << reason;
  }
  // Reopened after a stop, the file reads whole again.
  ASSERT_TRUE(file.Open(path, true, &reason)) << reason;
  EXPECT_TRUE(ReadAll(file, {1 << 20}).content == content);
}

// The external run reads its inputs twice through one descriptor: put aside after the
// first reading (the decompressor's buffers given back), read again from the start,
// whatever was renamed into the file's place meanwhile.
TEST(CompressedInput, ReadAgainFromTheStartThroughTheSameDescriptor) {
  ScratchFolder folder;
  const std::string content = MixedContent(3'000'000, 5);
  for (const std::string& bytes : {content, Gzip(content.substr(0, 1'000'000)) + Gzip(content.substr(1'000'000))}) {
    for (SourceFile::Inflation way : kBothWays) {
      SCOPED_TRACE(WayName(way));
      const std::string path = folder / "words";
      WriteFile(path, bytes);
      SourceFile file(way);
      std::string reason;
      ASSERT_TRUE(file.Open(path, true, &reason)) << reason;
      EXPECT_TRUE(ReadAll(file, {65536}).content == content);
      file.Park();
      char byte;
      EXPECT_EQ(file.Read(&byte, 1, &reason), -1);
      WriteFile(folder / "other", "other\r\n");
      // Elsewhere the name now leads to another file; Windows refuses to replace a
      // file that is open, which keeps the reading as safe.
      std::error_code renamed;
      std::filesystem::rename(folder / "other", path, renamed);
      ASSERT_TRUE(file.Rewind(&reason)) << reason;
      EXPECT_TRUE(ReadAll(file, {4093, 1 << 20}).content == content);
      // Mid-stream, with the thread inflating ahead.
      ASSERT_TRUE(file.Rewind(&reason)) << reason;
      EXPECT_EQ(file.Read(&byte, 1, &reason), 1);
      ASSERT_TRUE(file.Rewind(&reason)) << reason;
      EXPECT_TRUE(ReadAll(file, {65536}).content == content);
    }
  }
}

// Under a memory budget the decompressor's buffers are held to their share of it
// (DecompressorBytes), and the content still comes out whole, on either thread.
TEST(CompressedInput, BuffersHeldToTheirLimitReadWhole) {
  ScratchFolder folder;
  const std::string content = MixedContent(2'000'000, 9);
  const std::string path = folder / "words.gz";
  WriteFile(path, Gzip(content.substr(0, 700'000)) + Gzip(content.substr(700'000)));
  for (std::int64_t budget : {std::int64_t{1} << 20, std::int64_t{8} << 20, std::int64_t{64} << 20}) {
    const std::size_t limit = DecompressorBytes(budget);
    for (SourceFile::Inflation way : kBothWays) {
      SCOPED_TRACE(WayName(way));
      SourceFile file(way, limit);
      EXPECT_LE(file.BufferBytesAtMost(), std::max<std::size_t>(limit, 64 << 10)) << budget;
      std::string reason;
      ASSERT_TRUE(file.Open(path, true, &reason)) << reason;
      EXPECT_TRUE(ReadAll(file, {4093, 1 << 20}).content == content) << budget;
    }
  }
  EXPECT_EQ(DecompressorBytes(0), 0u);
  EXPECT_GT(SourceFile().BufferBytesAtMost(), std::size_t{6} << 20);
}

TEST(CompressedInput, LengthsMappingAndDetectionByName) {
  ScratchFolder folder;
  const std::string text = "one\r\ntwo\r\nthree\r\n";
  const std::string plain = folder / "plain.txt";
  const std::string packed = folder / "named.txt";  // the name does not matter
  const std::string oneByte = folder / "one";
  WriteFile(plain, text);
  WriteFile(packed, Gzip(text));
  WriteFile(oneByte, "\x1F");

  std::string reason;
  SourceFile file;
  ASSERT_TRUE(file.Open(plain, true, &reason)) << reason;
  EXPECT_FALSE(file.Compressed());
  EXPECT_EQ(file.Length(), static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(file.FileLength(), static_cast<std::int64_t>(text.size()));
  char start[4];
  // A short plain file is looked at whole (a tar header is 512 bytes): its bytes come
  // from what was looked at.
  ASSERT_EQ(file.Read(start, sizeof start, &reason), 4) << "the looked-at bytes come first";
  EXPECT_EQ(std::string(start, sizeof start), text.substr(0, 4));
  // The mapping starts at the file's start, not where reading has got to.
  char* mapped = file.Map(text.size());
#ifndef _WIN32
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(std::string(mapped, text.size()), text);
  platform::ReleaseMapping(mapped, text.size());
#else
  EXPECT_EQ(mapped, nullptr);
#endif

  ASSERT_TRUE(file.Open(packed, true, &reason)) << reason;
  EXPECT_TRUE(file.Compressed());
  EXPECT_EQ(file.Length(), -1);
  EXPECT_EQ(file.FileLength(), static_cast<std::int64_t>(ReadFile(packed).size()));
  EXPECT_EQ(file.Map(4), nullptr);

  EXPECT_TRUE(IsCompressedFile(packed));
  EXPECT_FALSE(IsCompressedFile(plain));
  EXPECT_FALSE(IsCompressedFile(oneByte));
  EXPECT_FALSE(IsCompressedFile(folder / "missing"));
}

#ifndef _WIN32
// Standard input is a pipe here: no length, and the magic looked for by reading.
TEST(CompressedInput, StandardInputThroughAPipe) {
  const std::string content = "from\r\na\r\npipe\r\n";
  for (const bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "gzip" : "plain");
    const std::string bytes = compressed ? Gzip(content) + Gzip(content) : content + content;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    close(ends[0]);
    std::thread writer([&] {
      const ssize_t put = write(ends[1], bytes.data(), bytes.size());
      EXPECT_EQ(put, static_cast<ssize_t>(bytes.size()));
      close(ends[1]);
    });
    std::string reason;
    SourceFile file;
    ASSERT_TRUE(file.OpenStandardInput(true, &reason)) << reason;
    EXPECT_EQ(file.Compressed(), compressed);
    EXPECT_EQ(file.Length(), -1);
    EXPECT_EQ(file.FileLength(), -1);
    const ReadOutcome outcome = ReadAll(file, {5});
    file.Close();
    writer.join();
    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
    EXPECT_FALSE(outcome.failed) << outcome.reason;
    EXPECT_EQ(outcome.content, content + content);
  }
}
#endif

#else

TEST(CompressedInput, ABuildWithoutTheDecompressorRefusesGzip) {
  ScratchFolder folder;
  const std::string path = folder / "input.gz";
  WriteFile(path, kForeignGzip);
  SourceFile file;
  std::string reason;
  EXPECT_FALSE(file.Open(path, true, &reason));
  EXPECT_EQ(reason, "compressed files cannot be read by this build");
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(IsCompressedFile(path));
}

#endif

}  // namespace
}  // namespace quorrin
