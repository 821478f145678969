// Plain, gzip or archived input, and the thread that inflates ahead of the reader.
#include "compressed_input.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#if defined(QUORRIN_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(QUORRIN_HAVE_LIBARCHIVE)
#include <archive.h>
#include <archive_entry.h>
#endif
#if defined(QUORRIN_HAVE_LZMA)
#include <lzma.h>
#endif

#include "input_loader.h"

namespace quorrin {

// Content decompressed on whichever thread calls Read: as SourceFile::Read.
class ContentDecoder {
 public:
  virtual ~ContentDecoder() = default;
  virtual std::ptrdiff_t Read(char* buffer, std::size_t n, std::string* reason) = 0;
};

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

// What a decoder's Read returns: the bytes it produced, if any (what was decoded before
// a failure is content all the same, and the failure comes with the next read); else
// -1 with the failure, or 0 at the end.
std::ptrdiff_t Handed(std::size_t produced, const std::string& failure, std::string* reason) {
  if (produced > 0) return static_cast<std::ptrdiff_t>(produced);
  if (failure.empty()) return 0;
  *reason = failure;
  return -1;
}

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

enum class Format { kPlain, kGzip, kXz, kZstd, kBzip2, kZip, kSevenZip, kTar };

[[maybe_unused]] const char* FormatName(Format format) {
  switch (format) {
    case Format::kXz: return "xz";
    case Format::kZstd: return "zstd";
    case Format::kBzip2: return "bzip2";
    case Format::kZip: return "zip";
    case Format::kSevenZip: return "7z";
    case Format::kTar: return "tar";
    default: return "compressed";
  }
}

bool StartsWith(const char* bytes, std::size_t n, std::string_view magic) {
  return n >= magic.size() && std::memcmp(bytes, magic.data(), magic.size()) == 0;
}

// A tar header: "ustar" at 257 and a checksum that adds up, so that a word list that
// happens to hold "ustar" there is still read as text.
bool IsTarHeader(const char* bytes, std::size_t n) {
  if (n < 512 || std::memcmp(bytes + 257, "ustar", 5) != 0) return false;
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(bytes[i]);
  }
  unsigned stored = 0;
  std::size_t i = 148;
  while (i < 156 && bytes[i] == ' ') ++i;
  if (i == 156 || bytes[i] < '0' || bytes[i] > '7') return false;
  for (; i < 156 && bytes[i] >= '0' && bytes[i] <= '7'; ++i) stored = stored * 8 + (bytes[i] - '0');
  return stored == sum;
}

