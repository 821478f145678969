// TEMPORARY SHIM (replaced by the helper's version)
#pragma once
#include <cstdint>
#include <string>
#include "platform.h"
namespace quorrin {
class SourceFile {
 public:
  bool Open(const std::string& path, bool, std::string* reason) { return file_.Open(path, reason); }
  bool OpenStandardInput(bool, std::string*) { return file_.OpenStandardInput(); }
  bool IsOpen() const { return file_.IsOpen(); }
  bool Compressed() const { return false; }
  std::int64_t Length() { return file_.Length(); }
  std::int64_t FileLength() { return file_.Length(); }
  std::ptrdiff_t Read(char* b, std::size_t n, std::string* reason) { return file_.Read(b, n, reason); }
  char* Map(std::size_t n) { return file_.Map(n); }
  void Close() { file_.Close(); }
 private:
  platform::InputFile file_;
};
inline bool IsCompressedFile(const std::string&) { return false; }
}
