// Plain or gzip input, and the thread that inflates ahead of the reader.
#include "compressed_input.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(QUORRIN_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace quorrin {
namespace {

constexpr unsigned char kMagic0 = 0x1F;
constexpr unsigned char kMagic1 = 0x8B;

constexpr char kEndsEarly[] = "the compressed data ends early";
constexpr char kCorrupt[] = "corrupt compressed data";
constexpr char kTrailing[] = "trailing bytes after the compressed data";
[[maybe_unused]] constexpr char kNoDecompressor[] = "compressed files cannot be read by this build";

// Compressed bytes are read in pieces of this size: large enough that the system
// calls cost nothing beside the inflating, small enough to stay in the cache.
constexpr std::size_t kCompressedPiece = std::size_t{1} << 20;

// The ring of the thread inflating ahead: it works while the reader holds at most one
// block, and a block is large enough that the hand-over under the lock is rare.
constexpr std::size_t kAheadBlocks = 3;
constexpr std::size_t kAheadBlockSize = std::size_t{2} << 20;
// What zlib holds for one inflating stream: its state and the 32 KiB window.
constexpr std::size_t kInflateState = std::size_t{48} << 10;
// Below this, the buffers are not split further: pieces of a few KiB still inflate at
// nearly full speed, and a thread ahead is not worth its blocks.
constexpr std::size_t kLeastPiece = std::size_t{4} << 10;

// Reads until n bytes are in or the input ends: a pipe hands the first two bytes out
// one at a time if its writer wrote them so.
std::ptrdiff_t ReadFully(platform::InputFile& file, char* buffer, std::size_t n,
                         std::string* reason) {
  std::size_t got = 0;
  while (got < n) {
    std::ptrdiff_t piece = file.Read(buffer + got, n - got, reason);
    if (piece < 0) return -1;
    if (piece == 0) break;
    got += static_cast<std::size_t>(piece);
  }
  return static_cast<std::ptrdiff_t>(got);
}

bool IsMagic(const char* bytes, std::size_t n) {
  return n >= 2 && static_cast<unsigned char>(bytes[0]) == kMagic0 &&
         static_cast<unsigned char>(bytes[1]) == kMagic1;
}

}  // namespace

#if defined(QUORRIN_HAVE_ZLIB)

