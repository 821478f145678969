// Remove-lists and the file of left-out lines, on every way of running, against the
// reference model: the result, the left-out lines and the counts must agree byte for
// byte, and a failure must leave every file as it was.
#include "remove_lists.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "duplicate_index.h"
#include "line_splitter.h"
#include "reference_model.h"
#include "run_harness.h"
#include "test_files.h"

namespace quorrin {
namespace {

using testing::OutputPath;
using testing::kTinyBudget;
using testing::ReadFile;
using testing::ReferenceRun;
using testing::RunHarness;
using testing::ScratchFolder;
using testing::Words;
using testing::WriteFile;
namespace fs = std::filesystem;


struct ListCase {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::string> lists;
};

std::vector<ListCase> ListCases() {
  std::mt19937 random(1213);
  std::vector<ListCase> cases;
  cases.push_back({"MixedLineEnds", {"a\r\nb\nc\rd\r\ne\n\nb\r"}, {"b\r\nd\rzz\n\r\n"}});
  cases.push_back({"LinesOnlyInTheList", {"x\ny\nx\n"}, {"q\nr\n"}});
  cases.push_back({"LinesInSeveralLists", {"a\nb\nc\na\nd\n"}, {"a\n", "a\r\nb", "", "b\nb\n"}});
  cases.push_back({"ListEqualToTheInput", {"one\r\ntwo\r\none\r\n"}, {"one\r\ntwo\r\none\r\n"}});
  // Each list is cut on its own: what follows its 0x00 or 0x1A is not listed, and its
  // last line does not run on into the next list.
  cases.push_back({"ListsCutAndNotJoined", {"a\nb\nc\nab\nbc\n"}, {"a\0b\n", "x\x1a" "c\n", "a", "b"}});
  cases.push_back({"ListedLinesAcrossInputFiles", {"he", "llo\nwor", "ld\n", "hello\n"}, {"hello"}});
  cases.push_back({"NothingListedOrEmpty", {"k\nk\n"}, {"", "\r\n\n"}});
  // Lists long enough to be searched on two threads.
  cases.push_back({"ManyWords",
                   {Words(random, 30'000, 9'000, "\r\n")},
                   {Words(random, 40'000, 30'000, "\n"), Words(random, 35'000, 30'000, "\r")}});
  return cases;
}

using PathAndCase = testing::PathAndCase<ListCase>;

std::vector<PathAndCase> AllRuns() { return testing::OnEveryPath(ListCases()); }

// The input files, the lists and a spill folder in one scratch folder; the run set
// up for a path, with the file of left-out lines asked for.
struct ListRun {
  ScratchFolder folder;
  std::vector<std::string> inputs;
  RunHarness run;

