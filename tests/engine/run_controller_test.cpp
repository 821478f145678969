/*
 * Drives the run controller end to end through RunHarness, mostly on both the in-memory and the
 * streaming way, and holds what it produces against fixed text or ReferenceRun. Checks cover the
 * log (with durations masked), the progress base and weight at each phase's end, the closing
 * message, the order controls are locked and unlocked, and the output bytes. Edge cases cover
 * unwritable outputs, unreadable inputs with and without missingInputFails, an empty file list,
 * the way chosen by totalBytes, stops at each check point, a Start pressed during a stop, and the
 * streaming writer's batch edges. Most tests also check that the folder holds no extra file
 * afterwards.
 */
#include "run_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>

#include "platform.h"
#include "reference_model.h"
#include "run_harness.h"
#include "test_files.h"

namespace quorrin {
namespace {

using testing::FakeWindow;
using testing::OutputPath;
using testing::ReadFile;
using testing::ReferenceRun;
using testing::RunHarness;
using testing::ScratchFolder;
using testing::WriteFile;
namespace fs = std::filesystem;

// The two ways BothPaths runs; only the tests that list kExternal themselves run the external way.
constexpr OutputPath kBothPaths[] = {OutputPath::kInMemory, OutputPath::kStreaming};

// Durations differ from run to run; everything else of a log is fixed.
std::string MaskDurations(const std::string& text) {
  // The captured colon, full-width or ASCII, is kept, and the number with any space before it
  // becomes T, so "：0.031 秒" and "： 12 秒" both read "： T 秒".
  static const std::regex duration("([：:]) ?[0-9]+(\\.[0-9]+)? 秒");
  return std::regex_replace(text, duration, "$1 T 秒");
}

// Appends one byte at a time, so the text is exactly size bytes long; a size of 0 gives an empty
// string.
std::string RandomInput(std::mt19937& random, std::size_t size) {
  static const char kBytes[] = "aab\r\n\n\r \xc4\xe3\x80\xff\x00\x1a" "xyz";
  // sizeof counts the literal's terminating null, so the bound sizeof - 2 draws every byte written
  // in the literal, the inner 0x00 included, but never that terminator; bytes listed twice come up
  // twice as often.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kBytes - 2);
  std::uniform_int_distribution<int> rare(0, 200);
  std::string text;
  while (text.size() < size) {
    char c = kBytes[pick(random)];
    // Keep the content cuts rare, or every file would end within a few bytes.
    if ((c == '\0' || c == '\x1a') && rare(random) != 0) c = 'q';
    text += c;
  }
  return text;
}

class BothPaths : public ::testing::TestWithParam<OutputPath> {};
INSTANTIATE_TEST_SUITE_P(Run, BothPaths, ::testing::ValuesIn(kBothPaths),
                         [](const auto& info) { return testing::PathName(info.param); });

// 25 input bytes give 0.000025M; 5 lines are read (one, two, one, three, two), 3 kept and 2
// repeats; the 17-byte result gives 0.000017 M.
TEST_P(BothPaths, WritesTheLogOfTheCatalogue) {
  ScratchFolder folder;
  std::string a = folder / "a.txt", b = folder / "b.txt";
  WriteFile(a, "one\r\ntwo\r\none\r\n");  // 15 bytes
  WriteFile(b, "three\ntwo\n");          // 10 bytes
  RunHarness run;
  // The progress weights as each phase's duration line is written: {base, weight}.
  std::map<std::string, std::pair<int, int>> weights;
  // Records the engine's base and weight at the first log holding each duration line; later logs
  // are skipped, since the log only grows.
  run.window.onLog = [&](const std::string& log) {
    for (const char* line : {"-读入全部文件用时", "-分割文本用时", "-找出重复用时", "-处理结果用时",
                             "-合并数据用时", "-写回文件用时", "-保存结果到文件用时"}) {
      if (log.find(line) != std::string::npos && !weights.count(line)) {
        weights[line] = {run.engine.state.progressBase.load(), run.engine.state.phaseWeight.load()};
      }
    }
  };
  // An empty output path with two inputs writes to a file named from the inputs joined by '+', in
  // their folder, as the read at the end shows.
  RunOutcome outcome = run.Run({a, b}, "", GetParam());
  ASSERT_EQ(outcome.status, RunOutcome::Status::kCompleted) << outcome.message;
  std::map<std::string, std::pair<int, int>> expectedWeights = {
      {"-读入全部文件用时", {0, 0}}, {"-分割文本用时", {0, 12}}, {"-找出重复用时", {12, 55}}};
  if (GetParam() == OutputPath::kInMemory) {
    expectedWeights.insert({{"-处理结果用时", {67, 18}}, {"-合并数据用时", {85, 9}},
                            {"-写回文件用时", {94, 7}}});
  } else {
    expectedWeights.insert({"-保存结果到文件用时", {67, 23}});
  }
  EXPECT_EQ(weights, expectedWeights);

  // The exact log with durations masked; the streaming way swaps the three closing phases for a
  // single save phase.
  std::string expected =
      "-全部文件大小:0.000025M\r\n"
      "\r\n-正在读入文件.......... "
      "\r\n-第 1 个文件大小:15"
      "\r\n-第 2 个文件大小:10"
      "...-读入全部文件用时： T 秒 \r\n"
      "\r\n-正在分割文本，请稍候............-分割文本用时： T 秒 \r\n"
      "-处理前文件行数： 0.0005万行。\r\n"
      "\r\n-正在找出重复，请稍候............-找出重复用时： T 秒 \r\n"
      "-处理后文件行数： 0.0003万行。 重复数：0.0002万\r\n";
  if (GetParam() == OutputPath::kInMemory) {
    expected +=
        "\r\n-正在处理结果，请稍候............-处理结果用时： T 秒 \r\n"
        "\r\n-正在合并数据，请稍候............-合并数据用时： T 秒 \r\n"
        "\r\n-正在写回文件，请稍候............-写回文件用时： T 秒 \r\n";
  } else {
    expected += "\r\n-正在保存结果到文件，请稍候.......-保存结果到文件用时： T 秒 \r\n";
  }
  expected +=
      "-总用时： T 秒 \r\n"
      "-结果文件大小： 0.000017 M \r\n";
  EXPECT_EQ(MaskDurations(run.window.log), expected);

  ASSERT_EQ(run.window.messages.size(), 1u);
  EXPECT_EQ(MaskDurations(run.window.messages[0].text),
            "去除重复数：0.0002万,不重复数：0.0003万, 总用时: T 秒 ");
  EXPECT_EQ(run.window.messages[0].kind, MessageKind::kInformation);
  EXPECT_EQ(ReadFile(folder / "a.txt+b.txt"), "one\r\ntwo\r\nthree\r\n");

  // Locked in order, Stop enabled; unlocked in the same order, Stop disabled.
  std::vector<std::pair<Control, bool>> enables;
  // The expected calls: every run-lock control disabled in kRunLockControls order and Stop
  // enabled, then the same controls enabled and Stop disabled.
  for (bool locked : {true, false}) {
    for (Control control : kRunLockControls) enables.emplace_back(control, !locked);
    enables.emplace_back(Control::kStopButton, locked);
  }
  EXPECT_EQ(run.window.enables, enables);
  EXPECT_EQ(run.window.progressSets.front(), 1);
  // After a completed run the ticker is stopped and the line table, flags and accumulated text are
  // left empty.
  EXPECT_EQ(run.engine.state.tickerInterval.load(), 0);
  EXPECT_EQ(run.engine.state.lineCount, 5);
  EXPECT_EQ(run.engine.state.uniqueCount, 3);
  EXPECT_TRUE(run.engine.lineTable.empty());
  EXPECT_TRUE(run.engine.duplicateFlags.empty());
  EXPECT_TRUE(run.engine.textAccumulator.empty());
}

TEST_P(BothPaths, MatchesTheReferenceModelOnRandomInput) {
  ScratchFolder folder;
  std::mt19937 random(1234);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> contents, paths;
    // One to four files, cycling with the round, each 0 to 599 random bytes, so empty files and
    // content cuts occur.
    int files = 1 + round % 4;
    for (int f = 0; f < files; ++f) {
      contents.push_back(RandomInput(random, static_cast<std::size_t>(random() % 600)));
      paths.push_back(folder / (std::string("in") + std::to_string(f)));
      WriteFile(paths.back(), contents.back());
    }
    RunHarness run;
    ASSERT_EQ(run.Run(paths, folder / "out", GetParam()).status, RunOutcome::Status::kCompleted);
    // The model gets the file contents, not their paths, with its default options and "\r\n" line
    // end.
    testing::ModelResult model = ReferenceRun(contents);
    ASSERT_EQ(ReadFile(folder / "out"), model.output) << "round " << round;
    EXPECT_EQ(run.engine.state.lineCount, model.lines);
    EXPECT_EQ(run.engine.state.uniqueCount, model.unique);
  }
}

TEST_P(BothPaths, RewritesASingleFileInPlace) {
  ScratchFolder folder;
  std::string a = folder / "dict.txt";
  // The lines are b, b, a, b and c; kept are b, a and c, and the last one gains "\r\n" though it
  // had no line end.
  WriteFile(a, "b\nb\na\r\nb\r\n\r\nc");
  RunHarness run;
  ASSERT_EQ(run.Run({a}, "", GetParam()).status, RunOutcome::Status::kCompleted);
  EXPECT_EQ(run.window.outputPath, a);
  EXPECT_EQ(ReadFile(a), "b\r\na\r\nc\r\n");
  // Only the rewritten file remains, so no temporary file is left behind.
  EXPECT_EQ(folder.Entries(), std::vector<std::string>{"dict.txt"});
}

TEST_P(BothPaths, WritesAnEmptyFileWhenNoLineIsLeft) {
  ScratchFolder folder;
  std::string a = folder / "a.txt", out = folder / "out.txt";
  // Nothing but line ends, so there are no lines; the old content is still replaced by an empty
  // file.
  WriteFile(a, "\r\n\n\r");
  WriteFile(out, "old content");
  RunHarness run;
  ASSERT_EQ(run.Run({a}, out, GetParam()).status, RunOutcome::Status::kCompleted);
  EXPECT_EQ(ReadFile(out), "");
  EXPECT_EQ(run.engine.state.lineCount, 0);
  EXPECT_EQ(MaskDurations(run.window.messages.at(0).text),
            "去除重复数：0万,不重复数：0万, 总用时: T 秒 ");
}

TEST_P(BothPaths, RunsAnEmptyListThroughEveryPhase) {
  ScratchFolder folder;
  RunHarness run;
  // No files at all: the run still passes through every phase, logs zero lines and no file size,
  // and writes an empty output.
  ASSERT_EQ(run.Run({}, folder / "out.txt", GetParam()).status, RunOutcome::Status::kCompleted);
  EXPECT_NE(run.window.log.find("-处理前文件行数： 0万行。"), std::string::npos);
  EXPECT_EQ(run.window.log.find("个文件大小"), std::string::npos);
  EXPECT_EQ(ReadFile(folder / "out.txt"), "");
}

// A failed write is an error in the log and in the closing box, never a summary.
TEST_P(BothPaths, ReportsAnOutputThatCannotBeWritten) {
  ScratchFolder folder;
  std::string a = folder / "a.txt";
  WriteFile(a, "x\nx\n");
  fs::create_directory(folder.path() / "sub");
  // A path in a folder that does not exist, and a folder in place of a file; neither can be
  // written.
  for (std::string out : {folder / "missing/out.txt", folder / "sub"}) {
    RunHarness run;
    RunOutcome outcome = run.Run({a}, out, GetParam());
    EXPECT_EQ(outcome.status, RunOutcome::Status::kFailed) << out;
    ASSERT_EQ(run.window.messages.size(), 1u) << out;
    const auto& message = run.window.messages[0];
    EXPECT_EQ(message.kind, MessageKind::kError);
    EXPECT_NE(message.text.find("保存结果到文件失败：" + out), std::string::npos) << message.text;
    EXPECT_NE(run.window.log.find(message.text), std::string::npos);
    EXPECT_EQ(run.window.log.find("-总用时"), std::string::npos);
    // Stop disabled last shows the controls were unlocked after the failure.
    EXPECT_EQ(run.window.enables.back(), std::make_pair(Control::kStopButton, false));
    EXPECT_EQ(ReadFile(a), "x\nx\n");
  }
  EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"a.txt", "sub"}));
}