// The gzip members of one file, inflated on whichever thread calls Read.
class SourceFile::Inflater {
 public:
  // head: the bytes already read from the start of the file.
  Inflater(platform::InputFile& file, const char* head, std::size_t headSize, std::size_t piece)
      : file_(file), input_(piece) {
    std::memcpy(input_.data(), head, headSize);
    stream_.next_in = input_.data();
    stream_.avail_in = static_cast<uInt>(headSize);
    // 16: a gzip wrapper only, so that whatever follows a member is either another
    // gzip member or trailing bytes, never a zlib stream taken for one.
    const int result = inflateInit2(&stream_, 15 + 16);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    if (result != Z_OK) failure_ = Corrupt();
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&stream_); }

  std::ptrdiff_t Read(char* buffer, std::size_t n, std::string* reason) {
    // zlib counts in uInt.
    n = std::min<std::size_t>(n, std::numeric_limits<uInt>::max());
    std::size_t produced = 0;
    // Fills the whole buffer where the content allows: a large buffer is inflated
    // into directly, with no copy, and few calls.
    while (produced < n && failure_.empty() && !finished_) {
      if (stream_.avail_in < 2 && !inputEnded_ && !Refill()) break;
      if (betweenMembers_) {
        NextMember();
        continue;
      }
      if (stream_.avail_in == 0) {
        failure_ = kEndsEarly;
        break;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(buffer + produced);
      stream_.avail_out = static_cast<uInt>(n - produced);
      const int result = inflate(&stream_, Z_NO_FLUSH);
      produced = n - stream_.avail_out;
      switch (result) {
        case Z_OK:
          break;
        case Z_BUF_ERROR:
          // No progress without more input: the loop reads more, if there is more.
          if (inputEnded_) failure_ = kEndsEarly;
          break;
        case Z_STREAM_END:
          betweenMembers_ = true;
          break;
        case Z_MEM_ERROR:
          throw std::bad_alloc();
        default:
          failure_ = Corrupt();
          break;
      }
    }
    // What was inflated before a failure is content all the same; the failure comes
    // with the next read.
    if (produced > 0) return static_cast<std::ptrdiff_t>(produced);
    if (!failure_.empty()) {
      *reason = failure_;
      return -1;
    }
    return 0;
  }

 private:
  // Keeps the bytes not yet inflated at the front and reads more behind them.
  bool Refill() {
    if (stream_.avail_in > 0 && stream_.next_in != input_.data()) {
      std::memmove(input_.data(), stream_.next_in, stream_.avail_in);
    }
    stream_.next_in = input_.data();
    std::string reason;
    const std::ptrdiff_t got =
        file_.Read(reinterpret_cast<char*>(input_.data()) + stream_.avail_in,
                   input_.size() - stream_.avail_in, &reason);
    if (got < 0) {
      failure_ = reason;
      return false;
    }
    if (got == 0) inputEnded_ = true;
    stream_.avail_in += static_cast<uInt>(got);
    return true;
  }

  // After a member: the end of the input, zero bytes to its end, or another member.
  void NextMember() {
    if (stream_.avail_in == 0) {
      if (inputEnded_) finished_ = true;
      return;
    }
    if (inZeros_ || stream_.next_in[0] == 0) {
      inZeros_ = true;
      Bytef* end = stream_.next_in + stream_.avail_in;
      if (std::find_if(stream_.next_in, end, [](Bytef b) { return b != 0; }) != end) {
        failure_ = kTrailing;
      }
      stream_.next_in = end;
      stream_.avail_in = 0;
      return;
    }
    // Refill has given at least two bytes unless the input has ended; a lone first
    // byte of the magic is a member cut short.
    if (stream_.avail_in == 1 && stream_.next_in[0] == kMagic0) {
      failure_ = kEndsEarly;
      return;
    }
    if (!IsMagic(reinterpret_cast<const char*>(stream_.next_in), stream_.avail_in)) {
      failure_ = kTrailing;
      return;
    }
    if (inflateReset(&stream_) != Z_OK) {
      failure_ = Corrupt();
      return;
    }
    betweenMembers_ = false;
  }

  std::string Corrupt() const {
    return stream_.msg != nullptr ? std::string(kCorrupt) + " (" + stream_.msg + ")"
                                  : std::string(kCorrupt);
  }

  platform::InputFile& file_;
  std::vector<Bytef> input_;
  z_stream stream_{};
  bool inputEnded_ = false;
  bool betweenMembers_ = false;
  bool inZeros_ = false;
  bool finished_ = false;
  std::string failure_;
};

#else

// This build has no decompressor: Open refuses compressed files before making one.
class SourceFile::Inflater {
 public:
  std::ptrdiff_t Read(char*, std::size_t, std::string* reason) {
    *reason = kNoDecompressor;
    return -1;
  }
};

#endif

