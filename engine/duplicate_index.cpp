#include "duplicate_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "platform.h"
#include "run_services.h"
#include "window.h"
#include "worker_pool.h"

namespace quorrin {
namespace {

// Slicing-by-8: tables[0] is the classic byte table; tables[k] advances a byte
// through k further zero bytes, so eight bytes are folded in with eight independent
// lookups instead of a chain of eight dependent ones. The result is the same CRC.
struct CrcTables {
  std::array<std::array<std::uint32_t, 256>, 8> t;
  constexpr CrcTables() : t{} {
    for (std::uint32_t v = 0; v < 256; ++v) {
      std::uint32_t c = v;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][v] = c;
    }
    for (std::uint32_t v = 0; v < 256; ++v) {
      for (int k = 1; k < 8; ++k) t[k][v] = (t[k - 1][v] >> 8) ^ t[0][t[k - 1][v] & 0xFF];
    }
  }
};
constexpr CrcTables kCrc;

std::uint32_t LoadLittle32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Position of the first of keys[from, count) equal to key, or count.
//
// The scans compare whole vectors and mask off what lies past `count`: a bucket's
// key array is always followed by its line places (at least 20 of 4 bytes) in the
// same block, so a vector that starts before `count` is readable to its end.
std::uint32_t FindKeyPortable(const std::uint16_t* keys, std::uint32_t from, std::uint32_t count,
                              std::uint16_t key) {
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi16(static_cast<short>(key));
  for (std::uint32_t k = from; k < count; k += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + k));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + k + 8));
    // One mask bit per key.
    unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, want), _mm_cmpeq_epi16(b, want))));
    if (count - k < 16) hits &= (1u << (count - k)) - 1;
    if (hits != 0) return k + static_cast<std::uint32_t>(std::countr_zero(hits));
  }
  return count;
#else
  for (std::uint32_t k = from; k < count; ++k) {
    if (keys[k] == key) return k;
  }
  return count;
#endif
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Large buckets (tens of millions of lines) make the key scan a real share of the
// search; where the processor has AVX2 it compares thirty-two keys a step.
__attribute__((target("avx2"))) std::uint32_t FindKeyAvx2(const std::uint16_t* keys,
                                                          std::uint32_t from,
                                                          std::uint32_t count,
                                                          std::uint16_t key) {
  const __m256i want = _mm256_set1_epi16(static_cast<short>(key));
  for (std::uint32_t k = from; k < count; k += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + k));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + k + 16));
    // Two mask bits per key.
    std::uint64_t hits =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(a, want))) |
        std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(b, want)))}
            << 32;
    if (count - k < 32) hits &= (std::uint64_t{1} << (2 * (count - k))) - 1;
    if (hits != 0) return k + static_cast<std::uint32_t>(std::countr_zero(hits)) / 2;
  }
  return count;
}

using FindKeyFunction = std::uint32_t (*)(const std::uint16_t*, std::uint32_t, std::uint32_t,
                                          std::uint16_t);
const FindKeyFunction FindKey = [] {
  __builtin_cpu_init();  // this runs among the static constructors
  return __builtin_cpu_supports("avx2") ? FindKeyAvx2 : FindKeyPortable;
}();
#else
constexpr auto FindKey = FindKeyPortable;
#endif

}  // namespace