// The format that a file's first n bytes show. Magics long enough that a word list
// does not start with them by chance: bzip2's includes its first block's (or its
// empty stream's) magic as well.
Format FormatOf(const char* bytes, std::size_t n) {
  using namespace std::string_view_literals;
  if (IsMagic(bytes, n)) return Format::kGzip;
  if (StartsWith(bytes, n, "\xFD" "7zXZ\0"sv)) return Format::kXz;
  if (StartsWith(bytes, n, "\x28\xB5\x2F\xFD"sv)) return Format::kZstd;
  if (n >= 10 && StartsWith(bytes, n, "BZh"sv) && bytes[3] >= '1' && bytes[3] <= '9' &&
      (std::memcmp(bytes + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 ||
       std::memcmp(bytes + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0)) {
    return Format::kBzip2;
  }
  if (StartsWith(bytes, n, "PK\x03\x04"sv) || StartsWith(bytes, n, "PK\x05\x06"sv)) {
    return Format::kZip;
  }
  if (StartsWith(bytes, n, "7z\xBC\xAF\x27\x1C"sv)) return Format::kSevenZip;
  if (IsTarHeader(bytes, n)) return Format::kTar;
  return Format::kPlain;
}

// Reads the first bytes of a file, no more than telling its format needs: two for
// gzip, ten for the other magics; only a file that is none of those is read on to a
// tar header's 512 bytes. Returns the count read, or -1 with *reason.
std::ptrdiff_t ReadHead(platform::InputFile& file, char* head, std::size_t size,
                        std::string* reason) {
  std::size_t got = 0;
  for (std::size_t want : {std::size_t{2}, std::size_t{10}, size}) {
    const std::ptrdiff_t piece = ReadFully(file, head + got, want - got, reason);
    if (piece < 0) return -1;
    got += static_cast<std::size_t>(piece);
    if (got < want || FormatOf(head, got) != Format::kPlain) break;
  }
  return static_cast<std::ptrdiff_t>(got);
}

}  // namespace

#if defined(QUORRIN_HAVE_ZLIB)

// The gzip members of one file, inflated on whichever thread calls Read.
class Inflater final : public ContentDecoder {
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
  ~Inflater() override { inflateEnd(&stream_); }

  std::ptrdiff_t Read(char* buffer, std::size_t n, std::string* reason) override {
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
    return Handed(produced, failure_, reason);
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

#endif

#if defined(QUORRIN_HAVE_LIBARCHIVE)

// xz, zstd and bzip2 streams and zip, 7z and tar archives, read through libarchive on
// whichever thread calls Read. The content is each regular member's bytes up to its
// first 0x00 or 0x1A, the members one after another; what follows the cut in a member
// is still read, so that its checksum is checked.
class ArchiveReader final : public ContentDecoder {
 public:
  // head: the bytes already read from the start of the file. A file that can seek is
  // read from its start again instead, and 7z and zip read their directories. With a
  // source (a tar inside gzip), the archive's bytes come from it, head first, rather
  // than from the file.
  // piece: the size of the reads from the file or the source. libarchive's own
  // decoder state (an xz or 7z dictionary of up to tens of MiB) comes on top.
  ArchiveReader(platform::InputFile& file, const char* head, std::size_t headSize, Format format,
                bool membersApart, std::size_t piece,
                std::unique_ptr<ContentDecoder> source = nullptr)
      : file_(file),
        source_(std::move(source)),
        format_(format),
        membersApart_(membersApart),
        input_(piece) {
    archive_ = archive_read_new();
    if (archive_ == nullptr) throw std::bad_alloc();
    length_ = source_ ? -1 : file_.Length();
    seekable_ = length_ >= 0 && file_.Seek(0);
    if (!seekable_) head_.assign(head, head + headSize);
    // A 7z archive keeps its directory at its end and is read by seeking: one on a
    // pipe is read whole into memory first (its compressed bytes, which the run's
    // content outweighs several times over), and read from there.
    if (!seekable_ && format == Format::kSevenZip) {
      if (!ReadWholeHead()) return;
      inMemory_ = seekable_ = true;
      length_ = static_cast<la_int64_t>(head_.size());
    }
    switch (format) {
      case Format::kZip:
        archive_read_support_format_zip(archive_);
        break;
      case Format::kSevenZip:
        archive_read_support_format_7zip(archive_);
        break;
      case Format::kTar:
        archive_read_support_format_tar(archive_);
        break;
      default:
        // A stream holds a plain content or a tar archive.
        archive_read_support_filter_xz(archive_);
        archive_read_support_filter_zstd(archive_);
        archive_read_support_filter_bzip2(archive_);
        archive_read_support_format_tar(archive_);
        archive_read_support_format_raw(archive_);
        archive_read_support_format_empty(archive_);
        break;
    }
    archive_read_set_callback_data(archive_, this);
    archive_read_set_read_callback(archive_, &ArchiveReader::ReadInput);
    if (seekable_) {
      archive_read_set_seek_callback(archive_, &ArchiveReader::SeekInput);
      archive_read_set_skip_callback(archive_, &ArchiveReader::SkipInput);
    }
    if (failure_.empty() && archive_read_open1(archive_) != ARCHIVE_OK) failure_ = Failure(false);
  }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader() override { archive_read_free(archive_); }

  // Empty when the archive opened, else why not.
  const std::string& OpenFailure() const { return failure_; }

  std::ptrdiff_t Read(char* buffer, std::size_t n, std::string* reason) override {
    std::size_t produced = 0;
    while (produced < n && failure_.empty() && !finished_) {
      if (lineEndDue_) {
        buffer[produced++] = '\n';
        lineEndDue_ = false;
      } else if (!inMember_) {
        NextMember();
      } else if (blockLeft_ == 0) {
        NextBlock();
      } else {
        const std::size_t take = std::min(blockLeft_, n - produced);
        if (!cut_) {
          const std::size_t keep = ContentLength(block_, take);
          std::memcpy(buffer + produced, block_, keep);
          produced += keep;
          memberContent_ = memberContent_ || keep > 0;
          cut_ = keep < take;
        }
        block_ += take;
        blockLeft_ -= take;
      }
    }
    return Handed(produced, failure_, reason);
  }

 private:
  void NextMember() {
    archive_entry* entry = nullptr;
    const int result = archive_read_next_header(archive_, &entry);
    if (result == ARCHIVE_EOF) {
      finished_ = true;
      DrainSource();
      return;
    }
    // A warning here concerns the header (a name the locale cannot show), not the
    // content.
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN) {
      failure_ = Failure(false);
      return;
    }
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) name = archive_entry_pathname(entry);
    member_ = name != nullptr ? name : "";
    // A hard link's content is another member's, stored once.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return;
    }
    inMember_ = true;
    cut_ = false;
    memberContent_ = false;
    memberOffset_ = 0;
    blockLeft_ = 0;
  }

  // The archive ends before its source does (a tar stops at its closing blocks): the
  // rest of a gzip source is still read, so that a cut or a checksum that does not
  // match at its end fails the read.
  void DrainSource() {
    if (!source_) return;
    for (;;) {
      std::string reason;
      const std::ptrdiff_t got = source_->Read(input_.data(), input_.size(), &reason);
      if (got == 0) return;
      if (got < 0) {
        failure_ = reason;
        return;
      }
    }
  }

  void NextBlock() {
    const void* data = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int result = archive_read_data_block(archive_, &data, &size, &offset);
    if (result == ARCHIVE_EOF) {
      inMember_ = false;
      lineEndDue_ = membersApart_ && memberContent_;
      return;
    }
    // A warning here is a fault in the member's data, a checksum that does not match
    // its bytes among them, often told only after the bytes were handed out: it
    // fails the read all the same.
    if (result != ARCHIVE_OK) {
      failure_ = Failure(true);
      return;
    }
    // A hole in a sparse member reads as zero bytes: the content ends there.
    if (offset > memberOffset_) cut_ = true;
    memberOffset_ = offset + static_cast<la_int64_t>(size);
    block_ = static_cast<const char*>(data);
    blockLeft_ = size;
  }

  std::string Failure(bool inMember) const {
    std::string reason = kCorrupt;
    // A stream's one member has no name worth giving.
    const bool named = format_ == Format::kZip || format_ == Format::kSevenZip ||
                       format_ == Format::kTar || archive_format(archive_) != ARCHIVE_FORMAT_RAW;
    if (named && !member_.empty()) {
      reason += inMember ? " in member " : " after member ";
      reason += member_;
    }
    // The system's own reason for a failed read says more than the reader's, as does
    // the gzip reader's around a tar (with the member it stopped in).
    if (!readFailure_.empty()) {
      return source_ && named && inMember && !member_.empty()
                 ? readFailure_ + " in member " + member_
                 : readFailure_;
    }
    const char* detail = archive_error_string(archive_);
    if (detail != nullptr && *detail != '\0') reason += std::string(" (") + detail + ")";
    return reason;
  }

  // Appends the rest of the file to head_. False with failure_ set when a read fails.
  bool ReadWholeHead() {
    for (;;) {
      std::string reason;
      const std::ptrdiff_t got = file_.Read(input_.data(), input_.size(), &reason);
      if (got < 0) {
        failure_ = reason;
        return false;
      }
      if (got == 0) return true;
      head_.insert(head_.end(), input_.data(), input_.data() + got);
    }
  }

  static la_ssize_t ReadInput(archive* a, void* data, const void** buffer) {
    auto* self = static_cast<ArchiveReader*>(data);
    if (self->inMemory_) {
      const la_int64_t n = self->length_ - self->position_;
      *buffer = self->head_.data() + self->position_;
      self->position_ = self->length_;
      return static_cast<la_ssize_t>(n);
    }
    if (self->headUsed_ < self->head_.size()) {
      *buffer = self->head_.data() + self->headUsed_;
      const std::size_t n = self->head_.size() - self->headUsed_;
      self->headUsed_ = self->head_.size();
      return static_cast<la_ssize_t>(n);
    }
    std::string reason;
    const std::ptrdiff_t got =
        self->source_ ? self->source_->Read(self->input_.data(), self->input_.size(), &reason)
                      : self->file_.Read(self->input_.data(), self->input_.size(), &reason);
    if (got < 0) {
      self->readFailure_ = reason;
      archive_set_error(a, EIO, "%s", reason.c_str());
      return ARCHIVE_FATAL;
    }
    self->position_ += got;
    *buffer = self->input_.data();
    return got;
  }

  static la_int64_t SeekInput(archive*, void* data, la_int64_t offset, int whence) {
    auto* self = static_cast<ArchiveReader*>(data);
    la_int64_t to = offset;
    if (whence == SEEK_CUR) to += self->position_;
    if (whence == SEEK_END) to += self->length_;
    to = std::clamp<la_int64_t>(to, 0, self->length_);
    if (!self->inMemory_ && !self->file_.Seek(to)) return ARCHIVE_FATAL;
    self->position_ = to;
    return to;
  }

  static la_int64_t SkipInput(archive* a, void* data, la_int64_t request) {
    auto* self = static_cast<ArchiveReader*>(data);
    const la_int64_t from = self->position_;
    const la_int64_t to = SeekInput(a, data, std::min(request, self->length_ - from), SEEK_CUR);
    return to < 0 ? 0 : to - from;
  }

  platform::InputFile& file_;
  std::unique_ptr<ContentDecoder> source_;
  Format format_;
  bool membersApart_;
  std::vector<char> head_;
  std::size_t headUsed_ = 0;
  std::vector<char> input_;
  bool seekable_ = false;
  // The whole file is in head_ (a 7z archive on a pipe).
  bool inMemory_ = false;
  la_int64_t length_ = -1;
  la_int64_t position_ = 0;
  archive* archive_ = nullptr;
  std::string readFailure_;
  // The member being read.
  std::string member_;
  bool inMember_ = false;
  bool cut_ = false;
  bool memberContent_ = false;
  la_int64_t memberOffset_ = 0;
  const char* block_ = nullptr;
  std::size_t blockLeft_ = 0;
  bool lineEndDue_ = false;
  bool finished_ = false;
  std::string failure_;
};

