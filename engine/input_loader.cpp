#include "input_loader.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compressed_input.h"
#include "input_handover.h"
#include "platform.h"
#include "run_services.h"
#include "search_while_reading.h"
#include "window.h"
#include "worker_pool.h"

namespace quorrin {
namespace {

constexpr std::size_t kStreamChunk = std::size_t{1} << 20;

bool IsStandardInput(const Engine& engine, const std::string& path) {
  return path == "-" && engine.window.HasStandardStreams();
}

// A file is read, or looked through, this many bytes at a time, with a look at the
// window's messages and the stop check between: a single read of hundreds of
// megabytes kept the Windows program from honouring Stop for seconds.
constexpr std::size_t kLoadPiece = std::size_t{8} << 20;

enum class ReadEnd { kEnd, kPastLimit, kFailed };

// What a reading learnt of its bytes on the way.
struct ReadFound {
  bool cut = false;    // the content ended at a 0x00 or 0x1A byte
  bool utf16 = false;  // the first bytes read look like UTF-16
};

// The rest of a file whose content has ended, read and dropped, so that the writer
// on its other side is not left blocked.
template <typename Duty>
ReadEnd DrainRest(SourceFile& file, std::string* reason, Duty duty) {
  std::unique_ptr<char[]> scratch(new char[kStreamChunk]);
  std::size_t sinceDuty = 0;
  for (;;) {
    const std::ptrdiff_t got = file.Read(scratch.get(), kStreamChunk, reason);
    if (got < 0) return ReadEnd::kFailed;
    if (got == 0) return ReadEnd::kEnd;
    sinceDuty += static_cast<std::size_t>(got);
    if (sinceDuty >= kLoadPiece) {
      sinceDuty = 0;
      duty();
    }
  }
}

// Reads the file's content into the end of buffer, or, with a limit (>= 0), until
// the buffer holds more than limit bytes. Each piece is looked through as it comes:
// at the content's end (its first 0x00 or 0x1A byte) the buffer ends, and the file
// is read no further, unless a writer on its other side (a pipe, a terminal) waits
// to be read to its end; what follows is then read and dropped, never held (a device
// such as /dev/zero is never read to its end, which it does not have). Returns kFailed
// with *reason on a read error; the bytes read so far are dropped by the caller's
// failure. Calls duty() after every kLoadPiece bytes or so.
template <typename Duty>
ReadEnd ReadWholeFile(SourceFile& file, std::int64_t length, ByteBuffer& buffer, std::int64_t limit,
                      std::string* reason, ReadFound& found, Duty duty) {
  const std::size_t start = buffer.size();
  // Reserving a compressed file's likely content saves the buffer most of its growth
  // by copying.
  if (length < 0 && file.Compressed() && file.FileLength() > 0) {
    length = file.FileLength() * kCompressedContentEstimate;
  }
  // Past the limit nothing more is held: one byte more than it says the content does
  // not fit.
  auto left = [&]() -> std::int64_t {
    return limit < 0 ? std::numeric_limits<std::int64_t>::max()
                     : limit + 1 - static_cast<std::int64_t>(buffer.size());
  };
  if (length > 0) {
    length = std::min(length, left());
    if (static_cast<std::uint64_t>(length) > std::numeric_limits<std::size_t>::max() / 2) {
      throw std::bad_alloc();
    }
    buffer.ReserveMore(static_cast<std::size_t>(length));
  }
  // The bytes at `at` just read: the content may end among them.
  auto arrived = [&](std::size_t at) {
    const std::size_t got = buffer.size() - at;
    const std::size_t keep = ContentLength(buffer.data() + at, got);
    if (at == start || keep < got) found.utf16 = LooksLikeUtf16(buffer.data() + start, buffer.size() - start);
    if (keep == got) return false;
    buffer.Shrink(at + keep);
    found.cut = true;
    return true;
  };
  auto ended = [&] { return file.HasWriter() ? DrainRest(file, reason, duty) : ReadEnd::kEnd; };
  // Read what the size promised, then go on to the real end: a file that grew since
  // it was measured, or a pipe, is read whole all the same. Only a file that turns
  // out longer than its size makes the buffer grow; the end of the others is found
  // with a small read on the side.
  std::size_t sinceDuty = 0;
  for (;;) {
    if (sinceDuty >= kLoadPiece) {
      sinceDuty = 0;
      duty();
    }
    const std::int64_t allowed = left();
    if (allowed <= 0) return ReadEnd::kPastLimit;
    std::size_t room = std::min(buffer.capacity() - buffer.size(), kLoadPiece);
    const std::size_t at = buffer.size();
    if (room == 0) {
      char probe[4096];
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof probe, allowed));
      std::ptrdiff_t got = file.Read(probe, want, reason);
      if (got < 0) return ReadEnd::kFailed;
      if (got == 0) return ReadEnd::kEnd;
      buffer.Append(probe, static_cast<std::size_t>(got));
      if (arrived(at)) return ended();
      buffer.ReserveMore(static_cast<std::size_t>(
          std::min<std::int64_t>(kStreamChunk, std::max<std::int64_t>(left(), 1))));
      continue;
    }
    room = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(std::min<std::size_t>(room, PTRDIFF_MAX)), allowed));
    std::ptrdiff_t got = file.Read(buffer.data() + buffer.size(), room, reason);
    if (got < 0) return ReadEnd::kFailed;
    if (got == 0) return ReadEnd::kEnd;
    buffer.Grow(static_cast<std::size_t>(got));
    sinceDuty += static_cast<std::size_t>(got);
    if (arrived(at)) return ended();
  }
}

