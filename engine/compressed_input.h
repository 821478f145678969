// An input file read as its content: a compressed file or an archive (recognised by
// its first bytes, whatever its name) comes out decompressed, any other file as it is.
// gzip, xz, zstd and bzip2 streams are read as their content; the regular members of
// zip, 7z and tar archives (and of a tar inside one of those streams) one after
// another, in the order the archive stores them, each member's content ending before
// its first 0x00 or 0x1A byte as a file's does. Folders and other members that are
// not files are passed over.
//
// Errors as everywhere in the engine: a short reason in words, never an exception
// except std::bad_alloc (also when the decompressor runs out of memory).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <string>

#include "platform.h"

namespace quorrin {

// What decompresses a SourceFile's content (compressed_input.cpp).
class ContentDecoder;

class SourceFile {
 public:
  // Where a compressed file is inflated. kAuto: ahead of the reader on a thread of
  // the file's own, while the reader works on what it has, where the machine has
  // more than one processor, else on the reader's thread. The other two force one
  // way (tests and benchmarks).
  enum class Inflation { kAuto, kOnReaderThread, kAhead };

  // bufferBytes: what the decompressor's buffers (its pieces of compressed bytes, its
  // state and the ring of the thread ahead) may hold in all, no less than about
  // 56 KiB; 0: about 7 MiB, the sizes that inflate fastest. A small limit inflates on
  // the reader's thread. A plain file needs no buffer of its own.
  explicit SourceFile(Inflation inflation = Inflation::kAuto, std::size_t bufferBytes = 0);
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  // As platform::InputFile::SetStopFlag: the run's stop request ends a wait for a
  // pipe's writer or bytes. Set before Open.
  void SetStopFlag(const std::atomic<int>* stop) { file_.SetStopFlag(stop); }

  // Each member of an archive is followed by a line end of its own, so that a line
  // never runs from one member into the next (a remove-list's members are lists of
  // their own). Without it members are joined as the input files are. Set before Open.
  void SetMembersApart(bool apart) { membersApart_ = apart; }

  // The threads that may decode a stream cut into blocks (an xz stream as xz writes it
  // on several threads), and what the decoder may hold in all when it uses more than
  // one; where they would hold more, fewer threads decode. Set before Open; by
  // default one.
  void SetDecoderThreads(int threads, std::uint64_t threadedBytes) {
    decoderThreads_ = threads;
    threadedBytes_ = threadedBytes;
  }

  // Opens path; on failure returns false and sets *reason. With detectCompressed, a
  // compressed file or an archive is read decompressed: gzip by its first two bytes
  // 0x1F 0x8B, xz, zstd, bzip2, zip and 7z by theirs, tar by the header of its first
  // member. A build without the decompressor then fails with "compressed files cannot
  // be read by this build" (gzip) or "<format> files are not read by this build"; an
  // archive whose start is not sound fails with "corrupt compressed data" and the
  // reader's detail. Without detectCompressed, or for any other file, the bytes are
  // read as they are.
  bool Open(const std::string& path, bool detectCompressed, std::string* reason);
  // Standard input, read to its end, likewise.
  bool OpenStandardInput(bool detectCompressed, std::string* reason);
  bool IsOpen() const;
  // platform::InputFile::HasWriter of the file read (compressed or not).
  bool HasWriter() const { return file_.HasWriter(); }
  // True when the open file is read decompressed (an archive included).
  bool Compressed() const;

  // Size of the content when it is known: the file's length for a plain file; -1 for
  // a compressed file, a pipe, or when not open.
  std::int64_t Length();
  // Size of the file itself (the compressed bytes of a compressed file); -1 when
  // unknown. For progress.
  std::int64_t FileLength();

  // Reads up to n bytes of content. Returns the count read, 0 at the end, or -1 with
  // *reason set: the system's reason, "the compressed data ends early", "corrupt
  // compressed data" (with the decompressor's detail in parentheses when it has
  // one) or "trailing bytes after the compressed data" (zero bytes after the last
  // member are allowed). Concatenated gzip members read as one content. A fault in
  // an archive's member, a checksum that does not match included, names the member:
  // "corrupt compressed data in member NAME (detail)". Once a read has failed, every
  // later read fails with the same reason.
  std::ptrdiff_t Read(char* buffer, std::size_t n, std::string* reason);

  // As platform::InputFile::Map for a plain file (the first n bytes, whatever has
  // been read); null for a compressed file. Given back with platform::ReleaseMapping.
  char* Map(std::size_t n);

  // Gives back the decompressor's buffers and its thread, keeping the file open for
  // Rewind; reading before Rewind fails.
  void Park();
  // Reads the file again from its start through the same descriptor, as Open read
  // it (a file since renamed into its place is not read). False with *reason for
  // standard input and pipes.
  bool Rewind(std::string* reason);
  // The open file's size and time of change (platform::InputFile::TakeStamp).
  platform::InputFile::Stamp TakeStamp() { return file_.TakeStamp(); }

  // Stops the thread inflating ahead, if any, without waiting for the rest of the
  // file, and closes the file. Safe to call twice. The destructor does the same.
  void Close();

  // True while a thread inflates ahead (it starts at the first Read).
  bool InflatingAhead() const;
  // The pace of that thread: bytes of content per second of its own work, not
  // counting its waits for the reader; 0 when unknown.
  double InflationRate() const;

  // What the decompressor's buffers hold at most with this file's limit.
  std::size_t BufferBytesAtMost() const;

  // Lets the thread ahead, where there is one, fill a ring of about this many bytes
  // (more blocks of the same size) rather than a few blocks: for a reader that works
  // on what it has read in long steps, during which the thread goes on. Set before the
  // first Read; the bytes come on top of the limit given at construction.
  void SetRingAhead(std::size_t bytes) { ringAhead_ = bytes; }

 private:
  class InflaterAhead;

  bool Detect(bool detectCompressed, std::string* reason);
  bool TakeStream(std::unique_ptr<ContentDecoder> decoder, bool asMember, std::string* reason);
  void ResetReading();
  std::size_t Piece() const;
  std::size_t AheadBlock() const;
  std::size_t AheadBlocks() const;

  Inflation inflation_;
  std::size_t bufferBytes_;
  bool membersApart_ = false;
  std::size_t ringAhead_ = 0;
  int decoderThreads_ = 1;
  std::uint64_t threadedBytes_ = 0;
  platform::InputFile file_;
  bool detectCompressed_ = false;
  bool compressed_ = false;
  bool parked_ = false;
  // The bytes read to look for the magic of a plain file, handed out first: a tar
  // archive is known by its first header, 512 bytes.
  std::array<char, 512> peek_ = {};
  std::size_t peekSize_ = 0;
  std::size_t peekUsed_ = 0;
  std::unique_ptr<ContentDecoder> inflater_;
  std::unique_ptr<InflaterAhead> ahead_;
  bool aheadTried_ = false;
};

// True when the file at path is one that SourceFile reads decompressed (compressed or
// an archive); false when it is not, cannot be read, or is not a file (a pipe is never
// read here).
bool IsCompressedFile(const std::string& path);

// A compressed file's content is not known before it is read; word lists come out at
// about this many times their compressed size, which stands for the content where a
// run plans ahead (its way of running, its reservations, its spill space).
inline constexpr std::int64_t kCompressedContentEstimate = 4;

}  // namespace quorrin
