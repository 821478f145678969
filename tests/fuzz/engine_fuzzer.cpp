// libFuzzer target: random bytes, cut into random files, through whole runs of the
// real engine on all three ways of running (the external one under a budget of
// 64 KiB, so that its pieces, partitions and splits are small, or just enough for
// the input's longest line), held against the reference model.
//
// Input layout (every byte string is a valid input):
//   byte 0   bits 0-1: number of files - 1
//            bit 2:    the output is the first input (rewritten in place), else a
//                      separate file that already holds older content
//            bits 3-5: all set, the body is repeated until it has 160,000 bytes,
//                      so that short lines take the duplicate search's road with
//                      workers (65,536 lines and more); rare, as such runs are slow
//            bit 6:    with two files or more, the last one is a remove-list
//                      instead of an input
//            bit 7 and the input's size odd or even: the run's thread count, 1, 2,
//                      3 or 8 (the same bytes are expected from every count)
//   the input's size, its bit 1: lines that differ only in letter case are one line
//   bytes 1-3 where the body is cut between the files (fractions of what is left)
//   byte 3   bit 0 also: a cascade over the files (a result per file, each in place
//            or beside an older one), held against the model's cascade
//   the rest the body
// Every run also writes the file of left-out lines, held against the model's.
// A run that differs from the model, leaves a temporary file behind, or fails
// aborts the process, which libFuzzer records as a finding.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform.h"
#include "reference_model.h"
#include "run_harness.h"

