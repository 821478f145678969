#include "option_table.h"

#include <algorithm>
#include <utility>

#include <CLI/CLI.hpp>

namespace quorrin::cli {

OptionTable::OptionTable() : app_(std::make_unique<CLI::App>()) {
  // The help is the tool's own text, written by its own -h handler.
  app_->set_help_flag();
}

OptionTable::~OptionTable() = default;

void OptionTable::Flag(const std::string& names, std::function<void()> onGiven) {
  CLI::Option* option = app_->add_flag_callback(names, std::move(onGiven));
  // Each time it is read, where it stands, rather than once after the whole line.
  option->trigger_on_parse();
  declared_.push_back({option, std::string()});
}

void OptionTable::Value(const std::string& names, const std::string& what,
                        std::function<void(const std::string&)> onValue) {
  CLI::Option* option =
      app_->add_option(names, [onValue = std::move(onValue)](const CLI::results_t& values) {
        for (const std::string& value : values) onValue(value);
        return true;
      });
  option->expected(1);
  // A repeated option hands over each value where it stands: its earlier values are
  // cleared once handled, so they never count as too many.
  option->trigger_on_parse();
  declared_.push_back({option, what});
}

const OptionTable::Declared* OptionTable::Find(const std::string& typedName) const {
  const auto found = std::find_if(declared_.begin(), declared_.end(), [&](const Declared& declared) {
    return declared.option->check_name(typedName);
  });
  return found == declared_.end() ? nullptr : &*found;
}

// The options as CLI11 is to read them, last first; the operands go straight to
// *operands, as typed (CLI11 would split an operand written as a list, "[a,b]", and
// take a single "" for none). Walking the arguments as CLI11 will, it settles
// beforehand what CLI11 would read differently from the forms the tool takes:
// - "--name=" gives an empty value (CLI11 would take the next argument instead, a
//   FILE becoming the value);
// - a flag given a value ("--quiet=no"), a name that is no option, and an argument
//   that starts with '-' but reads as no option ("-5", "---x"; CLI11 would take it
//   for a FILE) are usage errors.
std::vector<std::string> OptionTable::Prepared(int argc, const char* const* argv,
                                               std::vector<std::string>* operands,
                                               std::string* problem) const {
  std::vector<std::string> args;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      operands->push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const Declared* declared = nullptr;
    bool takesNext = false;
    if (arg[1] == '-') {
      const std::size_t equals = arg.find('=');
      declared = Find(arg.substr(0, equals));
      if (declared == nullptr || (declared->what.empty() && equals != std::string::npos)) {
        *problem = "unknown option '" + arg + "'";
        return {};
      }
      if (!declared->what.empty() && equals == arg.size() - 1) {
        args.push_back(arg.substr(0, equals));
        args.emplace_back();
        continue;
      }
      takesNext = !declared->what.empty() && equals == std::string::npos;
    } else {
      // A group of short names: flags, the last of them perhaps one with a value,
      // which is the rest of the argument or else the next one.
      for (std::size_t j = 1; j < arg.size(); ++j) {
        declared = Find(std::string{'-', arg[j]});
        if (declared == nullptr) {
          *problem = "unknown option '" + arg + "'";
          return {};
        }
        if (!declared->what.empty()) {
          takesNext = j + 1 == arg.size();
          break;
        }
      }
    }
    args.push_back(arg);
    // Whatever follows an option that needs a value is its value, "--" and "-x" too.
    if (takesNext && i + 1 < argc) args.push_back(argv[++i]);
  }
  std::reverse(args.begin(), args.end());
  return args;
}

OptionTable::Outcome OptionTable::Read(int argc, const char* const* argv,
                                       std::vector<std::string>* operands) {
  using Kind = Outcome::Kind;
  std::string problem;
  std::vector<std::string> args = Prepared(argc, argv, operands, &problem);
  if (!problem.empty()) return {Kind::kUsageError, problem};
  // Only the last argument can lack its value: name it as it was typed.
  std::string missingValue;
  if (const std::string last = argc > 1 ? argv[argc - 1] : ""; last.size() >= 2) {
    const std::string name = last.rfind("--", 0) == 0 ? last : "-" + last.substr(last.size() - 1);
    if (const Declared* declared = Find(name)) {
      missingValue = "option '" + name + "' needs " + declared->what;
    }
  }
  try {
    app_->parse(args);
  } catch (const UsageProblem& refused) {
    return {Kind::kUsageError, refused.message};
  } catch (const StopReading&) {
    return {Kind::kStopped, std::string()};
  } catch (const CLI::ArgumentMismatch& mismatch) {
    return {Kind::kUsageError, missingValue.empty() ? mismatch.what() : missingValue};
  } catch (const CLI::ParseError& error) {
    return {Kind::kUsageError, error.what()};
  }
  return {};
}

}  // namespace quorrin::cli