#endif

#if defined(QUORRIN_HAVE_LZMA)

// An xz stream (or several, one after another, with the zero padding between them
// that the format allows), decoded on whichever thread calls Read. A stream cut into
// blocks, as xz writes on several threads, is decoded on up to `threads` threads, as
// long as their buffers stay within `threadedBytes`; one block at a time otherwise.
class XzDecoder final : public ContentDecoder {
 public:
  // head: the bytes already read from the start of the file.
  XzDecoder(platform::InputFile& file, const char* head, std::size_t headSize, std::size_t piece,
            int threads, std::uint64_t threadedBytes)
      : file_(file), input_(std::max(piece, headSize)) {
    std::memcpy(input_.data(), head, headSize);
    stream_.next_in = input_.data();
    stream_.avail_in = headSize;
    // Fail fast: a fault is told as soon as a thread finds it, not once every block
    // before it has been handed out.
    const std::uint32_t flags = LZMA_CONCATENATED | LZMA_FAIL_FAST;
    lzma_ret result;
    if (threads > 1) {
      lzma_mt options{};
      options.flags = flags;
      options.threads = static_cast<std::uint32_t>(threads);
      options.memlimit_threading = std::max<std::uint64_t>(threadedBytes, 1);
      options.memlimit_stop = UINT64_MAX;
      result = lzma_stream_decoder_mt(&stream_, &options);
    } else {
      result = lzma_stream_decoder(&stream_, UINT64_MAX, flags);
    }
    if (result == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (result != LZMA_OK) failure_ = Corrupt(result);
  }
  XzDecoder(const XzDecoder&) = delete;
  XzDecoder& operator=(const XzDecoder&) = delete;
  ~XzDecoder() override { lzma_end(&stream_); }

  std::ptrdiff_t Read(char* buffer, std::size_t n, std::string* reason) override {
    std::size_t produced = 0;
    while (produced < n && failure_.empty() && !finished_) {
      if (stream_.avail_in == 0 && !inputEnded_ && !Refill()) break;
      stream_.next_out = reinterpret_cast<std::uint8_t*>(buffer + produced);
      stream_.avail_out = n - produced;
      // Told the input has ended, the decoder knows a stream cut short for one.
      const lzma_ret result = lzma_code(&stream_, inputEnded_ ? LZMA_FINISH : LZMA_RUN);
      produced = n - stream_.avail_out;
      switch (result) {
        case LZMA_OK:
          break;
        case LZMA_STREAM_END:
          finished_ = true;
          break;
        case LZMA_BUF_ERROR:
          failure_ = kEndsEarly;
          break;
        case LZMA_MEM_ERROR:
          throw std::bad_alloc();
        default:
          failure_ = Corrupt(result);
          break;
      }
    }
    return Handed(produced, failure_, reason);
  }

 private:
  bool Refill() {
    std::string reason;
    const std::ptrdiff_t got = file_.Read(reinterpret_cast<char*>(input_.data()), input_.size(), &reason);
    if (got < 0) {
      failure_ = reason;
      return false;
    }
    if (got == 0) inputEnded_ = true;
    stream_.next_in = input_.data();
    stream_.avail_in = static_cast<std::size_t>(got);
    return true;
  }

  static std::string Corrupt(lzma_ret result) {
    const char* detail = nullptr;
    switch (result) {
      case LZMA_FORMAT_ERROR: detail = "not an xz stream after its first"; break;
      case LZMA_OPTIONS_ERROR: detail = "xz options this reader does not know"; break;
      case LZMA_DATA_ERROR: detail = "damaged xz data or a checksum that does not match"; break;
      case LZMA_MEMLIMIT_ERROR: detail = "more memory than allowed"; break;
      default: break;
    }
    return detail != nullptr ? std::string(kCorrupt) + " (" + detail + ")" : std::string(kCorrupt);
  }

  platform::InputFile& file_;
  std::vector<std::uint8_t> input_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool inputEnded_ = false;
  bool finished_ = false;
  std::string failure_;
};

#endif

// Content already decompressed to look at, handed out before the rest.
class HeadThenRest final : public ContentDecoder {
 public:
  HeadThenRest(std::string head, std::unique_ptr<ContentDecoder> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}

