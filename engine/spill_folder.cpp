/*
 * Creates the external run's private spill folder and holds the slow, throwing parts of its
 * buffered writer and reader. Every platform failure becomes a RunError that names the parent
 * folder the user gave and the platform's reason. A writer fills its buffer inline and calls Flush
 * and Put only when the buffer is full or at Finish. A reader drains its buffer inline and calls
 * Refill, which keeps unread bytes and reads more from the file.
 */
#include "spill_folder.h"

#include <algorithm>

#include "file_list.h"
#include "input_loader.h"

namespace quorrin::external {

void ThrowSpillFailure(const std::string& folder, const std::string& reason) {
  throw RunError(Text::kSpillWriteFailed, {folder, reason});
}

void ThrowSpillReadFailure(const std::string& folder, const std::string& reason) {
  throw RunError(Text::kSpillReadFailed, {folder, reason});
}

SpillFolder::SpillFolder(const std::string& parent) : parent_(parent) {
  std::string reason;
  if (!platform::MakePrivateFolder(parent, &path_, &reason)) {
    throw RunError(Text::kSpillFolderUnusable, {parent, reason});
  }
}

SpillFolder::~SpillFolder() { platform::RemoveFolder(path_); }

std::string SpillFolder::File(const std::string& name) const {
  return path_ + kPathSeparator + name;
}

SpillWriter::SpillWriter(const SpillFolder& folder, std::string name, std::size_t buffer)
    : folder_(folder), path_(folder.File(name)) {
  std::string reason;
  if (!file_.Create(path_, &reason)) ThrowSpillFailure(folder_.Parent(), reason);
  // A buffer of at least two varints means one Flush always leaves room for Record's number and
  // length, even when the caller asks for a smaller buffer.
  buffer_.Reserve(std::max<std::size_t>(buffer, 2 * kMaxVarint));
}

void SpillWriter::Finish() {
  Flush();
  buffer_.Release();
  std::string reason;
  if (!file_.Close(&reason)) ThrowSpillFailure(folder_.Parent(), reason);
}

void SpillWriter::Flush() {
  Put(buffer_.data(), buffer_.size());
  buffer_.Clear();
}

void SpillWriter::Put(const char* bytes, std::size_t n) {
  std::string reason;
  // Empty writes skip the platform call. fileBytes_ counts both flushed buffers and large Raw
  // blocks written straight through, so FileBytes is the total handed to the file.
  if (n != 0 && !file_.Write(bytes, n, &reason)) ThrowSpillFailure(folder_.Parent(), reason);
  fileBytes_ += n;
}

SpillReader::SpillReader(const SpillFolder& folder, const std::string& path, std::size_t buffer)
    : folder_(folder) {
  std::string reason;
  if (!file_.Open(path, &reason)) ThrowSpillReadFailure(folder_.Parent(), reason);
  // Room for at least four varints, so a Refill that keeps a partial varint of up to kMaxVarint -
  // 1 bytes still has space to read more after it.
  buffer_.Reserve(std::max<std::size_t>(buffer, 4 * kMaxVarint));
}

// Moves what is left to the front and reads after it.
void SpillReader::Refill() {
  // Unread bytes may be the start of a varint or record. Moving them to the front keeps them next
  // to what is read next: with a 40-byte buffer and 3 bytes left, those 3 go to offset 0 and up to
  // 37 new bytes follow.
  const std::size_t left = buffer_.size() - at_;
  std::memmove(buffer_.data(), buffer_.data() + at_, left);
  buffer_.Clear();
  buffer_.Grow(left);
  at_ = 0;
  // A read may return fewer bytes than asked, so this keeps reading until the buffer is full or a
  // read returns 0 at end of file. consumed_ counts every byte read, which Consumed corrects by
  // what is still unread.
  while (buffer_.size() < buffer_.capacity()) {
    std::string reason;
    const std::ptrdiff_t got =
        file_.Read(buffer_.data() + buffer_.size(), buffer_.capacity() - buffer_.size(), &reason);
    if (got < 0) ThrowSpillReadFailure(folder_.Parent(), reason);
    if (got == 0) break;
    buffer_.Grow(static_cast<std::size_t>(got));
    consumed_ += static_cast<Bytes>(got);
  }
}

// The counts are taken after Finish, so FileBytes includes the last flush.
SpillFile Finished(SpillWriter& writer) {
  writer.Finish();
  return {writer.Path(), writer.Records(), writer.LineBytes(), writer.FileBytes()};
}

}  // namespace quorrin::external