namespace {

// kAnyCase: every A-Z byte is taken as its a-z (the bytes are read a word at a time,
// and folding is done per byte, so it does not matter which end of a word is which).
template <bool kAnyCase>
std::uint32_t SlicedCrc32(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::uint32_t crc = 0xFFFFFFFFu;
  const auto& t = kCrc.t;
  auto word = [](const unsigned char* at) {
    const std::uint32_t w = LoadLittle32(at);
    if constexpr (kAnyCase) {
      return short_bytes::LowerLetters(w);
    } else {
      return w;
    }
  };
  while (n >= 8) {
    std::uint32_t lo = word(p) ^ crc;
    std::uint32_t hi = word(p + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) {
    unsigned char c = *p++;
    if constexpr (kAnyCase) c = static_cast<unsigned char>(short_bytes::LowerLetter(static_cast<char>(c)));
    crc = t[0][(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace

std::uint32_t Crc32(std::string_view bytes) { return SlicedCrc32<false>(bytes); }
std::uint32_t Crc32AnyCase(std::string_view bytes) { return SlicedCrc32<true>(bytes); }

namespace {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The CRC of at most 16 bytes with carry-less multiplication, where the processor
// has it. The bytes are read as one 16-byte block that ends where they end, the bytes
// in front of them masked to zeros (which leave a CRC register of 0 at 0), so the
// block stands for the text as a polynomial M of degree below 128. The register that
// the text leaves, from a start of 0, is M x^32 mod P, reached in three steps, each
// in the bit-reflected order of the CRC:
//   M = Mh x^64 + Ml, and Mh x^96 = Mh x^95 x, so M x^32 = Mh (x^95 mod P) x + Ml x^32
//   (T, below x^96); T = Th x^64 + Tl becomes Th (x^63 mod P) x + Tl (U, below x^64);
//   U mod P by Barrett's reduction with floor(x^64 / P).
// A reflected 64 x 64 product comes out one degree short, which the x in each step
// makes up. The start value's share (what n zero bytes make of it) is added last,
// as the register is linear in its start and its bytes.
struct ClmulConstants {
  std::uint64_t x95, x63;  // x^95 and x^63 mod P, reflected
  std::uint64_t mu, p;     // floor(x^64 / P) and P, reflected 33-bit
  std::array<std::uint32_t, 17> zeros;  // the register after n zero bytes from the start value
  constexpr ClmulConstants() : x95(0), x63(0), mu(0x1F7011641u), p(0x1DB710641u), zeros{} {
    std::uint32_t r = 0x80000000u;  // x^0
    for (int d = 1; d <= 95; ++d) {
      r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0u);
      if (d == 63) x63 = r;
    }
    x95 = r;
    std::uint32_t c = 0xFFFFFFFFu;
    for (int n = 0; n <= 16; ++n) {
      zeros[n] = c;
      c = kCrc.t[0][c & 0xFF] ^ (c >> 8);
    }
  }
};
constexpr ClmulConstants kClmul;
// 16 zero bytes, then 16 of 0xFF: the 16 from byte n on keep the last n of a block.
alignas(16) constexpr unsigned char kKeepLast[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// CRC-32 of the n <= 16 bytes that end at `end`; the 16 bytes before `end` are readable.
// kAnyCase: of those bytes with every A-Z made a-z (the zeros in front stay zeros).
template <bool kAnyCase>
__attribute__((target("sse2,pclmul"))) std::uint32_t Crc32Clmul(const char* end, std::size_t n) {
  const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepLast + n));
  __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16)), keep);
  if constexpr (kAnyCase) {
    // Signed comparisons: the bytes 0x80 and above are below 'A' and never change.
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)),
                                        _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
    v = _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
  }
  const __m128i folds = _mm_set_epi64x(static_cast<long long>(kClmul.x63),
                                       static_cast<long long>(kClmul.x95));
  const __m128i barrett =
      _mm_set_epi64x(static_cast<long long>(kClmul.p), static_cast<long long>(kClmul.mu));
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(v, folds, 0x00), _mm_srli_si128(v, 8));
  const __m128i u = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(t, low32), folds, 0x10),
                                  _mm_srli_si128(t, 4));
  const __m128i q = _mm_and_si128(
      _mm_clmulepi64_si128(_mm_and_si128(u, low32), barrett, 0x00), low32);
  const __m128i r = _mm_xor_si128(u, _mm_clmulepi64_si128(q, barrett, 0x10));
  const auto reg = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(r, 4)));
  return reg ^ kClmul.zeros[n] ^ 0xFFFFFFFFu;
}

const bool kHasClmul = [] {
  __builtin_cpu_init();  // this runs among the static constructors
  return __builtin_cpu_supports("pclmul") != 0;
}();
#endif

}  // namespace

std::uint32_t Crc32(std::string_view bytes, std::size_t readableBefore) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  const std::size_t n = bytes.size();
  if (kHasClmul && n <= 16 && n + readableBefore >= 16) {
    return Crc32Clmul<false>(bytes.data() + n, n);
  }
#else
  (void)readableBefore;
#endif
  return Crc32(bytes);
}

