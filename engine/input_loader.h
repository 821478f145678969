// The loading phase: every listed file, in list order, joined without separator into
// one byte buffer, each file's content cut before its first 0x00 or 0x1A byte.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_buffer.h"
#include "input_handover.h"
#include "run_state.h"
#include "texts.h"

namespace quorrin {

// A failure that ends the run before anything is written: the message is already in
// the product's words, and names the file and the reason.
// It carries its text and arguments, and is put into the front end's language where
// it is told (what() gives the Chinese).
class RunError : public std::runtime_error {
 public:
  RunError(Text text, std::initializer_list<std::string_view> args)
      : std::runtime_error(Say(Language::kChinese, text, args)),
        text_(text),
        args_(args.begin(), args.end()) {}
  std::string In(Language language) const { return Say(language, text_, args_); }

 private:
  Text text_;
  std::vector<std::string> args_;
};

class SourceFile;
class SearchWhileReading;

// Opens a listed file or a remove-list for its one reading, as SourceFile::Open:
// standard input where path is "-" and the front end has it. The run's stop request
// is watched while the open or a later read waits for a pipe or a terminal: a stop
// during the open ends the program here (ProgramEnd), and a read that fails must go
// to the stop check (ReadFailed) before it is reported.
bool OpenSource(Engine& engine, SourceFile& file, const std::string& path,
                bool detectCompressed, std::string* reason);

// A read of a file opened by OpenSource failed: ends the program when the run was
// stopped meanwhile, throws RunError kReadFailed otherwise.
[[noreturn]] void ReadFailed(Engine& engine, const std::string& path, const std::string& reason);

// With missingInputFails, every listed file that can be looked at without taking its
// bytes (a file, not a pipe or standard input) is opened once before the run reads
// any, so that a missing or unreadable one ends the run before anything else
// happens. Throws RunError naming the file and the reason (UnreadableInputText).
void CheckInputs(Engine& engine);

// The failure of a listed file that cannot be opened, where missingInputFails or
// when it is also the output (writing then would lose its lines): kUnreadableInput or
// kUnreadableOutputInput.
// True when a listed file that cannot be opened fails the run: with
// missingInputFails, in a cascade (where every file has a result to replace), and for
// a file that is also the output.
bool UnreadableInputFails(Engine& engine, const std::string& path);

[[noreturn]] void ThrowUnreadableInput(Engine& engine, const std::string& path,
                                       const std::string& reason);

// Reads the FileList's files and returns their joined contents; in a cascade
// (cascade.h), with a line end after each file whose content ends without one, and
// where each file's content ends in Cascade::contentEnds. Logs
// "\r\n-第 <i> 个文件大小:<size>" per file and sets totalBytes to each file's size
// (-1 for a file that cannot be opened, which contributes nothing; the run goes on,
// unless missingInputFails: then it throws RunError).
// Throws RunError when a file fails part-way through reading, or when the output
// path names a listed file that could not be read: writing then would lose its lines.
// A file too large to hold throws std::bad_alloc.
//
// Under a memory budget (InMemoryInputLimit), once the content read would pass what a
// run in memory may hold, the loading stops there: it returns nothing and sets
// *handover to what it has read, for the external run to go on from.
//
// With `alongside`, a single listed file that is decompressed on a thread of its own
// is cut and searched by it while it is read (search_while_reading.h); it is
// abandoned when the external run takes over.
ByteBuffer LoadInputFiles(Engine& engine, std::unique_ptr<HandedInput>* handover,
                          SearchWhileReading* alongside = nullptr);

// The bytes of [data, data + size) before the first 0x00 or 0x1A.
std::size_t ContentLength(const char* data, std::size_t size);

// True when the first bytes of a file look like UTF-16 text: a byte-order mark
// (FF FE or FE FF), or a 0x00 in the same place of nearly every pair of bytes, as
// letters of the ASCII range have in UTF-16. Such a file is not decoded: its content
// still ends at its first 0x00, and the run logs FileLooksLikeUtf16 after its size.
bool LooksLikeUtf16(const char* head, std::size_t size);

// The log line kFileLooksLikeUtf16 for the file of that number.
std::string FileLooksLikeUtf16(const Engine& engine, int number);

}  // namespace quorrin
