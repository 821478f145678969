// An owned, growable block of bytes whose new space is left uninitialised: the
// buffers of a run hold tens or hundreds of megabytes, and every byte of them is
// written by a read or a copy before it is looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace quorrin {

// Releases a ByteBuffer's block: with std::free, or with the function of a block the
// buffer took over (a file's mapping).
struct ByteBlockRelease {
  void (*free)(char*, std::size_t) = nullptr;
  std::size_t n = 0;
  void operator()(char* p) const {
    if (free != nullptr) {
      free(p, n);
    } else {
      std::free(p);
    }
  }
};

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept { *this = std::move(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  // Takes over n bytes at p that free(p, n) gives back (a file's mapping). They may
  // be read-only: growing the buffer copies them, and nothing else writes them.
  using Free = void (*)(char*, std::size_t);
  static ByteBuffer Adopt(char* p, std::size_t n, Free free) {
    ByteBuffer b;
    b.data_ = std::unique_ptr<char[], ByteBlockRelease>(p, ByteBlockRelease{free, n});
    b.size_ = b.capacity_ = n;
    return b;
  }

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }

  // Makes room for at least n bytes in all; keeps the content. Throws std::bad_alloc.
  //
  // A block of its own that holds bytes grows where it lies when the allocator can do
  // that: a large one (content of unknown length, from a pipe, grows to hundreds of
  // megabytes) then keeps its pages and is given more, where a copy would hold the
  // old and the new block at once and touch every byte again.
  void Reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (size_ != 0 && data_.get_deleter().free == nullptr) {
      char* grown = static_cast<char*>(std::realloc(data_.get(), n));
      if (grown == nullptr) throw std::bad_alloc();
      static_cast<void>(data_.release());
      data_.reset(grown);
      capacity_ = n;
      return;
    }
    char* fresh = static_cast<char*>(std::malloc(n));
    if (fresh == nullptr) throw std::bad_alloc();
    std::unique_ptr<char[], ByteBlockRelease> bigger(fresh);
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = n;
  }

  // Room for n more bytes, growing geometrically so that appends stay linear.
  void ReserveMore(std::size_t n) {
    if (n > kMaxSize - size_) throw std::bad_alloc();
    std::size_t want = size_ + n;
    if (want <= capacity_) return;
    std::size_t grown = capacity_ < kMaxSize / 2 ? capacity_ * 2 : kMaxSize;
    Reserve(want > grown ? want : grown);
  }

  void Append(const char* bytes, std::size_t n) {
    ReserveMore(n);
    if (n != 0) std::memcpy(data_.get() + size_, bytes, n);
    size_ += n;
  }
  void Append(std::string_view text) { Append(text.data(), text.size()); }

  // The caller wrote n bytes at data() + size() (after reserving them).
  void Grow(std::size_t n) { size_ += n; }
  void Shrink(std::size_t newSize) {
    if (newSize < size_) size_ = newSize;
  }
  void Clear() { size_ = 0; }
  void Release() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  static constexpr std::size_t kMaxSize = static_cast<std::size_t>(PTRDIFF_MAX);
  std::unique_ptr<char[], ByteBlockRelease> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quorrin
