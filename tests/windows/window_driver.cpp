// Drives Quorrin.exe through the window system alone, as a person would, and checks
// what it shows and writes.
//
//   window_driver <Quorrin.exe> <window_probe.dll> <screenshot.bmp>
//   window_driver --layout <Quorrin.exe> <window_probe.dll>   (the window's make-up only)
//   window_driver --run <Quorrin.exe> <input file> <output file>   (the benchmark's run)
//
// Prints one "ok" or "not ok" line per check and exits with 1 when any check failed.
// Its scratch files live in a fresh folder under the temporary folder, removed at
// the end. Waits are generous time-outs on a condition, never measurements.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "control_ids.h"
#include "probe_protocol.h"
#include "version.h"

namespace {

using namespace quorrin::ui;
using quorrin::probe::ControlReport;
using quorrin::probe::ProbeReport;

// ---------------------------------------------------------------- reporting

int failures = 0;

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                      nullptr, nullptr);
  return text;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// Control characters shown as escapes, so that a failed text comparison is readable.
std::wstring Shown(const std::wstring& text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    if (c == L'\r') out += L"\\r";
    else if (c == L'\n') out += L"\\n";
    else out += c;
  }
  return out + L"\"";
}

void Print(const std::wstring& line) {
  std::string bytes = Utf8(line + L"\n");
  fwrite(bytes.data(), 1, bytes.size(), stdout);
  fflush(stdout);
}

bool Check(bool ok, const std::wstring& what, const std::wstring& detail = L"") {
  if (ok) {
    Print(L"ok - " + what);
  } else {
    ++failures;
    Print(L"not ok - " + what + (detail.empty() ? L"" : L": " + detail));
  }
  return ok;
}

bool CheckText(const std::wstring& actual, const std::wstring& expected, const std::wstring& what) {
  return Check(actual == expected, what, L"got " + Shown(actual) + L", expected " + Shown(expected));
}

template <typename T>
bool CheckEqual(T actual, T expected, const std::wstring& what) {
  return Check(actual == expected, what,
               L"got " + std::to_wstring(actual) + L", expected " + std::to_wstring(expected));
}

std::wstring Hex(unsigned long value) {
  wchar_t text[16];
  swprintf(text, 16, L"0x%08lx", value);
  return text;
}

// Matches text against a pattern in which '#' stands for a decimal number (digits
// with at most one point, optionally negative) and every other character for itself.
bool MatchesPattern(const std::wstring& text, const std::wstring& pattern) {
  size_t t = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == L'#') {
      size_t start = t;
      if (t < text.size() && text[t] == L'-') ++t;
      bool digits = false, point = false;
      while (t < text.size() && (iswdigit(text[t]) || (text[t] == L'.' && !point))) {
        if (text[t] == L'.') point = true;
        else digits = true;
        ++t;
      }
      if (!digits) return false;
      (void)start;
    } else {
      if (t >= text.size() || text[t] != pattern[p]) return false;
      ++t;
    }
  }
  return t == text.size();
}

// ---------------------------------------------------------------- waiting

bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs = 20000) {
  ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    if (condition()) return true;
    if (GetTickCount64() > end) return false;
    Sleep(20);
  }
}

// ---------------------------------------------------------------- files

std::wstring scratch;  // the test's folder, with a trailing backslash

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  size_t at = 0;
  bool ok = true;
  while (ok && at < bytes.size()) {
    DWORD piece = static_cast<DWORD>(bytes.size() - at > (1u << 24) ? (1u << 24) : bytes.size() - at);
    DWORD put = 0;
    ok = WriteFile(h, bytes.data() + at, piece, &put, nullptr) && put == piece;
    at += piece;
  }
  CloseHandle(h);
  return ok;
}

bool ReadBytes(const std::wstring& path, std::string* bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  GetFileSizeEx(h, &size);
  bytes->assign(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  bool ok = bytes->empty() || (ReadFile(h, bytes->data(), static_cast<DWORD>(bytes->size()), &got,
                                        nullptr) && got == bytes->size());
  CloseHandle(h);
  return ok;
}

std::vector<std::wstring> TemporaryFilesIn(const std::wstring& folder) {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW((folder + L".quorrin-*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return found;
  do found.push_back(data.cFileName);
  while (FindNextFileW(search, &data));
  FindClose(search);
  return found;
}

void RemoveFolder(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW((folder + L"*").c_str(), &data);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveFolder(folder + name + L"\\");
      else DeleteFileW((folder + name).c_str());
    } while (FindNextFileW(search, &data));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

// ---------------------------------------------------------------- the program

std::wstring programPath;
std::wstring probePath;

struct Program {
  PROCESS_INFORMATION process = {};
  HWND window = nullptr;
  DWORD thread = 0;

  HWND Control(int id) const { return GetDlgItem(window, id); }
};

struct FindContext {
  DWORD processId;
  const wchar_t* className;
  const wchar_t* title;  // nullptr: any
  HWND found;
};

BOOL CALLBACK FindTopLevel(HWND window, LPARAM data) {
  auto* context = reinterpret_cast<FindContext*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != context->processId || !IsWindowVisible(window)) return TRUE;
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (lstrcmpW(name, context->className) != 0) return TRUE;
  if (context->title != nullptr) {
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    if (lstrcmpW(title, context->title) != 0) return TRUE;
  }
  context->found = window;
  return FALSE;
}

HWND FindWindowOf(DWORD processId, const wchar_t* className, const wchar_t* title) {
  FindContext context = {processId, className, title, nullptr};
  EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&context));
  return context.found;
}

HWND WaitForDialog(const Program& program, const wchar_t* title, DWORD timeoutMs = 20000) {
  HWND dialog = nullptr;
  WaitUntil([&] { return (dialog = FindWindowOf(program.process.dwProcessId, L"#32770", title)) != nullptr; },
            timeoutMs);
  return dialog;
}

// Waits for the process to end; its exit code, or -1 when it did not end.
long WaitForExit(Program* program, DWORD timeoutMs = 30000) {
  if (WaitForSingleObject(program->process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(program->process.hProcess, 99);
    WaitForSingleObject(program->process.hProcess, 5000);
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(program->process.hProcess, &code);
  CloseHandle(program->process.hProcess);
  CloseHandle(program->process.hThread);
  program->process = {};
  return static_cast<long>(code);
}

void Kill(Program* program) {
  if (program->process.hProcess == nullptr) return;
  TerminateProcess(program->process.hProcess, 99);
  WaitForExit(program, 5000);
}

// Wine's virtual desktop closes once no program has a window on it, and programs
// started later by a process still attached to the closed desktop cannot make
// windows. Between two runs of Quorrin.exe only the driver is left, so it keeps a
// one-pixel window of its own in the screen's corner (away from the window under
// test, never active) on a thread that answers its messages.
void KeepDesktop() {
  std::thread([] {
    HWND keeper = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"Static", L"window driver",
                                  WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (keeper == nullptr) return;
    ShowWindow(keeper, SW_SHOWNOACTIVATE);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  }).detach();
}

// Starts the program, with `arguments` after its name on the command line, and waits
// for its main window. An empty result means it is up; otherwise the result tells
// what went wrong.
std::wstring Launch(Program* program, const std::wstring& arguments = L"") {
  std::wstring commandLine = L"\"" + programPath + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // The working folder is the scratch folder, where the open dialogs start.
  if (!CreateProcessW(programPath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, scratch.c_str(), &startup, &program->process)) {
    return L"CreateProcess failed with error " + std::to_wstring(GetLastError());
  }
  WaitUntil([&] {
    program->window = FindWindowOf(program->process.dwProcessId, kMainWindowClass, nullptr);
    return program->window != nullptr;
  }, 30000);
  if (program->window == nullptr) {
    DWORD code = 0;
    GetExitCodeProcess(program->process.hProcess, &code);
    const std::wstring why = code == STILL_ACTIVE
                                 ? L"no main window after 30 s"
                                 : L"the process ended with exit code " + Hex(code) +
                                       L" before its window showed";
    Kill(program);
    return why;
  }
  WaitForInputIdle(program->process.hProcess, 10000);
  program->thread = GetWindowThreadProcessId(program->window, nullptr);
  return L"";
}

std::wstring TextOf(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 10000, &length)) return L"?";
  std::wstring text(length + 1, L'\0');
  DWORD_PTR got = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                      SMTO_NORMAL, 10000, &got);
  text.resize(got);
  return text;
}

void SetText(HWND window, const std::wstring& text) {
  DWORD_PTR ignored;
  SendMessageTimeoutW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_NORMAL,
                      10000, &ignored);
}

std::vector<std::wstring> ListItems(HWND list) {
  std::vector<std::wstring> items;
  LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    LRESULT length = SendMessageW(list, LB_GETTEXTLEN, i, 0);
    std::wstring text(length > 0 ? length + 1 : 1, L'\0');
    LRESULT got = SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text.data()));
    text.resize(got > 0 ? got : 0);
    items.push_back(text);
  }
  return items;
}

