// What the command-line tool's shared code (main.cpp, terminal_window.cpp) asks of
// the system it runs on beyond the engine: where its text goes, and on Windows its
// entry, its console's control events, file-name patterns and the user's language
// (windows_console.cpp). On POSIX systems the entry is main() in main.cpp and the
// shell expands patterns before the tool starts.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::cli {

// The tool: its options, the run, the exit status (main.cpp). argv holds UTF-8 on
// every system.
int RunTool(int argc, char** argv);

#ifdef _WIN32
// The help and usage texts with the command as it is typed on Windows, quorrin-cli
// (the window, Quorrin.exe, has the other name): every "quorrin " that begins a line,
// follows a space or a quote; an example's description stays in its column.
std::string InCommandName(std::string_view text);

// Writes UTF-8 text to stdout or stderr. On a console it is shown through the
// console's wide-character calls, so it reads right whatever the console's code page
// is, and "\x1b[K" clears the rest of the line there; redirected to a file or a pipe
// the UTF-8 bytes go out as they are.
void WriteText(std::FILE* stream, std::string_view text);

// Makes Ctrl-C, Ctrl-Break and closing the console set stopRequested, which the run
// takes at its next stop check: it unwinds its files and the tool exits with 130.
// The object must live as long as the process.
void InstallConsoleControlHandler(std::atomic<int>& stopRequested);

// Replaces every name holding * or ? by the files it matches in its folder, in name
// order (letters compared without case, as the file system sorts them), as Windows
// tools do since the command prompt leaves patterns to the program. Folders are not
// matched. Returns false, with the pattern in *unmatched, when one matches nothing.
bool ExpandPatterns(std::vector<std::string>& names, std::string* unmatched);
#else
inline std::string InCommandName(std::string_view text) { return std::string(text); }

inline void WriteText(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}
#endif

}  // namespace quorrin::cli