// ContentLength of a whole block, looked through a piece at a time by the crew's
// threads, with duty() between the run's thread's pieces (the pages of a mapped file
// are read from the disk as they are touched). Pieces taken after one that ends the
// content are skipped.
template <typename Duty>
std::size_t ContentLengthInPieces(const Crew& crew, const char* data, std::size_t size, Duty duty) {
  const std::size_t pieces = (size + kLoadPiece - 1) / kLoadPiece;
  std::vector<std::size_t> content(pieces, kLoadPiece);
  std::atomic<std::size_t> firstEnded{pieces};
  ForEachPiece(
      crew, pieces, [&](std::size_t) { duty(); },
      [&](std::size_t p, Hand&) {
        if (p > firstEnded.load(std::memory_order_relaxed)) return;
        const std::size_t at = p * kLoadPiece;
        const std::size_t n = std::min(kLoadPiece, size - at);
        content[p] = ContentLength(data + at, n);
        if (content[p] < n) {
          std::size_t seen = firstEnded.load(std::memory_order_relaxed);
          while (p < seen && !firstEnded.compare_exchange_weak(seen, p, std::memory_order_relaxed)) {
          }
        }
      });
  const std::size_t p = firstEnded.load();
  return p == pieces ? size : p * kLoadPiece + content[p];
}

}  // namespace

bool OpenSource(Engine& engine, SourceFile& file, const std::string& path, bool detectCompressed,
                std::string* reason) {
  file.SetStopFlag(&engine.state.stopRequested);
  file.SetDecoderThreads(engine.threads, ThreadedDecoderBytes(engine.memoryBudget.bytes));
  const bool opened = IsStandardInput(engine, path)
                          ? file.OpenStandardInput(detectCompressed, reason)
                          : file.Open(path, detectCompressed, reason);
  if (!opened) CheckStop(engine.state);
  return opened;
}

void ReadFailed(Engine& engine, const std::string& path, const std::string& reason) {
  CheckStop(engine.state);
  throw RunError(Text::kReadFailed, {path, reason});
}

void ThrowUnreadableInput(Engine& engine, const std::string& path, const std::string& reason) {
  throw RunError(IsRunOutput(engine, path) ? Text::kUnreadableOutputInput : Text::kUnreadableInput,
                 {path, reason});
}

bool UnreadableInputFails(Engine& engine, const std::string& path) {
  return engine.missingInputFails || engine.cascade.On() || IsRunOutput(engine, path);
}

