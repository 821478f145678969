// quorrin: removes duplicate lines from dictionary files, keeping the first
// occurrence of every line in input order. The same run as the Windows program's,
// driven from the command line.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define QUORRIN_ISATTY _isatty
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#define QUORRIN_ISATTY isatty
#endif

#include "cascade_targets.h"
#include "compressed_input.h"
#include "console.h"
#include "file_list.h"
#include "memory_budget.h"
#include "message_language.h"
#include "option_table.h"
#include "platform.h"
#include "progress_ticker.h"
#include "run_controller.h"
#include "run_services.h"
#include "terminal_window.h"
#include "version.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
constexpr int kMostThreads = 1024;

// How the messages' language is chosen (MessageLanguage), in the help.
#ifdef _WIN32
#define QUORRIN_LANGUAGE_RULE                                                     \
  "They are in Chinese where the Windows display language is Chinese, and in\n" \
  "English otherwise.\n"
#else
#define QUORRIN_LANGUAGE_RULE                                                    \
  "They are in Chinese where the locale (the first of LC_ALL, LC_MESSAGES and\n" \
  "LANG that is set) starts with zh, and in English otherwise.\n"
#endif

// The manual page, cli/quorrin.1.in, describes each option listed here under the
// same head ("-o, --output PATH"); the manual_page test compares the two lists.
constexpr char kUsage[] =
    "Usage: quorrin [options] FILE...\n"
    "Remove duplicate lines from dictionary files. Keeps the first occurrence of\n"
    "every line, in input order, and writes each kept line followed by CR LF\n"
    "(or LF, with --eol lf).\n"
    "Lines end at CR, LF or CR LF and are compared byte for byte (letters in any\n"
    "case with --ignore-case); empty lines are dropped; each file's content ends\n"
    "before its first 0x00 or 0x1A byte. Several files are joined, in the order\n"
    "given, into one result (with --each, each into a result of its own).\n"
    "\n"
    "The output is replaced only once it is complete: a run that fails or is\n"
    "interrupted leaves every file as it was. An output that is a device or a\n"
    "named pipe is written straight through instead, as standard output is.\n"
    "\n"
    "Default output: with one FILE, that file itself is rewritten; with several,\n"
    "a new file beside the first one, named FIRST+NAME2+NAME3...\n"
    "\n"
    "Options:\n"
    "  -o, --output PATH   write the result to PATH ('-' for standard output)\n"
    "  -q, --quiet         no log lines on standard error\n"
    "      --no-progress   no progress bar (it is shown only on a terminal anyway)\n"
    "      --no-sync       do not flush the result to the disk before it replaces the\n"
    "                      output (for scratch files)\n"
    "      --path=WAY      how the run goes: auto (default: in memory, the result\n"
    "                      streamed when the input exceeds 100,000,000 bytes, and\n"
    "                      external when memory would not hold the run), memory,\n"
    "                      streaming or external\n"
    "      --memory SIZE   memory an external run keeps within, e.g. 512M or 4G\n"
    "                      (default: half of the memory available)\n"
    "      --temp-dir DIR  where an external run keeps its spill files (default:\n"
    "                      the system's temporary folder)\n"
    "      --each          clean the FILEs against each other, in the order given:\n"
    "                      each FILE is rewritten (or, with -o DIR, written into\n"
    "                      the folder DIR under its name) without its repeats and\n"
    "                      without every line an earlier FILE holds; its last line\n"
    "                      ends with it; --duplicates gathers what all leave out\n"
    "      --remove LIST   leave out of the result every line that LIST holds too\n"
    "                      (repeatable; LIST follows the same line rule and may be\n"
    "                      compressed or an archive: each member a list of its own)\n"
    "      --duplicates FILE  write every line left out of the result to FILE, in\n"
    "                      input order: each repeat, each line a --remove list\n"
    "                      holds and each line outside the length bounds (replaced\n"
    "                      whole, as the output is)\n"
    "      --eol crlf|lf   end each line written (the result and the --duplicates\n"
    "                      file) with CR LF (default) or LF alone\n"
    "      --min-length N  leave out every line shorter than N bytes\n"
    "      --max-length N  leave out every line longer than N bytes (lines are\n"
    "                      measured in bytes, never decoded; both bounds are\n"
    "                      included; a line a --remove list holds counts under\n"
    "                      the lists, the repeats of a line left out by length\n"
    "                      as repeats)\n"
    "      --ignore-case   lines that differ only in the case of the letters A-Z\n"
    "                      and a-z are one line (the first kept as it stands),\n"
    "                      for the --remove lists too; bytes of 0x80 and above\n"
    "                      never fold (a GBK trail byte in A-Z/a-z does)\n"
    "      --count         write each kept line after the number of times it occurs\n"
    "                      in the input and a tab, in first-occurrence order\n"
    "      --top K         write only the K kept lines that occur most often, with\n"
    "                      their counts as --count writes them, most frequent first\n"
    "                      (equally frequent ones in first-occurrence order); K is\n"
    "                      1 or more\n"
    "      --threads N     the threads a run works on, its own included, 1 to 1024\n"
    "                      (default: the processors this process may run on); the\n"
    "                      result is the same for any N\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "An external run reads the input twice and keeps its lines, partitioned, in a\n"
    "private folder of the temporary folder, removed when the run ends; it writes\n"
    "the same bytes as a run in memory.\n"
    "\n"
    "A FILE or LIST compressed with gzip, xz, zstd or bzip2, or a zip, 7z or tar\n"
    "archive (known by its content, whatever its name), is read decompressed;\n"
    "concatenated gzip members are read as one, and an archive's files are read\n"
    "in the order it stores them, joined as FILEs are, each ending at its first\n"
    "NUL or SUB byte. A corrupt or cut file or member fails the run, named.\n"
    "With one such FILE and no -o, the result goes beside it, plain, named\n"
    "without its .gz, .xz, .zst or .bz2, an archive's .zip, .7z or .tar\n"
    "becoming .txt (FILE.txt otherwise): the compressed file stays as it is.\n"
