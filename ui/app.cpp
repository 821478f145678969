#include "app.h"

#include <commctrl.h>
#include <objbase.h>

#include <new>

#include "main_window.h"

namespace quorrin::ui {
namespace {

void ShowOutOfMemory() { MessageBoxW(nullptr, L"内存不足", L"error", MB_OK | MB_ICONERROR); }

}  // namespace

void CreateMainWindow(MainWindow& window) {
  HWND handle = window.Create();
  // Without a window nothing could ever post the quit message; end at once.
  if (handle == nullptr) return;
  ShowWindow(handle, SW_SHOW);
  UpdateWindow(handle);
  RunMessageLoop(handle);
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
    quorrin::ui::CreateMainWindow(*window);
  } catch (const std::bad_alloc&) {
    if (window != nullptr) quorrin::ui::OutOfMemoryStop(*window);
    // Not even the window record could be made: nothing to release but COM.
    quorrin::ui::ShowOutOfMemory();
    CoUninitialize();
    ExitProcess(0);
  }
  quorrin::ui::EndProgram(*window);
}