std::uint32_t Crc32AnyCase(std::string_view bytes, std::size_t readableBefore) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  const std::size_t n = bytes.size();
  if (kHasClmul && n <= 16 && n + readableBefore >= 16) {
    return Crc32Clmul<true>(bytes.data() + n, n);
  }
#else
  (void)readableBefore;
#endif
  return Crc32AnyCase(bytes);
}

int BucketOf(std::uint32_t crc) {
  std::uint32_t b = crc & 0xFFFFu;
  if (b == 0) b = crc >> 16;
  return b == 0 ? kBucketCount : static_cast<int>(b);
}

namespace {

constexpr std::size_t kBucketsPerGroup = kBucketCount / kBucketGroups;

// Free room a group's block gets when it is made: an eighth of what its arrays need
// (a half in a counting index, whose buckets grow by half at once and which moves its
// side block with every repacking: with an eighth, the fresh memory of those
// repackings cost more than the searches' own work), and never less than room for a
// few grown arrays.
std::size_t BlockUnits(std::size_t live, bool counting) {
  return live + std::max(counting ? live / 2 : live / 8,
                         std::size_t{8} * 3 * (kBucketInitialCapacity + kBucketGrowth));
}

}  // namespace

DuplicateIndex::DuplicateIndex(const LineTable& lines, Letters letters, bool counting)
    : DuplicateIndex(lines,
                     lines.ByteCount() <= std::numeric_limits<std::uint32_t>::max()
                         ? Places::kByOffset
                         : Places::kByIndex,
                     letters, counting) {}

DuplicateIndex::DuplicateIndex(const LineTable& lines, Places places, Letters letters, bool counting)
    : lines_(lines),
      byOffset_(places == Places::kByOffset),
      anyCase_(letters == Letters::kAnyCase),
      counting_(counting),
      buckets_(new Bucket[kBucketCount]),
      groups_(new Group[kBucketGroups]) {
  // Every bucket starts with room for 20 entries, its arrays side by side with its
  // neighbours' in its group's block.
  const std::size_t firstUnits = UnitsFor(kBucketInitialCapacity);
  for (int g = 0; g < kBucketGroups; ++g) {
    Group& group = groups_[g];
    group.live = group.used = kBucketsPerGroup * firstUnits;
    group.capacity = BlockUnits(group.live, counting_);
    group.units.reset(new std::uint16_t[group.capacity]);
    if (counting_) group.side.reset(new std::uint32_t[SideWordsFor(group.capacity)]);
    for (std::size_t k = 0; k < kBucketsPerGroup; ++k) {
      buckets_[static_cast<std::size_t>(g) * kBucketsPerGroup + k] =
          Bucket{0, kBucketInitialCapacity, k * firstUnits};
    }
  }
}

DuplicateIndex::~DuplicateIndex() = default;

void DuplicateIndex::CountsByLine(int group, std::uint32_t* counts) const {
  const int first = group * static_cast<int>(kBucketsPerGroup);
  for (int b = first; b < first + static_cast<int>(kBucketsPerGroup); ++b) {
    const Bucket& bucket = buckets_[b];
    const std::uint32_t* lines = Side(b);
    const std::uint32_t* seen = lines + bucket.capacity;
    // The lines lie anywhere in the table: the writes are asked for some entries
    // ahead, so that they wait for memory side by side.
    constexpr std::uint32_t kAhead = 16;
    for (std::uint32_t k = 0; k < bucket.count; ++k) {
#if defined(__GNUC__)
      if (k + kAhead < bucket.count) __builtin_prefetch(&counts[lines[k + kAhead]], 1);
#endif
      counts[lines[k]] = seen[k];
    }
  }
}

void DuplicateIndex::CountHistogram(int group, std::uint64_t* bins, std::size_t binCount) const {
  const int first = group * static_cast<int>(kBucketsPerGroup);
  for (int b = first; b < first + static_cast<int>(kBucketsPerGroup); ++b) {
    const Bucket& bucket = buckets_[b];
    const std::uint32_t* seen = Side(b) + bucket.capacity;
    for (std::uint32_t k = 0; k < bucket.count; ++k) ++bins[std::min<std::size_t>(seen[k], binCount - 1)];
  }
}

