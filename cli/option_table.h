// The command line's options: each one declared with the names it is typed by and
// what happens when it is read; OptionTable reads argv against them (with CLI11,
// which only option_table.cpp sees).
//
// Forms read: "--name VALUE", "--name=VALUE" (an empty VALUE included), "-x VALUE",
// "-xVALUE", flags given alone or grouped ("-qh"). "--" ends the options; "-" and any
// argument that does not start with '-' is an operand (a FILE). Handlers run in the
// order the options stand on the command line, so the first mistake is the one
// reported.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace quorrin::cli {

// Thrown by a handler for a value it refuses: message is what the user is told,
// without the "quorrin: " before it or the hint after it.
struct UsageProblem {
  std::string message;
};

// Thrown by a handler that has done the program's whole work (--help, --version):
// the rest of the command line is not read.
struct StopReading {};

class OptionTable {
 public:
  OptionTable();
  ~OptionTable();
  OptionTable(const OptionTable&) = delete;
  OptionTable& operator=(const OptionTable&) = delete;

  // An option without a value. names: "-q,--quiet" or "--no-sync". onGiven runs
  // each time it is read.
  void Flag(const std::string& names, std::function<void()> onGiven);

  // An option with a value. what says what the value is ("a size"), for the message
  // when it is missing: "option '--memory' needs a size". onValue gets each value
  // as typed, in order (a repeated option calls it once per value), and throws
  // UsageProblem for one it refuses.
  void Value(const std::string& names, const std::string& what,
             std::function<void(const std::string&)> onValue);

  struct Outcome {
    enum class Kind { kRead, kStopped, kUsageError };
    Kind kind = Kind::kRead;
    std::string problem;  // kUsageError: the message
  };

  // Reads argv[1..argc): every option through its handler and every operand, in
  // order, into *operands.
  Outcome Read(int argc, const char* const* argv, std::vector<std::string>* operands);

 private:
  struct Declared {
    CLI::Option* option;
    std::string what;  // empty for a flag
  };
  const Declared* Find(const std::string& typedName) const;
  std::vector<std::string> Prepared(int argc, const char* const* argv,
                                    std::vector<std::string>* operands, std::string* problem) const;

  std::unique_ptr<CLI::App> app_;
  std::vector<Declared> declared_;
};

}  // namespace quorrin::cli