#if defined(QUORRIN_HAVE_LIBARCHIVE)
    "An xz file cut into blocks (xz -T0) is decoded on every thread of the run.\n"
#else
    "This build reads gzip only: the other formats fail, named as not read by\n"
    "this build (the Windows builds are made without their reader).\n"
#endif
    "\n"
    "Examples:\n"
    "  quorrin words.txt                     rewrite words.txt without repeats\n"
    "  quorrin new.txt --remove tried.txt.gz --duplicates gone.txt -o todo.txt\n"
    "                                        new words not tried yet; the rest\n"
    "                                        to gone.txt\n"
    "  quorrin list.gz                       the result in 'list', list.gz kept\n"
    "  quorrin --eol lf words.txt -o - | grep -Fxf wanted.txt\n"
    "                                        LF line ends, for Unix tools\n"
    "  quorrin --min-length 8 --max-length 63 words.txt -o policy.txt\n"
    "                                        the words of 8 to 63 bytes\n"
    "  quorrin --ignore-case new.txt --remove tried.txt -o todo.txt\n"
    "                                        one spelling of each new word, none\n"
    "                                        of a word tried in any spelling\n"
    "  quorrin --count words.txt -o counted.tsv\n"
    "                                        each word once, after the number of\n"
    "                                        times it occurs and a tab\n"
    "  quorrin --top 1000 leak.txt -o common.tsv\n"
    "                                        the 1000 most common lines, each\n"
    "                                        after its count and a tab\n"
    "  quorrin --each tried.txt new1.txt new2.txt\n"
    "                                        new1.txt without the lines of\n"
    "                                        tried.txt, new2.txt without those of\n"
    "                                        both, each without its repeats\n"
    "  quorrin lists.zip --remove tried.7z -o todo.txt\n"
    "                                        the files of lists.zip, without the\n"
    "                                        lines of any file in tried.7z\n"
    "\n"
    "A FILE of '-' reads standard input. Log lines go to standard error, the\n"
    "summary to standard output (standard error when the result goes there).\n"
    QUORRIN_LANGUAGE_RULE
    "\n"
    "Exit status: 0 done; 1 failed, nothing was changed; 2 usage error;\n"
    "130 interrupted, nothing was changed.\n";

#ifndef _WIN32
// Where Ctrl-C, SIGTERM and SIGHUP leave their request. Lock-free atomic int: safe
// to store from a signal handler. (On Windows the console's control events do the
// same: InstallConsoleControlHandler.)
std::atomic<int>* gStopRequested = nullptr;

extern "C" void OnStopSignal(int) {
  if (gStopRequested != nullptr) gStopRequested->store(1, std::memory_order_relaxed);
}

// What a bus error tells the user: made before the run, since the handler may only
// write it.
std::string gBusErrorMessage;