std::wstring Joined(const std::vector<std::wstring>& items) {
  std::wstring out = L"[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? L", " : L"") + Shown(items[i]);
  return out + L"]";
}

// A click as the button itself would take it; posted, since a click that opens a
// modal dialog would not return until the dialog is closed.
void Click(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

// The run lock is off: its controls enabled and Stop disabled. The program unlocks
// them one after another, so a test waits for all of them, not for the first.
bool Unlocked(const Program& program) {
  for (int id : {kStartButtonId, kOutputPathBoxId, kCaptionBoxId, kAddFilesButtonId,
                 kRemoveSelectedButtonId, kRemoveAllButtonId, kSaveLocationButtonId}) {
    if (!IsWindowEnabled(program.Control(id))) return false;
  }
  return !IsWindowEnabled(program.Control(kStopButtonId));
}

void PressDialogButton(HWND dialog, int id) {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

bool WaitGone(HWND window) {
  return WaitUntil([&] { return !IsWindow(window); });
}

// The file name box of the explorer-style open dialog.
constexpr int kFileNameBox = 0x47C;
constexpr int kMessageBoxText = 0xFFFF;

// Types text into the open dialog's file name box and confirms it.
void EnterFileName(HWND dialog, const std::wstring& text) {
  SetText(GetDlgItem(dialog, kFileNameBox), text);
  PressDialogButton(dialog, IDOK);
}

// Drives the add-files dialog: the folder, then the quoted names.
bool AddFilesThroughDialog(const Program& program, const std::wstring& folder,
                           const std::vector<std::wstring>& names) {
  Click(program.Control(kAddFilesButtonId));
  HWND dialog = WaitForDialog(program, L"请选择需要去除重复的文件。。。");
  if (!Check(dialog != nullptr, L"the add-files dialog opens with its title")) return false;
  EnterFileName(dialog, folder);
  // The dialog empties its file name box once it has moved into the folder; when it
  // was there already (the open dialog changes the program's current folder), the
  // text stays, and the short wait runs out.
  WaitUntil([&] { return TextOf(GetDlgItem(dialog, kFileNameBox)).empty(); }, 3000);
  std::wstring quoted;
  for (const std::wstring& name : names) quoted += (quoted.empty() ? L"\"" : L" \"") + name + L"\"";
  EnterFileName(dialog, names.size() == 1 ? names.front() : quoted);
  return Check(WaitGone(dialog), L"the add-files dialog closes after the files are chosen");
}

// ---------------------------------------------------------------- holding a run

// Holds the program's run at its looks at the messages, through the probe's hook
// (probe_protocol.h): a test that needs a run in progress holds it, makes its request
// while the run cannot move on, and lets it go. How fast the run is plays no part.
class RunHold {
 public:
  explicit RunHold(const Program& program) : program_(program) {
    const std::wstring self = std::to_wstring(GetCurrentProcessId());
    held_ = CreateEventW(nullptr, FALSE, FALSE, (quorrin::probe::kHeldEventPrefix + self).c_str());
    release_ = CreateEventW(nullptr, FALSE, FALSE, (quorrin::probe::kReleaseEventPrefix + self).c_str());
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  sizeof(quorrin::probe::HoldReport),
                                  (quorrin::probe::kHoldReportPrefix + self).c_str());
    if (mapping_ != nullptr) {
      report_ = static_cast<quorrin::probe::HoldReport*>(
          MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(quorrin::probe::HoldReport)));
    }
    HMODULE probe = LoadLibraryW(probePath.c_str());
    auto procedure = probe != nullptr
                         ? reinterpret_cast<HOOKPROC>(
                               reinterpret_cast<void*>(GetProcAddress(probe, "ProbeGetMessage")))
                         : nullptr;
    if (procedure != nullptr) hook_ = SetWindowsHookExW(WH_GETMESSAGE, procedure, probe, program.thread);
  }
  RunHold(const RunHold&) = delete;
  RunHold& operator=(const RunHold&) = delete;
  ~RunHold() {
    if (holding_) Release();
    if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
    if (held_ != nullptr) CloseHandle(held_);
    if (release_ != nullptr) CloseHandle(release_);
    if (report_ != nullptr) UnmapViewOfFile(report_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
  }

  bool Ready() const {
    return held_ != nullptr && release_ != nullptr && hook_ != nullptr && report_ != nullptr;
  }

  // Asks the program to stop at its next look at the messages; true once it is there.
  bool Hold(DWORD timeoutMs = 60000) {
    static const UINT holdMessage = RegisterWindowMessageW(quorrin::probe::kHoldMessageName);
    ResetEvent(release_);
    report_->barPosition = -1;
    PostMessageW(program_.window, holdMessage, GetCurrentProcessId(),
                 reinterpret_cast<LPARAM>(program_.Control(kProgressBarId)));
    holding_ = WaitForSingleObject(held_, timeoutMs) == WAIT_OBJECT_0;
    return holding_;
  }

  void Release() {
    SetEvent(release_);
    holding_ = false;
  }

  // The progress bar's position when the run was last held.
  int HeldBarPosition() const { return static_cast<int>(report_->barPosition); }

 private:
  const Program& program_;
  HANDLE held_ = nullptr;
  HANDLE release_ = nullptr;
  HANDLE mapping_ = nullptr;
  quorrin::probe::HoldReport* report_ = nullptr;
  HHOOK hook_ = nullptr;
  bool holding_ = false;
};

// ---------------------------------------------------------------- dropping files

// Drops files on the window through the probe (probe_protocol.h), which builds the
// HDROP inside the program as Explorer would and hands it to the window at the
// program's next look at its messages. `whilePosted` runs once the drop is on its way
// (a test holding a run lets it go there); `hooked` says that the program already has
// the probe's hook (a RunHold), which must not be set twice. True once the window
// has had the drop.
bool DropOnWindow(const Program& program, const std::vector<std::wstring>& paths,
                  const std::function<void()>& whilePosted = nullptr, bool hooked = false) {
  static const UINT dropMessage = RegisterWindowMessageW(quorrin::probe::kDropMessageName);
  const std::wstring self = std::to_wstring(GetCurrentProcessId());
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      sizeof(quorrin::probe::DropRequest),
                                      (quorrin::probe::kDropRequestPrefix + self).c_str());
  HANDLE dropped = CreateEventW(nullptr, FALSE, FALSE, (quorrin::probe::kDroppedEventPrefix + self).c_str());
  auto* request = mapping == nullptr ? nullptr
                                     : static_cast<quorrin::probe::DropRequest*>(MapViewOfFile(
                                           mapping, FILE_MAP_WRITE, 0, 0, sizeof(quorrin::probe::DropRequest)));
  HHOOK hook = nullptr;
  if (!hooked) {
    HMODULE probe = LoadLibraryW(probePath.c_str());
    auto procedure = probe != nullptr ? reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(
                                            GetProcAddress(probe, "ProbeGetMessage")))
                                      : nullptr;
    if (procedure != nullptr) hook = SetWindowsHookExW(WH_GETMESSAGE, procedure, probe, program.thread);
  }
  bool done = false;
  if (request != nullptr && dropped != nullptr && (hooked || hook != nullptr)) {
    std::wstring list;
    for (const std::wstring& path : paths) list += path + L'\0';
    list += L'\0';
    std::memcpy(request->paths, list.data(), list.size() * sizeof(wchar_t));
    PostMessageW(program.window, dropMessage, GetCurrentProcessId(), 0);
    if (whilePosted) whilePosted();
    done = WaitForSingleObject(dropped, 30000) == WAIT_OBJECT_0;
  }
  if (hook != nullptr) UnhookWindowsHookEx(hook);
  if (request != nullptr) UnmapViewOfFile(request);
  if (dropped != nullptr) CloseHandle(dropped);
  if (mapping != nullptr) CloseHandle(mapping);
  return Check(done, L"the probe drops " + Joined(paths) + L" on the window");
}

// ---------------------------------------------------------------- the probe

bool Probe(const Program& program, ProbeReport* report) {
  DWORD self = GetCurrentProcessId();
  std::wstring mappingName = quorrin::probe::kReportMappingPrefix + std::to_wstring(self);
  std::wstring eventName = quorrin::probe::kReportEventPrefix + std::to_wstring(self);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      sizeof(ProbeReport), mappingName.c_str());
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  HMODULE probe = LoadLibraryW(probePath.c_str());
  auto procedure = probe != nullptr
                       ? reinterpret_cast<HOOKPROC>(
                             reinterpret_cast<void*>(GetProcAddress(probe, "ProbeGetMessage")))
                       : nullptr;
  HHOOK hook = procedure != nullptr
                   ? SetWindowsHookExW(WH_GETMESSAGE, procedure, probe, program.thread)
                   : nullptr;
  bool answered = false;
  if (mapping != nullptr && done != nullptr && hook != nullptr) {
    static const UINT probeMessage = RegisterWindowMessageW(quorrin::probe::kProbeMessageName);
    // The hook is loaded into the program when its thread next takes a message.
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
      PostMessageW(program.window, probeMessage, self, 0);
      answered = WaitForSingleObject(done, 1000) == WAIT_OBJECT_0;
    }
    if (answered) {
      void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(ProbeReport));
      std::memcpy(report, view, sizeof(ProbeReport));
      UnmapViewOfFile(view);
    }
  }
  if (hook != nullptr) UnhookWindowsHookEx(hook);
  if (done != nullptr) CloseHandle(done);
  if (mapping != nullptr) CloseHandle(mapping);
  return Check(answered, L"the probe answers from inside the program",
               L"probe " + Shown(probePath) + L" loaded " + std::to_wstring(probe != nullptr) +
                   L", hook " + std::to_wstring(hook != nullptr) + L", procedure " +
                   std::to_wstring(procedure != nullptr) + L", error " +
                   std::to_wstring(GetLastError()));
}