TEST_P(BothPaths, WritesNothingWhenTheOutputIsAnInputThatCouldNotBeRead) {
  ScratchFolder folder;
  std::string missing = folder / "gone.txt", other = folder / "b.txt";
  WriteFile(other, "b\n");
  RunHarness run;
  // The output is also the unreadable input: the run fails, names that path and creates no
  // gone.txt.
  RunOutcome outcome = run.Run({other, missing}, missing, GetParam());
  EXPECT_EQ(outcome.status, RunOutcome::Status::kFailed);
  EXPECT_NE(outcome.message.find(missing), std::string::npos);
  EXPECT_EQ(folder.Entries(), std::vector<std::string>{"b.txt"});
}

TEST(StartRun, GoesOnPastAFileThatCannotBeOpened) {
  ScratchFolder folder;
  std::string a = folder / "a.txt";
  WriteFile(a, "a\n");
  RunHarness run;
  ASSERT_EQ(run.Run({folder / "gone.txt", a}, folder / "out", OutputPath::kInMemory).status,
            RunOutcome::Status::kCompleted);
  // The file that cannot be opened is logged with size -1 and skipped; the second file is 2 bytes.
  EXPECT_NE(run.window.log.find("\r\n-第 1 个文件大小:-1\r\n-第 2 个文件大小:2"), std::string::npos);
  EXPECT_EQ(ReadFile(folder / "out"), "a\r\n");
}

