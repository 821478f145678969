// Cutting file names to a length. Names are UTF-8 on every system: a cut never falls
// inside a character, where the bytes left would not be a name the system accepts
// (Windows) or shows (everywhere else).
#pragma once

#include <cstddef>
#include <string>

namespace quorrin {

// The longest name, in bytes, that every file system of the systems the engine runs
// on accepts (255 UTF-16 units on Windows: at least as many bytes of UTF-8).
inline constexpr std::size_t kNameMaxBytes = 255;

namespace file_names_detail {
inline bool Continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace file_names_detail

// The first bytes of text, at most n, ending at a character's end.
inline std::string FirstBytes(const std::string& text, std::size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && file_names_detail::Continues(text[n])) --n;
  return text.substr(0, n);
}

// The last bytes of text, at most n, starting at a character's start.
inline std::string LastBytes(const std::string& text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t from = text.size() - n;
  while (from < text.size() && file_names_detail::Continues(text[from])) ++from;
  return text.substr(from);
}

}  // namespace quorrin