// ---------------------------------------------------------------- expectations

enum class Font { kUi, kDefaultGui, kNotChecked };
enum class Colours { kBlackOnWhite, kSystem, kNone };

struct ExpectedControl {
  int id;
  const wchar_t* name;
  const wchar_t* className;
  const wchar_t* text;
  int x, y, width, height;
  DWORD style;
  DWORD extendedStyle;
  bool enabled;
  Font font;
  Colours colours;
};

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
constexpr DWORD kButton = kChild | BS_PUSHBUTTON | BS_CENTER | BS_VCENTER | BS_MULTILINE | WS_TABSTOP;

const ExpectedControl kControls[] = {
    {kStartButtonId, L"StartButton", L"Button", L"开始整理", 499, 347, 80, 40, kButton, 0, true, Font::kUi, Colours::kSystem},
    {kAddFilesButtonId, L"AddFilesButton", L"Button", L"添加文件", 506, 40, 72, 32, kButton, 0, true, Font::kUi, Colours::kSystem},
    {kStopButtonId, L"StopButton", L"Button", L"停止", 499, 459, 80, 40, kButton | WS_DISABLED, 0, false, Font::kUi, Colours::kSystem},
    {kSaveLocationButtonId, L"SaveLocationButton", L"Button", L"保存位置", 506, 208, 72, 32, kButton, 0, true, Font::kUi, Colours::kSystem},
    {kRemoveSelectedButtonId, L"RemoveSelectedButton", L"Button", L"去除选择", 506, 110, 72, 32, kButton, 0, true, Font::kUi, Colours::kSystem},
    {kRemoveAllButtonId, L"RemoveAllButton", L"Button", L"去除全部", 506, 150, 72, 32, kButton, 0, true, Font::kUi, Colours::kSystem},
    {kOpenDirectoryButtonId, L"OpenDirectoryButton", L"Button", L"打开目录", 506, 294, 72, 32, kButton, 0, true, Font::kUi, Colours::kSystem},
    {kFileListId, L"FileList", L"ListBox", L"", 40, 27, 448, 175,
     kChild | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | LBS_NOTIFY | LBS_USETABSTOPS | LBS_NOINTEGRALHEIGHT,
     WS_EX_CLIENTEDGE, true, Font::kDefaultGui, Colours::kBlackOnWhite},
    {kCaptionBoxId, L"CaptionBox", L"Edit", L"第1个文件", 40, 27, 448, 24, kChild | WS_TABSTOP | ES_AUTOHSCROLL,
     WS_EX_CLIENTEDGE, true, Font::kDefaultGui, Colours::kBlackOnWhite},
    {kLogBoxId, L"LogBox", L"Edit", L"-大于400M的字典可能会内存不足。\r\n", 40, 299, 419, 222,
     kChild | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | ES_WANTRETURN | WS_VSCROLL | WS_TABSTOP,
     WS_EX_CLIENTEDGE, true, Font::kUi, Colours::kBlackOnWhite},
    {kOutputPathBoxId, L"OutputPathBox", L"Edit", L"", 40, 212, 448, 24, kChild | WS_TABSTOP | ES_AUTOHSCROLL,
     WS_EX_CLIENTEDGE, true, Font::kUi, Colours::kBlackOnWhite},
    {kProgressFrameId, L"ProgressFrame", L"Static", L" ", 89, 261, 489, 16, kChild | WS_BORDER | SS_CENTERIMAGE | SS_LEFT,
     0, true, Font::kUi, Colours::kBlackOnWhite},
    {kProgressBarId, L"ProgressBar", L"msctls_progress32", nullptr, 90, 262, 487, 14, kChild | PBS_SMOOTH,
     WS_EX_STATICEDGE, true, Font::kNotChecked, Colours::kNone},
    {kPictureBoxId, L"PictureBox", L"Static", nullptr, 38, 247, 43, 42, kChild | SS_BITMAP, 0, true,
     Font::kNotChecked, Colours::kSystem},
};

const ExpectedControl* ExpectedById(int id) {
  for (const ExpectedControl& c : kControls) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// ---------------------------------------------------------------- checks

void CheckMainWindow(const Program& program) {
  HWND w = program.window;
  wchar_t caption[64] = {};
  GetWindowTextW(w, caption, 64);
  CheckText(caption, L"Quorrin ", L"window caption");
  RECT r;
  GetWindowRect(w, &r);
  Check(r.left == 204 && r.top == 96 && r.right - r.left == 615 && r.bottom - r.top == 575,
        L"window position 204,96 and outer size 615x575",
        L"got " + std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L" " +
            std::to_wstring(r.right - r.left) + L"x" + std::to_wstring(r.bottom - r.top));
  DWORD style = static_cast<DWORD>(GetWindowLongW(w, GWL_STYLE));
  DWORD expected = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_VISIBLE;
  Check(style == expected, L"window styles: caption, system menu, minimize box, clipping; no sizing border or maximize box",
        L"got " + Hex(style) + L", expected " + Hex(expected));
  DWORD extended = static_cast<DWORD>(GetWindowLongW(w, GWL_EXSTYLE));
  // WS_EX_ACCEPTFILES: DragAcceptFiles, for files dropped from Explorer.
  Check(extended == (WS_EX_WINDOWEDGE | WS_EX_ACCEPTFILES),
        L"window extended style WS_EX_WINDOWEDGE, and WS_EX_ACCEPTFILES for dropped files",
        L"got " + Hex(extended));
}

void CheckControls(const Program& program) {
  // Stacking order: creation order, with the ProgressBar raised to the top.
  const int order[] = {kProgressBarId, kStartButtonId, kAddFilesButtonId, kStopButtonId,
                       kSaveLocationButtonId, kRemoveSelectedButtonId, kRemoveAllButtonId,
                       kOpenDirectoryButtonId, kFileListId, kCaptionBoxId, kLogBoxId,
                       kOutputPathBoxId, kProgressFrameId, kPictureBoxId};
  std::vector<int> stacked;
  for (HWND c = GetWindow(program.window, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    stacked.push_back(GetDlgCtrlID(c));
  }
  std::wstring got;
  for (int id : stacked) got += std::to_wstring(id) + L" ";
  Check(stacked == std::vector<int>(std::begin(order), std::end(order)),
        L"fourteen controls, stacked in creation order with the ProgressBar on top", L"got " + got);

  for (const ExpectedControl& e : kControls) {
    HWND c = program.Control(e.id);
    std::wstring name = e.name;
    if (!Check(c != nullptr, name + L" exists")) continue;
    wchar_t className[64] = {};
    GetClassNameW(c, className, 64);
    Check(lstrcmpiW(className, e.className) == 0, name + L" class " + e.className,
          L"got " + std::wstring(className));
    if (e.text != nullptr) CheckText(TextOf(c), e.text, name + L" text");
    RECT r;
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, program.window, reinterpret_cast<POINT*>(&r), 2);
    Check(r.left == e.x && r.top == e.y && r.right - r.left == e.width && r.bottom - r.top == e.height,
          name + L" at " + std::to_wstring(e.x) + L"," + std::to_wstring(e.y) + L" size " +
              std::to_wstring(e.width) + L"x" + std::to_wstring(e.height),
          L"got " + std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L" " +
              std::to_wstring(r.right - r.left) + L"x" + std::to_wstring(r.bottom - r.top));
    DWORD style = static_cast<DWORD>(GetWindowLongW(c, GWL_STYLE));
    // A list box shows its scroll bars only while its entries need them, and the
    // system keeps their style bits in step; ListScrollBars checks them.
    DWORD stable = e.id == kFileListId ? WS_VSCROLL | WS_HSCROLL : 0;
    Check((style & ~stable) == (e.style & ~stable), name + L" styles",
          L"got " + Hex(style) + L", expected " + Hex(e.style));
    DWORD extended = static_cast<DWORD>(GetWindowLongW(c, GWL_EXSTYLE));
    Check(extended == e.extendedStyle, name + L" extended styles",
          L"got " + Hex(extended) + L", expected " + Hex(e.extendedStyle));
    Check((IsWindowEnabled(c) != FALSE) == e.enabled, name + (e.enabled ? L" enabled" : L" disabled"));
  }

  HWND bar = program.Control(kProgressBarId);
  CheckEqual<long>(static_cast<long>(SendMessageW(bar, PBM_GETRANGE, TRUE, 0)), 0L, L"ProgressBar range starts at 0");
  CheckEqual<long>(static_cast<long>(SendMessageW(bar, PBM_GETRANGE, FALSE, 0)), 100L, L"ProgressBar range ends at 100");
  CheckEqual<long>(static_cast<long>(SendMessageW(bar, PBM_GETPOS, 0, 0)), 0L, L"ProgressBar position 0");

  // Tab order: creation order over the tab stops, the disabled StopButton skipped.
  const int tabs[] = {kAddFilesButtonId, kSaveLocationButtonId, kRemoveSelectedButtonId,
                      kRemoveAllButtonId, kOpenDirectoryButtonId, kFileListId, kCaptionBoxId,
                      kLogBoxId, kOutputPathBoxId, kStartButtonId};
  std::vector<int> visited;
  HWND at = program.Control(kStartButtonId);
  for (size_t i = 0; i < std::size(tabs) && at != nullptr; ++i) {
    at = GetNextDlgTabItem(program.window, at, FALSE);
    visited.push_back(at != nullptr ? GetDlgCtrlID(at) : 0);
  }
  got.clear();
  for (int id : visited) got += std::to_wstring(id) + L" ";
  Check(visited == std::vector<int>(std::begin(tabs), std::end(tabs)),
        L"Tab moves through the controls in creation order, skipping the disabled StopButton",
        L"got " + got);
}

// The FileList was given its vertical scroll bar: it appears once the entries
// overflow the box. Entries are added as the list box's own messages and removed again.
void CheckListScrollBar(const Program& program) {
  HWND list = program.Control(kFileListId);
  for (int i = 0; i < 40; ++i) {
    std::wstring entry = L"C:\\entry" + std::to_wstring(i) + L".txt";
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.c_str()));
  }
  DWORD style = static_cast<DWORD>(GetWindowLongW(list, GWL_STYLE));
  Check((style & WS_VSCROLL) != 0, L"FileList shows its vertical scroll bar when the entries overflow",
        L"style " + Hex(style));
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
}

