// make_corpus: writes a seeded word-list corpus for the benchmark.
//
//   make_corpus --lines N [--seed S] OUT
//
// Writes N lines ending in CR LF to OUT (through a temporary file renamed into
// place, so OUT is either complete or absent) and prints a one-line summary.
// The same N and S give the same bytes on every machine.
//
// Every line is a pure function of (seed, line number): about 40% of the lines
// repeat an earlier line, the others are drawn fresh from one of five families
// (dictionary-like words, password-like mixes, digit strings, GBK Chinese, UTF-8
// Chinese). Because a repeat is found by recomputing the earlier line rather
// than by remembering it, 50 million lines need no more memory than the output
// buffer. Only integer arithmetic is used, so no library distribution or
// floating-point rounding can make two machines disagree.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Share of lines (per mille) that repeat an earlier line.
constexpr std::uint64_t kRepeatPerMille = 400;
// How a repeated line's source is chosen (percent, cumulative): a distance
// spread evenly over orders of magnitude (mostly recent, sometimes far back),
// then any earlier line, then one of the first kHotLines (a few lines that come
// back very often, like "123456" in real lists).
constexpr std::uint64_t kLogDistancePercent = 55;
constexpr std::uint64_t kAnyEarlierPercent = 90;
constexpr std::uint64_t kHotLines = 1000;

// Families of fresh lines (percent, cumulative).
constexpr std::uint64_t kWordPercent = 34;
constexpr std::uint64_t kPasswordPercent = 58;
constexpr std::uint64_t kDigitsPercent = 78;
constexpr std::uint64_t kGbkPercent = 89;  // the rest is UTF-8 Chinese

constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

constexpr std::string_view kOnsets[] = {
    "b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "z",
    "",  "",  "",  "br", "ch", "cr", "dr", "gr", "pr", "sh", "st", "th", "tr"};
constexpr std::string_view kVowels[] = {"a", "e", "i", "o", "u", "a", "e", "o", "y", "ai", "ea",
                                        "ee", "oo", "ou"};
constexpr std::string_view kCodas[] = {"", "", "", "", "", "", "", "n", "r", "s", "t", "l", "m",
                                       "ck", "nd", "ng"};
constexpr std::string_view kCommonWords[] = {
    "love",    "dragon",  "monkey",  "sunshine", "master",  "shadow",  "princess", "football",
    "welcome", "hello",   "freedom", "flower",   "summer",  "winter",  "angel",    "tiger",
    "secret",  "qwerty",  "letmein", "super",    "magic",   "silver",  "golden",   "orange",
    "purple",  "banana",  "cookie",  "pepper",   "hunter",  "soccer",  "hockey",   "lucky",
    "happy",   "star",    "moon",    "river",    "ocean",   "forest",  "thunder",  "phoenix",
    "wizard",  "ninja",   "pirate",  "charlie",  "michael", "jessica", "jordan",   "daniel",
    "abc",     "admin",   "china",   "beijing",  "apple",   "baby",    "hope",     "king",
    "queen",   "rock",    "music",   "guitar",   "coffee",  "yellow",  "black",    "blue"};
constexpr std::string_view kSymbols = "!@#$%^&*_-.+=?~";
constexpr std::string_view kPhonePrefixes[] = {"13", "15", "18", "17", "14", "19"};

template <typename T, std::size_t N>
constexpr std::size_t CountOf(const T (&)[N]) {
  return N;
}

std::uint64_t Mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A small generator (splitmix64). The modulo in Below() is slightly biased for
// large n; for a corpus that bias is irrelevant and keeps the arithmetic plain.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    state_ += 0x9E3779B97F4A7C15ull;
    return Mix64(state_);
  }
  std::uint64_t Below(std::uint64_t n) { return Next() % n; }
  std::uint64_t Between(std::uint64_t lo, std::uint64_t hi) { return lo + Below(hi - lo + 1); }
  bool Percent(std::uint64_t p) { return Below(100) < p; }
  template <typename T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  std::uint64_t state_;
};

Rng LineRng(std::uint64_t seed, std::uint64_t index) {
  return Rng(Mix64(seed ^ Mix64(index + 0x632BE59BD9B4E019ull)));
}

std::uint64_t PickEarlier(std::uint64_t index, Rng& rng) {
  const std::uint64_t roll = rng.Below(100);
  if (roll < kLogDistancePercent) {
    // Distance in [2^b, 2^(b+1)) with b uniform: as many repeats at distance
    // 1-2 as at distance 1-2 million.
    const std::uint64_t b = rng.Below(std::bit_width(index));
    const std::uint64_t lo = std::uint64_t{1} << b;
    const std::uint64_t hi = std::min(index, (lo << 1) - 1);
    return index - rng.Between(lo, hi);
  }
  if (roll < kAnyEarlierPercent) return rng.Below(index);
  return rng.Below(std::min(index, kHotLines));
}

void AppendDigits(std::string& out, Rng& rng, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(static_cast<char>('0' + rng.Below(10)));
}