void CheckInputs(Engine& engine) {
  if (!engine.missingInputFails) return;
  Window& window = engine.window;
  for (int i = 0, n = window.ItemCount(); i < n; ++i) {
    const std::string path = window.ItemText(i);
    // A pipe is opened once, for its reading; its failure shows there, still before
    // anything is written.
    if (IsStandardInput(engine, path) || platform::KindOf(path) == platform::PathKind::kOther) {
      continue;
    }
    platform::InputFile file;
    std::string reason;
    if (!file.Open(path, &reason)) ThrowUnreadableInput(engine, path, reason);
  }
}

// One pass for both bytes, 16 at a time where the processor has SSE2: two calls of
// memchr read the text twice, and some C runtimes' memchr is slow besides.
// Elsewhere the C library's memchr is the fast way.
std::size_t ContentLength(const char* data, std::size_t size) {
#if defined(__SSE2__)
  std::size_t i = 0;
  const __m128i nul = _mm_setzero_si128();
  const __m128i eof = _mm_set1_epi8(0x1A);
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, nul), _mm_cmpeq_epi8(v, eof))));
    if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits));
  }
  for (; i < size; ++i) {
    if (data[i] == 0x00 || data[i] == 0x1A) return i;
  }
  return size;
#else
  if (size == 0) return 0;
  const void* zero = std::memchr(data, 0x00, size);
  if (zero != nullptr) size = static_cast<std::size_t>(static_cast<const char*>(zero) - data);
  const void* eof = size == 0 ? nullptr : std::memchr(data, 0x1A, size);
  if (eof != nullptr) size = static_cast<std::size_t>(static_cast<const char*>(eof) - data);
  return size;
#endif
}

