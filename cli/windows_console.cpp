// quorrin-cli.exe's entry and its dealings with the Windows console. The tool itself
// is main.cpp's RunTool, the same as on Linux.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console.h"
#include "message_language.h"
#include "platform.h"

namespace quorrin::cli {
namespace {

// The console behind a standard stream, or nullptr when the stream goes to a file, a
// pipe or nowhere.
HANDLE ConsoleOf(std::FILE* stream) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) {
    return nullptr;
  }
  return handle;
}

void WriteToConsole(HANDLE console, std::wstring_view text) {
  while (!text.empty()) {
    DWORD put = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 16384));
    if (!WriteConsoleW(console, text.data(), piece, &put, nullptr) || put == 0) return;
    text.remove_prefix(put);
  }
}

// What "\x1b[K" asks of a terminal, done with the console's own calls, which every
// console has (escape sequences only the newer ones understand).
void ClearRestOfLine(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(console, &info)) return;
  const DWORD rest = static_cast<DWORD>(std::max(0, info.dwSize.X - info.dwCursorPosition.X));
  DWORD done = 0;
  FillConsoleOutputCharacterW(console, L' ', rest, info.dwCursorPosition, &done);
  FillConsoleOutputAttribute(console, info.wAttributes, rest, info.dwCursorPosition, &done);
}

std::atomic<int>* gStopRequested = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (gStopRequested != nullptr) gStopRequested->store(1, std::memory_order_relaxed);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Closing the console (and logging off, shutting down) ends the process as soon as
  // this handler returns, or some seconds after the event at the latest. Until then
  // the run has the time to reach its next stop check and unwind: its temporary files
  // go, and its exit ends the process, this thread with it.
  Sleep(INFINITE);
  return TRUE;
}

// Case-blind, ordinal: the order in which the file system lists a folder.
bool NameBefore(const std::wstring& a, const std::wstring& b) {
  const int order = CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                         static_cast<int>(b.size()), TRUE);
  if (order != CSTR_EQUAL) return order == CSTR_LESS_THAN;
  return a < b;
}

}  // namespace

std::string InCommandName(std::string_view text) {
  constexpr std::string_view kName = "quorrin ", kWindowsName = "quorrin-cli ";
  constexpr std::size_t kLonger = kWindowsName.size() - kName.size();
  std::string out;
  std::size_t lineStart = 0;
  bool renamedInLine = false;
  for (std::size_t i = 0; i < text.size();) {
    const bool atWordStart = i == lineStart || text[i - 1] == ' ' || text[i - 1] == '\'';
    if (atWordStart && text.substr(i, kName.size()) == kName) {
      out += kWindowsName;
      i += kName.size();
      renamedInLine = true;
      continue;
    }
    // The first wide gap after the renamed command is the description's column.
    if (renamedInLine && text.substr(i, kLonger + 2) == std::string(kLonger + 2, ' ')) {
      i += kLonger;
      renamedInLine = false;
      continue;
    }
    if (text[i] == '\n') {
      lineStart = i + 1;
      renamedInLine = false;
    }
    out += text[i++];
  }
  return out;
}

void WriteText(std::FILE* stream, std::string_view text) {
  HANDLE console = ConsoleOf(stream);
  if (console == nullptr) {
    std::fwrite(text.data(), 1, text.size(), stream);
    return;
  }
  std::fflush(stream);
  constexpr std::string_view kClearLine = "\x1b[K";
  for (;;) {
    const std::size_t clear = text.find(kClearLine);
    WriteToConsole(console, platform::Widen(text.substr(0, clear)));
    if (clear == std::string_view::npos) return;
    ClearRestOfLine(console);
    text.remove_prefix(clear + kClearLine.size());
  }
}

void InstallConsoleControlHandler(std::atomic<int>& stopRequested) {
  gStopRequested = &stopRequested;
  // A program started in a new process group begins with Ctrl-C ignored; this tool
  // takes it wherever it was started.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool ExpandPatterns(std::vector<std::string>& names, std::string* unmatched) {
  std::vector<std::string> expanded;
  for (const std::string& name : names) {
    if (name.find_first_of("*?") == std::string::npos) {
      expanded.push_back(name);
      continue;
    }
    const std::wstring pattern = platform::Widen(name);
    const std::size_t cut = pattern.find_last_of(L"\\/:");
    const std::wstring folder =
        cut == std::wstring::npos ? std::wstring() : pattern.substr(0, cut + 1);
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
          found.push_back(entry.cFileName);
      } while (FindNextFileW(search, &entry));
      FindClose(search);
    }
    if (found.empty()) {
      *unmatched = name;
      return false;
    }
    std::sort(found.begin(), found.end(), NameBefore);
    for (const std::wstring& file : found) expanded.push_back(platform::Narrow(folder + file));
  }
  names = std::move(expanded);
  return true;
}

}  // namespace quorrin::cli

// The Windows counterpart of choosing the messages' language by the locale: the
// user's display language, Chinese for any of its Chinese variants.
quorrin::Language quorrin::MessageLanguage() {
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE ? Language::kChinese
                                                                    : Language::kEnglish;
}

// The arguments arrive as UTF-16, so that every file name reaches the tool whatever
// the system's ANSI code page; the tool takes them as UTF-8, like every path the
// engine sees.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(quorrin::platform::Narrow(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return quorrin::cli::RunTool(argc, pointers.data());
}
