#include "line_splitter.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "fake_window.h"
#include "run_services.h"

namespace quorrin {
namespace {

struct SplitResult {
  std::vector<std::string> lines;
  long long linesRead;  // one message step per line read, empty or not
};

SplitResult Split(const std::string& bytes) {
  testing::FakeWindow window;
  Engine engine(window);
  engine.inputBuffer.Append(bytes);
  engine.state.estimatedLines = static_cast<Count>(bytes.size() / 5);
  Count n = SplitLines(engine);
  SplitResult result{{}, window.pendingCalls - 1};
  for (Count i = 0; i < n; ++i) result.lines.emplace_back(engine.lineTable.Line(i));
  EXPECT_TRUE(engine.inputBuffer.empty());
  EXPECT_EQ(engine.state.currentIndex.load(), n + 1);
  EXPECT_EQ(CountLines(bytes.data(), bytes.size()), static_cast<std::size_t>(n));
  return result;
}

// The bytes of a single input file are taken over where they lie (a mapping) and
// given back once, by their own function; they may be read-only, so a buffer that
// must grow copies them first.
struct Released {
  static inline std::vector<std::pair<char*, std::size_t>> calls;
  static void Free(char* p, std::size_t n) {
    calls.emplace_back(p, n);
    delete[] p;
  }
};

TEST(ByteBuffer, GivesBackATakenOverBlockOnceByItsOwnFunction) {
  Released::calls.clear();
  char* block = new char[4]{'a', '\n', 'b', '\n'};
  {
    ByteBuffer taken = ByteBuffer::Adopt(block, 4, Released::Free);
    ByteBuffer moved = std::move(taken);
    EXPECT_TRUE(Released::calls.empty());
    moved.Append("c\n");
    EXPECT_NE(moved.data(), block);
    EXPECT_EQ(moved.view(), "a\nb\nc\n");
    ASSERT_EQ(Released::calls.size(), 1u);
    EXPECT_EQ(Released::calls[0], std::make_pair(block, std::size_t{4}));
  }
  EXPECT_EQ(Released::calls.size(), 1u);

  // Split into a line table, which then owns the block until it is released.
  block = new char[6]{'x', '\r', '\n', 'y', 'x', '\n'};
  {
    testing::FakeWindow window;
    Engine engine(window);
    engine.inputBuffer = ByteBuffer::Adopt(block, 6, Released::Free);
    ASSERT_EQ(SplitLines(engine), 2);
    EXPECT_EQ(engine.lineTable.Line(1), "yx");
    EXPECT_EQ(Released::calls.size(), 1u);
    engine.ReleaseContainers();
    ASSERT_EQ(Released::calls.size(), 2u);
    EXPECT_EQ(Released::calls[1], std::make_pair(block, std::size_t{6}));
  }
  EXPECT_EQ(Released::calls.size(), 2u);
}

TEST(SplitLines, FollowsTheLineRule) {
  using V = std::vector<std::string>;
  struct Case {
    std::string bytes;
    V lines;
    long long linesRead;
  } cases[] = {
      {"", {}, 0},
      {"a\r\nb\r\n", {"a", "b"}, 2},
      {"a\nb", {"a", "b"}, 2},
      {"a\rb", {"a", "b"}, 2},
      {"a\r\r\nb", {"a", "b"}, 3},  // the CR LF ends an empty line
      {"a\n\nb", {"a", "b"}, 2},    // LF LF is one terminator
      {"a\n\rb", {"a", "b"}, 3},    // LF CR: the CR ends an empty line
      {"\r\n\r\n", {}, 2},
      {"\r\r\r", {}, 3},
      {"\n", {}, 1},
      {"no terminator at all", {"no terminator at all"}, 1},
      {" \r\na \r\na\r\n\t\r\n", {" ", "a ", "a", "\t"}, 4},
      {"\xc4\xe3\xba\xc3\r\n\xff\xfe", {"\xc4\xe3\xba\xc3", "\xff\xfe"}, 2},
      // Long enough to cross the 16-byte blocks of the fast scan.
      {"0123456789abcdef0123\r\n0123456789abcdef\r\n\r\nx",
       {"0123456789abcdef0123", "0123456789abcdef", "x"},
       4},
  };
  for (const Case& c : cases) {
    SplitResult result = Split(c.bytes);
    EXPECT_EQ(result.lines, c.lines) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(result.linesRead, c.linesRead) << ::testing::PrintToString(c.bytes);
  }
}

TEST(SplitLines, KeepsEveryLineWhenTheEstimateIsShort) {
  // One-byte lines: far more lines than bytes / 5 or bytes / 10.
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += std::string(1, static_cast<char>('a' + i % 26)) + "\n";
  EXPECT_EQ(Split(bytes).lines.size(), 1000u);
  EXPECT_EQ(Split("abc").lines, std::vector<std::string>{"abc"});  // estimate 0
}

TEST(SplitLines, KeepsALineLongerThanTheShortLengthField) {
  std::string longLine(LineTable::kLongLine + 1000, 'x');
  longLine[5] = 'y';
  SplitResult result = Split("a\r\n" + longLine + "\r\nb");
  ASSERT_EQ(result.lines.size(), 3u);
  EXPECT_EQ(result.lines[1], longLine);
  EXPECT_EQ(result.lines[2], "b");
}

// Inputs of several MiB are split by two threads; wherever the middle falls (inside
// a line, inside a CR LF, between two terminators) the lines are those of the rule.
TEST(SplitLines, LargeInputsSplitInHalvesKeepEveryLine) {
  std::mt19937 random(7);
  const char* terminators[] = {"\r\n", "\n", "\r", "\n\n", "\n\r", "\r\n\r\n"};
  std::string body;
  std::vector<std::string> expected;
  while (body.size() < (std::size_t{9} << 19)) {
    std::string line(1 + random() % 12, 'a');
    for (char& c : line) c = static_cast<char>('a' + random() % 26);
    body += line;
    body += terminators[random() % std::size(terminators)];
    expected.push_back(line);
  }
  for (std::size_t shift = 0; shift < 16; ++shift) {
    // Lines of x's in front move the middle across every kind of place.
    std::string bytes = std::string(shift, 'x') + "\n" + body;
    std::vector<std::string> want;
    if (shift > 0) want.push_back(std::string(shift, 'x'));
    want.insert(want.end(), expected.begin(), expected.end());
    EXPECT_TRUE(Split(bytes).lines == want) << "shift " << shift;
  }
}

// The counting pass keeps its counts in byte-sized counters that it sums every
// 4,080 bytes: long inputs where every other byte starts a line, or none does, or
// random ones, around and across those sums, against the rule byte by byte.
TEST(CountLines, AgreesWithTheLineRuleOnLongInputs) {
  auto byRule = [](const std::string& bytes) {
    std::size_t count = 0;
    bool afterTerminator = true;
    for (char c : bytes) {
      const bool term = c == '\r' || c == '\n';
      if (!term && afterTerminator) ++count;
      afterTerminator = term;
    }
    return count;
  };
  std::mt19937 random(11);
  std::string randomBytes(20000, 'a');
  for (char& c : randomBytes) c = "ab\r\n"[random() % 4];
  const std::string inputs[] = {std::string(20000, 'a'), std::string(20000, '\n'),
                                [] {
                                  std::string s;
                                  while (s.size() < 20000) s += "a\n";
                                  return s;
                                }(),
                                randomBytes};
  for (const std::string& input : inputs) {
    for (std::size_t size : {0, 1, 15, 16, 17, 4079, 4080, 4081, 8160, 8177, 19999, 20000}) {
      for (std::size_t from : {0, 1, 7}) {
        if (from > size) continue;
        const std::string part = input.substr(from, size - from);
        EXPECT_EQ(CountLines(part.data(), part.size()), byRule(part))
            << "input " << &input - inputs << ", bytes " << from << ".." << size;
      }
    }
  }
}

TEST(SplitLines, StopsAtTheCheckAfterTheLineInProgress) {
  testing::FakeWindow window;
  Engine engine(window);
  engine.inputBuffer.Append("a\nb\nc\nd\n");
  window.actAtPendingCall = 3;  // the first call precedes the lines
  window.action = [&] { engine.state.stopRequested = 1; };
  EXPECT_THROW(SplitLines(engine), ProgramEnd);
  EXPECT_EQ(engine.state.currentIndex.load(), 3);  // two lines stored
}

}  // namespace
}  // namespace quorrin