  std::ptrdiff_t Read(char* buffer, std::size_t n, std::string* reason) override {
    if (used_ == head_.size()) return rest_->Read(buffer, n, reason);
    const std::size_t take = std::min(n, head_.size() - used_);
    std::memcpy(buffer, head_.data() + used_, take);
    used_ += take;
    return static_cast<std::ptrdiff_t>(take);
  }

 private:
  std::string head_;
  std::size_t used_ = 0;
  std::unique_ptr<ContentDecoder> rest_;
};

// A stream's content read as an archive's one member is: it ends before its first
// 0x00 or 0x1A (the rest is still decoded, so that its checksum is checked), and with
// members apart it is followed by a line end of its own.
class OneMember final : public ContentDecoder {
 public:
  OneMember(std::unique_ptr<ContentDecoder> stream, bool apart)
      : stream_(std::move(stream)), apart_(apart) {}

  std::ptrdiff_t Read(char* buffer, std::size_t n, std::string* reason) override {
    while (cut_) {
      const std::ptrdiff_t got = stream_->Read(scratch_.data(), scratch_.size(), reason);
      if (got < 0) return -1;
      if (got == 0) return Ended(buffer, n);
    }
    const std::ptrdiff_t got = stream_->Read(buffer, n, reason);
    if (got < 0) return -1;
    if (got == 0) return Ended(buffer, n);
    const std::size_t made = static_cast<std::size_t>(got);
    const std::size_t keep = ContentLength(buffer, made);
    content_ = content_ || keep > 0;
    if (keep < made) {
      cut_ = true;
      scratch_.resize(std::size_t{64} << 10);
      // Nothing kept from this read: the rest is drained at once.
      if (keep == 0) return Read(buffer, n, reason);
    }
    return static_cast<std::ptrdiff_t>(keep);
  }

