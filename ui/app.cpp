#include "app.h"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <new>

#include "commands.h"
#include "main_window.h"

namespace quorrin::ui {
namespace {

void ShowOutOfMemory() { MessageBoxW(nullptr, L"内存不足", L"error", MB_OK | MB_ICONERROR); }

}  // namespace

void CreateMainWindow(MainWindow& window, const std::vector<std::wstring>& files) {
  HWND handle = window.Create();
  // Without a window nothing could ever post the quit message; end at once.
  if (handle == nullptr) return;
  if (!files.empty()) AddGivenFiles(window, files);
  ShowWindow(handle, SW_SHOW);
  UpdateWindow(handle);
  RunMessageLoop(handle);
}

std::vector<std::wstring> FilesOnCommandLine() {
  std::vector<std::wstring> files;
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return files;
  for (int i = 1; i < count; ++i) {
    // A name relative to the folder the program was started in is listed in full, as
    // the dialog lists it, so that the default output path is complete too.
    const DWORD n = GetFullPathNameW(arguments[i], 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    const DWORD got = n == 0 ? 0 : GetFullPathNameW(arguments[i], n, full.data(), nullptr);
    files.push_back(got == 0 || got >= n ? std::wstring(arguments[i]) : full.substr(0, got));
  }
  LocalFree(arguments);
  return files;
}

WPARAM RunMessageLoop(HWND window) {
  MSG message = {};
  for (;;) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    if (!IsDialogMessageW(window, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (window != nullptr && !IsWindow(window)) break;
  }
  return message.wParam;
}

void EndProgram(MainWindow& window) {
  window.Release();
  CoUninitialize();
  // The progress ticker may be waiting for the GUI thread; it ends with the process.
  ExitProcess(0);
}

void OutOfMemoryStop(MainWindow& window) {
  ShowOutOfMemory();
  EndProgram(window);
}

}  // namespace quorrin::ui

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // The PictureBox decodes its picture through OLE, which needs the apartment.
  CoInitialize(nullptr);
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  // Program-wide and never destroyed: EndProgram ends the process while it lives.
  quorrin::ui::MainWindow* window = nullptr;
  try {
    window = new quorrin::ui::MainWindow(instance);
    quorrin::ui::CreateMainWindow(*window, quorrin::ui::FilesOnCommandLine());
  } catch (const std::bad_alloc&) {
    if (window != nullptr) quorrin::ui::OutOfMemoryStop(*window);
    // Not even the window record could be made: nothing to release but COM.
    quorrin::ui::ShowOutOfMemory();
    CoUninitialize();
    ExitProcess(0);
  }
  quorrin::ui::EndProgram(*window);
}
