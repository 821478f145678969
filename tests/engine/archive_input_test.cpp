// SourceFile: xz, zstd and bzip2 streams and zip, 7z and tar archives, made at test
// time with the system's own tools, read on the reader's thread and ahead of it. A
// build without libarchive (QUORRIN_HAVE_LIBARCHIVE, from the engine) checks the
// refusal.
#include "compressed_input.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

namespace quorrin {
namespace {

using testing::ReadFile;
using testing::ScratchFolder;
using testing::WriteFile;

#if defined(QUORRIN_HAVE_LIBARCHIVE)

constexpr SourceFile::Inflation kBothWays[] = {SourceFile::Inflation::kOnReaderThread,
                                               SourceFile::Inflation::kAhead};

struct Outcome {
  std::string content;
  bool failed = false;
  std::string reason;
};

// The decoder's threads (SourceFile::SetDecoderThreads): one; three with room for
// them; three with no room, which decode on one.
struct Decoding {
  int threads;
  std::uint64_t bytes;
};
constexpr Decoding kDecodings[] = {{1, 0}, {3, UINT64_MAX}, {3, 1}};

// Opens and reads path to its end or its first failure, in pieces of readSize.
Outcome ReadThrough(const std::string& path, SourceFile::Inflation way, std::size_t readSize,
                    bool membersApart, Decoding decoding = kDecodings[0]) {
  Outcome outcome;
  SourceFile file(way);
  file.SetMembersApart(membersApart);
  file.SetDecoderThreads(decoding.threads, decoding.bytes);
  if (!file.Open(path, true, &outcome.reason)) {
    outcome.failed = true;
    return outcome;
  }
  EXPECT_TRUE(file.Compressed()) << path;
  std::vector<char> buffer(readSize);
  for (;;) {
    const std::ptrdiff_t got = file.Read(buffer.data(), buffer.size(), &outcome.reason);
    if (got == 0) return outcome;
    if (got < 0) {
      outcome.failed = true;
      return outcome;
    }
    outcome.content.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Runs command in folder; the test fails when it does.
void Shell(const ScratchFolder& folder, const std::string& command) {
  const std::string line =
      "cd '" + folder.path().string() + "' && { " + command + "; } >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

struct Member {
  std::string name;
  std::string bytes;
};

// Members that end without a line end, at a 0x00 or a 0x1A, or are empty, in nested
// folders; one large enough that an archive cut short is cut inside its data.
std::vector<Member> Members() {
  std::string big;
  for (int i = 0; big.size() < 40000; ++i) big += "word" + std::to_string(i * 7919 % 100003) + "\r\n";
  return {{"a1.txt", "alpha\nbe"},
          {"a2.txt", ""},
          {"d/", ""},
          {"d/e/", ""},
          {"d/e/a3.txt", std::string("ta\r\ngamma\0hidden\n", 17)},
          {"d/a4.txt", "delta\r"},
          {"a5.txt", "\nepsilon\x1Aunseen"},
          {"a6.txt", big}};
}

// Writes the members under folder/m (a name ending in / is a folder) and returns their
// names, in the order given.
std::string WriteMembers(const ScratchFolder& folder, const std::vector<Member>& members) {
  std::string names;
  for (const Member& member : members) {
    const std::string path = folder / ("m/" + member.name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (member.name.back() != '/') WriteFile(path, member.bytes);
    names += " '" + member.name + "'";
  }
  return names;
}

// The content of a member: its bytes before the first 0x00 or 0x1A.
std::string Content(const std::string& bytes) {
  return bytes.substr(0, std::min(bytes.find('\0'), bytes.find('\x1A')));
}

// The members' names in the order a 7z archive stores them, as its own tool lists.
std::vector<std::string> SevenZipOrder(const ScratchFolder& folder, const std::string& archive) {
  Shell(folder, "7z l -slt '" + archive + "' | sed -n 's/^Path = //p' | tail -n +2 > order.txt");
  std::vector<std::string> names;
  std::string all = ReadFile(folder / "order.txt");
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\n', at);
    names.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

struct Format {
  const char* name;
  // Makes `out` in folder from the members under m/ (named by names, in that order).
  std::string command;
  bool archive;  // members, rather than one stream of the first member
};

const std::vector<Format>& Formats() {
  static const std::vector<Format> formats = {
      {"xz", "xz -c m/a6.txt > out", false},
      // Blocks that several threads decode, and two streams one after the other with
      // the padding the format allows between them.
      {"xz in blocks", "xz -T3 --block-size=4KiB -c m/a6.txt > out", false},
      {"xz streams", "head -c 15000 m/a6.txt | xz > out && printf '\\0\\0\\0\\0' >> out && "
                     "tail -c +15001 m/a6.txt | xz >> out", false},
      {"zstd", "zstd -q -c m/a6.txt > out", false},
      {"bzip2", "bzip2 -c m/a6.txt > out", false},
      {"zip", "cd m && zip -q ../out.zip NAMES && mv ../out.zip ../out", true},
      {"zip stored", "cd m && zip -q -0 ../out.zip NAMES && mv ../out.zip ../out", true},
      {"7z", "cd m && 7z a -bd ../out.7z NAMES && mv ../out.7z ../out", true},
      {"tar", "cd m && tar cf ../out --no-recursion NAMES", true},
      {"tar in xz", "cd m && tar cf - --no-recursion NAMES | xz > ../out", true},
      {"tar in zstd", "cd m && tar cf - --no-recursion NAMES | zstd -q > ../out", true},
      {"tar in gzip", "cd m && tar cf - --no-recursion NAMES | gzip > ../out", true},
  };
  return formats;
}

// Makes the format's file of the members; returns what reading it must give, joined
// or with every member apart.
std::string MakeFile(const ScratchFolder& folder, const Format& format,
                     const std::vector<Member>& members, bool apart) {
  std::string command = format.command;
  const std::size_t at = command.find("NAMES");
  if (at != std::string::npos) command.replace(at, 5, WriteMembers(folder, members));
  else WriteMembers(folder, members);
  Shell(folder, command);
  if (!format.archive) {
    const std::string content = Content(members.back().bytes);
    return content + (apart && !content.empty() ? "\n" : "");
  }
  std::vector<std::string> order;
  if (std::string(format.name) == "7z") order = SevenZipOrder(folder, "out");
  else for (const Member& member : members) order.push_back(member.name);
  std::string expected;
  for (const std::string& name : order) {
    const auto member = std::find_if(members.begin(), members.end(),
                                     [&](const Member& m) { return m.name == name; });
    if (member == members.end() || name.back() == '/') continue;  // a folder
    const std::string content = Content(member->bytes);
    expected += content;
    if (apart && !content.empty()) expected += "\n";
  }
  return expected;
}

TEST(ArchiveInput, EveryFormatJoinedAndApartBothWaysInSeveralReadSizes) {
  for (const Format& format : Formats()) {
    for (bool apart : {false, true}) {
      ScratchFolder folder;
      const std::string expected = MakeFile(folder, format, Members(), apart);
      for (SourceFile::Inflation way : kBothWays) {
        for (std::size_t readSize : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
          for (Decoding decoding : kDecodings) {
            const Outcome outcome = ReadThrough(folder / "out", way, readSize, apart, decoding);
            EXPECT_FALSE(outcome.failed) << format.name << ": " << outcome.reason;
            // Compared whole, reported by size: the content is tens of kilobytes.
            EXPECT_TRUE(outcome.content == expected)
                << format.name << (apart ? ", apart" : ", joined") << ", read size " << readSize
                << ", " << decoding.threads << " threads: " << outcome.content.size()
                << " bytes read, " << expected.size() << " expected";
          }
        }
      }
    }
  }
}

TEST(ArchiveInput, EmptyArchivesAndStreamsHaveNoContent) {
  for (const Format& format : Formats()) {
    ScratchFolder folder;
    const std::string expected = MakeFile(folder, format, {{"a6.txt", ""}}, true);
    const Outcome outcome = ReadThrough(folder / "out", SourceFile::Inflation::kAhead, 4096, true);
    EXPECT_FALSE(outcome.failed) << format.name << ": " << outcome.reason;
    EXPECT_EQ(outcome.content, expected) << format.name;
    EXPECT_EQ(expected, "") << format.name;
  }
}

// Cut anywhere inside, the file fails to read (at its opening or a later read),
// rather than handing out what it has as the whole. (A tar archive cut exactly between
// two members cannot tell, as its readers accept one without its closing blocks: the
// cuts here fall inside a block.)
TEST(ArchiveInput, CutShortFailsNamingWhatWasCut) {
  for (const Format& format : Formats()) {
    ScratchFolder folder;
    MakeFile(folder, format, Members(), false);
    const std::string whole = ReadFile(folder / "out");
    // The last cut, for a stream, takes off the end of its checksum, which a tar
    // inside one does not need: the stream is read to its end all the same. (A zip's
    // or a tar's last bytes say nothing of the content.)
    const bool stream = !format.archive || std::string(format.name).find(" in ") != std::string::npos;
    for (double fraction : {0.05, 0.4, 0.7, 1.0}) {
      if (fraction == 1.0 && !stream) continue;
      const std::size_t cut =
          fraction < 1 ? static_cast<std::size_t>(static_cast<double>(whole.size()) * fraction) + 7
                       : whole.size() - 2;
      WriteFile(folder / "cut", whole.substr(0, cut));
      for (SourceFile::Inflation way : kBothWays) {
        for (Decoding decoding : kDecodings) {
          const Outcome outcome = ReadThrough(folder / "cut", way, 1 << 16, false, decoding);
          EXPECT_TRUE(outcome.failed) << format.name << " cut at " << cut << " of " << whole.size();
          // gzip's and xz's own readers say "the compressed data ends early".
          EXPECT_NE(outcome.reason.find("compressed data"), std::string::npos)
              << format.name << ": " << outcome.reason;
        }
      }
    }
  }
}

// A stored member whose bytes no longer match its checksum: the reader hands the
// bytes out and learns of it only at the member's end, and the read fails all the
// same, naming the member.
TEST(ArchiveInput, AMemberWhoseChecksumDoesNotMatchFailsNamingIt) {
  const std::vector<Format> stored = {
      {"zip stored", "cd m && zip -q -0 ../out.zip NAMES && mv ../out.zip ../out", true},
      {"7z stored", "cd m && 7z a -bd -mx0 ../out.7z NAMES && mv ../out.7z ../out", true},
      {"xz", "xz -c -0 m/a6.txt > out", false},
      {"xz in blocks", "xz -T3 --block-size=4KiB -c -0 m/a6.txt > out", false},
      {"zstd", "zstd -q -c m/a6.txt > out", false},
      {"bzip2", "bzip2 -c m/a6.txt > out", false}};
  const std::vector<Member> members = {{"first.txt", "one\r\ntwo\r\n"},
                                       {"second.txt", "three\r\nfour\r\nfive\r\n"}};
  for (const Format& format : stored) {
    ScratchFolder folder;
    std::vector<Member> written = members;
    if (!format.archive) written = {{"a6.txt", members[1].bytes}};
    MakeFile(folder, format, written, false);
    std::string bytes = ReadFile(folder / "out");
    if (format.archive) {
      // The content is stored as it is: change a letter of the second member.
      const std::size_t at = bytes.find("three");
      ASSERT_NE(at, std::string::npos) << format.name;
      bytes[at] = 'T';
    } else {
      // The checksum at the stream's end.
      bytes[bytes.size() - (std::string(format.name) == "bzip2" ? 2 : 9)] ^= 0x55;
    }
    WriteFile(folder / "bad", bytes);
    for (SourceFile::Inflation way : kBothWays) {
      for (Decoding decoding : kDecodings) {
        const Outcome outcome = ReadThrough(folder / "bad", way, 1 << 16, false, decoding);
        EXPECT_TRUE(outcome.failed) << format.name;
        EXPECT_NE(outcome.reason.find("corrupt compressed data"), std::string::npos)
            << format.name << ": " << outcome.reason;
        if (format.archive) {
          EXPECT_NE(outcome.reason.find("in member second.txt"), std::string::npos)
              << format.name << ": " << outcome.reason;
        }
      }
    }
  }
}

// Text that starts like a bzip2 stream or holds "ustar" where a tar header has it is
// still text.
TEST(ArchiveInput, TextThatLooksLikeAMagicIsText) {
  ScratchFolder folder;
  std::string tarLike(300, 'x');
  tarLike.replace(257, 5, "ustar");
  for (const std::string& text : {std::string("BZh9password\r\n"), tarLike, std::string("PK\r\n"),
                                  std::string("7z\r\n")}) {
    WriteFile(folder / "text", text);
    SourceFile file;
    std::string reason;
    ASSERT_TRUE(file.Open(folder / "text", true, &reason)) << reason;
    EXPECT_FALSE(file.Compressed()) << text;
    EXPECT_FALSE(IsCompressedFile(folder / "text")) << text;
  }
}

#else

TEST(ArchiveInput, ABuildWithoutLibarchiveRefusesEachFormatByName) {
  ScratchFolder folder;
  const std::vector<std::pair<std::string, std::string>> heads = {
      {"xz", std::string("\xFD" "7zXZ\0\0\0", 8)},
      {"zstd", "\x28\xB5\x2F\xFD\x20\x00"},
      {"bzip2", "BZh91AY&SY\x01\x02"},
      {"zip", "PK\x03\x04\x14\x00"},
      {"7z", "7z\xBC\xAF\x27\x1C\x00\x04"}};
  for (const auto& [format, head] : heads) {
    const std::string path = folder / "input";
    WriteFile(path, head);
    SourceFile file;
    std::string reason;
    EXPECT_FALSE(file.Open(path, true, &reason)) << format;
    EXPECT_EQ(reason, format + " files are not read by this build");
    EXPECT_TRUE(IsCompressedFile(path)) << format;
  }
}

#endif

}  // namespace
}  // namespace quorrin