void CheckInsideProgram(const Program& program) {
  ProbeReport report = {};
  if (!Probe(program, &report)) return;
  const LONG uiHeight = -MulDiv(9, report.pixelsPerInch, 72);
  Print(L"# screen " + std::to_wstring(report.pixelsPerInch) + L" dpi: UiFont height " +
        std::to_wstring(uiHeight));
  for (int i = 0; i < report.controlCount; ++i) {
    const ControlReport& c = report.controls[i];
    const ExpectedControl* e = ExpectedById(c.id);
    if (e == nullptr) continue;
    std::wstring name = e->name;
    if (e->font == Font::kUi) {
      Check(c.hasFont && lstrcmpW(c.fontFace, L"宋体") == 0 && c.fontHeight == uiHeight &&
                c.fontWeight == FW_DONTCARE && !c.fontItalic && !c.fontUnderline && !c.fontStrikeOut,
            name + L" font 宋体, 9 points at the screen's DPI, regular",
            L"got " + Shown(c.fontFace) + L" height " + std::to_wstring(c.fontHeight) + L" weight " +
                std::to_wstring(c.fontWeight));
      Check(!c.sharesFontWithAnother, name + L" has a font object of its own");
    } else if (e->font == Font::kDefaultGui) {
      Check(c.isDefaultGuiFont, name + L" keeps the default GUI font",
            L"got " + Shown(c.fontFace) + L" height " + std::to_wstring(c.fontHeight));
    }
    if (e->colours == Colours::kBlackOnWhite) {
      Check(c.textColour == RGB(0, 0, 0) && c.backColour == RGB(255, 255, 255) && c.brushReturned &&
                c.brushColour == RGB(255, 255, 255),
            name + L" black text on white",
            L"text " + Hex(c.textColour) + L" back " + Hex(c.backColour) + L" brush " + Hex(c.brushColour));
    } else if (e->colours == Colours::kSystem) {
      Check(c.brushReturned && c.brushColour == report.buttonFace, name + L" uses the system colours",
            L"brush " + Hex(c.brushColour) + L", button face " + Hex(report.buttonFace));
    }
  }
  Check(report.classBackground == COLOR_BTNFACE + 1, L"window background is the system button-face colour");
  Check(report.bigIconSet && report.bigIconIsResource129, L"large icon is icon resource 129");
  // The large icon is drawn at the system's large-icon size: the 32x32 image at
  // 96 dpi, scaled from it at other resolutions.
  const bool at96 = report.pixelsPerInch == 96;
  Check(report.bigIconWidth == report.systemIconWidth && report.bigIconHeight == report.systemIconHeight &&
            report.bigIconBitsPerPixel == 32 && (!at96 || report.bigIconWidth == 32),
        L"large icon has 32 bits per pixel at the system's large-icon size (32x32 at 96 dpi)",
        L"got " + std::to_wstring(report.bigIconWidth) + L"x" + std::to_wstring(report.bigIconHeight) +
            L" " + std::to_wstring(report.bigIconBitsPerPixel) + L" bpp, system size " +
            std::to_wstring(report.systemIconWidth) + L"x" + std::to_wstring(report.systemIconHeight));
  Check(!report.smallIconSet, L"small icon not set");
  Check(report.pictureSet && report.pictureWidth == 43 && report.pictureHeight == 42,
        L"PictureBox shows a 43x42 bitmap",
        L"got " + std::to_wstring(report.pictureWidth) + L"x" + std::to_wstring(report.pictureHeight));
  Check(report.picturePixelsMatch, L"PictureBox bitmap has the window picture's pixels",
        L"first difference at " + std::to_wstring(report.pictureMismatchX) + L"," +
            std::to_wstring(report.pictureMismatchY));
}

// What the executable file carries: resources, version block, large-address flag.
void CheckExecutable() {
  HMODULE image = LoadLibraryExW(programPath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!Check(image != nullptr, L"the program file loads as data")) return;
  HRSRC group = FindResourceW(image, MAKEINTRESOURCEW(129), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  if (Check(group != nullptr, L"icon group 129 exists")) {
    const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(image, group)));
    WORD count = 0;
    std::memcpy(&count, bytes + 4, 2);
    std::wstring images;
    bool has32 = false, has16 = false;
    for (WORD i = 0; i < count; ++i) {
      const unsigned char* entry = bytes + 6 + 14 * i;
      WORD bits = 0;
      std::memcpy(&bits, entry + 6, 2);
      images += std::to_wstring(entry[0]) + L"x" + std::to_wstring(entry[1]) + L"/" + std::to_wstring(bits) + L" ";
      has32 = has32 || (entry[0] == 32 && entry[1] == 32 && bits == 32);
      has16 = has16 || (entry[0] == 16 && entry[1] == 16 && bits == 32);
    }
    Check(count == 2 && has32 && has16, L"icon group 129 holds 32x32 and 16x16 at 32 bits per pixel",
          L"got " + images);
  }
  HRSRC picture = FindResourceW(image, MAKEINTRESOURCEW(130), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (Check(picture != nullptr, L"the window picture is embedded")) {
    const auto* b = static_cast<const unsigned char*>(LockResource(LoadResource(image, picture)));
    DWORD size = SizeofResource(image, picture);
    auto u32 = [&](int at) { DWORD v; std::memcpy(&v, b + at, 4); return v; };
    auto u16 = [&](int at) { WORD v; std::memcpy(&v, b + at, 2); return v; };
    Check(size == 5598 && b[0] == 'B' && b[1] == 'M' && u32(2) == 5598 && u32(10) == 54 &&
              u32(14) == 40 && u32(18) == 43 && u32(22) == 42 && u16(26) == 1 && u16(28) == 24 &&
              u32(30) == 0 && u32(38) == 3780 && u32(42) == 3780,
          L"window picture: 5,598-byte 43x42 24-bit uncompressed bitmap file at 96 dpi",
          L"size " + std::to_wstring(size));
  }
  FreeLibrary(image);

  DWORD ignored = 0;
  DWORD versionSize = GetFileVersionInfoSizeW(programPath.c_str(), &ignored);
  std::vector<unsigned char> version(versionSize);
  if (Check(versionSize != 0 && GetFileVersionInfoW(programPath.c_str(), 0, versionSize, version.data()),
            L"version block present")) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    VerQueryValueW(version.data(), L"\\", reinterpret_cast<void**>(&fixed), &length);
    constexpr DWORD kVersionMs = QUORRIN_VERSION_MAJOR << 16 | QUORRIN_VERSION_MINOR;
    constexpr DWORD kVersionLs = QUORRIN_VERSION_PATCH << 16 | QUORRIN_VERSION_TWEAK;
    Check(fixed != nullptr && fixed->dwFileVersionMS == kVersionMs && fixed->dwFileVersionLS == kVersionLs &&
              fixed->dwProductVersionMS == kVersionMs && fixed->dwProductVersionLS == kVersionLs,
          L"file and product version " QUORRIN_VERSION_TEXT);
    auto value = [&](const wchar_t* key) {
      wchar_t* text = nullptr;
      UINT n = 0;
      std::wstring path = std::wstring(L"\\StringFileInfo\\080404b0\\") + key;
      if (!VerQueryValueW(version.data(), path.c_str(), reinterpret_cast<void**>(&text), &n) || text == nullptr) {
        return std::wstring(L"(missing)");
      }
      return std::wstring(text);
    };
    CheckText(value(L"FileDescription"),
              L"去除字典里面的重复数据，提高字典效率。 500万行数据需时约10秒。",
              L"version block description");
    CheckText(value(L"FileVersion"), L"" QUORRIN_VERSION_TEXT, L"version block file version text");
    CheckText(value(L"ProductVersion"), L"" QUORRIN_VERSION_TEXT, L"version block product version text");
    CheckText(value(L"InternalName"), L"Quorrin", L"version block internal name");
    CheckText(value(L"OriginalFilename"), L"Quorrin.exe", L"version block original file name");
    CheckText(value(L"ProductName"), L"Quorrin", L"version block product name");
  }

  std::string file;
  if (Check(ReadBytes(programPath, &file) && file.size() > 0x40, L"program file readable")) {
    DWORD header = 0;
    std::memcpy(&header, file.data() + 0x3C, 4);
    WORD machine = 0, characteristics = 0;
    std::memcpy(&machine, file.data() + header + 4, 2);
    std::memcpy(&characteristics, file.data() + header + 22, 2);
    if (machine == IMAGE_FILE_MACHINE_I386) {
      Check((characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE) != 0,
            L"32-bit program is large-address-aware");
    }
    Print(std::wstring(L"# program machine ") + (machine == IMAGE_FILE_MACHINE_I386 ? L"x86" : L"x64"));
  }
}