// The command line's switch: a listed file that cannot be opened fails the run on
// every way, named, before anything is written; the window's skip is above.
TEST(StartRun, FailsOnAFileThatCannotBeOpenedWhereTheFrontEndAsks) {
  for (OutputPath way : {OutputPath::kInMemory, OutputPath::kStreaming, OutputPath::kExternal}) {
    ScratchFolder folder;
    const std::string a = folder / "a.txt", gone = folder / "gone.txt", out = folder / "out";
    WriteFile(a, "a\na\n");
    WriteFile(out, "old\r\n");
    RunHarness run;
    // With missingInputFails the same missing file fails the run on every way before anything is
    // written.
    run.engine.missingInputFails = true;
    // The spill parent is the scratch folder, so a spill folder left by the external way would
    // show in Entries.
    run.engine.memoryBudget.spillParent = folder.path().string();
    RunOutcome outcome = run.Run({a, gone}, out, way);
    EXPECT_EQ(outcome.status, RunOutcome::Status::kFailed) << testing::PathName(way);
    // rfind from position 0 equal to 0 means the message begins with this text.
    EXPECT_EQ(outcome.message.rfind("无法读入文件：" + gone + "（", 0), 0u) << outcome.message;
    EXPECT_NE(outcome.message.find("）。原来的文件没有改变。"), std::string::npos);
    EXPECT_EQ(ReadFile(out), "old\r\n");
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"a.txt", "out"}));
  }
}