void DuplicateIndex::OfferCounts(int group, const DuplicateFlags& flags, std::uint32_t minCount,
                                 TopLines& top) const {
  const int first = group * static_cast<int>(kBucketsPerGroup);
  for (int b = first; b < first + static_cast<int>(kBucketsPerGroup); ++b) {
    const Bucket& bucket = buckets_[b];
    const std::uint32_t* lines = Side(b);
    const std::uint32_t* seen = lines + bucket.capacity;
    for (std::uint32_t k = 0; k < bucket.count; ++k) {
      // The flag, far away in memory, is read for the lines that may rank alone.
      if (seen[k] >= minCount && top.Takes(seen[k], lines[k]) && flags[lines[k]] == 0) {
        top.Offer(seen[k], lines[k]);
      }
    }
  }
}

void DuplicateIndex::Release() {
  for (int g = 0; g < kBucketGroups; ++g) groups_[g] = Group{};
  chunkWords_.reset();
  chunkWordCount_ = 0;
}

std::uint32_t* DuplicateIndex::ChunkWords(std::size_t words, bool fresh) {
  if (fresh || words > chunkWordCount_) {
    chunkWords_.reset();
    if (words != 0) chunkWords_.reset(new std::uint32_t[words]);
    chunkWordCount_ = words;
  }
  return chunkWords_.get();
}

DuplicateIndex::Lookup DuplicateIndex::Look(std::uint32_t crc) const {
  const Bucket& bucket = BucketFor(crc);
  return {FindKey(KeysFor(crc), 0, bucket.count, KeyOf(crc)), bucket.count};
}

void DuplicateIndex::PrefetchFound(std::uint32_t crc, Lookup look) const {
  const std::uint32_t place = PlaceAt(KeysFor(crc), BucketFor(crc), look.position);
  if (byOffset_) {
    lines_.PrefetchOffset(place);
  } else {
    lines_.PrefetchEntry(place);
  }
}

void DuplicateIndex::PrefetchFoundText(std::uint32_t crc, Lookup look) const {
  if (byOffset_) return;
  lines_.PrefetchText(PlaceAt(KeysFor(crc), BucketFor(crc), look.position));
}

// A chunk's lines meet the buckets of a group in no particular order, and since the
// chunk before, the other groups have pushed this one's block out of the nearer
// caches. Fetching the block in one sweep lets the reads overlap, where the searches
// would otherwise wait for its pieces one at a time.
void DuplicateIndex::PrefetchGroup(int group) const {
#if defined(__GNUC__)
  const char* block = reinterpret_cast<const char*>(groups_[group].units.get());
  const std::size_t bytes = groups_[group].used * sizeof(std::uint16_t);
  for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(block + at);
#else
  (void)group;
#endif
}

// Packs the arrays of a group's buckets, in bucket order, into a new block with free
// room for `extra` more units and then some.
void DuplicateIndex::Repack(Group& group, int firstBucket, std::size_t extra) {
  const std::size_t capacity = BlockUnits(group.live + extra, counting_);
  std::unique_ptr<std::uint16_t[]> units(new std::uint16_t[capacity]);
  std::unique_ptr<std::uint32_t[]> side(counting_ ? new std::uint32_t[SideWordsFor(capacity)] : nullptr);
  std::size_t used = 0;
  for (std::size_t k = 0; k < kBucketsPerGroup; ++k) {
    Bucket& bucket = buckets_[static_cast<std::size_t>(firstBucket) + k];
    CopyArrays(group.units.get() + bucket.start, bucket.capacity, units.get() + used,
               bucket.capacity, bucket.count);
    if (counting_) {
      CopySide(group.side.get() + bucket.start / 3 * 2, bucket.capacity, side.get() + used / 3 * 2,
               bucket.capacity, bucket.count);
    }
    bucket.start = used;
    used += UnitsFor(bucket.capacity);
  }
  group.units = std::move(units);
  group.side = std::move(side);
  group.used = used;
  group.capacity = capacity;
}