void AppendNumber(std::string& out, std::uint64_t value, int width) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // cannot fail: 24 chars hold any 64-bit value
  for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad) out.push_back('0');
  out.append(digits, end);
}

void AppendWord(std::string& out, Rng& rng) {
  const std::size_t start = out.size();
  const bool common = rng.Percent(12);
  if (common) {
    out += rng.Pick(kCommonWords);
  } else {
    const std::uint64_t syllables = rng.Between(2, 3);
    for (std::uint64_t i = 0; i < syllables; ++i) {
      out += rng.Pick(kOnsets);
      out += rng.Pick(kVowels);
      out += rng.Pick(kCodas);
    }
    if (out.size() - start < 3) out += "er";
  }
  const std::uint64_t caseRoll = rng.Below(100);
  if (caseRoll < 15) {
    out[start] = static_cast<char>(out[start] - 'a' + 'A');
  } else if (caseRoll < 18) {
    for (std::size_t i = start; i < out.size(); ++i) out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  // A bare common word is one of a few hundred lines; most get a suffix.
  const std::uint64_t suffixRoll = common ? rng.Below(38) : rng.Below(100);
  if (suffixRoll < 25) {
    AppendDigits(out, rng, rng.Between(1, 4));
  } else if (suffixRoll < 33) {
    AppendNumber(out, rng.Between(1960, 2024), 4);
  } else if (suffixRoll < 38) {
    out.push_back(kSymbols[rng.Below(kSymbols.size())]);
  }
}

void AppendPassword(std::string& out, Rng& rng) {
  const std::uint64_t length = rng.Between(6, 11);
  for (std::uint64_t i = 0; i < length; ++i) {
    const std::uint64_t roll = rng.Below(100);
    if (roll < 55) {
      out.push_back(static_cast<char>('a' + rng.Below(26)));
    } else if (roll < 70) {
      out.push_back(static_cast<char>('A' + rng.Below(26)));
    } else if (roll < 90) {
      out.push_back(static_cast<char>('0' + rng.Below(10)));
    } else {
      out.push_back(kSymbols[rng.Below(kSymbols.size())]);
    }
  }
}

void AppendDigitString(std::string& out, Rng& rng) {
  const std::uint64_t roll = rng.Below(100);
  if (roll < 25) {  // a date in one of the usual orders
    const std::uint64_t year = rng.Between(1950, 2020);
    const std::uint64_t month = rng.Between(1, 12);
    const std::uint64_t day = rng.Between(1, 28);
    switch (rng.Below(4)) {
      case 0:
        AppendNumber(out, year, 4), AppendNumber(out, month, 2), AppendNumber(out, day, 2);
        break;
      case 1:
        AppendNumber(out, day, 2), AppendNumber(out, month, 2), AppendNumber(out, year, 4);
        break;
      case 2:
        AppendNumber(out, month, 2), AppendNumber(out, day, 2), AppendNumber(out, year, 4);
        break;
      default:
        AppendNumber(out, year % 100, 2), AppendNumber(out, month, 2), AppendNumber(out, day, 2);
        break;
    }
  } else if (roll < 60) {  // an 11-digit mobile number
    out += rng.Pick(kPhonePrefixes);
    AppendDigits(out, rng, 9);
  } else if (roll < 95) {  // a landline-like or account number
    AppendDigits(out, rng, rng.Between(7, 10));
  } else {  // a PIN
    AppendDigits(out, rng, rng.Between(4, 6));
  }
}

// Two-byte GBK characters: mostly the common hanzi block (lead 0xB0-0xF7,
// trail 0xA1-0xFE), sometimes anywhere in the double-byte range (lead
// 0x81-0xFE, trail 0x40-0xFE without 0x7F), whose trail byte may be ASCII.
void AppendGbk(std::string& out, Rng& rng) {
  const std::uint64_t count = rng.Between(2, 4);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (rng.Percent(75)) {
      out.push_back(static_cast<char>(rng.Between(0xB0, 0xF7)));
      out.push_back(static_cast<char>(rng.Between(0xA1, 0xFE)));
    } else {
      out.push_back(static_cast<char>(rng.Between(0x81, 0xFE)));
      std::uint64_t trail = rng.Between(0x40, 0xFD);
      if (trail >= 0x7F) ++trail;
      out.push_back(static_cast<char>(trail));
    }
  }
  if (rng.Percent(20)) AppendDigits(out, rng, rng.Between(2, 4));
}

// CJK unified ideographs U+4E00-U+9FA5, three bytes each in UTF-8.
void AppendUtf8Chinese(std::string& out, Rng& rng) {
  const std::uint64_t count = rng.Between(2, 3);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t cp = rng.Between(0x4E00, 0x9FA5);
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  if (rng.Percent(15)) AppendDigits(out, rng, rng.Between(2, 4));
}

