// The whole run written the obvious way, to hold the engine's output against.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorrin::testing {

struct ModelResult {
  std::string output;
  long long lines = 0;
  // Lines kept (written to the output).
  long long unique = 0;
  // Every line left out, in input order, each followed by the line end.
  std::string leftOut;
  // Distinct lines left out because a remove-list holds them.
  long long listed = 0;
  // Distinct lines left out because their length is outside the bounds (and no
  // remove-list holds them).
  long long byLength = 0;
};

// What the command line adds to a run besides the remove-lists.
struct ModelOptions {
  // Written after every line, in the result and among the left-out lines.
  std::string lineEnd = "\r\n";
  // Lines of fewer bytes or of more are left out.
  std::size_t minLength = 0;
  std::size_t maxLength = SIZE_MAX;
  // Lines that differ only in the case of A-Z and a-z are one line.
  bool ignoreCase = false;
  // Each kept line written after how many times it occurs in the input and a tab.
  bool counts = false;
  // 0 or more: only that many kept lines, those occurring most often, most frequent
  // first and ties in first-occurrence order, each after its count.
  long long top = -1;
};

// The line as the run compares it: under ignoreCase each byte A-Z taken as a-z.
inline std::string CompareKey(const std::string& line, const ModelOptions& options) {
  if (!options.ignoreCase) return line;
  std::string key = line;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// A file's content: the bytes before its first 0x00 or 0x1A.
inline std::string Content(const std::string& file) {
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\0' || file[i] == '\x1a') return file.substr(0, i);
  }
  return file;
}

// Calls take(line) for every maximal run of bytes other than CR and LF.
inline void ForEachLine(const std::string& text, const std::function<void(const std::string&)>& take) {
  std::string line;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) take(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) take(line);
}

// Each file's content ends before its first 0x00 or 0x1A; contents are joined
// without separator; the lines are the maximal runs of bytes other than CR and LF;
// the first occurrence of each line is kept, followed by the line end, unless one of
// the remove-lists (each cut and split the same way, on its own) holds the line or
// its length is outside the bounds. A left-out first occurrence counts under the
// lists, else under length; every other left-out line is a repeat. Lines, listed
// ones included, are compared as CompareKey has them. With counts, a kept line goes
// after the number of all its occurrences in the input, in any spelling that
// compares as it does.
inline ModelResult ReferenceRun(const std::vector<std::string>& files,
                                const std::vector<std::string>& lists = {},
                                const ModelOptions& options = {}) {
  std::string joined;
  for (const std::string& file : files) joined += Content(file);
  std::unordered_set<std::string> listed;
  for (const std::string& list : lists) {
    ForEachLine(Content(list),
                [&](const std::string& line) { listed.insert(CompareKey(line, options)); });
  }
  ModelResult result;
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, long long> occurrences;
  std::vector<std::string> kept;
  ForEachLine(joined, [&](const std::string& line) {
    ++result.lines;
    const std::string key = CompareKey(line, options);
    ++occurrences[key];
    const bool first = seen.insert(key).second;
    const bool isListed = listed.count(key) != 0;
    const bool outside = line.size() < options.minLength || line.size() > options.maxLength;
    if (first && !isListed && !outside) {
      ++result.unique;
      kept.push_back(line);
      return;
    }
    if (first && isListed) ++result.listed;
    if (first && !isListed) ++result.byLength;
    result.leftOut += line + options.lineEnd;
  });
  if (options.top >= 0) {
    // kept is in first-occurrence order, which a stable sort keeps among equal counts.
    std::stable_sort(kept.begin(), kept.end(), [&](const std::string& a, const std::string& b) {
      return occurrences[CompareKey(a, options)] > occurrences[CompareKey(b, options)];
    });
    if (static_cast<long long>(kept.size()) > options.top) kept.resize(static_cast<std::size_t>(options.top));
  }
  for (const std::string& line : kept) {
    if (options.counts || options.top >= 0) {
      result.output += std::to_string(occurrences[CompareKey(line, options)]) + "\t";
    }
    result.output += line + options.lineEnd;
  }
  return result;
}

// A cascade over the files: each file on its own (its last line ends with it), its
// first occurrences kept unless an earlier file holds the line, a list holds it or its
// length is outside the bounds. One result per file; the left-out lines and the
// counts are the whole run's, in input order.
struct CascadeResult {
  std::vector<std::string> outputs;
  // Lines per file, and lines written to each file's result.
  std::vector<long long> lines;
  std::vector<long long> kept;
  ModelResult whole;  // output: every result joined
};

inline CascadeResult ReferenceCascade(const std::vector<std::string>& files,
                                      const std::vector<std::string>& lists = {},
                                      const ModelOptions& options = {}) {
  std::unordered_set<std::string> listed;
  for (const std::string& list : lists) {
    ForEachLine(Content(list),
                [&](const std::string& line) { listed.insert(CompareKey(line, options)); });
  }
  CascadeResult result;
  std::unordered_set<std::string> earlier;  // every line of the files before
  for (const std::string& file : files) {
    std::string output;
    long long lines = 0, kept = 0;
    std::unordered_set<std::string> own;
    ForEachLine(Content(file), [&](const std::string& line) {
      ++lines;
      const std::string key = CompareKey(line, options);
      const bool first = own.insert(key).second && earlier.count(key) == 0;
      const bool isListed = listed.count(key) != 0;
      const bool outside = line.size() < options.minLength || line.size() > options.maxLength;
      if (first && !isListed && !outside) {
        ++kept;
        output += line + options.lineEnd;
        return;
      }
      if (first && isListed) ++result.whole.listed;
      if (first && !isListed) ++result.whole.byLength;
      result.whole.leftOut += line + options.lineEnd;
    });
    earlier.insert(own.begin(), own.end());
    result.outputs.push_back(output);
    result.lines.push_back(lines);
    result.kept.push_back(kept);
    result.whole.output += output;
    result.whole.lines += lines;
    result.whole.unique += kept;
  }
  return result;
}

}  // namespace quorrin::testing