void DuplicateIndex::Grow(int bucketIndex) {
  const int firstBucket = bucketIndex & ~static_cast<int>(kBucketsPerGroup - 1);
  Group& group = groups_[bucketIndex >> (16 - kBucketGroupBits)];
  Bucket& bucket = buckets_[bucketIndex];
  const std::uint32_t old = bucket.capacity;
  // A counting bucket moves its side arrays too, more than twice the bytes: it grows
  // by half at once, so that a bucket of n lines is copied some log n times rather
  // than n / 50 (on 50,000,000 lines, one thread's samples of the copies went from
  // 4,800 of 51,900 to 3,400 of 50,500).
  const std::uint32_t grown =
      counting_ ? std::max(old + kBucketGrowth, old + old / 2) : old + kBucketGrowth;
  const std::size_t need = UnitsFor(grown);
  if (group.capacity - group.used < need) Repack(group, firstBucket, need);
  CopyArrays(group.units.get() + bucket.start, old, group.units.get() + group.used, grown,
             bucket.count);
  if (counting_) {
    CopySide(group.side.get() + bucket.start / 3 * 2, old, group.side.get() + group.used / 3 * 2,
             grown, bucket.count);
  }
  bucket.start = group.used;
  bucket.capacity = grown;
  group.used += need;
  group.live += need - UnitsFor(old);
}

std::optional<std::uint32_t> DuplicateIndex::Find(std::uint32_t crc, std::string_view text) const {
  const int bucketIndex = BucketOf(crc) - 1;
  const Bucket& bucket = buckets_[bucketIndex];
  const std::uint16_t* keys = Keys(bucketIndex);
  const std::uint16_t key = KeyOf(crc);
  for (std::uint32_t k = FindKey(keys, 0, bucket.count, key); k < bucket.count;
       k = FindKey(keys, k + 1, bucket.count, key)) {
    const std::uint32_t place = PlaceAt(keys, bucket, k);
    if (StoredLineIs(place, text)) return place;
  }
  return std::nullopt;
}

bool DuplicateIndex::FindOrInsert(std::uint32_t crc, std::uint32_t index, std::uint64_t entry,
                                  Lookup from) {
  const int bucketIndex = BucketOf(crc) - 1;
  Bucket& bucket = buckets_[bucketIndex];
  const std::string_view text = lines_.TextOf(entry);
  const std::uint32_t count = bucket.count;
  const std::uint16_t key = KeyOf(crc);
  std::uint16_t* keys = Keys(bucketIndex);
  std::uint32_t k = from.position < from.seen ? from.position
                                              : FindKey(keys, from.seen, count, key);
  for (; k < count; k = FindKey(keys, k + 1, count, key)) {
    // Same CRC: the texts decide. Different texts with one CRC are both unique.
    if (StoredLineIs(PlaceAt(keys, bucket, k), text)) {
      if (counting_) ++Side(bucketIndex)[bucket.capacity + k];
      return true;
    }
  }
  if (count == bucket.capacity) {
    Grow(bucketIndex);
    keys = Keys(bucketIndex);
  }
  const std::uint32_t place =
      byOffset_ ? static_cast<std::uint32_t>(LineTable::OffsetOf(entry)) : index;
  std::memcpy(keys + PlaceUnit(bucket.capacity, count), &place, sizeof place);
  if (counting_) {
    std::uint32_t* side = Side(bucketIndex);
    side[count] = index;
    side[bucket.capacity + count] = 1;
  }
  keys[count] = key;
  bucket.count = count + 1;
  return false;
}

