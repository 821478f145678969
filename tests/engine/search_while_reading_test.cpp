// Lines cut and searched while the input is still being read: fed in pieces as a
// loading reads them, then finished as a run finishes, they must give the lines, the
// flags and the counts of a search made after the whole reading; and whole runs over
// a compressed file large enough for several such steps must write the model's bytes
// on every way, the turn to the external run after some steps included.
#include "search_while_reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "duplicate_index.h"
#include "fake_window.h"
#include "input_loader.h"
#include "line_splitter.h"
#include "reference_model.h"
#include "run_harness.h"
#include "test_files.h"

namespace quorrin {
namespace {

using testing::FakeWindow;
using testing::ReadFile;
using testing::ScratchFolder;
using testing::Words;
using testing::WriteFile;
namespace fs = std::filesystem;

// Enough for a few steps (each waits for some megabytes of lines).
constexpr int kManyLines = 2'400'000;

// Words with some of their w's in capitals, for the runs that ignore case.
std::string SomeInCapitals(std::string text, std::mt19937& random) {
  for (char& c : text) {
    if (c == 'w' && random() % 4 == 0) c = 'W';
  }
  return text;
}

struct PieceCase {
  const char* name;
  std::string content;
  // Where the loading's reads end: each piece ends just after the first CR at or
  // after a multiple of this size (0: random sizes up to 9 MiB).
  std::size_t afterCrEvery = 0;
  bool ignoreCase = false;
};

void PrintTo(const PieceCase& c, std::ostream* out) { *out << c.name; }

std::vector<PieceCase> PieceCases() {
  std::mt19937 random(41);
  std::vector<PieceCase> cases;
  cases.push_back({"WordsInRandomPieces", Words(random, kManyLines, 900'000, "\n")});
  // Every step ends between a CR and its LF.
  cases.push_back({"StepsEndingBetweenCrAndLf", Words(random, kManyLines, 900'000, "\r\n"),
                   std::size_t{7} << 20});
  // A line of 3 MiB across a step's end, and one of 12 MiB longer than a step.
  std::string longLines = Words(random, 700'000, 300'000, "\n");
  longLines += std::string(3 << 20, 'x') + "\n" + Words(random, 700'000, 300'000, "\r") +
               std::string(12 << 20, 'y') + "\r\n" + Words(random, 300'000, 300'000, "\n") +
               std::string(3 << 20, 'x') + "\n";
  cases.push_back({"LinesLongerThanAStep", longLines});
  // The content ends at a 0x00 or 0x1A after some steps; what follows is not read.
  for (const char* end : {"\x1a", "\0"}) {
    std::string cut = Words(random, kManyLines / 2, 500'000, "\n") + "half";
    cut += std::string(1, *end) + "gone\n" + Words(random, kManyLines / 2, 500'000, "\n");
    cases.push_back({end[0] == 0 ? "ContentEndingAtNul" : "ContentEndingAt1A", cut});
  }
  cases.push_back({"IgnoringCase", SomeInCapitals(Words(random, kManyLines, 700'000, "\r\n"), random),
                   0, true});
  return cases;
}

class SearchWhileReadingPieces : public ::testing::TestWithParam<PieceCase> {};
INSTANTIATE_TEST_SUITE_P(Loading, SearchWhileReadingPieces, ::testing::ValuesIn(PieceCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(SearchWhileReadingPieces, GiveWhatASearchAfterTheReadingGives) {
  const PieceCase& c = GetParam();
  FakeWindow window;
  Engine engine(window);
  engine.ignoreCase = c.ignoreCase;
  SearchWhileReading alongside(engine);
  ByteBuffer joined;
  std::mt19937 random(7);
  for (std::size_t at = 0; at < c.content.size();) {
    std::size_t end = std::min(c.content.size(), at + 1 + random() % (std::size_t{9} << 20));
    if (c.afterCrEvery != 0) {
      end = c.content.find('\r', std::min(c.content.size(), at + c.afterCrEvery));
      end = end == std::string::npos ? c.content.size() : end + 1;
    }
    joined.Append(c.content.data() + at, end - at);
    alongside.Arrived(joined);
    at = end;
  }
  // As the loading ends: the content before its first 0x00 or 0x1A.
  joined.Shrink(ContentLength(joined.data(), joined.size()));
  ASSERT_TRUE(alongside.Active());
  EXPECT_GT(alongside.Searched(), 0);
  engine.inputBuffer = std::move(joined);
  const Count lines = SplitRestOfLines(engine, alongside.SplitEnd());
  EXPECT_LE(alongside.Searched(), lines);
  const Count unique =
      alongside.Unique() + MarkMoreDuplicates(engine, alongside.Index(), alongside.Searched(), true);
  EXPECT_EQ(engine.state.currentIndex.load(), lines + 1);

  // The same content searched after its whole reading.
  Engine after(window);
  after.ignoreCase = c.ignoreCase;
  const std::string content = c.content.substr(0, ContentLength(c.content.data(), c.content.size()));
  after.inputBuffer.Append(content);
  ASSERT_EQ(SplitLines(after), lines);
  after.duplicateFlags.assign(static_cast<std::size_t>(lines), 0);
  DuplicateIndex index(after.lineTable, LettersOf(after));
  EXPECT_EQ(MarkDuplicates(after, index), unique);
  for (Count i = 0; i < lines; ++i) {
    ASSERT_EQ(engine.lineTable.Line(i), after.lineTable.Line(i)) << "line " << i;
  }
  EXPECT_TRUE(engine.duplicateFlags == after.duplicateFlags);
}

// Nothing is cut or searched before a step's worth of lines has arrived, and what an
// abandoned search made is gone: the lines, the flags and the index.
TEST(SearchWhileReading, WaitsForAStepAndForgetsWhenAbandoned) {
  std::mt19937 random(43);
  const std::string content = Words(random, kManyLines, 900'000, "\n");
  FakeWindow window;
  Engine engine(window);
  SearchWhileReading alongside(engine);
  ByteBuffer joined;
  joined.Append(content.substr(0, 1 << 20));
  alongside.Arrived(joined);
  EXPECT_FALSE(alongside.Active());
  EXPECT_EQ(engine.lineTable.size(), 0);
  joined.Append(content.substr(1 << 20));
  alongside.Arrived(joined);
  ASSERT_TRUE(alongside.Active());
  EXPECT_GT(engine.lineTable.size(), 0);
  EXPECT_TRUE(joined.view() == content) << "the bytes lent are handed back";
  alongside.Abandon();
  EXPECT_FALSE(alongside.Active());
  EXPECT_EQ(engine.lineTable.size(), 0);
  EXPECT_TRUE(engine.duplicateFlags.empty());
  joined.Append("more\n");
  alongside.Arrived(joined);
  EXPECT_FALSE(alongside.Active());
}

#if defined(QUORRIN_HAVE_ZLIB)
// Whole runs over one gzip file of several steps' worth of lines, with a remove-list,
// the file of left-out lines and letters in any case: in memory, streaming, and
// turning to the external run once the content passes a third of the budget (here
// four fifths of the content), after a step.
TEST(SearchWhileReading, RunsOverACompressedFileWriteTheModelsBytes) {
  std::mt19937 random(47);
  const std::string content = SomeInCapitals(Words(random, 1'400'000, 500'000, "\r\n"), random);
  const std::string list = SomeInCapitals(Words(random, 30'000, 500'000, "\n"), random);
  ScratchFolder folder;
  const std::string packed = folder / "in.txt.gz";
  WriteFile(packed, testing::Gzip(content, 1));
  WriteFile(folder / "list", list);
  fs::create_directory(folder / "spill");
  for (bool ignoreCase : {false, true}) {
    testing::ModelOptions options;
    options.ignoreCase = ignoreCase;
    const testing::ModelResult model = testing::ReferenceRun({content}, {list}, options);
    for (const char* way : {"memory", "streaming", "turning"}) {
      SCOPED_TRACE(std::string(way) + (ignoreCase ? ", ignoring case" : ""));
      FakeWindow window;
      Engine engine(window);
      window.items = {packed};
      RecountFiles(engine);
      window.outputPath = folder / "out";
      engine.readCompressed = true;
      engine.ignoreCase = ignoreCase;
      engine.removeLists = {folder / "list"};
      engine.duplicatesPath = folder / "left-out";
      engine.memoryBudget.spillParent = folder / "spill";
      // A compressed file's size is a guess: the way is chosen by it, and the content
      // read decides the turn.
      engine.state.totalBytes = std::string(way) == "streaming" ? kStreamingThreshold + 1 : 1000;
      engine.memoryBudget.guessedBytes = engine.state.totalBytes;
      engine.memoryBudget.bytes =
          std::string(way) == "turning" ? static_cast<std::int64_t>(content.size()) * 12 / 5 : 0;
      const RunOutcome outcome = StartRun(engine);
      ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
      EXPECT_EQ(window.log.find("-分区文件：") != std::string::npos, std::string(way) == "turning");
      EXPECT_TRUE(ReadFile(folder / "out") == model.output);
      EXPECT_TRUE(ReadFile(folder / "left-out") == model.leftOut);
      EXPECT_EQ(engine.state.lineCount, model.lines);
      EXPECT_EQ(engine.state.uniqueCount, model.unique);
      EXPECT_EQ(engine.state.listedCount, model.listed);
      EXPECT_TRUE(fs::is_empty(folder / "spill"));
    }
  }
}
#endif

}  // namespace
}  // namespace quorrin
