#include "commands.h"

#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>

#include "app.h"
#include "file_list.h"
#include "main_window.h"
#include "memory_budget.h"
#include "platform.h"
#include "run_controller.h"
#include "run_services.h"

namespace quorrin::ui {
namespace {

// Display name and pattern pairs, each item ended by a zero; the whole list by two.
constexpr wchar_t kFilter[] = L"文本文件(*.txt)\0*.txt\0其它文件(*.*)\0*.*\0";
constexpr wchar_t kAddFilesTitle[] = L"请选择需要去除重复的文件。。。";
constexpr wchar_t kSaveLocationTitle[] = L"请选择保存文件的位置";
constexpr wchar_t kSaveDefaultExtension[] = L" *.txt";
constexpr char kRemoveAllQuestion[] = "去除全部文件吗？";

// Buffer sizes of the two dialogs, in characters.
constexpr DWORD kAddFilesBuffer = 8192;
constexpr DWORD kSaveLocationBuffer = 65535;
constexpr DWORD kFileTitleBuffer = 260;

std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::size_t last = path.rfind(L'\\');
  return last == std::wstring::npos ? std::wstring() : path.substr(0, last);
}

}  // namespace

std::vector<std::wstring> ChosenPaths(const std::wstring& buffer) {
  std::vector<std::wstring> parts;
  std::size_t at = 0;
  while (at < buffer.size() && buffer[at] != L'\0') {
    std::size_t end = buffer.find(L'\0', at);
    if (end == std::wstring::npos) end = buffer.size();
    parts.push_back(buffer.substr(at, end - at));
    at = end + 1;
  }
  if (parts.size() <= 1) return parts;
  std::wstring folder = parts.front();
  if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  std::vector<std::wstring> paths;
  for (std::size_t i = 1; i < parts.size(); ++i) paths.push_back(folder + L"\\" + parts[i]);
  return paths;
}

std::wstring FolderPart(const std::wstring& path) {
  std::size_t last = path.rfind(L'\\');
  return last == std::wstring::npos ? std::wstring() : path.substr(0, last + 1);
}

void Start(MainWindow& window) {
  // A run that memory would not hold (the 32-bit program's address space, or what
  // the machine has free at this moment) takes the external run instead of ending
  // with the out-of-memory stop. The budget is all of that memory, not a share of it
  // as on the command line, so that every run that fits stays as it was.
  const std::int64_t available = platform::AvailableMemory();
  window.engine().memoryBudget.bytes = available > 0 ? available : DefaultMemoryBudget();
  // The run ends the program by throwing ProgramEnd once it has unwound its files;
  // it must not travel further than this handler.
  try {
    StartRun(window.engine());
  } catch (const ProgramEnd&) {
    EndProgram(window);
  }
}

void AddFiles(MainWindow& window) {
  std::wstring buffer(kAddFilesBuffer, L'\0');
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = nullptr;
  dialog.lpstrFilter = kFilter;
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = kAddFilesBuffer;
  dialog.lpstrTitle = kAddFilesTitle;
  dialog.Flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
  // A cancel, a failure and a selection too long for the buffer all add nothing.
  if (GetOpenFileNameW(&dialog)) {
    for (const std::wstring& path : ChosenPaths(buffer)) window.AddItem(path);
  }
  RecountFiles(window.engine());
}

void AddGivenFiles(MainWindow& window, const std::vector<std::wstring>& paths) {
  if (window.engine().runActive) return;
  for (const std::wstring& path : paths) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder) continue;
    window.AddItem(path);
  }
  RecountFiles(window.engine());
}

void ChooseSaveLocation(MainWindow& window) {
  std::wstring buffer(kSaveLocationBuffer, L'\0');
  std::wstring title(kFileTitleBuffer, L'\0');
  std::wstring initialFolder = ProgramFolder();
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = nullptr;
  dialog.lpstrFilter = kFilter;
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = kSaveLocationBuffer;
  dialog.lpstrFileTitle = title.data();
  dialog.nMaxFileTitle = kFileTitleBuffer;
  dialog.lpstrInitialDir = initialFolder.c_str();
  dialog.lpstrTitle = kSaveLocationTitle;
  dialog.lpstrDefExt = kSaveDefaultExtension;
  dialog.Flags = 0;
  // The result is taken whether or not the user confirmed: a cancel empties the box.
  GetOpenFileNameW(&dialog);
  window.SetBoxText(kOutputPathBoxId, buffer.c_str());
}

void RemoveSelectedFile(MainWindow& window) {
  window.DeleteItem(window.SelectedIndex());
  RecountFiles(window.engine());
}

void RemoveAllFiles(MainWindow& window) {
  if (window.ShowMessage(kRemoveAllQuestion, MessageButtons::kOkCancel,
                         MessageKind::kInformation) == 0) {
    window.ClearItems();
  }
}

void OpenOutputDirectory(MainWindow& window) {
  std::wstring folder = FolderPart(window.BoxText(kOutputPathBoxId));
  ShellExecuteW(nullptr, L"explore", folder.c_str(), nullptr, L"", SW_SHOWNORMAL);
}

void Stop(MainWindow& window) { RequestStop(window.engine()); }

void OnMainWindowDestroyed(MainWindow& window) {
  window.engine().state.stopRequested.store(1, std::memory_order_relaxed);
  PostQuitMessage(0);
}

}  // namespace quorrin::ui