  ListRun(const ListCase& c, OutputPath path) {
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      inputs.push_back(folder / ("in" + std::to_string(i)));
      WriteFile(inputs.back(), c.inputs[i]);
    }
    for (std::size_t i = 0; i < c.lists.size(); ++i) {
      run.engine.removeLists.push_back(folder / ("list" + std::to_string(i)));
      WriteFile(run.engine.removeLists.back(), c.lists[i]);
    }
    run.engine.duplicatesPath = folder / "left-out";
    if (path == OutputPath::kExternal) {
      fs::create_directory(folder / "spill");
      run.engine.memoryBudget.bytes = kTinyBudget;
      run.engine.memoryBudget.spillParent = folder / "spill";
    }
  }
};

class RemoveLists : public ::testing::TestWithParam<PathAndCase> {};
INSTANTIATE_TEST_SUITE_P(Run, RemoveLists, ::testing::ValuesIn(AllRuns()), [](const auto& info) {
  return std::string(testing::PathName(info.param.path)) + "_" + info.param.c.name;
});

TEST_P(RemoveLists, MatchTheModel) {
  const ListCase& c = GetParam().c;
  const OutputPath path = GetParam().path;
  ListRun r(c, path);
  const testing::ModelResult model = ReferenceRun(c.inputs, c.lists);
  const std::string out = r.folder / "out";
  RunOutcome outcome = r.run.Run(r.inputs, out, path);
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  EXPECT_TRUE(ReadFile(out) == model.output) << ReadFile(out);
  EXPECT_TRUE(ReadFile(r.run.engine.duplicatesPath) == model.leftOut)
      << ReadFile(r.run.engine.duplicatesPath);
  const RunState& state = r.run.engine.state;
  EXPECT_EQ(state.lineCount, model.lines);
  EXPECT_EQ(state.uniqueCount, model.unique);
  EXPECT_EQ(state.listedCount, model.listed);
  EXPECT_NE(r.run.window.log.find(ListedCountLogLine(r.run.engine, model.listed)), std::string::npos)
      << r.run.window.log;
  ASSERT_FALSE(r.run.window.messages.empty());
  EXPECT_NE(r.run.window.messages.back().text.find("按名单去除数："), std::string::npos);
  for (std::size_t i = 0; i < c.lists.size(); ++i) {
    EXPECT_TRUE(ReadFile(r.run.engine.removeLists[i]) == c.lists[i]);
  }
  if (path == OutputPath::kExternal) {
    EXPECT_TRUE(fs::is_empty(r.folder.path() / "spill"));
  }
}

// The file of left-out lines without remove-lists: every repeat, in input order.
TEST(LeftOutLines, AreEveryRepeatInInputOrderOnEveryPath) {
  const std::string text = "b\na\r\nb\rc\na\n\nb\n";
  for (OutputPath path : {OutputPath::kInMemory, OutputPath::kStreaming, OutputPath::kExternal}) {
    ListRun r({"", {text}, {}}, path);
    const std::string out = r.folder / "out";
    ASSERT_EQ(r.run.Run(r.inputs, out, path).status, RunOutcome::Status::kCompleted);
    EXPECT_EQ(ReadFile(out), "b\r\na\r\nc\r\n") << testing::PathName(path);
    EXPECT_EQ(ReadFile(r.run.engine.duplicatesPath), "b\r\na\r\nb\r\n") << testing::PathName(path);
    // Nothing listed: the summary is the one the window shows.
    EXPECT_EQ(r.run.window.messages.back().text.find("按名单去除数"), std::string::npos);
  }
}

// The list phase on its own, with the index finding lines by offset and by line index
// (as in inputs of 4 GiB and more): the same first occurrences flagged either way.
TEST(RemoveListedLines, FlagsTheFirstOccurrenceOfListedLinesByOffsetAndByIndex) {
  ScratchFolder folder;
  std::mt19937 random(42);
  const std::string input = Words(random, 20'000, 6'000, "\n");
  const std::string list = Words(random, 3'000, 12'000, "\r\n") + "not-in-the-input\n";
  WriteFile(folder / "list", list);
  std::vector<std::vector<std::uint8_t>> flagsByPlaces;
  for (auto places : {DuplicateIndex::Places::kByOffset, DuplicateIndex::Places::kByIndex}) {
    testing::FakeWindow window;
    Engine engine(window);
    engine.removeLists = {folder / "list"};
    engine.inputBuffer.Append(input);
    const Count lines = SplitLines(engine);
    engine.duplicateFlags.assign(static_cast<std::size_t>(lines), 0);
    DuplicateIndex index(engine.lineTable, places);
    engine.state.uniqueCount = MarkDuplicates(engine, index);
    RemoveListedLines(engine, index);
    const testing::ModelResult model = ReferenceRun({input}, {list});
    EXPECT_EQ(engine.state.listedCount, model.listed);
    EXPECT_EQ(engine.state.uniqueCount, model.unique);
    // Listed lines are flagged at their first occurrence only.
    std::string kept;
    for (Count i = 0; i < lines; ++i) {
      if (engine.duplicateFlags[static_cast<std::size_t>(i)] == 0) {
        kept += std::string(engine.lineTable.Line(i)) + "\r\n";
      }
    }
    EXPECT_TRUE(kept == model.output);
    flagsByPlaces.push_back(engine.duplicateFlags);
  }
  EXPECT_TRUE(flagsByPlaces[0] == flagsByPlaces[1]);
}

// A list that is also the output is read before the output is replaced.
TEST(RemoveLists, AListThatIsAlsoTheOutputIsReadFirst) {
  for (OutputPath path : {OutputPath::kInMemory, OutputPath::kStreaming, OutputPath::kExternal}) {
    ListRun r({"", {"a\nb\nc\n"}, {"b\n"}}, path);
    const std::string list = r.run.engine.removeLists[0];
    ASSERT_EQ(r.run.Run(r.inputs, list, path).status, RunOutcome::Status::kCompleted);
    EXPECT_EQ(ReadFile(list), "a\r\nc\r\n") << testing::PathName(path);
    EXPECT_EQ(ReadFile(r.run.engine.duplicatesPath), "b\r\n");
  }
}

// Failures name the file and leave every file as it was: the output, the file of
// left-out lines, the inputs; no temporary file and no spill folder remain.
struct FailureCase {
  const char* name;
  // Breaks the run's set-up; returns the text the message must hold.
  std::string (*spoil)(ListRun&);
};

const FailureCase kFailures[] = {
    {"AMissingList",
     [](ListRun& r) {
       r.run.engine.removeLists.push_back(r.folder / "missing-list");
       return std::string("missing-list");
     }},
    {"AListThatIsAFolder",
     [](ListRun& r) {
       fs::create_directory(r.folder / "folder-list");
       r.run.engine.removeLists.insert(r.run.engine.removeLists.begin(), r.folder / "folder-list");
       return std::string("folder-list");
     }},
    {"ALeftOutFileInAMissingFolder",
     [](ListRun& r) {
       r.run.engine.duplicatesPath = r.folder / "no-such-folder/left-out";
       return std::string("no-such-folder");
     }},
};

class ListFailures : public ::testing::TestWithParam<std::tuple<OutputPath, FailureCase>> {};
INSTANTIATE_TEST_SUITE_P(Run, ListFailures,
                         ::testing::Combine(::testing::Values(OutputPath::kInMemory,
                                                              OutputPath::kStreaming,
                                                              OutputPath::kExternal),
                                            ::testing::ValuesIn(kFailures)),
                         [](const auto& info) {
                           return std::string(testing::PathName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST_P(ListFailures, LeaveEveryFileAsItWas) {
  const auto& [path, failure] = GetParam();
  ListRun r({"", {"a\nb\na\n"}, {"b\n"}}, path);
  WriteFile(r.folder / "out", "old result\r\n");
  const std::string leftOut = r.run.engine.duplicatesPath;
  WriteFile(leftOut, "old left-out\r\n");
  const std::string named = failure.spoil(r);
  const std::vector<std::string> before = r.folder.Entries();

  RunOutcome outcome = r.run.Run(r.inputs, r.folder / "out", path);
  EXPECT_EQ(outcome.status, RunOutcome::Status::kFailed);
  EXPECT_NE(outcome.message.find(named), std::string::npos) << outcome.message;
  EXPECT_EQ(ReadFile(r.folder / "out"), "old result\r\n");
  EXPECT_EQ(ReadFile(leftOut), "old left-out\r\n");
  EXPECT_EQ(ReadFile(r.inputs[0]), "a\nb\na\n");
  EXPECT_EQ(r.folder.Entries(), before);
  if (path == OutputPath::kExternal) {
    EXPECT_TRUE(fs::is_empty(r.folder.path() / "spill"));
  }
}

}  // namespace
}  // namespace quorrin