TEST(StartRun, ReadsAReadOnlyFile) {
  ScratchFolder folder;
  std::string a = folder / "a.txt";
  WriteFile(a, "r\nr\n");
  // Owner and group may only read, so opening the input must not ask for write access.
  fs::permissions(a, fs::perms::owner_read | fs::perms::group_read);
  RunHarness run;
  ASSERT_EQ(run.Run({a}, folder / "out", OutputPath::kInMemory).status,
            RunOutcome::Status::kCompleted);
  EXPECT_EQ(ReadFile(folder / "out"), "r\r\n");
}

TEST(StartRun, OpensTheAddFilesDialogWhenNoOutputPathIsSet) {
  RunHarness run;
  // No output path: the add-files dialog opens once and nothing is logged, locked or reset, as the
  // unchanged lineCount 77 shows.
  run.window.outputPath = "";
  run.engine.state.lineCount = 77;
  EXPECT_EQ(StartRun(run.engine).status, RunOutcome::Status::kNoOutputPath);
  EXPECT_EQ(run.window.addFilesCalls, 1);
  EXPECT_TRUE(run.window.log.empty());
  EXPECT_TRUE(run.window.enables.empty());
  EXPECT_EQ(run.engine.state.lineCount, 77);
}

TEST(StartRun, ChoosesThePathByTotalBytes) {
  ScratchFolder folder;
  std::string a = folder / "a.txt";
  WriteFile(a, "a\n");
  struct Case {
    std::int64_t totalBytes;
    bool streaming;
  } cases[] = {{100'000'000, false}, {100'000'001, true}, {-1, false}, {0, false}};
  for (const Case& c : cases) {
    FakeWindow window;
    Engine engine(window);
    window.items = {a};
    window.outputPath = folder / "out";
    engine.state.totalBytes = c.totalBytes;
    ASSERT_EQ(StartRun(engine).status, RunOutcome::Status::kCompleted);
    EXPECT_EQ(window.log.find("正在保存结果到文件") != std::string::npos, c.streaming)
        << c.totalBytes;
    // Loading leaves the size of the last listed file behind.
    EXPECT_EQ(engine.state.totalBytes, 2);
  }
}

