/*
 * Holds every user-facing message in Chinese and English and fills in their numbered placeholders.
 * Each Text value indexes kCatalogue directly, so entries must sit in enumeration order, and a
 * compile-time check rejects any gap or swap. Say chooses the pattern for the language and copies
 * it, putting in the matching argument for each placeholder from {1} to {9}. LineCount formats a
 * line total by language for the patterns that take one.
 */
#include "texts.h"

#include "run_services.h"

namespace quorrin {
namespace {

// One message: its enumerator, used only so InOrder can check its position, and its two patterns,
// in which {n} stands for the nth argument.
struct Entry {
  Text text;
  const char* chinese;
  const char* english;
};

// In the order of the enumeration; checked once, on first use.
constexpr Entry kCatalogue[] = {
    {Text::kAllFilesSize, "-全部文件大小:{1}M\r\n", "-size of all files: {1} M\r\n"},
    {Text::kReadingFiles, "\r\n-正在读入文件.......... ", "\r\n-Reading the files.......... "},
    {Text::kFileSize, "\r\n-第 {1} 个文件大小:{2}", "\r\n-size of file {1}: {2}"},
    {Text::kFileLooksLikeUtf16, "\r\n-第 {1} 个文件像是 UTF-16 编码，其内容到第一个 0x00 字节为止",
     "\r\n-file {1} looks like UTF-16: its content ends at its first 0x00 byte"},
    {Text::kReadTime, "...-读入全部文件用时： {1} 秒 \r\n", "...-reading all files took: {1} s \r\n"},
    {Text::kSplitting, "\r\n-正在分割文本，请稍候............",
     "\r\n-Splitting the text, please wait............"},
    {Text::kSplitTime, "-分割文本用时： {1} 秒 \r\n", "-splitting the text took: {1} s \r\n"},
    {Text::kLinesBefore, "-处理前文件行数： {1}万行。\r\n", "-lines before: {1}\r\n"},
    {Text::kPartitions, "-分区文件： {1} 个，共 {2} M，内存预算 {3} M\r\n",
     "-partition files: {1}, {2} M in all, memory budget {3} M\r\n"},
    {Text::kFindingDuplicates, "\r\n-正在找出重复，请稍候............",
     "\r\n-Finding the duplicates, please wait............"},
    {Text::kFindTime, "-找出重复用时： {1} 秒 \r\n", "-finding the duplicates took: {1} s \r\n"},
    {Text::kLinesAfter, "-处理后文件行数： {1}万行。 重复数：{2}万\r\n",
     "-lines after: {1}; repeats: {2}\r\n"},
    {Text::kRemovingListed, "\r\n-正在按删除名单去除，请稍候............",
     "\r\n-Removing the listed lines, please wait............"},
    {Text::kRemoveListedTime, "-按删除名单去除用时： {1} 秒 \r\n",
     "-removing the listed lines took: {1} s \r\n"},
    {Text::kListedCount, "-按删除名单去除的行数： {1}万行。\r\n",
     "-lines removed by the remove-lists: {1}\r\n"},
    {Text::kByLengthCount, "-按长度去除的行数： {1}万行。\r\n", "-lines removed by length: {1}\r\n"},
    {Text::kSavingLeftOut, "\r\n-正在保存去除的行，请稍候............",
     "\r\n-Saving the lines left out, please wait............"},
    {Text::kSaveLeftOutTime, "-保存去除的行用时： {1} 秒 \r\n",
     "-saving the lines left out took: {1} s \r\n"},
    {Text::kProcessing, "\r\n-正在处理结果，请稍候............",
     "\r\n-Processing the result, please wait............"},
    {Text::kProcessTime, "-处理结果用时： {1} 秒 \r\n", "-processing the result took: {1} s \r\n"},
    {Text::kMerging, "\r\n-正在合并数据，请稍候............",
     "\r\n-Merging the data, please wait............"},
    {Text::kMergeTime, "-合并数据用时： {1} 秒 \r\n", "-merging the data took: {1} s \r\n"},
    {Text::kWritingBack, "\r\n-正在写回文件，请稍候............",
     "\r\n-Writing the file, please wait............"},
    {Text::kWriteBackTime, "-写回文件用时： {1} 秒 \r\n", "-writing the file took: {1} s \r\n"},
    {Text::kSavingResult, "\r\n-正在保存结果到文件，请稍候.......",
     "\r\n-Saving the result to the file, please wait......."},
    {Text::kSaveTime, "-保存结果到文件用时： {1} 秒 \r\n", "-saving the result took: {1} s \r\n"},
    {Text::kTotalTime, "-总用时： {1} 秒 \r\n", "-total time: {1} s \r\n"},
    {Text::kResultSize, "-结果文件大小： {1} M \r\n", "-size of the result: {1} M \r\n"},
    {Text::kFileCounts, "-第 {1} 个文件：处理前 {2}万行，写入 {3}万行：{4}\r\n",
     "-file {1}: {2} lines before, {3} written to {4}\r\n"},
    {Text::kSummaryCounts, "去除重复数：{1}万,不重复数：{2}万, ",
     "repeats removed: {1}, lines kept: {2}, "},
    {Text::kSummaryListed, "按名单去除数：{1}万, ", "removed by the lists: {1}, "},
    {Text::kSummaryByLength, "按长度去除数：{1}万, ", "removed by length: {1}, "},
    {Text::kSummaryFile, "{1}：{2}万, ", "{1}: {2}, "},
    {Text::kSummaryTop, "写出出现最多的行：{1}万, ", "most frequent lines written: {1}, "},
    {Text::kSummaryTime, "总用时:{1} 秒 ", "total time: {1} s "},
    {Text::kOutOfMemory, "内存不足", "out of memory"},
    {Text::kReadFailed, "读入文件出错：{1}（{2}）", "error reading {1} ({2})"},
    {Text::kUnreadableInput, "无法读入文件：{1}（{2}）。原来的文件没有改变。",
     "cannot read {1} ({2}); no file was changed"},
    {Text::kUnreadableOutputInput,
     "无法读入文件：{1}（{2}）。它也是结果文件，为免丢失数据，没有写入结果。",
     "cannot read {1} ({2}); it is also the output, so no result was written, to lose none "
     "of its lines"},
    {Text::kUnreadableList, "无法读入删除名单：{1}（{2}）。原来的文件没有改变。",
     "cannot read the remove-list {1} ({2}); no file was changed"},
    {Text::kSaveFailed, "保存结果到文件失败：{1}（{2}）。原来的文件没有改变。",
     "cannot save the result to {1} ({2}); no file was changed"},
    {Text::kSaveFailedThrough, "保存结果到文件失败：{1}（{2}）。它不是普通文件，已写入的部分无法收回。",
     "cannot save the result to {1} ({2}); it is not a regular file, and what reached it "
     "cannot be taken back"},
    {Text::kLeftOutNotPutBack,
     "保存结果到文件失败：{1}（{2}）。结果文件没有改变，但 {3} 已换成这次去除的行，原来的无法放回（{4}）。",
     "cannot save the result to {1} ({2}); the output was not changed, but {3} now holds "
     "this run's left-out lines, and its old content cannot be put back ({4})"},
    {Text::kLeftOutSentThrough,
     "保存结果到文件失败：{1}（{2}）。结果文件没有改变；去除的行已写入 {3}，它不是普通文件，无法收回。",
     "cannot save the result to {1} ({2}); the output was not changed, but the left-out "
     "lines went to {3}, which is not a regular file, and cannot be taken back"},
    {Text::kResultNotPutBack,
     "保存结果到文件失败：{1}（{2}）。{3} 已换成这次的结果，原来的无法放回（{4}）。",
     "cannot save the result to {1} ({2}); {3} now holds this run's result, and its old "
     "content cannot be put back ({4})"},
    {Text::kResultSentThrough,
     "保存结果到文件失败：{1}（{2}）。其他文件没有改变；{3} 不是普通文件，已写入的结果无法收回。",
     "cannot save the result to {1} ({2}); the other files were not changed, but a result "
     "went to {3}, which is not a regular file, and cannot be taken back"},
    {Text::kSpillWriteFailed, "写入临时文件失败：{1}（{2}）。原来的文件没有改变。",
     "cannot write a temporary file in {1} ({2}); no file was changed"},
    {Text::kSpillReadFailed, "读取临时文件失败：{1}（{2}）。原来的文件没有改变。",
     "cannot read a temporary file in {1} ({2}); no file was changed"},
    {Text::kSpillFolderUnusable, "无法使用临时文件夹：{1}（{2}）。原来的文件没有改变。",
     "cannot use the temporary folder {1} ({2}); no file was changed"},
    {Text::kSpillSpaceShort, "临时文件夹空间不足：{1}（需要约 {2} M，可用 {3} M）。原来的文件没有改变。",
     "not enough room in the temporary folder {1} (about {2} M needed, {3} M free); no file "
     "was changed"},
    {Text::kChangedDuringRun, "文件在处理期间被改变：{1}。原来的文件没有改变。",
     "a file was changed while it was being processed: {1}; no file was changed"},
    {Text::kLineTooLong, "有一行长于 {1} 字节，内存预算（{2} M）容纳不下。原来的文件没有改变。",
     "a line is longer than {1} bytes, more than the memory budget ({2} M) holds; no file "
     "was changed"},
};

// Compares each entry's enumerator value with its position. An entry out of place, for example
// value 6 found at position 5, fails the check at the first mismatch.
constexpr bool InOrder() {
  int i = 0;
  for (const Entry& entry : kCatalogue) {
    if (static_cast<int>(entry.text) != i++) return false;
  }
  return true;
}
// Evaluated while compiling, so a catalogue out of step with enum Text never builds rather than
// Say printing another message.
static_assert(InOrder(), "the catalogue follows the order of enum Text");

}  // namespace

// Copies the views into strings so both overloads share one formatter. For example, Say(language,
// Text::kFileSize, {"3", "15 M"}) ends up in the vector overload.
std::string Say(Language language, Text text, std::initializer_list<std::string_view> args) {
  return Say(language, text, std::vector<std::string>(args.begin(), args.end()));
}

std::string Say(Language language, Text text, const std::vector<std::string>& args) {
  // Indexes by the enumerator's value alone. InOrder is what ensures each listed value sits at its
  // own index.
  const Entry& entry = kCatalogue[static_cast<int>(text)];
  // Any language other than English gets the Chinese pattern.
  const std::string_view pattern = language == Language::kEnglish ? entry.english : entry.chinese;
  std::string result;
  // Reserves room for the pattern plus 64 bytes of arguments. A longer result simply grows as
  // std::string does.
  result.reserve(pattern.size() + 64);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // {n}: one digit is enough for every text here.
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' &&
        pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      // Zero-based: {1} takes args[0] and {2} takes args[1].
      const std::size_t n = static_cast<std::size_t>(pattern[i + 1] - '1');
      // A placeholder without an argument disappears. For example, kFileSize in English with only
      // {"3"} gives "\r\n-size of file 3: " with nothing after it.
      if (n < args.size()) result += *(args.begin() + n);
      // Steps over the digit and the closing brace; the loop's ++i then moves past the whole
      // placeholder.
      i += 2;
      continue;
    }
    // Every other byte is copied as it is, so characters that take several bytes stay whole.
    result += pattern[i];
  }
  return result;
}

// For the count patterns such as kLinesBefore: English uses NumberToText, and every other language
// uses TenThousands.
std::string LineCount(Language language, std::int64_t lines) {
  return language == Language::kEnglish ? NumberToText(lines) : TenThousands(lines);
}

}  // namespace quorrin
