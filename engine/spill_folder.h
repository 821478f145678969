// The external run's private folder of spill files, and the files in it: written once
// through a buffer (spill_format.h), then read back from their start.
//
// Errors throw RunError naming the temporary folder the user chose and the reason:
// "写入临时文件失败" when a spill file cannot be made or written, "读取临时文件失败"
// when it cannot be read back whole.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "byte_buffer.h"
#include "platform.h"
#include "short_bytes.h"
#include "spill_format.h"

namespace quorrin::external {

// The most a buffer takes where threads open many small spill files one after another
// (the searches' partition files, the kept numbers read into the bitmap): under the
// size that the C runtime maps afresh for each block and unmaps when it is freed, the
// pages of a fresh block costing a fault each, and the mappings of two threads waiting
// on each other. Buffers of the read piece (4 MiB under 128 MiB) cost 60,000 faults at
// 50,000,000 lines on two threads, and kept the bitmap's load from going faster on
// two threads than on one.
inline constexpr std::size_t kSmallSpillBuffer = 64 * kKiB;

[[noreturn]] void ThrowSpillFailure(const std::string& folder, const std::string& reason);
[[noreturn]] void ThrowSpillReadFailure(const std::string& folder, const std::string& reason);

// A new private folder inside `parent` (platform::MakePrivateFolder); every file in
// it goes with it, however the run ends (its files are closed first: they are owned
// by objects made after it). Throws RunError "无法使用临时文件夹" when it cannot be
// made.
class SpillFolder {
 public:
  explicit SpillFolder(const std::string& parent);
  ~SpillFolder();
  SpillFolder(const SpillFolder&) = delete;
  SpillFolder& operator=(const SpillFolder&) = delete;

  std::string File(const std::string& name) const;
  const std::string& Parent() const { return parent_; }
  const std::string& Path() const { return path_; }

 private:
  std::string parent_;
  std::string path_;
};

// A spill file written through a buffer: line records, ascending numbers, or raw
// bytes. The folder must outlive it.
class SpillWriter {
 public:
  SpillWriter(const SpillFolder& folder, std::string name, std::size_t buffer);
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;

  void Record(std::uint64_t number, const char* bytes, std::size_t n) {
    Room(2 * kMaxVarint);
    char* p = buffer_.data() + buffer_.size();
    char* q = PutVarint(PutVarint(p, number - last_), n);
    buffer_.Grow(static_cast<std::size_t>(q - p));
    last_ = number;
    ++records_;
    lineBytes_ += n;
    Raw(bytes, n);
  }

  // Appends `count` line records made elsewhere (a block's lines of this file, with
  // their distances from one another): bytes holds them but the first one's distance,
  // which is written here from `first`, the first one's number; `last` is the last
  // one's.
  void Records(std::uint64_t first, std::uint64_t last, Bytes count, Bytes lineBytes,
               const char* bytes, std::size_t n) {
    Room(kMaxVarint);
    char* p = buffer_.data() + buffer_.size();
    buffer_.Grow(static_cast<std::size_t>(PutVarint(p, first - last_) - p));
    Raw(bytes, n);
    last_ = last;
    records_ += count;
    lineBytes_ += lineBytes;
  }

  void Number(std::uint64_t number) {
    Room(kMaxVarint);
    char* p = buffer_.data() + buffer_.size();
    buffer_.Grow(static_cast<std::size_t>(PutVarint(p, number - last_) - p));
    last_ = number;
    ++records_;
  }

  // A kept line's record where the run counts: its number, its count, its length.
  void Counted(std::uint64_t number, std::uint64_t count, std::uint64_t length) {
    Room(3 * kMaxVarint);
    char* p = buffer_.data() + buffer_.size();
    char* q = PutVarint(PutVarint(PutVarint(p, number - last_), count), length);
    buffer_.Grow(static_cast<std::size_t>(q - p));
    last_ = number;
    ++records_;
  }

  void Raw(const char* bytes, std::size_t n) {
    if (n > buffer_.capacity() - buffer_.size()) {
      Flush();
      if (n >= buffer_.capacity()) {
        Put(bytes, n);
        return;
      }
    }
    std::memcpy(buffer_.data() + buffer_.size(), bytes, n);
    buffer_.Grow(n);
  }

  // Writes what is buffered and closes the file, giving its buffer back.
  void Finish();

  const std::string& Path() const { return path_; }
  Bytes Records() const { return records_; }
  Bytes LineBytes() const { return lineBytes_; }
  Bytes FileBytes() const { return fileBytes_; }

 private:
  void Room(std::size_t n) {
    if (buffer_.capacity() - buffer_.size() < n) Flush();
  }
  void Flush();
  void Put(const char* bytes, std::size_t n);

  const SpillFolder& folder_;
  std::string path_;
  platform::ScratchFile file_;
  ByteBuffer buffer_;
  std::uint64_t last_ = 0;
  Bytes records_ = 0;
  Bytes lineBytes_ = 0;
  Bytes fileBytes_ = 0;
};

// Reads back what a SpillWriter wrote, through a buffer of its own.
class SpillReader {
 public:
  SpillReader(const SpillFolder& folder, const std::string& path, std::size_t buffer);

  bool AtEnd() {
    if (at_ < buffer_.size()) return false;
    Refill();
    return at_ == buffer_.size();
  }

  std::uint64_t Varint() {
    if (buffer_.size() - at_ < kMaxVarint) Refill();
    std::uint64_t v = 0;
    for (int shift = 0; at_ < buffer_.size() && shift < 64; shift += 7) {
      const unsigned char byte = static_cast<unsigned char>(buffer_.data()[at_++]);
      v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    ThrowSpillReadFailure(folder_.Parent(), "truncated");
  }

  void BytesInto(char* out, std::size_t n) {
    if (n <= buffer_.size() - at_) {
      CopyBytes(out, buffer_.data() + at_, n);
      at_ += n;
      return;
    }
    for (;;) {
      const std::size_t take = std::min(n, buffer_.size() - at_);
      std::memcpy(out, buffer_.data() + at_, take);
      at_ += take;
      out += take;
      n -= take;
      if (n == 0) return;
      Refill();
      if (at_ == buffer_.size()) ThrowSpillReadFailure(folder_.Parent(), "truncated");
    }
  }

  // Passes over the next n bytes of the file.
  void Skip(Bytes n) {
    for (;;) {
      const Bytes here = std::min<Bytes>(n, buffer_.size() - at_);
      at_ += static_cast<std::size_t>(here);
      n -= here;
      if (n == 0) return;
      Refill();
      if (at_ == buffer_.size()) ThrowSpillReadFailure(folder_.Parent(), "truncated");
    }
  }

  // Bytes of the file consumed so far.
  Bytes Consumed() const { return consumed_ - (buffer_.size() - at_); }

 private:
  void Refill();

  const SpillFolder& folder_;
  platform::InputFile file_;
  ByteBuffer buffer_;
  std::size_t at_ = 0;
  Bytes consumed_ = 0;
};

// One finished spill file of line records: its path and what it holds.
struct SpillFile {
  std::string path;
  Bytes records = 0;
  Bytes lineBytes = 0;
  Bytes fileBytes = 0;
};

// Finishes the writer and says what its file holds.
SpillFile Finished(SpillWriter& writer);

}  // namespace quorrin::external