// Inflates into a ring of blocks on a thread of its own while the reader takes
// content out of the blocks already full. The reader's thread only copies.
class SourceFile::InflaterAhead {
 public:
  // Throws std::system_error when the thread cannot start.
  InflaterAhead(Inflater& inflater, std::size_t blockSize) : inflater_(inflater) {
    for (Block& block : blocks_) block.bytes.resize(blockSize);
    thread_ = std::thread([this] { Produce(); });
  }
  InflaterAhead(const InflaterAhead&) = delete;
  InflaterAhead& operator=(const InflaterAhead&) = delete;
  // The thread finishes at most the block it is inflating: a few milliseconds.
  ~InflaterAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    emptied_.notify_one();
    thread_.join();
  }

  std::ptrdiff_t Read(char* buffer, std::size_t n, std::string* reason) {
    std::size_t copied = 0;
    while (copied < n && !ended_ && failure_.empty()) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns what it has rather than wait: the reader can work on it meanwhile.
        if (full_ == 0 && copied > 0) break;
        filled_.wait(lock, [this] { return full_ > 0; });
      }
      // A full block is the reader's alone until it is handed back.
      Block& block = blocks_[readBlock_];
      if (block.outOfMemory) throw std::bad_alloc();
      if (block.result == 0) {
        ended_ = true;
        break;
      }
      if (block.result < 0) {
        failure_ = block.reason;
        break;
      }
      const std::size_t size = static_cast<std::size_t>(block.result);
      const std::size_t take = std::min(n - copied, size - readOffset_);
      std::memcpy(buffer + copied, block.bytes.data() + readOffset_, take);
      copied += take;
      readOffset_ += take;
      if (readOffset_ == size) {
        readOffset_ = 0;
        readBlock_ = (readBlock_ + 1) % kAheadBlocks;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          --full_;
        }
        emptied_.notify_one();
      }
    }
    if (copied > 0) return static_cast<std::ptrdiff_t>(copied);
    if (!failure_.empty()) {
      *reason = failure_;
      return -1;
    }
    return 0;
  }

 private:
  struct Block {
    std::vector<char> bytes;
    // What Inflater::Read returned into it, with its reason.
    std::ptrdiff_t result = 0;
    std::string reason;
    bool outOfMemory = false;
  };

  void Produce() {
    std::size_t writeBlock = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        emptied_.wait(lock, [this] { return stop_ || full_ < kAheadBlocks; });
        if (stop_) return;
      }
      Block& block = blocks_[writeBlock];
      try {
        block.result = inflater_.Read(block.bytes.data(), block.bytes.size(), &block.reason);
      } catch (const std::bad_alloc&) {
        block.result = -1;
        block.outOfMemory = true;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++full_;
      }
      filled_.notify_one();
      // The end and a failure are the last blocks: the reader stops at them.
      if (block.result <= 0) return;
      writeBlock = (writeBlock + 1) % kAheadBlocks;
    }
  }

  Inflater& inflater_;
  std::array<Block, kAheadBlocks> blocks_;
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable emptied_;
  // Guarded by mutex_: blocks full and not yet handed back, and the request to stop.
  std::size_t full_ = 0;
  bool stop_ = false;
  // The reader's own.
  std::size_t readBlock_ = 0;
  std::size_t readOffset_ = 0;
  bool ended_ = false;
  std::string failure_;
  std::thread thread_;
};

SourceFile::SourceFile(Inflation inflation, std::size_t bufferBytes)
    : inflation_(inflation), bufferBytes_(bufferBytes) {}

// A quarter of the buffers for the compressed pieces and the rest for the ring ahead;
// the default gives the sizes measured best on a machine with room to spare.
std::size_t SourceFile::Piece() const {
  if (bufferBytes_ == 0) return kCompressedPiece;
  return std::clamp(bufferBytes_ / 4, kLeastPiece, kCompressedPiece);
}

std::size_t SourceFile::AheadBlock() const {
  if (bufferBytes_ == 0) return kAheadBlockSize;
  const std::size_t used = Piece() + kInflateState;
  return bufferBytes_ > used ? std::min((bufferBytes_ - used) / kAheadBlocks, kAheadBlockSize) : 0;
}

std::size_t SourceFile::BufferBytesAtMost() const {
  return Piece() + kInflateState + kAheadBlocks * AheadBlock();
}

SourceFile::~SourceFile() { Close(); }

bool SourceFile::Open(const std::string& path, bool detectCompressed, std::string* reason) {
  Close();
  if (!file_.Open(path, reason)) return false;
  return Detect(detectCompressed, reason);
}

