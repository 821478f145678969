// The command-line tool's window: the listed files and the output path come from the
// command line, log lines go to standard error, the summary to standard output (to
// standard error when the result itself goes to standard output), and the progress
// bar is drawn on standard error when it is a terminal.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "window.h"

namespace quorrin {

class TerminalWindow final : public Window {
 public:
  struct Options {
    std::vector<std::string> files;
    bool quiet = false;
    bool progressBar = false;
  };
  explicit TerminalWindow(Options options);

  int ItemCount() override { return static_cast<int>(options_.files.size()); }
  std::string ItemText(int index) override;
  std::string OutputPathText() override { return outputPath_; }
  void SetOutputPathText(std::string_view text) override { outputPath_ = text; }
  void AppendLog(std::string_view text) override;
  int ShowMessage(std::string_view text, MessageButtons buttons, MessageKind kind) override;
  // Ctrl-C reaches the run through a signal handler that sets stopRequested, so there
  // is nothing to look at here.
  void ProcessPendingMessages() override {}
  void SetEnabled(Control, bool) override {}
  void AddFiles() override { askedForFiles_ = true; }
  int ProgressPosition() override;
  void SetProgressPosition(int position) override;
  bool HasStandardStreams() const override { return true; }

  // True when a run found no output path and asked for files instead.
  bool AskedForFiles() const { return askedForFiles_; }
  // Ends the progress bar's line, if one is drawn.
  void FinishProgress();

 private:
  void DrawLocked();
  void EraseBarLocked();

  Options options_;
  std::string outputPath_;
  bool askedForFiles_ = false;

  std::mutex mutex_;  // the log and the ticker's bar share standard error
  std::string pendingLine_;  // log text since the last line break
  int position_ = 0;
  bool barShown_ = false;
};

}  // namespace quorrin
