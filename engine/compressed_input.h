// An input file read as its content: a gzip file (recognised by its first two bytes,
// whatever its name) comes out decompressed, any other file as it is.
//
// Errors as everywhere in the engine: a short reason in words, never an exception
// except std::bad_alloc (also when the decompressor runs out of memory).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform.h"

namespace quorrin {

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

  // Opens path; on failure returns false and sets *reason. With detectCompressed, a
  // file whose first two bytes are 0x1F 0x8B is read decompressed; a build without
  // the decompressor then fails with "compressed files cannot be read by this build".
  // Without detectCompressed, or for any other file, the bytes are read as they are.
  bool Open(const std::string& path, bool detectCompressed, std::string* reason);
  // Standard input, read to its end, likewise.
  bool OpenStandardInput(bool detectCompressed, std::string* reason);
  bool IsOpen() const;
  // True when the open file is read decompressed.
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
  // member are allowed). Concatenated gzip members read as one content. Once a read
  // has failed, every later read fails with the same reason.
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

  // What the decompressor's buffers hold at most with this file's limit.
  std::size_t BufferBytesAtMost() const;

 private:
  class Inflater;
  class InflaterAhead;

  bool Detect(bool detectCompressed, std::string* reason);
  void ResetReading();
  std::size_t Piece() const;
  std::size_t AheadBlock() const;

  Inflation inflation_;
  std::size_t bufferBytes_;
  platform::InputFile file_;
  bool detectCompressed_ = false;
  bool compressed_ = false;
  bool parked_ = false;
  // The bytes read to look for the magic of a plain file, handed out first.
  char peek_[2] = {};
  std::size_t peekSize_ = 0;
  std::size_t peekUsed_ = 0;
  std::unique_ptr<Inflater> inflater_;
  std::unique_ptr<InflaterAhead> ahead_;
  bool aheadTried_ = false;
};

// True when the file at path starts with the gzip magic bytes; false when it does
// not, cannot be read, or is not a file (a pipe is never read here).
bool IsCompressedFile(const std::string& path);

// A compressed file's content is not known before it is read; word lists come out at
// about this many times their compressed size, which stands for the content where a
// run plans ahead (its way of running, its reservations, its spill space).
inline constexpr std::int64_t kCompressedContentEstimate = 4;

}  // namespace quorrin
