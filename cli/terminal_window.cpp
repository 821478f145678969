#include "terminal_window.h"

#include <algorithm>

#include "console.h"
#include "platform.h"

namespace quorrin {
namespace {

constexpr int kBarWidth = 30;

void WriteErr(std::string_view text) { cli::WriteText(stderr, text); }

// The engine's texts use CR LF; a terminal wants LF.
std::string ToUnixLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

TerminalWindow::TerminalWindow(Options options) : options_(std::move(options)) {}

std::string TerminalWindow::ItemText(int index) {
  if (index < 0 || index >= ItemCount()) return {};
  return options_.files[static_cast<std::size_t>(index)];
}

void TerminalWindow::AppendLog(std::string_view text) {
  if (options_.quiet) return;
  std::lock_guard<std::mutex> lock(mutex_);
  EraseBarLocked();
  std::string lines = ToUnixLines(text);
  WriteErr(lines);
  std::size_t lastBreak = lines.rfind('\n');
  if (lastBreak == std::string::npos) {
    pendingLine_ += lines;
  } else {
    pendingLine_ = lines.substr(lastBreak + 1);
  }
  DrawLocked();
  std::fflush(stderr);
}

int TerminalWindow::ShowMessage(std::string_view text, MessageButtons, MessageKind kind) {
  FinishProgress();
  std::string line = ToUnixLines(text);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  if (kind == MessageKind::kError) {
    cli::WriteText(stderr, "quorrin: " + line + "\n");
  } else {
    // The summary must not mix with a result written to standard output, named "-"
    // or by a path to it (/dev/stdout).
    std::FILE* out =
        outputPath_ == "-" || platform::IsStandardOutput(outputPath_) ? stderr : stdout;
    cli::WriteText(out, line + "\n");
    std::fflush(out);
  }
  return 0;
}

int TerminalWindow::ProgressPosition() {
  std::lock_guard<std::mutex> lock(mutex_);
  return position_;
}

void TerminalWindow::SetProgressPosition(int position) {
  std::lock_guard<std::mutex> lock(mutex_);
  position_ = std::clamp(position, 0, 100);
  if (!options_.progressBar) return;
  EraseBarLocked();
  barShown_ = true;
  DrawLocked();
  std::fflush(stderr);
}

void TerminalWindow::FinishProgress() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!barShown_) return;
  EraseBarLocked();
  barShown_ = false;
  std::fflush(stderr);
}

void TerminalWindow::EraseBarLocked() {
  // The bar sits after the unfinished log line: go back to the line's start, write
  // that text again and clear the rest.
  if (!barShown_) return;
  WriteErr("\r");
  WriteErr(pendingLine_);
  WriteErr("\x1b[K");
}

void TerminalWindow::DrawLocked() {
  if (!barShown_) return;
  int filled = position_ * kBarWidth / 100;
  std::string bar = " [" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] " +
                    std::to_string(position_) + "%";
  WriteErr(bar);
}

}  // namespace quorrin