// ---------------------------------------------------------------- screenshot

void SaveScreenshot(const Program& program, const std::wstring& path) {
  SetForegroundWindow(program.window);
  RedrawWindow(program.window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
  Sleep(700);
  RECT r;
  GetWindowRect(program.window, &r);
  const int width = r.right - r.left, height = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  SelectObject(memory, old);
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  const int stride = (width * 3 + 3) & ~3;
  std::string pixels(static_cast<size_t>(stride) * height, '\0');
  GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
  BITMAPFILEHEADER fileHeader = {};
  fileHeader.bfType = 0x4D42;
  fileHeader.bfOffBits = sizeof fileHeader + sizeof info;
  fileHeader.bfSize = fileHeader.bfOffBits + static_cast<DWORD>(pixels.size());
  std::string bytes(reinterpret_cast<const char*>(&fileHeader), sizeof fileHeader);
  bytes.append(reinterpret_cast<const char*>(&info), sizeof info);
  bytes += pixels;
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  Check(WriteBytes(path, bytes), L"screenshot saved");
}

// ---------------------------------------------------------------- scenarios

std::wstring LogText(const Program& program) { return TextOf(program.Control(kLogBoxId)); }

bool EndsWith(const std::wstring& text, const std::wstring& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Adding, removing and choosing the output path, on a fresh program.
void FileListCommands(const Program& program, const std::wstring& words) {
  HWND list = program.Control(kFileListId);
  HWND output = program.Control(kOutputPathBoxId);
  // 乗 is 0x81 0x5C in code page 936: its second byte is a backslash there, so a
  // byte-wise search for the name part would cut the name inside that character.
  const std::wstring first = L"甲乗.txt", second = L"b.txt";
  const std::wstring firstPath = words + first, secondPath = words + second;
  if (!AddFilesThroughDialog(program, words, {first, second})) return;
  WaitUntil([&] { return ListItems(list).size() == 2; });
  std::vector<std::wstring> items = ListItems(list);
  Check(items == std::vector<std::wstring>{firstPath, secondPath},
        L"FileList lists both chosen files as folder + \\ + name, in order", L"got " + Joined(items));
  CheckText(TextOf(output), firstPath + L"+" + second, L"default output path: first path + \"+\" + second name");
  // 123 + 4567 bytes.
  Check(EndsWith(LogText(program), L"-全部文件大小:0.00469M\r\n"), L"size line logged for the two files",
        L"log ends " + Shown(LogText(program).substr(LogText(program).size() > 60 ? LogText(program).size() - 60 : 0)));

  // Remove selected: the first entry.
  SendMessageW(list, LB_SETCURSEL, 0, 0);
  Click(program.Control(kRemoveSelectedButtonId));
  WaitUntil([&] { return ListItems(list).size() == 1; });
  items = ListItems(list);
  Check(items == std::vector<std::wstring>{secondPath}, L"Remove selected deletes the selected entry",
        L"got " + Joined(items));
  CheckText(TextOf(output), secondPath, L"Remove selected recomputes the default output path");
  Check(EndsWith(LogText(program), L"-全部文件大小:0.00469M\r\n-全部文件大小:0.004567M\r\n"),
        L"Remove selected logs the new size line");
  CheckEqual<long>(static_cast<long>(SendMessageW(list, LB_GETCURSEL, 0, 0)), static_cast<long>(LB_ERR),
                   L"no entry is selected after a deletion");
  // With nothing selected nothing goes, but the recount still runs.
  std::wstring before = LogText(program);
  Click(program.Control(kRemoveSelectedButtonId));
  WaitUntil([&] { return LogText(program) != before; });
  Check(ListItems(list).size() == 1 && LogText(program) == before + L"-全部文件大小:0.004567M\r\n",
        L"Remove selected with no selection deletes nothing and logs the size again");

  // Remove all, answered Cancel and then OK.
  SetText(output, L"C:\\typed\\by\\hand.txt");
  before = LogText(program);
  Click(program.Control(kRemoveAllButtonId));
  HWND box = WaitForDialog(program, L"信息");
  if (Check(box != nullptr, L"Remove all asks in a box titled 信息")) {
    CheckText(TextOf(GetDlgItem(box, kMessageBoxText)), L"去除全部文件吗？", L"Remove all question text");
    Check(GetDlgItem(box, IDOK) != nullptr && GetDlgItem(box, IDCANCEL) != nullptr,
          L"the question has OK and Cancel");
    PressDialogButton(box, IDCANCEL);
    WaitGone(box);
    Sleep(200);
    Check(ListItems(list).size() == 1, L"Remove all answered Cancel keeps the list");
  }
  Click(program.Control(kRemoveAllButtonId));
  box = WaitForDialog(program, L"信息");
  if (box != nullptr) {
    PressDialogButton(box, IDOK);
    WaitGone(box);
    WaitUntil([&] { return ListItems(list).empty(); });
    Check(ListItems(list).empty(), L"Remove all answered OK empties the list");
    CheckText(TextOf(output), L"C:\\typed\\by\\hand.txt", L"Remove all leaves the output path alone");
    Check(LogText(program) == before, L"Remove all logs nothing");
  }

  // Save location: a new name is accepted; a cancel empties the box.
  const std::wstring chosen = words + L"结果.txt";
  Click(program.Control(kSaveLocationButtonId));
  HWND dialog = WaitForDialog(program, L"请选择保存文件的位置");
  if (Check(dialog != nullptr, L"the save-location dialog opens with its title")) {
    EnterFileName(dialog, chosen);
    Check(WaitGone(dialog), L"the save-location dialog accepts a file that does not exist yet");
    WaitUntil([&] { return TextOf(output) == chosen; }, 5000);
    CheckText(TextOf(output), chosen, L"Save location puts the chosen path in the OutputPathBox");
  }
  Click(program.Control(kSaveLocationButtonId));
  dialog = WaitForDialog(program, L"请选择保存文件的位置");
  if (dialog != nullptr) {
    PressDialogButton(dialog, IDCANCEL);
    WaitGone(dialog);
    WaitUntil([&] { return TextOf(output).empty(); }, 5000);
    CheckText(TextOf(output), L"", L"a cancelled Save location empties the OutputPathBox");
  }
}

struct TitleSearch {
  const wchar_t* part;
  DWORD excludedProcess;
  HWND found;
};

BOOL CALLBACK FindTitleContaining(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<TitleSearch*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t title[512] = {};
  GetWindowTextW(window, title, 512);
  if (owner != search->excludedProcess && IsWindowVisible(window) && wcsstr(title, search->part) != nullptr) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

// Open directory hands the output's folder to the shell, which opens a window on it.
void OpenDirectory(const Program& program, const std::wstring& words) {
  SetText(program.Control(kOutputPathBoxId), words + L"a.txt+b.txt");
  Click(program.Control(kOpenDirectoryButtonId));
  TitleSearch search = {L"词典", program.process.dwProcessId, nullptr};
  WaitUntil([&] {
    search.found = nullptr;
    EnumWindows(FindTitleContaining, reinterpret_cast<LPARAM>(&search));
    return search.found != nullptr;
  });
  if (Check(search.found != nullptr, L"Open directory shows the output's folder in the shell")) {
    PostMessageW(search.found, WM_CLOSE, 0, 0);
    WaitGone(search.found);
  }
}

// Several files chosen in a drive's root: the dialog returns the folder with its
// backslash, and the entries must not get a second one.
void FilesInDriveRoot(const Program& program) {
  wchar_t system[MAX_PATH];
  GetWindowsDirectoryW(system, MAX_PATH);
  const std::wstring root = std::wstring(system, 3);  // "C:\"
  const std::wstring a = L"quorrin-root-a.txt", b = L"quorrin-root-b.txt";
  WriteBytes(root + a, "a\r\n");
  WriteBytes(root + b, "b\r\n");
  HWND list = program.Control(kFileListId);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  if (AddFilesThroughDialog(program, root, {a, b})) {
    WaitUntil([&] { return ListItems(list).size() == 2; });
    std::vector<std::wstring> items = ListItems(list);
    Check(items == std::vector<std::wstring>{root + a, root + b},
          L"files chosen in a drive's root are listed with a single backslash", L"got " + Joined(items));
  }
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  DeleteFileW((root + a).c_str());
  DeleteFileW((root + b).c_str());
}

// One run over a small dictionary, start to summary.
void SmallRun(const Program& program, const std::wstring& words, const std::wstring& screenshot) {
  const std::wstring dictionary = words + L"dict.txt";
  const std::wstring result = words + L"out.txt";
  // Line ends of every kind, an empty line, Chinese lines and no final line end:
  // 8 lines, 5 of them unique.
  const std::string input = "apple\r\nbanana\napple\rcherry\n\nbanana\r\n\xe4\xb8\xad\xe6\x96\x87\r\n"
                            "\xe4\xb8\xad\xe6\x96\x87\ndate";
  const std::string expected = "apple\r\nbanana\r\ncherry\r\n\xe4\xb8\xad\xe6\x96\x87\r\ndate\r\n";
  WriteBytes(dictionary, input);
  HWND list = program.Control(kFileListId);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  if (!AddFilesThroughDialog(program, words, {L"dict.txt"})) return;
  WaitUntil([&] { return ListItems(list).size() == 1; });
  CheckText(TextOf(program.Control(kOutputPathBoxId)), dictionary,
            L"one listed file is its own default output path");
  SetText(program.Control(kOutputPathBoxId), result);
  std::wstring before = LogText(program);

  Click(program.Control(kStartButtonId));
  HWND box = WaitForDialog(program, L"信息", 60000);
  if (!Check(box != nullptr, L"the run ends with a summary box titled 信息")) return;
  std::wstring summary = TextOf(GetDlgItem(box, kMessageBoxText));
  Check(MatchesPattern(summary, L"去除重复数：0.0003万,不重复数：0.0005万, 总用时:# 秒 "),
        L"summary box text", L"got " + Shown(summary));
  Check(!IsWindowEnabled(program.Control(kStartButtonId)) && IsWindowEnabled(program.Control(kStopButtonId)),
        L"while the summary shows, the run lock still holds");
  std::wstring log = LogText(program);
  std::wstring runLog = log.size() >= before.size() ? log.substr(before.size()) : log;
  const std::wstring pattern =
      L"\r\n-正在读入文件.......... "
      L"\r\n-第 1 个文件大小:" + std::to_wstring(input.size()) +
      L"...-读入全部文件用时： # 秒 \r\n"
      L"\r\n-正在分割文本，请稍候............-分割文本用时： # 秒 \r\n"
      L"-处理前文件行数： 0.0008万行。\r\n"
      L"\r\n-正在找出重复，请稍候............-找出重复用时： # 秒 \r\n"
      L"-处理后文件行数： 0.0005万行。 重复数：0.0003万\r\n"
      L"\r\n-正在处理结果，请稍候............-处理结果用时： # 秒 \r\n"
      L"\r\n-正在合并数据，请稍候............-合并数据用时： # 秒 \r\n"
      L"\r\n-正在写回文件，请稍候............-写回文件用时： # 秒 \r\n"
      L"-总用时： # 秒 \r\n"
      L"-结果文件大小： 0.000037 M \r\n";
  Check(MatchesPattern(runLog, pattern), L"the run's log lines follow the catalogue",
        L"got " + Shown(runLog));
  PressDialogButton(box, IDOK);
  WaitGone(box);
  const bool unlocked = WaitUntil([&] { return Unlocked(program); });
  std::string written;
  Check(ReadBytes(result, &written) && written == expected,
        L"the output file holds the unique lines in first-seen order, each with CR LF",
        L"got " + Shown(Wide(written)));
  Check(unlocked, L"after the summary the controls are unlocked and Stop disabled");
  Check(TemporaryFilesIn(words).empty(), L"no temporary file is left after a run");
  SaveScreenshot(program, screenshot);
}

// Files dropped on the idle window are listed as Add files lists them, folders
// among them skipped; the output path and the size line follow as after Add files,
// a later drop adds to the list, and a run writes the dropped files' result.
void DroppedFiles(const Program& program, const std::wstring& words) {
  HWND list = program.Control(kFileListId);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  const std::wstring first = words + L"drop1.txt", second = words + L"乙 drop2.txt";
  const std::wstring third = words + L"drop3.txt", folder = words + L"子目录";
  WriteBytes(first, "x\r\ny\r\nx\n");
  WriteBytes(second, "z\ny\r\n");
  WriteBytes(third, "w\r\n");
  CreateDirectoryW(folder.c_str(), nullptr);
  if (!DropOnWindow(program, {first, folder, second})) return;
  WaitUntil([&] { return ListItems(list).size() == 2; }, 5000);
  std::vector<std::wstring> items = ListItems(list);
  Check(items == std::vector<std::wstring>{first, second},
        L"dropped files are listed in their order, the folder among them skipped", L"got " + Joined(items));
  const std::wstring output = first + L"+乙 drop2.txt";
  CheckText(TextOf(program.Control(kOutputPathBoxId)), output,
            L"a drop gives the default output path, as Add files does");
  Check(EndsWith(LogText(program), L"-全部文件大小:0.000013M\r\n"), L"a drop logs the size line");
  if (DropOnWindow(program, {third})) {
    WaitUntil([&] { return ListItems(list).size() == 3; }, 5000);
    items = ListItems(list);
    Check(items == std::vector<std::wstring>{first, second, third}, L"a second drop adds to the list",
          L"got " + Joined(items));
    CheckText(TextOf(program.Control(kOutputPathBoxId)), output + L"+drop3.txt",
              L"a second drop recomputes the default output path");
  }
  Click(program.Control(kStartButtonId));
  HWND box = WaitForDialog(program, L"信息", 60000);
  if (Check(box != nullptr, L"a run over dropped files ends with its summary")) {
    PressDialogButton(box, IDOK);
    WaitGone(box);
  }
  WaitUntil([&] { return Unlocked(program); });
  std::string written;
  Check(ReadBytes(output + L"+drop3.txt", &written) && written == "x\r\ny\r\nz\r\nw\r\n",
        L"the run over dropped files writes their result", L"got " + Shown(Wide(written)));
  DeleteFileW((output + L"+drop3.txt").c_str());
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
}

// A run whose result cannot be written: the window reports it in a box titled
// "error" and in the log, unlocks the controls, and nothing is written anywhere.
void FailedWrite(const Program& program, const std::wstring& words, const std::wstring& target,
                 const std::wstring& reason, const std::wstring& what) {
  SetText(program.Control(kOutputPathBoxId), target);
  std::wstring before = LogText(program);
  Click(program.Control(kStartButtonId));
  HWND box = WaitForDialog(program, L"error", 60000);
  if (!Check(box != nullptr, what + L": the run ends with a box titled error")) return;
  std::wstring text = TextOf(GetDlgItem(box, kMessageBoxText));
  const std::wstring expected = L"保存结果到文件失败：" + target + L"（" + reason;
  Check(text.compare(0, expected.size(), expected) == 0 && EndsWith(text, L"）。原来的文件没有改变。"),
        what + L": the box names the file and the reason", L"got " + Shown(text));
  PressDialogButton(box, IDOK);
  WaitGone(box);
  Check(WaitUntil([&] { return Unlocked(program); }), what + L": the controls are unlocked again");
  std::wstring log = LogText(program);
  Check(log.find(text, before.size()) != std::wstring::npos, what + L": the log tells the failure too");
  Check(TemporaryFilesIn(words).empty(), what + L": no temporary file is left");
}

HWND SummaryBox(const Program& program) {
  return FindWindowOf(program.process.dwProcessId, L"#32770", L"信息");
}

// Starts a run of the listed names into a fresh copy of the old output: the program
// is up, the files listed and the run going (its Stop button enabled) on return.
struct StartedRun {
  Program program;
  std::wstring oldOutput;
  bool started = false;
};

const std::string kOldContent = "old content\r\nstays\r\n";

void StartLongRun(StartedRun* run, const std::wstring& words, const std::vector<std::wstring>& names,
                  const std::wstring& how, std::unique_ptr<RunHold>* hold = nullptr) {
  const std::wstring failed = Launch(&run->program);
  if (!Check(failed.empty(), L"program starts for the run " + how, failed)) return;
  run->oldOutput = words + L"old.txt";
  WriteBytes(run->oldOutput, kOldContent);
  if (!AddFilesThroughDialog(run->program, words, names)) {
    Kill(&run->program);
    return;
  }
  HWND list = run->program.Control(kFileListId);
  WaitUntil([&] { return ListItems(list).size() == names.size(); });
  SetText(run->program.Control(kOutputPathBoxId), run->oldOutput);
  if (hold != nullptr) {
    *hold = std::make_unique<RunHold>(run->program);
    Check((*hold)->Ready(), L"the probe's hook is set on the program (" + how + L")");
  }
  Click(run->program.Control(kStartButtonId));
  run->started = WaitUntil([&] { return IsWindowEnabled(run->program.Control(kStopButtonId)) != FALSE; });
  if (!Check(run->started, L"the long run starts (" + how + L")")) {
    if (hold != nullptr) hold->reset();  // unhooks before the program goes
    Kill(&run->program);
  }
}

// Waits for the program to end. A run that reached its summary waits in the box:
// confirm it and close the window as a user would. True when the summary was seen.
bool WaitForEndOfRun(Program* program, long* code) {
  bool reachedSummary = false;
  for (int waited = 0; waited < 60000; waited += 250) {
    if (WaitForSingleObject(program->process.hProcess, 250) == WAIT_OBJECT_0) break;
    HWND summary = SummaryBox(*program);
    if (summary != nullptr && !reachedSummary) {
      reachedSummary = true;
      PressDialogButton(summary, IDOK);
      WaitGone(summary);
      PostMessageW(program->window, WM_CLOSE, 0, 0);
    }
  }
  *code = WaitForExit(program, 1000);
  return reachedSummary;
}

void Request(const Program& program, bool closeWindow) {
  if (closeWindow) {
    PostMessageW(program.window, WM_CLOSE, 0, 0);
  } else {
    Click(program.Control(kStopButtonId));
  }
}

// A run that is ended from outside while it works: by Stop or by closing the window.
// The run is held at one of its looks at the messages while the request is made, so
// it is in progress when the request arrives, on any machine. With several large
// files the run takes the streaming path; there the test first shows that the
// progress ticker moves the bar during a run: it holds the run a little longer than
// the ticker's interval (the ticker's request then waits for the run's thread), lets
// it take a few looks (where the request is carried out) and holds it again, until
// the bar has left the 1 that the run starts with.
constexpr DWORD kTickerIntervalMs = 1000;  // how often the ticker refreshes during a run

void InterruptedRun(const std::wstring& words, const std::vector<std::wstring>& names,
                    bool closeWindow) {
  const std::wstring how = closeWindow ? L"closing the window" : L"Stop";
  StartedRun run;
  std::unique_ptr<RunHold> hold;
  StartLongRun(&run, words, names, L"ended by " + how, &hold);
  if (!run.started) return;
  bool held = hold->Hold();
  if (names.size() > 1) {
    bool moved = false;
    for (int round = 0; round < 60 && held && SummaryBox(run.program) == nullptr; ++round) {
      moved = hold->HeldBarPosition() > 1 && hold->HeldBarPosition() <= 100;
      if (moved) break;
      Sleep(kTickerIntervalMs + 200);
      hold->Release();
      Sleep(20);
      held = hold->Hold();
    }
    Check(moved, L"the progress ticker moves the bar during a run",
          L"position " + std::to_wstring(hold->HeldBarPosition()));
  }
  Check(held && SummaryBox(run.program) == nullptr, L"the run is held in progress (" + how + L")");
  Request(run.program, closeWindow);
  hold.reset();  // lets the run go on, to its next stop check
  long code = -1;
  if (WaitForEndOfRun(&run.program, &code)) {
    Print(L"# the run reached its summary before the request was handled");
  }
  CheckEqual(code, 0L, how + L" during a run ends the process with exit code 0");
  std::string after;
  Check(ReadBytes(run.oldOutput, &after) && after == kOldContent,
        how + L" during a run leaves the old output file intact");
  std::vector<std::wstring> left = TemporaryFilesIn(words);
  Check(left.empty(), how + L" during a run leaves no temporary file", L"found " + Joined(left));
}

// Files dropped during a run are not listed: the run lock holds the list as it holds
// the buttons. The run is held at one of its looks at the messages while the drop is
// posted, and takes it at that same look once let go, so the drop reaches the window
// during the run whatever the machine's speed.
void DropDuringRun(const std::wstring& words, const std::vector<std::wstring>& names) {
  StartedRun run;
  std::unique_ptr<RunHold> hold;
  StartLongRun(&run, words, names, L"with a drop during it", &hold);
  if (!run.started) return;
  HWND list = run.program.Control(kFileListId);
  const std::vector<std::wstring> before = ListItems(list);
  const std::wstring output = TextOf(run.program.Control(kOutputPathBoxId));
  const bool held = hold->Hold();
  Check(held && SummaryBox(run.program) == nullptr, L"the run is held in progress (a drop)");
  const std::wstring dropped = words + L"drop1.txt";
  if (DropOnWindow(run.program, {dropped}, [&] { hold->Release(); }, true)) {
    std::vector<std::wstring> items = ListItems(list);
    Check(items == before, L"a drop during a run is ignored", L"got " + Joined(items));
    CheckText(TextOf(run.program.Control(kOutputPathBoxId)), output,
              L"a drop during a run leaves the output path alone");
  }
  Request(run.program, false);
  hold.reset();
  long code = -1;
  WaitForEndOfRun(&run.program, &code);
  CheckEqual(code, 0L, L"the run with a drop during it ends with exit code 0");
  std::vector<std::wstring> left = TemporaryFilesIn(words);
  Check(left.empty(), L"the run with a drop during it leaves no temporary file", L"found " + Joined(left));
}

// Quorrin.exe FILE... starts with the files listed, as if they had been added: a
// full path, a name relative to the folder it starts in, a folder (skipped).
void StartedWithFiles(const std::wstring& words) {
  Program program;
  const std::wstring folder = words.substr(0, words.size() - 1);
  const std::wstring relative = folder.substr(scratch.size()) + L"\\b.txt";
  const std::wstring failed =
      Launch(&program, L"\"" + words + L"甲乗.txt\" \"" + relative + L"\" \"" + folder + L"\"");
  if (!Check(failed.empty(), L"program starts with files on its command line", failed)) return;
  HWND list = program.Control(kFileListId);
  WaitUntil([&] { return ListItems(list).size() == 2; }, 5000);
  std::vector<std::wstring> items = ListItems(list);
  Check(items == std::vector<std::wstring>{words + L"甲乗.txt", words + L"b.txt"},
        L"Quorrin.exe FILE... lists the files in full, the folder skipped", L"got " + Joined(items));
  CheckText(TextOf(program.Control(kOutputPathBoxId)), words + L"甲乗.txt+b.txt",
            L"Quorrin.exe FILE... gives the default output path");
  Check(EndsWith(LogText(program), L"-全部文件大小:0.00469M\r\n"),
        L"Quorrin.exe FILE... logs the size line");
  PostMessageW(program.window, WM_CLOSE, 0, 0);
  CheckEqual(WaitForExit(&program), 0L, L"the program started with files ends with exit code 0");
  Kill(&program);
}

// How long a whole run of the names takes, from Start to its summary, in ms; the
// output must be the complete result. 0 when the run failed.
DWORD CompleteRunTime(const std::wstring& words, const std::vector<std::wstring>& names,
                      const std::string& completeResult) {
  StartedRun run;
  StartLongRun(&run, words, names, L"to its end");
  if (!run.started) return 0;
  const ULONGLONG start = GetTickCount64();
  HWND box = WaitForDialog(run.program, L"信息", 120000);
  const DWORD took = static_cast<DWORD>(GetTickCount64() - start);
  long code = -1;
  WaitForEndOfRun(&run.program, &code);
  std::string after;
  bool complete = Check(box != nullptr && code == 0 && ReadBytes(run.oldOutput, &after) &&
                            after == completeResult,
                        L"a whole run of " + std::to_wstring(names.size()) + L" file(s) writes the complete result");
  return complete ? took : 0;
}

struct RoundTally {
  int interrupted = 0;
  int completed = 0;
};

// Stop or closing the window at a moment delayMs into the run. The run is held there
// while the request is made; a run that had reached its summary by then counts as
// completed and must have written the complete result, any other must leave the old
// output untouched.
void RandomMomentRun(const std::wstring& words, const std::vector<std::wstring>& names,
                     bool closeWindow, DWORD delayMs, const std::string& completeResult,
                     RoundTally* tally) {
  const std::wstring how = (closeWindow ? L"closing the window" : L"Stop") + std::wstring(L" after ") +
                           std::to_wstring(delayMs) + L" ms";
  StartedRun run;
  std::unique_ptr<RunHold> hold;
  StartLongRun(&run, words, names, L"ended by " + how, &hold);
  if (!run.started) return;
  Sleep(delayMs);
  const bool held = hold->Hold();
  Check(held, how + L": the program takes the hold");
  if (SummaryBox(run.program) == nullptr) Request(run.program, closeWindow);
  hold.reset();
  long code = -1;
  const bool reachedSummary = WaitForEndOfRun(&run.program, &code);
  CheckEqual(code, 0L, how + L": the process ends with exit code 0");
  std::string after;
  ReadBytes(run.oldOutput, &after);
  if (reachedSummary) {
    ++tally->completed;
    Check(after == completeResult, how + L": a run that reached its summary first left the complete result");
  } else {
    ++tally->interrupted;
    Check(after == kOldContent, how + L": an interrupted run leaves the old output file intact");
  }
  std::vector<std::wstring> left = TemporaryFilesIn(words);
  Check(left.empty(), how + L": no temporary file is left", L"found " + Joined(left));
}

std::string BigDictionary() {
  // 3,000,000 lines (42,000,000 bytes), one in three a repeat: a run with many looks
  // at its messages, so that the tests can hold it at one of them.
  const int lines = 3000000;
  std::string text;
  text.reserve(static_cast<size_t>(lines) * 14);
  char line[32];
  for (int i = 0; i < lines; ++i) {
    int n = std::snprintf(line, sizeof line, "word%08d\r\n", (i % 3 == 2) ? i / 2 : i);
    text.append(line, static_cast<size_t>(n));
  }
  return text;
}

// The window benchmark's run: one file in, the result to another file, and the
// summary box's text printed as "summary: ...", followed by the whole log.
int TimedRun(const std::wstring& input, const std::wstring& output) {
  size_t cut = input.rfind(L'\\');
  Program program;
  const std::wstring failed = Launch(&program);
  if (!Check(failed.empty(), L"program starts", failed)) return 1;
  if (AddFilesThroughDialog(program, input.substr(0, cut + 1), {input.substr(cut + 1)})) {
    WaitUntil([&] { return ListItems(program.Control(kFileListId)).size() == 1; });
    SetText(program.Control(kOutputPathBoxId), output);
    Click(program.Control(kStartButtonId));
    HWND box = WaitForDialog(program, L"信息", 600000);
    if (Check(box != nullptr, L"the run ends with its summary")) {
      Print(L"summary: " + TextOf(GetDlgItem(box, kMessageBoxText)));
      Print(L"log: " + Shown(LogText(program)));
      PressDialogButton(box, IDOK);
      WaitGone(box);
    }
  }
  PostMessageW(program.window, WM_CLOSE, 0, 0);
  CheckEqual(WaitForExit(&program), 0L, L"the program ends with exit code 0");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 5 && std::wstring(argv[1]) == L"--run") {
    wchar_t full[MAX_PATH];
    GetFullPathNameW(argv[2], MAX_PATH, full, nullptr);
    programPath = full;
    GetFullPathNameW(argv[3], MAX_PATH, full, nullptr);
    std::wstring input = full;
    GetFullPathNameW(argv[4], MAX_PATH, full, nullptr);
    scratch = input.substr(0, input.rfind(L'\\') + 1);
    return TimedRun(input, full);
  }
  if (argc == 4 && std::wstring(argv[1]) == L"--layout") {
    wchar_t full[MAX_PATH];
    GetFullPathNameW(argv[2], MAX_PATH, full, nullptr);
    programPath = full;
    GetFullPathNameW(argv[3], MAX_PATH, full, nullptr);
    probePath = full;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    scratch = temp;
    Program program;
    const std::wstring failed = Launch(&program);
    if (Check(failed.empty(), L"program starts and shows its window", failed)) {
      CheckMainWindow(program);
      CheckControls(program);
      CheckInsideProgram(program);
      PostMessageW(program.window, WM_CLOSE, 0, 0);
      CheckEqual(WaitForExit(&program), 0L, L"closing the idle window ends the process with exit code 0");
    }
    Kill(&program);
    return failures == 0 ? 0 : 1;
  }
  if (argc != 4) {
    Print(L"usage: window_driver <Quorrin.exe> <window_probe.dll> <screenshot.bmp>\n"
          L"       window_driver --layout <Quorrin.exe> <window_probe.dll>\n"
          L"       window_driver --run <Quorrin.exe> <input file> <output file>");
    return 2;
  }
  wchar_t full[MAX_PATH];
  GetFullPathNameW(argv[1], MAX_PATH, full, nullptr);
  programPath = full;
  GetFullPathNameW(argv[2], MAX_PATH, full, nullptr);
  probePath = full;
  const std::wstring screenshot = argv[3];

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  scratch = std::wstring(temp) + L"quorrin-window-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
  RemoveFolder(scratch);
  CreateDirectoryW(scratch.c_str(), nullptr);
  // A folder with a Chinese name: every path below goes through the wide APIs.
  const std::wstring words = scratch + L"词典\\";
  CreateDirectoryW(words.c_str(), nullptr);
  WriteBytes(words + L"甲乗.txt", std::string(123, 'a'));
  WriteBytes(words + L"b.txt", std::string(4567, 'b'));

  CheckExecutable();

  KeepDesktop();
  Program program;
  const std::wstring failed = Launch(&program);
  if (Check(failed.empty(), L"program starts and shows its window", failed)) {
    CheckMainWindow(program);
    CheckControls(program);
    CheckInsideProgram(program);
    CheckListScrollBar(program);
    FileListCommands(program, words);
    FilesInDriveRoot(program);
    DroppedFiles(program, words);
    OpenDirectory(program, words);
    SmallRun(program, words, screenshot);
    FailedWrite(program, words, words + L"没有\\out.txt", L"", L"an output folder that does not exist");
    Check(GetFileAttributesW((words + L"没有").c_str()) == INVALID_FILE_ATTRIBUTES,
          L"a failed write creates no folder");
    FailedWrite(program, words, words.substr(0, words.size() - 1), L"the path names a folder",
                L"an output path that is a folder");
    PostMessageW(program.window, WM_CLOSE, 0, 0);
    CheckEqual(WaitForExit(&program), 0L, L"closing the idle window ends the process with exit code 0");
  }
  Kill(&program);
  StartedWithFiles(words);

  // Three copies make 126,000,000 bytes: over the streaming threshold.
  const std::string big = BigDictionary();
  const std::vector<std::wstring> bigNames = {L"big1.txt", L"big2.txt", L"big3.txt"};
  bool written = true;
  for (const std::wstring& name : bigNames) written = WriteBytes(words + name, big) && written;
  Check(written, L"long dictionaries written");
  InterruptedRun(words, bigNames, false);
  InterruptedRun(words, {bigNames.front()}, true);
  DropDuringRun(words, {bigNames.front()});


  // Stop and closing the window at random moments, on both output paths (three files
  // stream, one is deduplicated in memory). All three files are the same, so both
  // complete results are the first occurrences of one copy. The moments fall in the
  // first half of a whole run as measured here; should a round still find the run
  // finished, the later rounds of that path aim at half as far in.
  std::string complete;
  {
    std::unordered_set<std::string> seen;
    for (std::size_t at = 0; at < big.size();) {
      std::size_t end = big.find("\r\n", at);
      std::string line = big.substr(at, end - at);
      if (seen.insert(line).second) complete += line + "\r\n";
      at = end + 2;
    }
  }
  const std::vector<std::wstring> oneName = {bigNames.front()};
  DWORD reach[2] = {CompleteRunTime(words, oneName, complete) / 2,
                    CompleteRunTime(words, bigNames, complete) / 2};
  const unsigned seed = GetTickCount();
  Print(L"# random interruptions, seed " + std::to_wstring(seed) + L", within " +
        std::to_wstring(reach[0]) + L" ms (one file) and " + std::to_wstring(reach[1]) + L" ms (three files)");
  std::mt19937 random(seed);
  RoundTally tally;
  for (int round = 0; round < 8; ++round) {
    const int streaming = round % 4 >= 2 ? 1 : 0;
    const DWORD delay = static_cast<DWORD>(random() % (reach[streaming] + 1));
    const int completedBefore = tally.completed;
    RandomMomentRun(words, streaming ? bigNames : oneName, round % 2 == 1, delay, complete, &tally);
    if (tally.completed > completedBefore) reach[streaming] /= 2;
  }
  Print(L"# random interruptions: " + std::to_wstring(tally.interrupted) + L" interrupted, " +
        std::to_wstring(tally.completed) + L" completed");
  Check(tally.interrupted > tally.completed, L"most runs ended at a random moment are interrupted ones");

  RemoveFolder(scratch);
  Print(failures == 0 ? L"# all checks passed" : L"# " + std::to_wstring(failures) + L" checks failed");
  return failures == 0 ? 0 : 1;
}
