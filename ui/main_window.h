// The MainWindow: the program's one window, its fourteen controls, and the engine
// it runs. It implements the engine's Window interface with the real controls.
//
// Everything here runs on the GUI thread, except ProgressPosition and
// SetProgressPosition, which the progress ticker calls from its own thread and which
// hand the request over to the GUI thread.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "control_ids.h"
#include "progress_ticker.h"
#include "run_state.h"
#include "window.h"

namespace quorrin::ui {

// A GDI object the window owns on behalf of a control (a font, the picture).
class OwnedGdiObject {
 public:
  explicit OwnedGdiObject(HGDIOBJ object = nullptr) : object_(object) {}
  OwnedGdiObject(OwnedGdiObject&& other) noexcept : object_(other.object_) {
    other.object_ = nullptr;
  }
  OwnedGdiObject& operator=(OwnedGdiObject&&) = delete;
  OwnedGdiObject(const OwnedGdiObject&) = delete;
  OwnedGdiObject& operator=(const OwnedGdiObject&) = delete;
  ~OwnedGdiObject() {
    if (object_ != nullptr) DeleteObject(object_);
  }
  HGDIOBJ get() const { return object_; }
  void Reset(HGDIOBJ object = nullptr) {
    if (object_ != nullptr) DeleteObject(object_);
    object_ = object;
  }

 private:
  HGDIOBJ object_;
};

class MainWindow final : public Window {
 public:
  explicit MainWindow(HINSTANCE instance);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Registers the window class and creates the window; BuildMainWindow runs inside,
  // before the window is shown. Returns the handle, or nullptr when the system
  // refuses.
  HWND Create();

  HWND handle() const { return handle_; }
  HWND control(ControlId id) const;
  HINSTANCE instance() const { return instance_; }
  Engine& engine() { return engine_; }

  // FileList operations, 0-based; -1 stands for "no entry".
  void AddItem(const std::wstring& text);
  void DeleteItem(int index);
  void ClearItems();
  int SelectedIndex();

  // Whole text of an edit box.
  std::wstring BoxText(ControlId id) const;
  void SetBoxText(ControlId id, const std::wstring& text);

  // The first step of ending the program: from here on the ticker's requests fail
  // at once; the window and its controls are destroyed and the fonts and the picture
  // released. Safe to call twice.
  void Release();

  // Window interface.
  int ItemCount() override;
  std::string ItemText(int index) override;
  std::string OutputPathText() override;
  void SetOutputPathText(std::string_view text) override;
  void AppendLog(std::string_view text) override;
  int ShowMessage(std::string_view text, MessageButtons buttons, MessageKind kind) override;
  void ProcessPendingMessages() override;
  void SetEnabled(Control control, bool enabled) override;
  void AddFiles() override;
  int ProgressPosition() override;
  void SetProgressPosition(int position) override;

 private:
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                          LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

  LRESULT OnCreate();
  LRESULT OnCommand(int id, int notification);
  LRESULT OnControlColour(UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnDropFiles(HDROP drop);
  LRESULT OnDestroy();

  void BuildMainWindow(HWND windowHandle);
  HWND CreateControl(ControlId id, const wchar_t* windowClass, const wchar_t* text, int x, int y,
                     int width, int height, DWORD style, DWORD extendedStyle);
  void GiveUiFont(HWND control);
  void ShowWindowPicture(HWND pictureBox);
  LRESULT BarRequest(UINT message, WPARAM wParam);
  // Hands the log pieces gathered so far to the LogBox.
  void FlushLog();

  HINSTANCE instance_;
  HWND handle_ = nullptr;
  DWORD guiThread_;
  HWND controls_[kPictureBoxId - kStartButtonId + 1] = {};
  std::vector<OwnedGdiObject> fonts_;
  OwnedGdiObject picture_;
  // Tick of the last real look at the message queue (ProcessPendingMessages).
  ULONGLONG lastLook_ = 0;
  // Log pieces of the run not yet in the LogBox.
  std::wstring pendingLog_;
  // Set when the program ends: the ticker stops asking the GUI thread for anything.
  std::atomic<bool> closing_{false};
  // The ProgressBar as the ticker's thread sees it; cleared when the window goes.
  std::atomic<HWND> progressBar_{nullptr};

  Engine engine_{*this};
  std::optional<ProgressTicker> ticker_;
};

}  // namespace quorrin::ui