bool LooksLikeUtf16(const char* head, std::size_t size) {
  const auto byte = [head](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  if (size >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
    return true;
  }
  // The first pairs only: enough to tell, and the look costs nothing.
  const std::size_t pairs = std::min<std::size_t>(size, 256) / 2;
  if (pairs < 4) return false;
  std::size_t zeroFirst = 0, zeroSecond = 0;
  for (std::size_t k = 0; k < pairs; ++k) {
    const bool first = byte(2 * k) == 0, second = byte(2 * k + 1) == 0;
    if (first && !second) ++zeroFirst;
    if (second && !first) ++zeroSecond;
  }
  return std::max(zeroFirst, zeroSecond) * 4 >= pairs * 3;
}

std::string FileLooksLikeUtf16(const Engine& engine, int number) {
  return Say(engine, Text::kFileLooksLikeUtf16, {NumberToText(std::int64_t{number})});
}

ByteBuffer LoadInputFiles(Engine& engine, std::unique_ptr<HandedInput>* handover,
                          SearchWhileReading* alongside) {
  Window& window = engine.window;
  const int n = window.ItemCount();
  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(n));
  std::uint64_t expected = 0;
  for (int i = 0; i < n; ++i) {
    paths.push_back(window.ItemText(i));
    std::int64_t size = IsStandardInput(engine, paths.back())
                            ? -1
                            : platform::FileSizeByName(paths.back());
    if (size > 0) expected += static_cast<std::uint64_t>(size);
  }
  // Under a budget the content read may pass what a run in memory can hold (an input
  // of unknown size, a compressed one, a file grown since it was measured): the files
  // read so far stay open, as the external run that takes over reads them again.
  const std::int64_t limit = InMemoryInputLimit(engine.memoryBudget);
  if (limit >= 0) expected = std::min(expected, static_cast<std::uint64_t>(limit) + 1);

  // A cascade ends every file's last line at the file's end: a line end is added
  // after a file whose content ends without one (what it holds stays as it is: a
  // line end never becomes part of a line, and an empty line is never stored).
  Cascade& cascade = engine.cascade;
  if (cascade.On()) expected += static_cast<std::uint64_t>(n);

  ByteBuffer joined;
  // One allocation for the whole input when the sizes are known; a file that has
  // grown since is still read whole, through ordinary growth.
  if (expected > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
  joined.Reserve(static_cast<std::size_t>(expected));

  auto duty = [&] {
    window.ProcessPendingMessages();
    CheckStop(engine.state);
  };
  std::vector<InputSource> sources;
  for (int i = 0; i < n; ++i) {
    InputSource source;
    source.path = paths[static_cast<std::size_t>(i)];
    source.standardInput = IsStandardInput(engine, source.path);
    source.file = std::make_unique<SourceFile>(SourceFile::Inflation::kAuto,
                                               DecompressorBytes(engine.memoryBudget.bytes));
    SourceFile& file = *source.file;
    const std::string& path = source.path;
    std::string reason;
    source.opened = OpenSource(engine, file, path, engine.readCompressed, &reason);
    std::int64_t length = source.opened ? file.Length() : -1;
    engine.state.totalBytes = length;
    source.start = joined.size();
    // A single file is used where it lies, mapped, when the system can: there is
    // nothing to join it to. Its size at opening is what the run reads.
    char* mapped = (source.opened && n == 1 && length > 0 && (limit < 0 || length <= limit) &&
                    static_cast<std::uint64_t>(length) <= std::numeric_limits<std::size_t>::max())
                       ? file.Map(static_cast<std::size_t>(length))
                       : nullptr;
    bool utf16 = false;
    if (mapped != nullptr) {
      joined =
          ByteBuffer::Adopt(mapped, static_cast<std::size_t>(length), platform::ReleaseMapping);
      utf16 = LooksLikeUtf16(joined.data(), joined.size());
      joined.Shrink(ContentLengthInPieces(engine.LoopCrew(), joined.data(), joined.size(), duty));
    } else if (source.opened) {
      if (limit >= 0) source.stamp = file.TakeStamp();
      const std::size_t start = joined.size();
      // The decompressor's thread starts with the first read.
      const bool searchAlongside = alongside != nullptr && n == 1 && file.Compressed();
      if (searchAlongside) {
        file.SetRingAhead(SearchWhileReading::RingAhead(engine.memoryBudget.bytes, file.FileLength()));
      }
      ReadFound found;
      const ReadEnd end = ReadWholeFile(file, length, joined, limit, &reason, found, [&] {
        duty();
        if (searchAlongside && file.InflatingAhead()) alongside->Arrived(joined, file.InflationRate());
      });
      if (end == ReadEnd::kFailed) ReadFailed(engine, path, reason);
      utf16 = found.utf16;
      source.content = joined.size() - start;
      source.cut = found.cut;
      if (end == ReadEnd::kPastLimit) {
        if (alongside != nullptr) alongside->Abandon();
        source.readOnce =
            source.standardInput || platform::KindOf(source.path) == platform::PathKind::kOther;
        source.utf16 = utf16;
        sources.push_back(std::move(source));
        *handover = std::make_unique<HandedInput>();
        (*handover)->content = std::move(joined);
        (*handover)->sources = std::move(sources);
        return {};
      }
      if (length < 0) engine.state.totalBytes = static_cast<std::int64_t>(source.content);
    } else if (UnreadableInputFails(engine, path)) {
      ThrowUnreadableInput(engine, path, reason);
    }
    if (cascade.On()) {
      // The last file's last line ends at the end of the bytes already.
      if (i + 1 < n && joined.size() > source.start && joined.data()[joined.size() - 1] != '\r' &&
          joined.data()[joined.size() - 1] != '\n') {
        joined.Append("\n", 1);
      }
      cascade.contentEnds.push_back(joined.size());
    }
    Log(engine, Text::kFileSize,
        {NumberToText(std::int64_t{i + 1}), NumberToText(engine.state.totalBytes)});
    if (utf16) window.AppendLog(FileLooksLikeUtf16(engine, i + 1));
    source.finished = true;
    if (limit >= 0 && mapped == nullptr) {
      source.readOnce =
          source.standardInput || platform::KindOf(source.path) == platform::PathKind::kOther;
      if (source.readOnce || sources.size() >= kKeptOpen) {
        source.file.reset();
      } else {
        file.Park();
      }
      sources.push_back(std::move(source));
    } else {
      file.Close();
    }
    window.ProcessPendingMessages();
  }
  return joined;
}

}  // namespace quorrin