namespace {

using quorrin::RunOutcome;
using quorrin::testing::OutputPath;

constexpr std::size_t kAmplifiedSize = 160'000;
constexpr std::uint8_t kAmplify = 0x38;
constexpr std::uint8_t kLastIsAList = 0x40;

std::string gFolder;

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "engine_fuzzer: %s\n", what.c_str());
  std::abort();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) Finding("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> FolderEntries() {
  std::vector<std::string> names;
  DIR* dir = opendir(gFolder.c_str());
  if (dir == nullptr) Finding("cannot list " + gFolder);
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

void EmptyFolder() {
  for (const std::string& name : FolderEntries()) ::unlink((gFolder + "/" + name).c_str());
}

struct Case {
  std::vector<std::string> contents;
  std::vector<std::string> lists;
  bool inPlace = false;
  bool cascade = false;
  int threads = 1;
  bool ignoreCase = false;
};

Case Decode(const std::uint8_t* data, std::size_t size) {
  Case c;
  const std::uint8_t header = size > 0 ? data[0] : 0;
  const int files = 1 + (header & 3);
  c.inPlace = (header & 4) != 0;
  constexpr int kThreadCounts[] = {1, 2, 3, 8};
  c.threads = kThreadCounts[((header >> 7) << 1) | (size & 1)];
  c.cascade = size > 3 && (data[3] & 1) != 0;
  c.ignoreCase = (size & 2) != 0;
  std::size_t skip = size < 4 ? size : 4;
  std::string body(reinterpret_cast<const char*>(data) + skip, size - skip);
  if ((header & kAmplify) == kAmplify && !body.empty()) {
    std::string unit = body;
    while (body.size() < kAmplifiedSize) body += unit;
  }
  std::size_t at = 0;
  for (int f = 0; f < files; ++f) {
    std::size_t left = body.size() - at;
    std::size_t take = left;
    if (f + 1 < files) take = left * (size > 1u + f ? data[1 + f] : 0) / 255;
    c.contents.push_back(body.substr(at, take));
    at += take;
  }
  if ((header & kLastIsAList) != 0 && c.contents.size() > 1) {
    c.lists.push_back(c.contents.back());
    c.contents.pop_back();
  }
  return c;
}

std::size_t LongestLine(const Case& c) {
  std::string joined;
  for (const std::string& file : c.contents) {
    joined += file.substr(0, file.find_first_of(std::string("\0\x1a", 2)));
  }
  // The lists' lines are carried by the external run as well.
  for (const std::string& list : c.lists) {
    joined += "\n" + list.substr(0, list.find_first_of(std::string("\0\x1a", 2)));
  }
  std::size_t longest = 0, run = 0;
  for (char ch : joined) {
    run = (ch == '\r' || ch == '\n') ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

void RunOnePath(const Case& c, OutputPath path) {
  EmptyFolder();
  std::vector<std::string> paths;
  for (std::size_t f = 0; f < c.contents.size(); ++f) {
    paths.push_back(gFolder + "/in" + std::to_string(f) + ".txt");
    WriteFile(paths.back(), c.contents[f]);
  }
  const std::string output = c.inPlace ? paths.front() : gFolder + "/out.txt";
  if (!c.inPlace) WriteFile(output, "older content\r\n");
  std::vector<std::string> targets;
  if (c.cascade) {
    for (std::size_t f = 0; f < paths.size(); ++f) {
      targets.push_back(c.inPlace ? paths[f] : gFolder + "/out" + std::to_string(f) + ".txt");
      if (!c.inPlace) WriteFile(targets.back(), "older content\r\n");
    }
  }

  quorrin::testing::RunHarness run;
  run.engine.threads = c.threads;
  run.engine.ignoreCase = c.ignoreCase;
  for (std::size_t l = 0; l < c.lists.size(); ++l) {
    run.engine.removeLists.push_back(gFolder + "/list" + std::to_string(l) + ".txt");
    WriteFile(run.engine.removeLists.back(), c.lists[l]);
  }
  run.engine.duplicatesPath = gFolder + "/left-out.txt";
  run.engine.cascade.targets = targets;
  // Spill folders go into the scratch folder, where a leftover one is seen below.
  // A budget below 4 MiB carries lines of up to a sixteenth of it.
  run.engine.memoryBudget.bytes = 64 * 1024 + 16 * static_cast<std::int64_t>(LongestLine(c));
  run.engine.memoryBudget.spillParent = gFolder;
  RunOutcome outcome = run.Run(paths, output, path);
  const std::string where = std::string(" (") + quorrin::testing::PathName(path) + ")";
  if (run.ended) Finding("the run ended the program" + where);
  if (outcome.status != RunOutcome::Status::kCompleted) {
    Finding("the run failed: " + outcome.message + where);
  }
  quorrin::testing::ModelOptions options;
  options.ignoreCase = c.ignoreCase;
  const quorrin::testing::CascadeResult cascade =
      quorrin::testing::ReferenceCascade(c.contents, c.lists, options);
  const quorrin::testing::ModelResult model =
      c.cascade ? cascade.whole : quorrin::testing::ReferenceRun(c.contents, c.lists, options);
  if (!c.cascade && ReadFile(output) != model.output) Finding("output differs from the model" + where);
  for (std::size_t f = 0; f < targets.size(); ++f) {
    if (ReadFile(targets[f]) != cascade.outputs[f]) Finding("a cascade's result differs" + where);
    if (run.engine.cascade.counts[f].lines != cascade.lines[f] ||
        run.engine.cascade.counts[f].kept != cascade.kept[f]) {
      Finding("a cascade's counts differ" + where);
    }
  }
  if (ReadFile(run.engine.duplicatesPath) != model.leftOut) {
    Finding("left-out lines differ from the model" + where);
  }
  if (run.engine.state.listedCount != model.listed) Finding("listed count differs" + where);
  if (run.engine.state.lineCount != model.lines) Finding("line count differs" + where);
  if (run.engine.state.uniqueCount != model.unique) Finding("unique count differs" + where);
  for (std::size_t f = c.inPlace ? (c.cascade ? paths.size() : 1) : 0; f < paths.size(); ++f) {
    if (ReadFile(paths[f]) != c.contents[f]) Finding("an input changed" + where);
  }
  for (const std::string& name : FolderEntries()) {
    if (name.rfind(quorrin::platform::kTemporaryPrefix, 0) == 0) {
      Finding("temporary file left: " + name + where);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed scratch space where there is one: every run writes its files.
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/quorrin-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Finding("cannot make a scratch folder");
  gFolder = pattern;
  std::atexit([] {
    EmptyFolder();
    ::rmdir(gFolder.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Case c = Decode(data, size);
  RunOnePath(c, OutputPath::kInMemory);
  RunOnePath(c, OutputPath::kStreaming);
  RunOnePath(c, OutputPath::kExternal);
  return 0;
}
