// Times reading a file's content through SourceFile, inflated on the reader's
// thread and ahead of it, in turns, and prints the median of each way:
//
//   read_compressed [--runs N] FILE
//
// Each way is timed twice: reading alone (1 MiB reads, as the run reads a stream),
// and reading while hashing every line, which stands for the work the run does on
// what it reads and is what inflating ahead can overlap with.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compressed_input.h"

namespace {

using quorrin::SourceFile;

constexpr std::size_t kReadSize = std::size_t{1} << 20;

struct Result {
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t digest = 0;
};

// FNV-1a over each line, line ends included: a byte-at-a-time loop of about the cost
// of the run's own hashing.
std::uint64_t HashLines(const char* data, std::size_t n, std::uint64_t digest) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) {
    h = (h ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    if (data[i] == '\n') {
      digest += h;
      h = 1469598103934665603ull;
    }
  }
  return digest + h;
}

bool Time(const std::string& path, SourceFile::Inflation way, bool hash, Result* result) {
  std::vector<char> buffer(kReadSize);
  const auto start = std::chrono::steady_clock::now();
  SourceFile file(way);
  std::string reason;
  if (!file.Open(path, true, &reason)) {
    std::fprintf(stderr, "read_compressed: %s: %s\n", path.c_str(), reason.c_str());
    return false;
  }
  *result = Result();
  for (;;) {
    const std::ptrdiff_t got = file.Read(buffer.data(), buffer.size(), &reason);
    if (got < 0) {
      std::fprintf(stderr, "read_compressed: %s: %s\n", path.c_str(), reason.c_str());
      return false;
    }
    if (got == 0) break;
    result->bytes += static_cast<std::uint64_t>(got);
    if (hash) {
      result->digest = HashLines(buffer.data(), static_cast<std::size_t>(got), result->digest);
    }
  }
  file.Close();
  result->seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      path = argv[i];
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: read_compressed [--runs N] FILE\n");
    return 2;
  }
  struct Way {
    const char* name;
    SourceFile::Inflation inflation;
    bool hash;
    std::vector<double> seconds;
  };
  std::vector<Way> ways = {
      {"reader's thread, read only", SourceFile::Inflation::kOnReaderThread, false, {}},
      {"ahead, read only", SourceFile::Inflation::kAhead, false, {}},
      {"reader's thread, hashing lines", SourceFile::Inflation::kOnReaderThread, true, {}},
      {"ahead, hashing lines", SourceFile::Inflation::kAhead, true, {}},
  };
  std::uint64_t bytes = 0;
  std::uint64_t digest = 0;
  for (int run = 0; run < runs; ++run) {
    // Each round in another order, so that drift in the machine's load falls on all.
    for (std::size_t k = 0; k < ways.size(); ++k) {
      Way& way = ways[(k + static_cast<std::size_t>(run)) % ways.size()];
      Result result;
      if (!Time(path, way.inflation, way.hash, &result)) return 1;
      if (bytes != 0 && result.bytes != bytes) {
        std::fprintf(stderr, "read_compressed: MISMATCH: %llu bytes, then %llu\n",
                     static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(result.bytes));
        return 1;
      }
      if (way.hash && digest != 0 && result.digest != digest) {
        std::fprintf(stderr, "read_compressed: MISMATCH: two ways read different lines\n");
        return 1;
      }
      bytes = result.bytes;
      if (way.hash) digest = result.digest;
      way.seconds.push_back(result.seconds);
    }
  }
  std::printf("%s: %llu bytes of content, %d runs\n", path.c_str(),
              static_cast<unsigned long long>(bytes), runs);
  std::printf("%-32s %9s %9s %9s %8s\n", "way", "median s", "min s", "max s", "MB/s");
  for (const Way& way : ways) {
    const double median = Median(way.seconds);
    std::printf("%-32s %9.2f %9.2f %9.2f %8.0f\n", way.name, median,
                *std::min_element(way.seconds.begin(), way.seconds.end()),
                *std::max_element(way.seconds.begin(), way.seconds.end()),
                static_cast<double>(bytes) / 1e6 / median);
  }
  return 0;
}