TEST(StartRun, IgnoresAStartWhileAStoppedRunWindsDown) {
  ScratchFolder folder;
  std::string a = folder / "a.txt";
  WriteFile(a, "a\nb\n");
  RunHarness run;
  std::optional<RunOutcome> nested;
  // The action runs at the window's second pending call, while the run is still active.
  run.window.actAtPendingCall = 2;
  run.window.action = [&] {
    RequestStop(run.engine);  // Start is enabled again at once...
    // The nested Start comes while the stop is still pending, so it must be ignored, not begin a
    // second run.
    nested = StartRun(run.engine);  // ...and pressed before the stop takes effect
  };
  run.Run({a}, folder / "out", OutputPath::kInMemory);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->status, RunOutcome::Status::kIgnored);
  EXPECT_EQ(run.ended, EndReason::kStopRequested);
  EXPECT_FALSE(run.engine.runActive);
}

// A stop requested before Start: the command line's (a signal while its files are
// listed) stops the run at its first check with nothing written; the window's, left
// over from the run before, is cleared.
TEST(StartRun, HonoursAStopRequestedBeforeItWhereAskedTo) {
  ScratchFolder folder;
  std::string a = folder / "a.txt";
  WriteFile(a, "a\nb\na\n");
  for (const bool stopBeforeRun : {true, false}) {
    RunHarness run;
    run.engine.stopBeforeRun = stopBeforeRun;
    // With stopBeforeRun the set flag ends the run as stopped and no output appears; without it
    // the flag is cleared, the run ends with no stop reason and the output is written.
    run.engine.state.stopRequested.store(1);
    run.Run({a}, folder / "out", OutputPath::kInMemory);
    EXPECT_EQ(run.ended, stopBeforeRun ? std::optional(EndReason::kStopRequested) : std::nullopt)
        << stopBeforeRun;
    EXPECT_EQ(fs::exists(folder / "out"), !stopBeforeRun) << stopBeforeRun;
  }
}

// Stops at every kind of check point, always with the output equal to the input:
// whatever the moment, the file is exactly as it was and nothing else is left.
struct StopCase {
  const char* name;
  OutputPath path;
  const char* logMarker;  // the stop is requested once the log holds this text
  const char* lastLog;    // the log ends with this when the program ends
};