namespace {

// A bucket only ever meets lines of its own number, in line order, so the buckets
// can be worked through in groups: the lines of a chunk are sorted (stably) by
// group, and each group's lines then search a few hundred buckets that stay in the
// cache, instead of every line fetching its bucket from main memory. Groups share no
// bucket, so threads can take groups side by side. The marking is the same as
// that of one pass in plain line order.
constexpr int kGroups = kBucketGroups;
// Lines per chunk: a quarter of the input, within these bounds. Each chunk walks
// the whole index once, so larger chunks save memory traffic, while the chunk's own
// arrays (12 bytes a line) stay small beside the input.
constexpr Count kMinChunk = Count{1} << 18, kMaxChunk = Count{1} << 23;
// Below this many lines the run's thread searches alone: a worker costs more than it
// saves.
constexpr Count kWorkersFrom = 1 << 16;

std::size_t GroupOf(std::uint32_t crc) { return static_cast<std::size_t>(BucketGroupOf(crc)); }

// A line on its way through the search: its CRC and its index. Kept small, so that
// chunks can be large; its LineTable word is fetched on the way.
struct Probe {
  std::uint32_t crc;
  std::uint32_t line;
};

// Searches one group's probes in order and marks the duplicates; returns the number
// of unique lines. afterLine() runs after every line and returns false to give up.
//
// Within a group the buckets are at hand; what lies far away is the text of a line
// and of its earlier copy. A random read from main memory takes hundreds of
// nanoseconds here, so the scan works as a pipeline over the probes ahead: kLook
// probes ahead it searches the bucket and asks for the line's table word and, when a
// CRC is found, for the earlier copy's text (in inputs of 4 GiB and more, for its
// table word first); kFetch probes ahead it asks for the line's text and what else is
// still missing; at the probe's turn it compares them. Every line's text is fetched,
// not only those with a CRC found: a word list repeats many lines soon after their
// first occurrence, and the first copy's text is then still in the cache.
template <typename AfterLine>
Count SearchGroup(DuplicateIndex& index, const LineTable& lines, DuplicateFlags& flags,
                  const Probe* probes, std::size_t count, AfterLine afterLine) {
  constexpr std::size_t kLook = 48, kFetch = 20, kRing = 64;
  DuplicateIndex::Lookup looks[kRing];
  auto look = [&](std::size_t q) {
    DuplicateIndex::Lookup found = index.Look(probes[q].crc);
    looks[q % kRing] = found;
    lines.PrefetchEntry(probes[q].line);
    if (found.position < found.seen) index.PrefetchFound(probes[q].crc, found);
  };
  auto fetch = [&](std::size_t q) {
    const DuplicateIndex::Lookup& found = looks[q % kRing];
    lines.PrefetchText(probes[q].line);
    if (found.position < found.seen) index.PrefetchFoundText(probes[q].crc, found);
  };
  for (std::size_t q = 0; q < kLook && q < count; ++q) look(q);
  for (std::size_t q = 0; q < kFetch && q < count; ++q) fetch(q);

  Count unique = 0;
  for (std::size_t q = 0; q < count; ++q) {
    if (q + kLook < count) look(q + kLook);
    if (q + kFetch < count) fetch(q + kFetch);
    // The LineTable holds no empty line, so every probe is a line to look up.
    const Probe& probe = probes[q];
    if (index.FindOrInsert(probe.crc, probe.line, lines.Entry(probe.line), looks[q % kRing])) {
      flags[probes[q].line] = 1;
    } else {
      ++unique;
    }
    if (!afterLine()) break;
  }
  return unique;
}

}  // namespace

