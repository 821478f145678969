// A scripted Window that records every call, for driving whole runs in the tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "window.h"

namespace quorrin::testing {

class FakeWindow : public Window {
 public:
  std::vector<std::string> items;
  std::string outputPath;
  std::string log;
  struct Message {
    std::string text;
    MessageButtons buttons;
    MessageKind kind;
  };
  std::vector<Message> messages;
  std::vector<std::pair<Control, bool>> enables;
  int addFilesCalls = 0;
  long long pendingCalls = 0;
  int progress = 0;
  std::vector<int> progressSets;
  int messageAnswer = 0;
  bool standardStreams = false;
  // Runs at the n-th ProcessPendingMessages call (1-based), as a click handled there.
  long long actAtPendingCall = -1;
  std::function<void()> action;
  // Runs at every ProcessPendingMessages call.
  std::function<void(long long)> onPending;

  int ItemCount() override { return static_cast<int>(items.size()); }
  std::string ItemText(int index) override {
    return index >= 0 && index < ItemCount() ? items[static_cast<std::size_t>(index)] : "";
  }
  std::string OutputPathText() override { return outputPath; }
  void SetOutputPathText(std::string_view text) override { outputPath = text; }
  // Runs after every log append, with the whole log so far.
  std::function<void(const std::string&)> onLog;

  void AppendLog(std::string_view text) override {
    log += text;
    if (onLog) onLog(log);
  }
  int ShowMessage(std::string_view text, MessageButtons buttons, MessageKind kind) override {
    messages.push_back({std::string(text), buttons, kind});
    return messageAnswer;
  }
  void ProcessPendingMessages() override {
    ++pendingCalls;
    if (pendingCalls == actAtPendingCall && action) action();
    if (onPending) onPending(pendingCalls);
  }
  void SetEnabled(Control control, bool enabled) override { enables.emplace_back(control, enabled); }
  void AddFiles() override { ++addFilesCalls; }
  int ProgressPosition() override { return progress; }
  void SetProgressPosition(int position) override {
    progress = position < 0 ? 0 : position > 100 ? 100 : position;
    progressSets.push_back(position);
  }
  bool HasStandardStreams() const override { return standardStreams; }
};

}  // namespace quorrin::testing
