// Content that arrives in pieces, gathered into blocks of whole lines that threads can
// cut and work on apart from one another, in the line rule of line_splitter.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <utility>

#include "byte_buffer.h"
#include "line_splitter.h"

namespace quorrin {

// Calls visit(bytes, n) for every non-empty line of a block, in order; the block's
// last line may lack its terminator.
template <typename Visit>
void ForEachLineIn(const char* data, std::size_t n, Visit&& visit) {
  std::size_t start = 0;
  ForEachTerminator(data, n, [&](std::size_t t) {
    if (t > start) visit(data + start, t - start);
    start = t + 1;
  });
  if (n > start) visit(data + start, n - start);
}

// Gathers content into blocks of blockBytes that end at their last terminator (the
// last block of all may end without one). A line that does not fit a block of that
// size gets a block of its own, which ends at its terminator: a long block, which the
// caller works on one thread, without copying the line again. Where blocks end
// depends on the content alone, never on the pieces it arrives in, so two readings of
// one content make the same blocks. A line found longer than maxLine makes Feed or
// Finish call tooLong, which must throw; the lines of a block are not measured here
// otherwise (its reader checks each line against maxLine).
class LineBlocks {
 public:
  // ready(block, isLong) takes the block's bytes: it may keep the buffer (moving it
  // out) or leave it, and the gatherer goes on with an empty one (a long block's room
  // is given back either way).
  using Ready = std::function<void(ByteBuffer& block, bool isLong)>;

  LineBlocks(std::size_t blockBytes, std::size_t maxLine, std::function<void()> tooLong, Ready ready)
      : blockBytes_(std::max<std::size_t>(blockBytes, 16)),
        maxLine_(maxLine),
        tooLong_(std::move(tooLong)),
        ready_(std::move(ready)) {}

  // A buffer of blockBytes to fill next (one handed back by the caller).
  void GiveBack(ByteBuffer buffer) {
    buffer.Clear();
    if (spare_.capacity() == 0 && buffer.capacity() == blockBytes_) {
      spare_ = std::move(buffer);
    }
  }

  void Feed(const char* data, std::size_t n) {
    while (n != 0) {
      if (filling_.capacity() == 0) Start();
      if (filling_.capacity() > blockBytes_) {
        // A long line: it runs to the next terminator, which ends its block.
        std::size_t t = 0;
        while (t < n && data[t] != '\r' && data[t] != '\n') ++t;
        if (filling_.size() + t > maxLine_) tooLong_();
        const bool ends = t < n;
        const std::size_t take = ends ? t + 1 : n;
        std::memcpy(filling_.data() + filling_.size(), data, take);
        filling_.Grow(take);
        data += take;
        n -= take;
        if (ends) Hand(filling_.size(), true);
        continue;
      }
      const std::size_t take = std::min(filling_.capacity() - filling_.size(), n);
      std::memcpy(filling_.data() + filling_.size(), data, take);
      filling_.Grow(take);
      data += take;
      n -= take;
      if (filling_.size() == filling_.capacity()) Cut();
    }
  }

  // Hands over what is left: the last lines, the last perhaps unterminated.
  void Finish() {
    if (!filling_.empty()) Hand(filling_.size(), filling_.capacity() > blockBytes_);
    filling_.Release();
  }

 private:
  void Start() {
    if (spare_.capacity() != 0) {
      filling_ = std::move(spare_);
    } else {
      filling_.Reserve(blockBytes_);
    }
    filling_.Clear();
  }

  // The buffer is full: the block ends at its last terminator, and the line after it
  // begins the next. Without one, the line that fills it outgrows the block: the
  // buffer takes room for the longest line at once, untouched until it is read into.
  void Cut() {
    std::size_t end = filling_.size();
    while (end > 0 && filling_.data()[end - 1] != '\r' && filling_.data()[end - 1] != '\n') --end;
    if (end != 0) {
      Hand(end, false);
      return;
    }
    if (filling_.size() > maxLine_) tooLong_();
    filling_.Reserve(std::max(maxLine_, blockBytes_) + 1);
  }

  // Hands [0, end) over and keeps what follows it for the next block.
  void Hand(std::size_t end, bool isLong) {
    ByteBuffer next;
    const std::size_t tail = filling_.size() - end;
    if (tail != 0) {
      if (spare_.capacity() != 0) {
        next = std::move(spare_);
      } else {
        next.Reserve(blockBytes_);
      }
      next.Clear();
      next.Append(filling_.data() + end, tail);
    }
    filling_.Shrink(end);
    ready_(filling_, isLong);
    if (isLong) {
      filling_.Release();
    } else if (filling_.capacity() != 0) {
      GiveBack(std::move(filling_));
      filling_ = ByteBuffer();
    }
    filling_ = std::move(next);
  }

  std::size_t blockBytes_;
  std::size_t maxLine_;
  std::function<void()> tooLong_;
  Ready ready_;
  ByteBuffer filling_;
  ByteBuffer spare_;
};

}  // namespace quorrin
