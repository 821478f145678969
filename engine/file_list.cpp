#include "file_list.h"

#include "platform.h"
#include "run_services.h"
#include "window.h"

namespace quorrin {

std::string DefaultOutputPath(const std::vector<std::string>& entries, char separator) {
  if (entries.empty()) return {};
  std::string path = entries.front();
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    std::size_t last = entry.rfind(separator);
    path += '+';
    path += last == std::string::npos ? entry : entry.substr(last + 1);
  }
  return path;
}

void RecountFiles(Engine& engine) {
  Window& window = engine.window;
  std::vector<std::string> entries;
  std::int64_t total = 0;
  for (int i = 0, n = window.ItemCount(); i < n; ++i) {
    entries.push_back(window.ItemText(i));
    // A file whose size cannot be read (gone since it was listed, standard input)
    // adds nothing, rather than taking one byte off the total.
    const bool standardInput = entries.back() == "-" && window.HasStandardStreams();
    std::int64_t size = standardInput ? -1 : platform::FileSizeByName(entries.back());
    if (size > 0) total += size;
  }
  engine.state.totalBytes = total;
  window.SetOutputPathText(DefaultOutputPath(entries));
  Log(engine, Text::kAllFilesSize, {Megabytes(total)});
}

void RequestStop(Engine& engine) {
  Window& window = engine.window;
  engine.state.stopRequested.store(1, std::memory_order_relaxed);
  for (Control control : {Control::kStartButton, Control::kOutputPathBox, Control::kCaptionBox,
                          Control::kAddFilesButton, Control::kSaveLocationButton}) {
    window.SetEnabled(control, true);
  }
  window.SetEnabled(Control::kStopButton, false);
  engine.state.SetTickerInterval(0);
}

}  // namespace quorrin
