// Identifiers of the MainWindow's controls and its window class name; the window
// test driver finds the controls by them too.
#pragma once

namespace quorrin::ui {

// In creation order. They stay clear of IDOK and IDCANCEL, which the message loop's
// dialog navigation sends for Enter and Escape.
enum ControlId : int {
  kStartButtonId = 1001,
  kAddFilesButtonId,
  kStopButtonId,
  kSaveLocationButtonId,
  kRemoveSelectedButtonId,
  kRemoveAllButtonId,
  kOpenDirectoryButtonId,
  kFileListId,
  kCaptionBoxId,
  kLogBoxId,
  kOutputPathBoxId,
  kProgressFrameId,
  kProgressBarId,
  kPictureBoxId,
};

inline constexpr wchar_t kMainWindowClass[] = L"QuorrinMainWindow";

}  // namespace quorrin::ui