 private:
  std::ptrdiff_t Ended(char* buffer, std::size_t n) {
    cut_ = false;
    if (!apart_ || !content_ || n == 0) return 0;
    content_ = false;
    buffer[0] = '\n';
    return 1;
  }

  std::unique_ptr<ContentDecoder> stream_;
  bool apart_;
  bool cut_ = false;
  bool content_ = false;
  std::vector<char> scratch_;
};

// Inflates into a ring of blocks on a thread of its own while the reader takes
// content out of the blocks already full. The reader's thread only copies.
class SourceFile::InflaterAhead {
 public:
  // Throws std::system_error when the thread cannot start.
  InflaterAhead(ContentDecoder& inflater, std::size_t blockSize, std::size_t blockCount)
      : inflater_(inflater), blocks_(blockCount) {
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

  // Bytes inflated per second of the thread's own work so far (not its waits for
  // room in the ring); 0 before its first block.
  double Rate() const {
    const std::int64_t busy = busyNanoseconds_.load(std::memory_order_relaxed);
    return busy > 0 ? static_cast<double>(inflated_.load(std::memory_order_relaxed)) * 1e9 /
                          static_cast<double>(busy)
                    : 0.0;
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
        readBlock_ = (readBlock_ + 1) % blocks_.size();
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
        emptied_.wait(lock, [this] { return stop_ || full_ < blocks_.size(); });
        if (stop_) return;
      }
      Block& block = blocks_[writeBlock];
      const auto start = std::chrono::steady_clock::now();
      try {
        block.result = inflater_.Read(block.bytes.data(), block.bytes.size(), &block.reason);
      } catch (const std::bad_alloc&) {
        block.result = -1;
        block.outOfMemory = true;
      }
      busyNanoseconds_.fetch_add(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count(),
          std::memory_order_relaxed);
      if (block.result > 0) inflated_.fetch_add(block.result, std::memory_order_relaxed);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++full_;
      }
      filled_.notify_one();
      // The end and a failure are the last blocks: the reader stops at them.
      if (block.result <= 0) return;
      writeBlock = (writeBlock + 1) % blocks_.size();
    }
  }

  ContentDecoder& inflater_;
  std::vector<Block> blocks_;
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable emptied_;
  // Guarded by mutex_: blocks full and not yet handed back, and the request to stop.
  std::size_t full_ = 0;
  bool stop_ = false;
  // The thread's: how long it has inflated, and how much.
  std::atomic<std::int64_t> busyNanoseconds_{0};
  std::atomic<std::int64_t> inflated_{0};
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

