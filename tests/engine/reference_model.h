// The whole run written the obvious way, to hold the engine's output against.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace quorrin::testing {

struct ModelResult {
  std::string output;
  long long lines = 0;
  long long unique = 0;
};

// Each file's content ends before its first 0x00 or 0x1A; contents are joined
// without separator; the lines are the maximal runs of bytes other than CR and LF;
// the first occurrence of each line is kept, followed by CR LF.
inline ModelResult ReferenceRun(const std::vector<std::string>& files) {
  std::string joined;
  for (const std::string& file : files) {
    std::size_t end = file.size();
    for (std::size_t i = 0; i < file.size(); ++i) {
      if (file[i] == '\0' || file[i] == '\x1a') {
        end = i;
        break;
      }
    }
    joined.append(file, 0, end);
  }
  ModelResult result;
  std::unordered_set<std::string> seen;
  std::string line;
  auto finish = [&] {
    if (line.empty()) return;
    ++result.lines;
    if (seen.insert(line).second) {
      ++result.unique;
      result.output += line + "\r\n";
    }
    line.clear();
  };
  for (char c : joined) {
    if (c == '\r' || c == '\n') {
      finish();
    } else {
      line += c;
    }
  }
  finish();
  return result;
}

}  // namespace quorrin::testing