// A single input file is read where it lies, mapped. Another program that shortens
// it during the run takes bytes away from under the reader, and the system raises
// SIGBUS where they are touched. The output has not been replaced at that point (it
// is renamed into place after the last read), so the temporary file goes and the
// run ends as failed, with every file as it was.
extern "C" void OnBusError(int) {
  quorrin::platform::RemoveOpenTemporaryFile();
  ssize_t ignored = write(STDERR_FILENO, gBusErrorMessage.data(), gBusErrorMessage.size());
  (void)ignored;
  _exit(kExitFailure);
}

// The stop signals interrupt the call they arrive in rather than restart it: a run
// waiting in open or read (a named pipe without its writer, an idle pipe, a terminal)
// goes to its stop check.
void OnStop(int signal) {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  sigaction(signal, &action, nullptr);
}

void InstallSignalHandlers(std::atomic<int>& stopRequested, const std::vector<std::string>& files) {
  gStopRequested = &stopRequested;
  OnStop(SIGINT);
  OnStop(SIGTERM);
  OnStop(SIGHUP);
  // A closed pipe on standard output is a write error to report, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit (ulimit -f) the write fails with EFBIG and the run reports
  // it and removes its temporary file; the default action would kill the process and
  // leave the partial temporary file behind.
  std::signal(SIGXFSZ, SIG_IGN);
  gBusErrorMessage =
      "\nquorrin: " + (files.size() == 1 ? files[0] + ": the file" : std::string("an input file")) +
      " became shorter while it was being read; no file was changed\n";
  std::signal(SIGBUS, OnBusError);
}
#endif

#ifndef _WIN32
// A standard stream that the caller closed (2>&-) is opened on /dev/null, before
// anything else is: the next file opened would take its number otherwise, and log
// lines or the summary would be written into a result or a spill file. Returns the
// closed ones, a bit for each number: a run must not read such a standard input as an
// empty list, nor report a result sent to such a standard output as saved.
unsigned OpenClosedStandardStreams() {
  unsigned closed = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1u << fd;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // The lowest free number is fd itself, the ones below it being open by now.
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  return closed;
}
#endif

int UsageError(const std::string& message) {
  quorrin::cli::WriteText(
      stderr, "quorrin: " + message +
                  quorrin::cli::InCommandName("\nTry 'quorrin --help' for more information.\n"));
  return kExitUsage;
}

enum class PathChoice { kAuto, kMemory, kStreaming, kExternal };

struct CommandLine {
  std::vector<std::string> files;
  std::optional<std::string> output;
  bool quiet = false;
  bool progress = true;
  bool sync = true;
  PathChoice path = PathChoice::kAuto;
  std::optional<std::int64_t> memory;
  std::optional<std::string> tempDir;
  std::vector<std::string> removeLists;
  std::optional<std::string> duplicates;
  bool lineFeedOnly = false;
  bool ignoreCase = false;
  std::optional<std::uint64_t> minLength;
  std::optional<std::uint64_t> maxLength;
  bool counts = false;
  std::optional<std::uint64_t> top;
  std::optional<int> threads;
  bool each = false;
};

// SIZE of --memory: a whole number of bytes, or of K, M, G or T (powers of 1024).
std::optional<std::int64_t> ParseSize(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 15) return std::nullopt;
  std::int64_t value = std::stoll(text.substr(0, digits));
  std::string unit = text.substr(digits);
  if (unit.size() == 2 && (unit[1] == 'B' || unit[1] == 'b')) unit.pop_back();
  int shift = 0;
  if (unit.empty() || unit == "B" || unit == "b") {
    shift = 0;
  } else if (unit == "K" || unit == "k") {
    shift = 10;
  } else if (unit == "M" || unit == "m") {
    shift = 20;
  } else if (unit == "G" || unit == "g") {
    shift = 30;
  } else if (unit == "T" || unit == "t") {
    shift = 40;
  } else {
    return std::nullopt;
  }
  if (value > (std::int64_t{1} << (62 - shift))) return std::nullopt;
  return value << shift;
}