std::size_t SourceFile::AheadBlocks() const {
  const std::size_t block = std::max(AheadBlock(), kLeastPiece);
  return std::max(kAheadBlocks, ringAhead_ / block);
}

std::size_t SourceFile::BufferBytesAtMost() const {
  return Piece() + kInflateState + AheadBlocks() * AheadBlock();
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
  const std::ptrdiff_t got = ReadHead(file_, peek_.data(), peek_.size(), reason);
  if (got < 0) {
    Close();
    return false;
  }
  peekSize_ = static_cast<std::size_t>(got);
  const Format format = FormatOf(peek_.data(), peekSize_);
  if (format == Format::kPlain) return true;
  if (format == Format::kGzip) {
#if defined(QUORRIN_HAVE_ZLIB)
    auto inflater = std::make_unique<Inflater>(file_, peek_.data(), peekSize_, Piece());
    return TakeStream(std::move(inflater), false, reason);
#else
    Close();
    *reason = kNoDecompressor;
    return false;
#endif
  }
#if defined(QUORRIN_HAVE_LZMA)
  // xz through its own library, which decodes a stream cut into blocks on several
  // threads: libarchive decodes one block at a time.
  if (format == Format::kXz) {
    auto decoder = std::make_unique<XzDecoder>(file_, peek_.data(), peekSize_, Piece(),
                                               decoderThreads_, threadedBytes_);
    return TakeStream(std::move(decoder), true, reason);
  }
#endif
#if defined(QUORRIN_HAVE_LIBARCHIVE)
  auto archive =
      std::make_unique<ArchiveReader>(file_, peek_.data(), peekSize_, format, membersApart_, Piece());
  if (!archive->OpenFailure().empty()) {
    *reason = archive->OpenFailure();
    archive.reset();
    Close();
    return false;
  }
  compressed_ = true;
  inflater_ = std::move(archive);
  peekSize_ = 0;
  return true;
#else
  Close();
  *reason = std::string(FormatName(format)) + " files are not read by this build";
  return false;
#endif
}