namespace {

// The CRCs and the grouping of a chunk are worked in pieces of this many lines by
// every thread; the groups' searches are pieces of their own.
constexpr std::size_t kProbePiece = std::size_t{1} << 16;

// The scan over the lines from `from` on, chunk by chunk: CRCs, grouping, then the
// groups. The run's thread looks at messages and honours a stop after every line it
// searches, and with `progress` reports it.
Count CountUnique(DuplicateIndex& index, const LineTable& lines, DuplicateFlags& flags,
                  RunState& state, Window& window, const Crew& wholeCrew, Count from,
                  bool progress) {
  const Count n = lines.size();
  // A step of a search made while the input is read (without progress) is one chunk
  // where it can be: the index is walked once a chunk. The last search keeps to the
  // chunks of a whole one, whose arrays the run's peak of memory allows for.
  const Count chunk = std::clamp(progress ? n / 4 : n - from, kMinChunk, kMaxChunk);
  const std::size_t chunkLines = static_cast<std::size_t>(std::min(n - from, chunk));
  // A chunk's CRCs, then its probes of two words each.
  std::uint32_t* const crcs = index.ChunkWords(3 * chunkLines, progress);
  Probe* const probes = reinterpret_cast<Probe*>(crcs + chunkLines);
  const Crew crew = wholeCrew.For(static_cast<std::size_t>(n), kWorkersFrom);
  // The size of every group in each piece, then where the piece's share of the group
  // starts.
  using GroupCounts = std::array<std::size_t, kGroups>;
  std::vector<GroupCounts> inPiece((chunkLines + kProbePiece - 1) / kProbePiece);

  const LoopDuty betweenPieces = [&](std::size_t) {
    CheckStop(state);
    window.ProcessPendingMessages();
  };
  Count unique = 0;
  Count searched = from;  // lines of the chunks before
  for (Count first = from; first < n; first += chunk) {
    const std::size_t total = static_cast<std::size_t>(std::min(n, first + chunk) - first);
    const std::size_t pieces = (total + kProbePiece - 1) / kProbePiece;
    auto pieceLines = [&](std::size_t p, auto take) {
      for (std::size_t k = p * kProbePiece, end = std::min(total, k + kProbePiece); k < end; ++k) {
        take(k);
      }
    };

    // The CRC of every line of the chunk, and the size of every group in each piece.
    // The CRC function is chosen once a piece, so that the line loop calls it directly.
    auto crcsOfPiece = [&](std::size_t p, auto crcOf) {
      GroupCounts& counts = inPiece[p];
      counts.fill(0);
      pieceLines(p, [&](std::size_t k) {
        const std::string_view line = lines.Line(first + static_cast<Count>(k));
        const std::uint32_t crc = crcOf(line, static_cast<std::size_t>(line.data() - lines.Bytes()));
        crcs[k] = crc;
        ++counts[GroupOf(crc)];
      });
    };
    ForEachPiece(crew, pieces, betweenPieces, [&](std::size_t p, Hand&) {
      if (index.AnyCase()) {
        crcsOfPiece(p, [](std::string_view line, std::size_t before) { return Crc32AnyCase(line, before); });
      } else {
        crcsOfPiece(p, [](std::string_view line, std::size_t before) { return Crc32(line, before); });
      }
    });
    // The lines sorted by group, each piece into its own share of every group, the
    // pieces in line order, so each group keeps line order.
    std::array<std::size_t, kGroups + 1> groupStart;  // group g: [start[g], start[g + 1])
    std::size_t start = 0;
    for (int g = 0; g < kGroups; ++g) {
      groupStart[static_cast<std::size_t>(g)] = start;
      for (std::size_t p = 0; p < pieces; ++p) {
        const std::size_t count = inPiece[p][static_cast<std::size_t>(g)];
        inPiece[p][static_cast<std::size_t>(g)] = start;
        start += count;
      }
    }
    groupStart[kGroups] = start;
    ForEachPiece(crew, pieces, betweenPieces, [&](std::size_t p, Hand&) {
      GroupCounts& next = inPiece[p];
      pieceLines(p, [&](std::size_t k) {
        const Count line = first + static_cast<Count>(k);
        probes[next[GroupOf(crcs[k])]++] = Probe{crcs[k], static_cast<std::uint32_t>(line)};
      });
    });

    // The groups, each a piece (groups share no bucket); the run's thread alone takes
    // them all as one.
    const std::size_t groupsPerPiece = crew.threads > 1 ? 1 : kGroups;
    std::array<Count, kGroups> uniqueIn{};
    ForEachPiece(
        crew, kGroups / groupsPerPiece,
        [&](std::size_t ticked) {
          if (progress) {
            state.currentIndex.store(searched + static_cast<Count>(ticked), std::memory_order_relaxed);
          }
          CheckStop(state);
          window.ProcessPendingMessages();
        },
        [&](std::size_t piece, Hand& hand) {
          bool going = true;
          for (std::size_t g = piece * groupsPerPiece; going && g < (piece + 1) * groupsPerPiece; ++g) {
            index.PrefetchGroup(static_cast<int>(g));
            uniqueIn[g] = SearchGroup(index, lines, flags, probes + groupStart[g],
                                      groupStart[g + 1] - groupStart[g], [&] {
                                        going = hand.Tick();
                                        return going;
                                      });
          }
        });
    for (Count found : uniqueIn) unique += found;
    searched += static_cast<Count>(total);
  }
  // The last search into the index gives its chunk's arrays back at once: the phases
  // after it have the memory.
  if (progress) {
    state.currentIndex.store(n + 1, std::memory_order_relaxed);
    index.ChunkWords(0, true);
  }
  return unique;
}

}  // namespace

