#include "input_loader.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compressed_input.h"
#include "platform.h"
#include "run_services.h"
#include "window.h"
#include "worker_pool.h"

namespace quorrin {
namespace {

constexpr std::size_t kStreamChunk = std::size_t{1} << 20;

// A file is read, or looked through, this many bytes at a time, with a look at the
// window's messages and the stop check between: a single read of hundreds of
// megabytes kept the Windows program from honouring Stop for seconds.
constexpr std::size_t kLoadPiece = std::size_t{8} << 20;

bool IsStandardInput(const Engine& engine, const std::string& path) {
  return path == "-" && engine.window.HasStandardStreams();
}

// Reads the whole file into the end of buffer. Returns false with *reason on a read
// error; the bytes read so far are dropped by the caller's failure.
template <typename Duty>
bool ReadWholeFile(SourceFile& file, std::int64_t length, ByteBuffer& buffer, std::string* reason,
                   Duty duty) {
  // Reserving a compressed file's likely content saves the buffer most of its growth
  // by copying.
  if (length < 0 && file.Compressed() && file.FileLength() > 0) {
    length = file.FileLength() * kCompressedContentEstimate;
  }
  if (length > 0) {
    if (static_cast<std::uint64_t>(length) > std::numeric_limits<std::size_t>::max() / 2) {
      throw std::bad_alloc();
    }
    buffer.ReserveMore(static_cast<std::size_t>(length));
  }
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
    std::size_t room = std::min(buffer.capacity() - buffer.size(), kLoadPiece);
    if (room == 0) {
      char probe[4096];
      std::ptrdiff_t got = file.Read(probe, sizeof probe, reason);
      if (got <= 0) return got == 0;
      buffer.Append(probe, static_cast<std::size_t>(got));
      buffer.ReserveMore(kStreamChunk);
      continue;
    }
    std::ptrdiff_t got = file.Read(buffer.data() + buffer.size(), room, reason);
    if (got < 0) return false;
    if (got == 0) return true;
    buffer.Grow(static_cast<std::size_t>(got));
    sinceDuty += static_cast<std::size_t>(got);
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

ByteBuffer LoadInputFiles(Engine& engine) {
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

  ByteBuffer joined;
  // One allocation for the whole input when the sizes are known; a file that has
  // grown since is still read whole, through ordinary growth.
  if (expected > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
  joined.Reserve(static_cast<std::size_t>(expected));

  const std::string outputPath = window.OutputPathText();
  auto duty = [&] {
    window.ProcessPendingMessages();
    CheckStop(engine.state);
  };
  for (int i = 0; i < n; ++i) {
    const std::string& path = paths[static_cast<std::size_t>(i)];
    SourceFile file;
    std::string reason;
    bool opened = IsStandardInput(engine, path)
                      ? file.OpenStandardInput(engine.readCompressed, &reason)
                      : file.Open(path, engine.readCompressed, &reason);
    std::int64_t length = opened ? file.Length() : -1;
    engine.state.totalBytes = length;
    // A single file is used where it lies, mapped, when the system can: there is
    // nothing to join it to. Its size at opening is what the run reads.
    char* mapped = (opened && n == 1 && length > 0 &&
                    static_cast<std::uint64_t>(length) <= std::numeric_limits<std::size_t>::max())
                       ? file.Map(static_cast<std::size_t>(length))
                       : nullptr;
    if (mapped != nullptr) {
      joined =
          ByteBuffer::Adopt(mapped, static_cast<std::size_t>(length), platform::ReleaseMapping);
      joined.Shrink(ContentLengthInPieces(engine.LoopCrew(), joined.data(), joined.size(), duty));
    } else if (opened) {
      std::size_t start = joined.size();
      if (!ReadWholeFile(file, length, joined, &reason, duty)) {
        throw RunError("读入文件出错：" + path + "（" + reason + "）");
      }
      joined.Shrink(start + ContentLengthInPieces(engine.LoopCrew(), joined.data() + start, joined.size() - start, duty));
      if (length < 0) engine.state.totalBytes = static_cast<std::int64_t>(joined.size() - start);
    } else if (!outputPath.empty() && (path == outputPath || platform::SameFile(path, outputPath))) {
      throw RunError("无法读入文件：" + path + "（" + reason + "）。它也是结果文件，为免丢失数据，没有写入结果。");
    }
    file.Close();
    window.AppendLog("\r\n-第 " + NumberToText(std::int64_t{i + 1}) + " 个文件大小:" +
                     NumberToText(engine.state.totalBytes));
    window.ProcessPendingMessages();
  }
  return joined;
}

}  // namespace quorrin