// Appends line `index` (without its line end); true when it repeats an earlier
// line by construction (fresh lines may also collide by chance).
bool AppendLine(std::string& out, std::uint64_t seed, std::uint64_t index) {
  const std::uint64_t original = index;
  for (;;) {
    Rng rng = LineRng(seed, index);
    if (index > 0 && rng.Below(1000) < kRepeatPerMille) {
      index = PickEarlier(index, rng);  // strictly smaller, so this ends
      continue;
    }
    const std::uint64_t family = rng.Below(100);
    if (family < kWordPercent) {
      AppendWord(out, rng);
    } else if (family < kPasswordPercent) {
      AppendPassword(out, rng);
    } else if (family < kDigitsPercent) {
      AppendDigitString(out, rng);
    } else if (family < kGbkPercent) {
      AppendGbk(out, rng);
    } else {
      AppendUtf8Chinese(out, rng);
    }
    return index != original;
  }
}

// The output file, written under a temporary name and renamed into place by
// Commit(); destroyed uncommitted, it removes the temporary file.
class CorpusFile {
 public:
  explicit CorpusFile(std::string path) : path_(std::move(path)), tempPath_(path_ + ".partial") {}
  CorpusFile(const CorpusFile&) = delete;
  CorpusFile& operator=(const CorpusFile&) = delete;
  ~CorpusFile() {
    if (file_ != nullptr) {
      std::fclose(file_);
      std::remove(tempPath_.c_str());
    }
  }

  bool Open(std::string* reason) {
    file_ = std::fopen(tempPath_.c_str(), "wb");
    if (file_ == nullptr) return Fail(tempPath_, reason);
    return true;
  }
  bool Write(std::string_view bytes, std::string* reason) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      return Fail(tempPath_, reason);
    }
    return true;
  }
  bool Commit(std::string* reason) {
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) {
      const int error = errno;
      std::remove(tempPath_.c_str());
      *reason = tempPath_ + ": " + std::strerror(error);
      return false;
    }
    if (std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
      const int error = errno;
      std::remove(tempPath_.c_str());
      *reason = path_ + ": " + std::strerror(error);
      return false;
    }
    return true;
  }

 private:
  static bool Fail(const std::string& path, std::string* reason) {
    *reason = path + ": " + std::strerror(errno);
    return false;
  }

  std::string path_;
  std::string tempPath_;
  std::FILE* file_ = nullptr;
};

struct Options {
  std::uint64_t lines = 0;
  std::uint64_t seed = 1;
  std::string outPath;
};

bool ParseCount(const char* text, std::uint64_t* value) {
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, *value);
  return ec == std::errc() && ptr == end && ptr != text;
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* reason) {
  bool haveLines = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--lines" || arg == "--seed") {
      if (i + 1 >= argc) {
        *reason = std::string(arg) + " needs a number";
        return false;
      }
      std::uint64_t* target = arg == "--lines" ? &options->lines : &options->seed;
      if (!ParseCount(argv[++i], target)) {
        *reason = std::string(arg) + ": not a number: " + argv[i];
        return false;
      }
      haveLines = haveLines || arg == "--lines";
    } else if (!arg.empty() && arg[0] == '-') {
      *reason = "unknown option: " + std::string(arg);
      return false;
    } else if (options->outPath.empty()) {
      options->outPath = arg;
    } else {
      *reason = "more than one output file given";
      return false;
    }
  }
  if (!haveLines || options->outPath.empty()) {
    *reason = "usage: make_corpus --lines N [--seed S] OUT";
    return false;
  }
  return true;
}

bool WriteCorpus(const Options& options, std::string* reason) {
  CorpusFile file(options.outPath);
  if (!file.Open(reason)) return false;
  std::string buffer;
  buffer.reserve(kFlushBytes + 4096);
  std::uint64_t bytes = 0;
  std::uint64_t repeats = 0;
  for (std::uint64_t i = 0; i < options.lines; ++i) {
    repeats += AppendLine(buffer, options.seed, i) ? 1 : 0;
    buffer += "\r\n";
    if (buffer.size() >= kFlushBytes) {
      if (!file.Write(buffer, reason)) return false;
      bytes += buffer.size();
      buffer.clear();
    }
  }
  if (!file.Write(buffer, reason)) return false;
  bytes += buffer.size();
  if (!file.Commit(reason)) return false;
  std::printf("%s: %llu lines, %llu bytes (%.2f per line with CR LF), %llu repeats (%.1f%%)\n",
              options.outPath.c_str(), static_cast<unsigned long long>(options.lines),
              static_cast<unsigned long long>(bytes),
              options.lines ? static_cast<double>(bytes) / static_cast<double>(options.lines) : 0.0,
              static_cast<unsigned long long>(repeats),
              options.lines ? 100.0 * static_cast<double>(repeats) /
                                  static_cast<double>(options.lines)
                            : 0.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string reason;
  if (!ParseOptions(argc, argv, &options, &reason)) {
    std::fprintf(stderr, "make_corpus: %s\n", reason.c_str());
    return 2;
  }
  if (!WriteCorpus(options, &reason)) {
    std::fprintf(stderr, "make_corpus: %s\n", reason.c_str());
    return 1;
  }
  return 0;
}
