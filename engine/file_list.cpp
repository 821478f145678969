#include "file_list.h"

#include <algorithm>

#include "file_names.h"
#include "platform.h"
#include "run_services.h"
#include "window.h"

namespace quorrin {

std::string DefaultOutputPath(const std::vector<std::string>& entries, char separator) {
  if (entries.empty()) return {};
  const std::string& first = entries.front();
  const std::size_t cut = first.rfind(separator);
  const std::string folder = cut == std::string::npos ? std::string() : first.substr(0, cut + 1);
  std::vector<std::string> names{first.substr(folder.size())};
  std::string joined = names.front();
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    const std::size_t last = entry.rfind(separator);
    names.push_back(last == std::string::npos ? entry : entry.substr(last + 1));
    joined += '+';
    joined += names.back();
  }
  if (names.size() == 1 || joined.size() <= kNameMaxBytes) return folder + joined;

  // Too long for a file name. The first name and the last (whose extension the
  // result is opened by) are kept, with as many of the names after the first as fit
  // and "..." for the rest.
  constexpr char kLeftOut[] = "+...+";
  constexpr std::size_t kLeftOutBytes = sizeof kLeftOut - 1;
  const std::string& lastName = names.back();
  if (names.front().size() + kLeftOutBytes + lastName.size() <= kNameMaxBytes) {
    const std::size_t room = kNameMaxBytes - kLeftOutBytes - lastName.size();
    std::string kept = names.front();
    for (std::size_t i = 1; i + 1 < names.size() && kept.size() + 1 + names[i].size() <= room;
         ++i) {
      kept += '+';
      kept += names[i];
    }
    return folder + kept + kLeftOut + lastName;
  }
  // Even those two are too long side by side: the start of the first and the end of
  // the last, each given at least half of the room.
  const std::size_t room = kNameMaxBytes - kLeftOutBytes;
  const std::string head = FirstBytes(names.front(), room - std::min(lastName.size(), room / 2));
  return folder + head + kLeftOut + LastBytes(lastName, room - head.size());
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
