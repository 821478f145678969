// What the front ends do with the list of input files: the default output path, the
// recount after a change of the list, and the Stop command.
#pragma once

#include <string>
#include <vector>

#include "run_state.h"

namespace quorrin {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The first entry, then "+" and the name part (after the last separator) of every
// further entry: D:\dict\a.txt, E:\more\b.txt, F:\c.dic give D:\dict\a.txt+b.txt+c.dic.
// A name longer than a file name may be (kNameMaxBytes) keeps the first name, as many
// of the next as fit, "+...+" and the last name: a.txt+b.txt+...+l.txt; where even the
// first and the last do not fit side by side, the start of the first and the end of
// the last. An empty list gives the empty text. Paths are UTF-8, where the separator
// byte never occurs inside a multi-byte character, and a name is never cut inside one.
std::string DefaultOutputPath(const std::vector<std::string>& entries,
                              char separator = kPathSeparator);

// Puts the default output path into the OutputPathBox, sums the listed files' sizes
// into totalBytes (a file whose size cannot be read counts 0) and logs
// "-全部文件大小:<M>M\r\n".
void RecountFiles(Engine& engine);

// The Stop command: sets stopRequested, unlocks the input controls, disables the
// StopButton and turns the progress refresh off. The run ends at its next stop check.
void RequestStop(Engine& engine);

}  // namespace quorrin