// A stream's content, or the tar archive it holds, which shows in the first 512 bytes
// of the content. A failure there is not the opening's: the decoder keeps it for the
// first read. asMember: the content is read as an archive's one member (OneMember), as
// libarchive reads the streams it decodes.
bool SourceFile::TakeStream(std::unique_ptr<ContentDecoder> decoder, bool asMember,
                            std::string* reason) {
  compressed_ = true;
  peekSize_ = 0;
#if defined(QUORRIN_HAVE_LIBARCHIVE)
  std::string head(512, '\0');
  std::size_t decoded = 0;
  std::string later;
  while (decoded < head.size()) {
    const std::ptrdiff_t piece = decoder->Read(head.data() + decoded, head.size() - decoded, &later);
    if (piece <= 0) break;
    decoded += static_cast<std::size_t>(piece);
  }
  head.resize(decoded);
  if (IsTarHeader(head.data(), head.size())) {
    auto archive = std::make_unique<ArchiveReader>(file_, head.data(), head.size(), Format::kTar,
                                                   membersApart_, Piece(), std::move(decoder));
    if (!archive->OpenFailure().empty()) {
      *reason = archive->OpenFailure();
      archive.reset();
      Close();
      return false;
    }
    inflater_ = std::move(archive);
    return true;
  }
  inflater_ = std::make_unique<HeadThenRest>(std::move(head), std::move(decoder));
#else
  (void)reason;
  inflater_ = std::move(decoder);
#endif
  if (asMember) inflater_ = std::make_unique<OneMember>(std::move(inflater_), membersApart_);
  return true;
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
      std::memcpy(buffer, peek_.data() + peekUsed_, take);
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
                       (inflation_ == Inflation::kAuto && platform::UsableProcessors() > 1 &&
                        AheadBlock() >= kLeastPiece);
    if (ahead) {
      try {
        ahead_ = std::make_unique<InflaterAhead>(*inflater_, std::max(AheadBlock(), kLeastPiece),
                                                 AheadBlocks());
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

double SourceFile::InflationRate() const { return ahead_ ? ahead_->Rate() : 0.0; }

bool IsCompressedFile(const std::string& path) {
  // Only a file is looked into: the first bytes of a pipe, once read, would be
  // missing from the run that reads it next.
  if (platform::KindOf(path) != platform::PathKind::kFile) return false;
  platform::InputFile file;
  std::string reason;
  if (!file.Open(path, &reason)) return false;
  char head[512];
  const std::ptrdiff_t got = ReadHead(file, head, sizeof head, &reason);
  return got > 0 && FormatOf(head, static_cast<std::size_t>(got)) != Format::kPlain;
}

}  // namespace quorrin
