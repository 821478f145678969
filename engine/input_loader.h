// The loading phase: every listed file, in list order, joined without separator into
// one byte buffer, each file's content cut before its first 0x00 or 0x1A byte.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "byte_buffer.h"
#include "input_handover.h"
#include "run_state.h"

namespace quorrin {

// A failure that ends the run before anything is written: the message is already in
// the product's words, and names the file and the reason.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the FileList's files and returns their joined contents. Logs
// "\r\n-第 <i> 个文件大小:<size>" per file and sets totalBytes to each file's size
// (-1 for a file that cannot be opened, which contributes nothing; the run goes on).
// Throws RunError when a file fails part-way through reading, or when the output
// path names a listed file that could not be read: writing then would lose its lines.
// A file too large to hold throws std::bad_alloc.
//
// Under a memory budget (InMemoryInputLimit), once the content read would pass what a
// run in memory may hold, the loading stops there: it returns nothing and sets
// *handover to what it has read, for the external run to go on from.
ByteBuffer LoadInputFiles(Engine& engine, std::unique_ptr<HandedInput>* handover);

// The bytes of [data, data + size) before the first 0x00 or 0x1A.
std::size_t ContentLength(const char* data, std::size_t size);

}  // namespace quorrin
