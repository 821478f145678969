// The one place where the engine meets the front end that runs it.
//
// The engine never draws, prints or exits. Everything it needs of its window (the
// Windows main window, the terminal of the command-line tool, or a recording fake in
// the tests) goes through this interface:
//   - the listed input files and the output path;
//   - log lines, message boxes and a look at pending messages during long loops;
//   - the run lock (enabling and disabling the input controls and the Stop button);
//   - the progress bar position, read and set from the progress ticker's thread;
//   - the add-files command, which Start runs when no output path is set.
// Ending the program is not a call on the window: the engine throws ProgramEnd
// (run_services.h), which unwinds every file and temporary file the run holds; the
// front end catches it at the top of its Start handler and ends the process.
//
// All texts are UTF-8. Log texts carry their own "\r\n" line breaks; a front end
// that shows them elsewhere than in an edit box converts them as it likes.
#pragma once

#include <string>
#include <string_view>

namespace quorrin {

// The controls the engine enables and disables. The first seven form the run lock,
// in the order in which they are locked and unlocked.
enum class Control {
  kStartButton,
  kOutputPathBox,
  kCaptionBox,
  kAddFilesButton,
  kRemoveSelectedButton,
  kRemoveAllButton,
  kSaveLocationButton,
  kStopButton,
};

inline constexpr Control kRunLockControls[] = {
    Control::kStartButton,          Control::kOutputPathBox,  Control::kCaptionBox,
    Control::kAddFilesButton,       Control::kRemoveSelectedButton,
    Control::kRemoveAllButton,      Control::kSaveLocationButton,
};

enum class MessageButtons { kOk, kOkCancel };

// kInformation boxes are titled "信息" with no icon; kError boxes are titled "error"
// with the error icon (the out-of-memory stop, and failures the run reports).
enum class MessageKind { kInformation, kError };

class Window {
 public:
  virtual ~Window() = default;

  // FileList: number of entries, and the entry at a 0-based position (the empty text
  // for a position that does not exist). Paths are UTF-8.
  virtual int ItemCount() = 0;
  virtual std::string ItemText(int index) = 0;

  // OutputPathBox: read and replace its whole text.
  virtual std::string OutputPathText() = 0;
  virtual void SetOutputPathText(std::string_view text) = 0;

  // Appends text at the very end of the LogBox.
  virtual void AppendLog(std::string_view text) = 0;

  // Shows a modal message and waits until it is closed. Returns the pressed button's
  // identifier minus 1: 0 for OK; 1 for Cancel or for closing an OK/Cancel box.
  virtual int ShowMessage(std::string_view text, MessageButtons buttons, MessageKind kind) = 0;

  // Handles whatever input is waiting (Stop, repaint, closing the window) and returns
  // at once; never waits, never takes the quit message. Called once per item of every
  // long loop, so it must cost next to nothing when nothing is waiting. Handlers it
  // dispatches may set RunState::stopRequested; the engine acts on it at its next
  // stop check, not inside this call.
  virtual void ProcessPendingMessages() = 0;

  virtual void SetEnabled(Control control, bool enabled) = 0;

  // The add-files command (file dialog, then RecountFiles).
  virtual void AddFiles() = 0;

  // ProgressBar, range 0..100; a position outside the range is held at the nearest
  // end. Called from the progress ticker's thread as well as from the run's thread:
  // an implementation whose bar belongs to another thread hands the request over and
  // waits for it.
  virtual int ProgressPosition() = 0;
  virtual void SetProgressPosition(int position) = 0;

  // True where the path "-" names standard input (as a listed file) or standard
  // output (as the output path). Only the command-line tool has such streams.
  virtual bool HasStandardStreams() const { return false; }
};

}  // namespace quorrin
