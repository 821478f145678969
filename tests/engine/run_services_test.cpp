#include "run_services.h"

#include <gtest/gtest.h>

#include "fake_window.h"
#include "file_list.h"
#include "file_names.h"
#include "input_loader.h"
#include "progress_ticker.h"
#include "texts.h"

namespace quorrin {
namespace {

using testing::FakeWindow;

TEST(NumberToText, RendersRealsWithoutTrailingZeros) {
  struct Case {
    double number;
    const char* text;
  } cases[] = {
      {10.531, "10.531"},           {0.047, "0.047"},        {2.0, "2"},
      {0.0, "0"},                   {123.4567, "123.4567"},  {1.0 / 3.0, "0.333333"},
      {-1 / 1000000.0, "-0.000001"}, {3.234567, "3.234567"}, {1234567 / 10000.0, "123.4567"},
      {5000000 / 10000.0, "500"},   {47 / 1000.0, "0.047"},  {-0.0000001, "0"},
      {1e15, "1000000000000000"},   {0.9999996, "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberToText(c.number), c.text) << c.number;
}

TEST(NumberToText, RendersIntegersPlain) {
  EXPECT_EQ(NumberToText(std::int64_t{-1}), "-1");
  EXPECT_EQ(NumberToText(std::int64_t{305}), "305");
  EXPECT_EQ(NumberToText(std::int64_t{5000000000}), "5000000000");
}

TEST(Say, FillsThePlacesInTheChosenLanguage) {
  EXPECT_EQ(Say(Language::kChinese, Text::kFileSize, {"3", "120"}), "\r\n-第 3 个文件大小:120");
  EXPECT_EQ(Say(Language::kEnglish, Text::kFileSize, {"3", "120"}), "\r\n-size of file 3: 120");
  EXPECT_EQ(Say(Language::kChinese, Text::kLinesAfter,
                {LineCount(Language::kChinese, 3), LineCount(Language::kChinese, 20000)}),
            "-处理后文件行数： 0.0003万行。 重复数：2万\r\n");
  EXPECT_EQ(Say(Language::kEnglish, Text::kLinesAfter,
                {LineCount(Language::kEnglish, 3), LineCount(Language::kEnglish, 20000)}),
            "-lines after: 3; repeats: 20000\r\n");
  const RunError error(Text::kUnreadableList, {"list.txt", "No such file or directory"});
  EXPECT_STREQ(error.what(), "无法读入删除名单：list.txt（No such file or directory）。原来的文件没有改变。");
  EXPECT_EQ(error.In(Language::kEnglish),
            "cannot read the remove-list list.txt (No such file or directory); no file was changed");
}

// Both languages of every text take the same arguments: a translation that dropped
// one would lose the file's name or the reason.
TEST(Say, GivesEveryTextInBothLanguagesWithTheSameArguments) {
  for (int t = 0; t <= static_cast<int>(Text::kLineTooLong); ++t) {
    const Text text = static_cast<Text>(t);
    std::string chinese = Say(Language::kChinese, text, {"\x01", "\x02", "\x03"});
    std::string english = Say(Language::kEnglish, text, {"\x01", "\x02", "\x03"});
    EXPECT_FALSE(chinese.empty()) << t;
    EXPECT_NE(chinese, english) << t;
    for (char arg : {'\x01', '\x02', '\x03'}) {
      EXPECT_EQ(chinese.find(arg) != std::string::npos, english.find(arg) != std::string::npos)
          << t << " argument " << int(arg);
    }
    EXPECT_EQ(chinese.find('{'), std::string::npos) << t;
    EXPECT_EQ(english.find('{'), std::string::npos) << t;
  }
}

TEST(BeginPhase, MovesTheEndingWeightIntoTheBase) {
  RunState state;
  for (int weight : {12, 55, 18, 9, 7}) BeginPhase(state, weight);
  EXPECT_EQ(state.progressBase.load(), 12 + 55 + 18 + 9);
  EXPECT_EQ(state.phaseWeight.load(), 7);
}

TEST(CheckStop, EndsTheProgramOnlyWhenAStopWasRequested) {
  RunState state;
  EXPECT_NO_THROW(CheckStop(state));
  state.stopRequested = 1;
  try {
    CheckStop(state);
    FAIL() << "no ProgramEnd";
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.reason, EndReason::kStopRequested);
  }
}

TEST(RefreshProgress, FollowsTheFormulaAndLeavesAFullBarAlone) {
  struct Case {
    int bar;
    Count index, total;
    int weight, base;
    int expected;
  } cases[] = {
      {0, 1, 3, 55, 12, 30},     // 1/3 * 55 + 12 = 30.33
      {5, 7, 0, 55, 12, 12},     // no loop yet: the base
      {0, 11, 10, 12, 0, 12},    // a loop ended at n + 1 counts whole, no more
      {0, 30, 10, 12, 0, 12},    // a loop past its estimate likewise
      {0, 10, 10, 7, 94, 100},   // weights above 100 are held at the end
      {100, 1, 10, 55, 12, 100}, // a full bar is not changed
      {40, 1, 3, 55, 12, 40},    // nor one that is further on
      {1, 0, 0, 0, 0, 1},        // the loading phase leaves the run's first 1
  };
  for (const Case& c : cases) {
    FakeWindow window;
    window.progress = c.bar;
    RunState state;
    state.currentIndex = c.index;
    state.loopTotal = c.total;
    state.phaseWeight = c.weight;
    state.progressBase = c.base;
    RefreshProgress(state, window);
    EXPECT_EQ(window.progress, c.expected) << c.index << "/" << c.total;
    if (c.bar == 100) {
      EXPECT_TRUE(window.progressSets.empty());
    }
  }
}

// A run's course as the ticker may see it: a loop that ends past its estimate, the
// next phase begun before its loop has, that loop starting from 0. The bar used to
// jump ahead at the phase change and fall back once the new loop started.
TEST(RefreshProgress, NeverStepsBackAcrossAPhaseChange) {
  FakeWindow window;
  window.progress = 1;
  RunState state;
  std::vector<int> shown;
  auto refresh = [&] {
    RefreshProgress(state, window);
    shown.push_back(window.progress);
  };
  refresh();  // loading: weight 0, no loop
  BeginPhase(state, 12);
  state.loopTotal = 100;
  state.currentIndex = 50;
  refresh();
  state.currentIndex = 251;  // more lines than the estimate
  refresh();
  BeginPhase(state, 55);
  refresh();
  state.loopTotal = 1000;
  state.currentIndex = 0;
  refresh();
  state.currentIndex = 500;
  refresh();
  EXPECT_EQ(shown, (std::vector<int>{1, 6, 12, 12, 12, 39}));
}

TEST(ProgressTicker, RefreshesOnlyWhileARunIsActive) {
  FakeWindow window;
  RunState state;
  state.loopTotal = 4;
  state.currentIndex = 2;
  state.phaseWeight = 50;
  {
    ProgressTicker ticker(state, window);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(window.progressSets.empty());
    state.SetTickerInterval(10);
    for (int i = 0; i < 200 && window.progressSets.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.SetTickerInterval(0);
  }
  ASSERT_FALSE(window.progressSets.empty());
  EXPECT_EQ(window.progressSets.front(), 25);
}

TEST(DefaultOutputPath, JoinsTheNamesOfFurtherFilesToTheFirst) {
  using V = std::vector<std::string>;
  EXPECT_EQ(DefaultOutputPath(V{}, '\\'), "");
  EXPECT_EQ(DefaultOutputPath(V{"D:\\dict\\a.txt"}, '\\'), "D:\\dict\\a.txt");
  EXPECT_EQ(DefaultOutputPath(V{"D:\\dict\\a.txt", "E:\\more\\b.txt", "F:\\c.dic"}, '\\'),
            "D:\\dict\\a.txt+b.txt+c.dic");
  EXPECT_EQ(DefaultOutputPath(V{"D:\\a.txt", "b.txt", "D:\\a.txt"}, '\\'),
            "D:\\a.txt+b.txt+a.txt");
  // A UTF-8 name is cut at the separator byte only, never inside a character.
  EXPECT_EQ(DefaultOutputPath(V{"/d/a", "/x/字典.txt"}, '/'), "/d/a+字典.txt");
}

// Regression: a dozen long names joined gave a name longer than any file system
// takes, and the run failed with "File name too long".
TEST(DefaultOutputPath, CutsANameTooLongForAFileSystem) {
  using V = std::vector<std::string>;
  auto named = [](char c, std::size_t n, const char* end) { return std::string(n, c) + end; };
  V dozen{"/d/" + named('a', 36, ".txt")};
  for (char c = 'b'; c <= 'l'; ++c) dozen.push_back("/x/" + named(c, 36, ".txt"));
  // Whole names after the first while they fit, "..." for the others, and the last.
  EXPECT_EQ(DefaultOutputPath(dozen, '/'),
            "/d/" + named('a', 36, ".txt") + "+" + named('b', 36, ".txt") + "+" +
                named('c', 36, ".txt") + "+" + named('d', 36, ".txt") + "+" +
                named('e', 36, ".txt") + "+...+" + named('l', 36, ".txt"));
  struct Row {
    const char* name;
    V entries;
    const char* head;  // the name starts with this (after the folder)
    const char* tail;  // and ends with this
  };
  const std::string han = "字";  // 3 bytes in UTF-8
  std::string longHan;
  for (int i = 0; i < 80; ++i) longHan += han;  // 240 bytes
  const Row rows[] = {
      {"two long names",
       {"/d/" + named('a', 200, ".txt"), named('b', 200, ".dic")},
       "aaaa",
       "bbbb.dic"},
      {"two long names of three-byte characters",
       {"/d/" + longHan, "/x/" + longHan + ".txt"},
       "字字",
       "字字.txt"},
      {"a long last name",
       {"/d/a.txt", "b.txt", named('c', 250, ".txt")},
       "a.txt+...+cc",
       "cc.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = DefaultOutputPath(row.entries, '/');
    ASSERT_EQ(path.rfind("/d/", 0), 0u) << path;
    const std::string name = path.substr(3);
    EXPECT_LE(name.size(), kNameMaxBytes) << name;
    EXPECT_GE(name.size(), kNameMaxBytes - 2) << name;  // cut no shorter than needed
    EXPECT_EQ(name.rfind(row.head, 0), 0u) << name;
    EXPECT_TRUE(name.ends_with(row.tail)) << name;
    EXPECT_NE(name.find("+...+"), std::string::npos) << name;
    // Never cut inside a character: every byte sequence decodes.
    for (std::size_t i = 0; i < name.size();) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      ASSERT_LE(i + length, name.size()) << name;
      for (std::size_t k = 1; k < length; ++k) {
        ASSERT_EQ(static_cast<unsigned char>(name[i + k]) & 0xC0, 0x80) << name;
      }
      i += length;
    }
  }
}

TEST(RecountFiles, SetsTheDefaultPathTheTotalAndTheSizeLine) {
  FakeWindow window;
  Engine engine(window);
  window.items = {"/nonexistent/a.txt", "/nonexistent/b.txt"};
  window.outputPath = "typed by the user";
  RecountFiles(engine);
  EXPECT_EQ(window.outputPath, "/nonexistent/a.txt+b.txt");
  EXPECT_EQ(engine.state.totalBytes, 0);
  EXPECT_EQ(window.log, "-全部文件大小:0M\r\n");
}

TEST(RequestStop, UnlocksTheInputControlsButNotTheRemoveButtons) {
  FakeWindow window;
  Engine engine(window);
  engine.state.SetTickerInterval(1000);
  RequestStop(engine);
  EXPECT_EQ(engine.state.stopRequested.load(), 1);
  EXPECT_EQ(engine.state.tickerInterval.load(), 0);
  std::vector<std::pair<Control, bool>> expected = {
      {Control::kStartButton, true},        {Control::kOutputPathBox, true},
      {Control::kCaptionBox, true},         {Control::kAddFilesButton, true},
      {Control::kSaveLocationButton, true}, {Control::kStopButton, false}};
  EXPECT_EQ(window.enables, expected);
}

}  // namespace
}  // namespace quorrin