Count MarkDuplicates(Engine& engine, DuplicateIndex& index) {
  const LineTable& lines = engine.lineTable;
  const Count n = lines.size();
  if (static_cast<std::uint64_t>(n) > std::numeric_limits<std::uint32_t>::max()) {
    throw std::bad_alloc();
  }
  return CountUnique(index, lines, engine.duplicateFlags, engine.state, engine.window,
                     engine.LoopCrew(), 0, true);
}

Count MarkMoreDuplicates(Engine& engine, DuplicateIndex& index, Count from, bool progress) {
  const LineTable& lines = engine.lineTable;
  const Count n = lines.size();
  if (static_cast<std::uint64_t>(n) > std::numeric_limits<std::uint32_t>::max()) {
    throw std::bad_alloc();
  }
  engine.duplicateFlags.resize(static_cast<std::size_t>(n), 0);
  return CountUnique(index, lines, engine.duplicateFlags, engine.state, engine.window,
                     engine.LoopCrew(), from, progress);
}

// Each group's lines by the run's threads side by side.
void CountLines(Engine& engine, const DuplicateIndex& index) {
  std::vector<std::uint32_t>& counts = engine.lineCounts;
  counts.resize(engine.duplicateFlags.size());
  ForEachPiece(
      engine.LoopCrew(), kBucketGroups,
      [&](std::size_t) {
        engine.window.ProcessPendingMessages();
        CheckStop(engine.state);
      },
      [&](std::size_t group, Hand&) { index.CountsByLine(static_cast<int>(group), counts.data()); });
}

// Each group's best on the run's threads side by side, then the best of theirs. A
// group alone would keep the lines asked for from its own, far more than the top
// holds; a histogram of the counts first says how often the last line of the top
// occurs at least, and lines that occur less are passed over. Where the lists or the
// bounds leave out so many of the others that too few remain, the count goes down.
void RankTopLines(Engine& engine, const DuplicateIndex& index) {
  const std::uint64_t limit = static_cast<std::uint64_t>(std::max<std::int64_t>(engine.topLines, 0));
  const Crew crew = engine.LoopCrew();
  const LoopDuty duty = [&](std::size_t) {
    engine.window.ProcessPendingMessages();
    CheckStop(engine.state);
  };
  constexpr std::size_t kBins = 1024;
  std::vector<std::array<std::uint64_t, kBins>> histograms(kBucketGroups);
  ForEachPiece(crew, kBucketGroups, duty, [&](std::size_t group, Hand&) {
    histograms[group].fill(0);
    index.CountHistogram(static_cast<int>(group), histograms[group].data(), kBins);
  });
  std::array<std::uint64_t, kBins> lines{};
  for (const auto& histogram : histograms) {
    for (std::size_t c = 0; c < kBins; ++c) lines[c] += histogram[c];
  }
  std::vector<RankedLine> best;
  for (std::uint64_t wanted = limit;;) {
    // The most occurrences that at least `wanted` lines have.
    std::uint32_t minCount = 1;
    std::uint64_t atLeast = 0;
    for (std::size_t c = kBins - 1; c > 1; --c) {
      atLeast += lines[c];
      if (atLeast >= wanted) {
        minCount = static_cast<std::uint32_t>(c);
        break;
      }
    }
    std::vector<TopLines> tops(kBucketGroups, TopLines(limit));
    ForEachPiece(crew, kBucketGroups, duty, [&](std::size_t group, Hand&) {
      index.OfferCounts(static_cast<int>(group), engine.duplicateFlags, minCount, tops[group]);
    });
    best.clear();
    for (TopLines& top : tops) {
      std::vector<RankedLine> ranked = top.TakeRanked();
      best.insert(best.end(), ranked.begin(), ranked.end());
    }
    if (best.size() >= limit || minCount == 1) break;
    wanted = 2 * wanted + (limit - best.size());
  }
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, best.size()));
  std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(keep), best.end(), RankOrder{});
  best.resize(keep);
  engine.topRanked = std::move(best);
}

Count MarkDuplicates(Engine& engine) {
  DuplicateIndex index(engine.lineTable, LettersOf(engine), engine.Counting());
  Count unique = MarkDuplicates(engine, index);
  if (engine.Counting()) CountLines(engine, index);
  index.Release();
  platform::ReturnFreedMemory();
  return unique;
}

}  // namespace quorrin
