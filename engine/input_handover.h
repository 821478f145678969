// A listed input as a run reads it in pieces, and what a run in memory hands over to
// the external run when its input turns out larger than its budget allows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "byte_buffer.h"
#include "compressed_input.h"
#include "platform.h"

namespace quorrin {

// Beyond this many listed files, a file is closed between the readings rather than
// take descriptors that the partition files need.
inline constexpr std::size_t kKeptOpen = 64;

struct InputSource {
  std::string path;
  bool standardInput = false;
  // Standard input or a pipe: read once, so the external run copies its content aside
  // on the first pass, and the last pass reads the copy.
  bool readOnce = false;
  std::string copy;
  bool opened = false;
  std::uint64_t content = 0;  // bytes before the cut, as the first reading read them
  bool cut = false;           // the content ended at a 0x00 or 0x1A
  bool utf16 = false;         // its first bytes look like UTF-16 (LooksLikeUtf16)
  // Read to its end and its size logged; else the reading goes on from where `file`
  // stands.
  bool finished = false;
  // The first kKeptOpen files stay open from the first reading to the last, which
  // reads them again through the same descriptor: a file renamed into its place
  // meanwhile is never read. The others are opened again by name. The stamp taken at
  // the first reading tells whether it is the same file, and whether it was written
  // to since.
  std::unique_ptr<SourceFile> file;
  platform::InputFile::Stamp stamp;
  std::size_t start = 0;  // where its content lies in HandedInput::content
};

// What the loading had read when the content passed what the budget lets a run in
// memory hold: the content of the first listed files, joined and cut as everywhere,
// and those files, the last of them possibly not finished.
struct HandedInput {
  ByteBuffer content;
  std::vector<InputSource> sources;
};

}  // namespace quorrin