// N of --min-length and --max-length: a whole number of bytes, digits only.
std::optional<std::uint64_t> ParseLength(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Parses argv; returns an exit status when the program should end at once. Each
// option is one entry: its names, what its value is, and what reading it does.
std::optional<int> Parse(int argc, char** argv, CommandLine& line) {
  using quorrin::cli::UsageProblem;
  quorrin::cli::OptionTable options;
  options.Flag("-h,--help", [] {
    quorrin::cli::WriteText(stdout, quorrin::cli::InCommandName(kUsage));
    throw quorrin::cli::StopReading{};
  });
  options.Flag("-V,--version", [] {
    quorrin::cli::WriteText(stdout, "quorrin " QUORRIN_VERSION_TEXT "\n");
    throw quorrin::cli::StopReading{};
  });
  options.Flag("-q,--quiet", [&] { line.quiet = true; });
  options.Flag("--no-progress", [&] { line.progress = false; });
  options.Flag("--no-sync", [&] { line.sync = false; });
  options.Flag("--each", [&] { line.each = true; });
  options.Flag("--ignore-case", [&] { line.ignoreCase = true; });
  options.Value("-o,--output", "a path", [&](const std::string& path) { line.output = path; });
  options.Value("--path", "a way", [&](const std::string& way) {
    if (way == "auto") {
      line.path = PathChoice::kAuto;
    } else if (way == "memory") {
      line.path = PathChoice::kMemory;
    } else if (way == "streaming") {
      line.path = PathChoice::kStreaming;
    } else if (way == "external") {
      line.path = PathChoice::kExternal;
    } else {
      throw UsageProblem{"unknown way '" + way + "' for --path (auto, memory, streaming or external)"};
    }
  });
  options.Value("--memory", "a size", [&](const std::string& size) {
    std::optional<std::int64_t> bytes = ParseSize(size);
    if (!bytes) throw UsageProblem{"invalid size '" + size + "' for --memory (e.g. 512M, 4G)"};
    if (*bytes < quorrin::kLeastMemoryBudget) {
      throw UsageProblem{"--memory " + size + " is less than the least budget, 1M"};
    }
    line.memory = bytes;
  });
  options.Value("--temp-dir", "a folder", [&](const std::string& folder) {
    if (folder.empty()) throw UsageProblem{"empty folder for --temp-dir"};
    line.tempDir = folder;
  });
  options.Value("--remove", "a file", [&](const std::string& list) {
    // A list is opened once to check it and again to read it: standard input cannot be.
    if (list.empty() || list == "-") throw UsageProblem{"--remove needs a file, not '" + list + "'"};
    line.removeLists.push_back(list);
  });
  options.Value("--duplicates", "a file", [&](const std::string& file) {
    if (file.empty() || file == "-") {
      throw UsageProblem{"--duplicates needs a file, not '" + file + "'"};
    }
    line.duplicates = file;
  });
  options.Value("--eol", "crlf or lf", [&](const std::string& end) {
    if (end != "crlf" && end != "lf") {
      throw UsageProblem{"unknown line end '" + end + "' for --eol (crlf or lf)"};
    }
    line.lineFeedOnly = end == "lf";
  });
  for (auto [name, bound] : {std::pair{"--min-length", &line.minLength},
                             std::pair{"--max-length", &line.maxLength}}) {
    // Copies: a lambda may not capture a structured binding in every compiler.
    const char* const option = name;
    std::optional<std::uint64_t>* const target = bound;
    options.Value(option, "a number of bytes", [option, target](const std::string& text) {
      std::optional<std::uint64_t> bytes = ParseLength(text);
      if (!bytes) {
        throw UsageProblem{"invalid length '" + text + "' for " + option + " (a number of bytes)"};
      }
      *target = bytes;
    });
  }
  options.Flag("--count", [&] { line.counts = true; });
  options.Value("--top", "a number of lines", [&](const std::string& text) {
    // Digits only, as the lengths; a top of no line would write nothing at all.
    std::optional<std::uint64_t> lines = ParseLength(text);
    if (!lines || *lines == 0) {
      throw UsageProblem{"invalid number of lines '" + text + "' for --top (1 or more)"};
    }
    line.top = lines;
  });
  options.Value("--threads", "a number", [&](const std::string& count) {
    if (count.empty() || count.size() > 4 ||
        count.find_first_not_of("0123456789") != std::string::npos || std::stoi(count) < 1 ||
        std::stoi(count) > kMostThreads) {
      throw UsageProblem{"invalid thread count '" + count + "' for --threads (1 to 1024)"};
    }
    line.threads = std::stoi(count);
  });

  const quorrin::cli::OptionTable::Outcome read = options.Read(argc, argv, &line.files);
  using Kind = quorrin::cli::OptionTable::Outcome::Kind;
  if (read.kind == Kind::kStopped) return kExitOk;
  if (read.kind == Kind::kUsageError) return UsageError(read.problem);
  if (line.files.empty()) return UsageError("no input file");
  if (line.output && line.output->empty()) return UsageError("empty output path");
  if (line.minLength && line.maxLength && *line.minLength > *line.maxLength) {
    return UsageError("--min-length " + std::to_string(*line.minLength) +
                      " is more than --max-length " + std::to_string(*line.maxLength));
  }
  // A count is of the whole input; a cascade writes each FILE without the lines
  // counted in the ones before it.
  if (line.each && (line.counts || line.top)) {
    return UsageError(std::string(line.counts ? "--count" : "--top") + " cannot go with --each");
  }
  return std::nullopt;
}

// Where the result of one compressed file goes by default: beside it, without its
// .gz, or with .txt added when the name has no such ending, so that the compressed
// file is never written over.
std::string PlainNameBeside(const std::string& path) {
  const std::size_t separator = path.find_last_of("/\\");
  const std::size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
  std::size_t end = path.size();
  // True when the name before end (longer than the ending) ends in ending, in any case;
  // moves end before it.
  auto dropEnding = [&](std::string_view ending) {
    if (end < nameStart + ending.size() + 1) return false;
    for (std::size_t i = 0; i < ending.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(path[end - ending.size() + i])) != ending[i]) {
        return false;
      }
    }
    end -= ending.size();
    return true;
  };
  // A stream's name loses its ending (words.txt.xz: words.txt); an archive's becomes
  // .txt (lists.zip, lists.tar.xz, lists.tgz: lists.txt); any other name gets .txt
  // added.
  bool stream = false;
  for (std::string_view ending : {".gz", ".xz", ".zst", ".bz2"}) {
    if (dropEnding(ending)) {
      stream = true;
      break;
    }
  }
  for (std::string_view ending : {".zip", ".7z", ".tar", ".tgz"}) {
    if (dropEnding(ending)) return path.substr(0, end) + ".txt";
  }
  return stream ? path.substr(0, end) : path + ".txt";
}

}  // namespace