// Lets the test framework print a case by its name in failure messages.
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopAtCheckPoint : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopAtCheckPoint, LeavesTheOldOutputIntact) {
  const StopCase& c = GetParam();
  ScratchFolder folder;
  std::string a = folder / "dict.txt";
  // More than one streaming batch of distinct lines, and some duplicates.
  std::string content;
  // i % 550,000 gives 550,000 distinct lines, above one streaming batch, and the values 0 to
  // 49,999 occur twice, giving 50,000 duplicates.
  for (int i = 0; i < 600'000; ++i) content += std::string("w") + std::to_string(i % 550'000) + "\r\n";
  WriteFile(a, content);

  RunHarness run;
  bool requested = false;
  run.window.onLog = [&](const std::string& log) {
    if (!requested && log.find(c.logMarker) != std::string::npos) {
      requested = true;
      RequestStop(run.engine);
    }
  };
  run.Run({a}, "", c.path);
  ASSERT_TRUE(requested);
  EXPECT_EQ(run.ended, EndReason::kStopRequested);
  EXPECT_TRUE(run.window.messages.empty());
  EXPECT_TRUE(ReadFile(a) == content) << "the input file changed";
  EXPECT_EQ(folder.Entries(), std::vector<std::string>{"dict.txt"});
  std::string log = run.window.log;
  // The log must end with the stopped phase's opening text, with no duration line after it.
  EXPECT_EQ(log.substr(log.size() - std::string(c.lastLog).size()), c.lastLog);
  EXPECT_FALSE(run.engine.runActive);
}

// Each marker is logged at or before the check point named, so the stop is requested at a moment
// that phase must notice.
const StopCase kStopCases[] = {
    {"WhileLoading", OutputPath::kInMemory, "个文件大小", "\r\n-正在分割文本，请稍候............"},
    {"WhileSplitting", OutputPath::kInMemory, "正在分割文本", "\r\n-正在分割文本，请稍候............"},
    {"WhileSearching", OutputPath::kInMemory, "正在找出重复", "\r\n-正在找出重复，请稍候............"},
    {"WhileBuildingResults", OutputPath::kInMemory, "正在处理结果", "正在处理结果，请稍候............"},
    {"AtTheMerge", OutputPath::kInMemory, "-处理结果用时", "\r\n-正在合并数据，请稍候............"},
    {"AtTheWriteBack", OutputPath::kInMemory, "-合并数据用时", "\r\n-正在写回文件，请稍候............"},
    {"AtTheStreamingPhase", OutputPath::kStreaming, "-处理后文件行数", "正在保存结果到文件，请稍候......."},
    {"BetweenStreamingBatches", OutputPath::kStreaming, "正在保存结果到文件",
     "正在保存结果到文件，请稍候......."},
};
INSTANTIATE_TEST_SUITE_P(Run, StopAtCheckPoint, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The streaming writer's batch edges: no batch at 500,000 kept lines, one batch and
// a one-line remainder at 500,001, and duplicates after the last kept line.
TEST(StreamResultLines, WritesTheSameBytesAsTheInMemoryPathAtBatchEdges) {
  ScratchFolder folder;
  // At 500,000 distinct lines the writer makes no full batch; at 500,001 it makes one batch and a
  // one-line remainder.
  for (int distinct : {500'000, 500'001}) {
    std::string content;
    for (int i = 0; i < distinct; ++i) content += std::to_string(i) + "\n";
    // i * 7 stays below 7,000 for i < 1,000, so each of these lines repeats an earlier one and is
    // left out.
    for (int i = 0; i < 1000; ++i) content += std::to_string(i * 7) + "\n";
    std::string a = folder / "in.txt";
    WriteFile(a, content);
    std::string outputs[2];
    for (OutputPath path : kBothPaths) {
      RunHarness run;
      std::string out = folder / testing::PathName(path);
      ASSERT_EQ(run.Run({a}, out, path).status, RunOutcome::Status::kCompleted);
      EXPECT_EQ(run.engine.state.uniqueCount, distinct);
      // The bool indexes the array: 0 for the in-memory way, 1 for streaming.
      outputs[path == OutputPath::kStreaming] = ReadFile(out);
    }
    EXPECT_TRUE(outputs[0] == outputs[1]) << distinct;
    EXPECT_TRUE(outputs[0] == ReferenceRun({content}).output) << distinct;
  }
}

}  // namespace
}  // namespace quorrin