bool SourceFile::OpenStandardInput(bool detectCompressed, std::string* reason) {
  Close();
  file_.OpenStandardInput();
  return Detect(detectCompressed, reason);
}

// The magic is looked for by reading, not by mapping or seeking: standard input can
// do neither, and a plain file hands the two bytes out again from peek_.
bool SourceFile::Detect(bool detectCompressed, std::string* reason) {
  detectCompressed_ = detectCompressed;
  if (!detectCompressed) return true;
  const std::ptrdiff_t got = ReadFully(file_, peek_, sizeof peek_, reason);
  if (got < 0) {
    Close();
    return false;
  }
  peekSize_ = static_cast<std::size_t>(got);
  if (!IsMagic(peek_, peekSize_)) return true;
#if defined(QUORRIN_HAVE_ZLIB)
  compressed_ = true;
  inflater_ = std::make_unique<Inflater>(file_, peek_, peekSize_, Piece());
  peekSize_ = 0;
  return true;
#else
  Close();
  *reason = kNoDecompressor;
  return false;
#endif
}

bool SourceFile::IsOpen() const { return file_.IsOpen(); }

bool SourceFile::Compressed() const { return compressed_; }

std::int64_t SourceFile::Length() { return compressed_ ? -1 : file_.Length(); }

std::int64_t SourceFile::FileLength() { return file_.Length(); }

std::ptrdiff_t SourceFile::Read(char* buffer, std::size_t n, std::string* reason) {
  if (parked_) {
    *reason = "the file was put aside";
    return -1;
  }
  if (!compressed_) {
    if (peekUsed_ < peekSize_) {
      const std::size_t take = std::min(n, peekSize_ - peekUsed_);
      std::memcpy(buffer, peek_ + peekUsed_, take);
      peekUsed_ += take;
      return static_cast<std::ptrdiff_t>(take);
    }
    return file_.Read(buffer, n, reason);
  }
  // The thread starts with the first read, not at Open: a file opened and closed
  // unread costs no thread.
  if (!aheadTried_) {
    aheadTried_ = true;
    const bool ahead = inflation_ == Inflation::kAhead ||
                       (inflation_ == Inflation::kAuto && std::thread::hardware_concurrency() > 1 &&
                        AheadBlock() >= kLeastPiece);
    if (ahead) {
      try {
        ahead_ = std::make_unique<InflaterAhead>(*inflater_, std::max(AheadBlock(), kLeastPiece));
      } catch (const std::system_error&) {
        // No thread to be had (no room for its stack): inflate here instead.
      }
    }
  }
  return ahead_ ? ahead_->Read(buffer, n, reason) : inflater_->Read(buffer, n, reason);
}

char* SourceFile::Map(std::size_t n) { return compressed_ ? nullptr : file_.Map(n); }

void SourceFile::ResetReading() {
  // The thread first: it reads through the inflater and the file.
  ahead_.reset();
  inflater_.reset();
  compressed_ = false;
  peekSize_ = 0;
  peekUsed_ = 0;
  aheadTried_ = false;
}

void SourceFile::Park() {
  ResetReading();
  parked_ = true;
}

bool SourceFile::Rewind(std::string* reason) {
  ResetReading();
  parked_ = false;
  if (!file_.Rewind(reason)) return false;
  return Detect(detectCompressed_, reason);
}

void SourceFile::Close() {
  ResetReading();
  parked_ = false;
  file_.Close();
}

bool SourceFile::InflatingAhead() const { return ahead_ != nullptr; }

bool IsCompressedFile(const std::string& path) {
  // Only a file is looked into: the first bytes of a pipe, once read, would be
  // missing from the run that reads it next.
  if (platform::KindOf(path) != platform::PathKind::kFile) return false;
  platform::InputFile file;
  std::string reason;
  if (!file.Open(path, &reason)) return false;
  char head[2];
  const std::ptrdiff_t got = ReadFully(file, head, sizeof head, &reason);
  return got == 2 && IsMagic(head, 2);
}

}  // namespace quorrin