int quorrin::cli::RunTool(int argc, char** argv) {
#ifndef _WIN32
  const unsigned closedStreams = OpenClosedStandardStreams();
#endif
  CommandLine line;
  if (std::optional<int> status = Parse(argc, argv, line)) return *status;
#ifndef _WIN32
  if ((closedStreams & (1u << STDIN_FILENO)) != 0 &&
      std::find(line.files.begin(), line.files.end(), "-") != line.files.end()) {
    WriteText(stderr, "quorrin: -: standard input is closed; no file was changed\n");
    return kExitFailure;
  }
#endif
#ifdef _WIN32
  std::string unmatched;
  if (!ExpandPatterns(line.files, &unmatched) || !ExpandPatterns(line.removeLists, &unmatched)) {
    WriteText(stderr, "quorrin: no file matches " + unmatched + "; no file was changed\n");
    return kExitFailure;
  }
#endif

  TerminalWindow window({line.files, line.quiet,
                         line.progress && QUORRIN_ISATTY(2) != 0});
  Engine engine(window);
  engine.language = MessageLanguage();
#ifdef _WIN32
  InstallConsoleControlHandler(engine.state.stopRequested);
#else
  InstallSignalHandlers(engine.state.stopRequested, line.files);
#endif

  RecountFiles(engine);
  engine.flushResultToDisk = line.sync;
  engine.readCompressed = true;
  engine.threads = line.threads ? *line.threads : platform::UsableProcessors();
  engine.missingInputFails = true;
  engine.stopBeforeRun = true;
  engine.removeLists = line.removeLists;
  if (line.duplicates) engine.duplicatesPath = *line.duplicates;
  engine.lineFeedOnly = line.lineFeedOnly;
  engine.ignoreCase = line.ignoreCase;
  engine.writeCounts = line.counts;
  // A top past what a run can hold is every line: the same as the largest one.
  if (line.top) {
    engine.topLines = static_cast<std::int64_t>(std::min<std::uint64_t>(*line.top, INT64_MAX));
  }
  engine.lengthBounds = line.minLength || line.maxLength;
  // A bound past what the address space can hold lets every line through.
  if (line.minLength) {
    engine.minLength = static_cast<std::size_t>(std::min<std::uint64_t>(*line.minLength, SIZE_MAX));
  }
  if (line.maxLength) {
    engine.maxLength = static_cast<std::size_t>(std::min<std::uint64_t>(*line.maxLength, SIZE_MAX));
  }
  std::optional<std::string> besideCompressed;
  // Compressed FILEs of a cascade whose results go beside them, and where.
  std::vector<std::pair<std::string, std::string>> cascadeBeside;
  if (line.each) {
    std::string problem;
    const auto targets = CascadeTargets(line.files, line.output, PlainNameBeside, &problem);
    if (!targets) return UsageError(problem);
    engine.cascade.targets = *targets;
    // The results go to the targets; the output path only says where, in the log.
    if (line.output) window.SetOutputPathText(*line.output);
    for (std::size_t i = 0; i < targets->size(); ++i) {
      const std::string& target = (*targets)[i];
      if (line.duplicates && (target == *line.duplicates || platform::SameTarget(target, *line.duplicates))) {
        return UsageError("--duplicates names the result of " + line.files[i] + ": " + *line.duplicates);
      }
      if (!line.output && target != line.files[i]) cascadeBeside.emplace_back(target, line.files[i]);
    }
  } else if (line.output) {
    window.SetOutputPathText(*line.output);
  } else if (line.files.size() == 1 && line.files[0] != "-" && IsCompressedFile(line.files[0])) {
    besideCompressed = PlainNameBeside(line.files[0]);
    window.SetOutputPathText(*besideCompressed);
  }
#ifndef _WIN32
  if ((closedStreams & (1u << STDOUT_FILENO)) != 0 && !line.each && window.OutputPathText() == "-") {
    WriteText(stderr, "quorrin: -: standard output is closed; no file was changed\n");
    return kExitFailure;
  }
#endif
  if (line.duplicates && !line.each) {
    const std::string output = window.OutputPathText();
    // By where the writes would land, so that new.txt and ./new.txt are one file
    // before either exists.
    if (output == *line.duplicates || platform::SameTarget(output, *line.duplicates)) {
      return UsageError("--duplicates names the output itself: " + *line.duplicates);
    }
  }
  // A way the user forces is taken whatever the budget says.
  MemoryBudget& budget = engine.memoryBudget;
  budget.bytes = line.memory ? *line.memory : DefaultMemoryBudget();
  if (line.tempDir) budget.spillParent = *line.tempDir;
  if (line.path == PathChoice::kMemory) {
    engine.state.totalBytes = 0;
    budget.bytes = 0;
  }
  if (line.path == PathChoice::kStreaming) {
    engine.state.totalBytes = kStreamingThreshold + 1;
    budget.bytes = 0;
  }
  if (line.path == PathChoice::kExternal) budget.forceExternal = true;
  // Between the two ways in memory the run chooses by the content, which a compressed
  // file holds several times over; against the budget it counts what the file
  // inflates to, as it reads it.
  if (line.path == PathChoice::kAuto) {
    for (const std::string& file : line.files) {
      if (file != "-" && IsCompressedFile(file)) {
        const std::int64_t guess =
            (kCompressedContentEstimate - 1) * std::max<std::int64_t>(platform::FileSizeByName(file), 0);
        engine.state.totalBytes += guess;
        budget.guessedBytes += guess;
      }
    }
  }

  std::optional<ProgressTicker> ticker;
  if (line.progress && QUORRIN_ISATTY(2) != 0) ticker.emplace(engine.state, window);

  int status = kExitOk;
  try {
    RunOutcome outcome = StartRun(engine);
    if (outcome.status == RunOutcome::Status::kFailed) status = kExitFailure;
    if (outcome.status == RunOutcome::Status::kCompleted && besideCompressed) {
      WriteText(stdout, "quorrin: the result is in " + *besideCompressed + "; " + line.files[0] +
                            " stays compressed as it was\n");
    }
    if (outcome.status == RunOutcome::Status::kCompleted) {
      for (const auto& [target, file] : cascadeBeside) {
        WriteText(stdout, "quorrin: the result is in " + target + "; " + file +
                              " stays compressed as it was\n");
      }
    }
  } catch (const ProgramEnd& end) {
    window.FinishProgress();
    if (end.reason == EndReason::kStopRequested) {
      WriteText(stderr, "\nquorrin: interrupted; no file was changed\n");
      status = kExitInterrupted;
    } else {
      WriteText(stderr, "quorrin: out of memory; no file was changed\n");
      status = kExitFailure;
    }
  }
  ticker.reset();
  window.FinishProgress();
  if (std::fflush(stdout) != 0) status = status == kExitOk ? kExitFailure : status;
  return status;
}

#ifndef _WIN32
int main(int argc, char** argv) { return quorrin::cli::RunTool(argc, argv); }
#endif
