// Scratch folders, file helpers and word-list text for the engine tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(QUORRIN_HAVE_ZLIB)
#include <zlib.h>
#endif

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace quorrin::testing {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards. Its name holds the process id too:
// the test suites of the sanitizer builds run the same tests at the same time.
class ScratchFolder {
 public:
  ScratchFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
#ifdef _WIN32
    const long process = _getpid();
#else
    const long process = ::getpid();
#endif
    path_ = fs::temp_directory_path() / ("quorrin-test-" + std::to_string(process) + "-" + name);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

  // Names of every entry in the folder, for spotting leftover temporary files.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `lines` word-list lines, "w" and a number below `distinct` picked by `random`, each
// followed by `end`.
inline std::string Words(std::mt19937& random, int lines, int distinct, const char* end) {
  std::uniform_int_distribution<int> pick(0, distinct - 1);
  std::string text;
  // Appended piece by piece: the 32-bit cross compiler sees a false overlap in the
  // copies of a chain of string additions here and warns.
  for (int i = 0; i < lines; ++i) {
    text += 'w';
    text += std::to_string(pick(random));
    text += end;
  }
  return text;
}

#if defined(QUORRIN_HAVE_ZLIB)
// One gzip member of content.
inline std::string Gzip(const std::string& content, int level = 6) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}
#endif

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quorrin::testing
