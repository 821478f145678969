// Drives quorrin-cli.exe through its console, for the command-line tests under Wine.
//
//   console_driver <quorrin-cli.exe> <c|break|close> <input file> <log file> ARGUMENTS...
//
// Interrupts the tool as its console does when the user presses Ctrl-C or Ctrl-Break
// or closes the console window, while its run is certainly in progress. The system
// tells a console program of these events by starting a thread in it at kernel32's
// CtrlRoutine with the event as its argument; the driver does the same (Wine's
// GenerateConsoleCtrlEvent reaches only the calling process). kernel32 lies at the
// same address in every process of one bitness, so the driver, built with the tool's
// toolchain, finds it in its own.
//
// The tool gets ARGUMENTS (which should read standard input, "-", and log: no -q), its
// standard output and error going to <log file>. The driver feeds it the first
// megabyte of <input file> through a pipe and waits for the run's first log line: the
// tool is then reading, and cannot finish before the rest comes. It sends the console
// event, then feeds the rest and closes the pipe, so the run goes on to its next stop
// check. Prints the tool's exit code and exits 0, or 1 when the tool could not be
// started or did not end within two minutes.
//
//   console_driver <quorrin-cli.exe> show <code page> <screen file> ARGUMENTS...
//
// Runs the tool with ARGUMENTS on a console of its own whose output code page is
// <code page>, and writes what the console shows at the end, its lines in UTF-8
// without their trailing blanks, to <screen file>: what a user would read there,
// whatever bytes went in. Prints the tool's exit code.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool Feed(HANDLE pipe, const std::string& bytes, std::size_t from, std::size_t to) {
  while (from < to) {
    DWORD put = 0;
    const DWORD piece = static_cast<DWORD>(to - from < 65536 ? to - from : 65536);
    if (!WriteFile(pipe, bytes.data() + from, piece, &put, nullptr)) return false;
    from += put;
  }
  return true;
}

std::string ReadWhole(const wchar_t* path) {
  std::string bytes;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

}  // namespace

std::wstring CommandLine(int argc, wchar_t** argv, int first) {
  std::wstring line = L"\"" + std::wstring(argv[1]) + L"\"";
  for (int i = first; i < argc; ++i) line += L" \"" + std::wstring(argv[i]) + L"\"";
  return line;
}

bool WriteWhole(const wchar_t* path, const std::string& bytes) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  const bool written =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
      put == bytes.size();
  CloseHandle(file);
  return written;
}

int Show(int argc, wchar_t** argv) {
  FreeConsole();
  if (!AllocConsole()) {
    std::printf("no console: error %lu\n", GetLastError());
    return 1;
  }
  SetConsoleOutputCP(static_cast<UINT>(_wtoi(argv[3])));
  std::wstring commandLine = CommandLine(argc, argv, 5);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(argv[1], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::printf("could not start the tool: error %lu\n", GetLastError());
    return 1;
  }
  if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    std::printf("the tool did not end\n");
    return 1;
  }
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);

  HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) {
    std::printf("could not read the console: error %lu\n", GetLastError());
    return 1;
  }
  std::wstring shown;
  for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
    std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD got = 0;
    ReadConsoleOutputCharacterW(screen, line.data(), static_cast<DWORD>(line.size()), COORD{0, row},
                                &got);
    line.resize(got);
    while (!line.empty() && line.back() == L' ') line.pop_back();
    shown += line + L"\n";
  }
  const int n = WideCharToMultiByte(CP_UTF8, 0, shown.data(), static_cast<int>(shown.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, shown.data(), static_cast<int>(shown.size()), utf8.data(), n,
                      nullptr, nullptr);
  if (!WriteWhole(argv[4], utf8)) {
    std::printf("could not write %ls\n", argv[4]);
    return 1;
  }
  std::printf("exit code %lu\n", static_cast<unsigned long>(exitCode));
  return 0;
}

int Interrupt(int argc, wchar_t** argv) {
  const std::wstring event = argv[2];
  const std::string input = ReadWhole(argv[3]);
  const std::size_t first = input.size() < (1u << 20) ? input.size() / 2 : (1u << 20);

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  CreatePipe(&readEnd, &writeEnd, &inherit, 0);
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE log =
      CreateFileW(argv[4], GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);

  std::wstring commandLine = CommandLine(argc, argv, 5);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = readEnd;
  startup.hStdOutput = log;
  startup.hStdError = log;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(argv[1], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::printf("could not start the tool: error %lu\n", GetLastError());
    return 1;
  }
  CloseHandle(readEnd);
  CloseHandle(log);

  Feed(writeEnd, input, 0, first);
  // The run's first log line comes after the tool has installed its handler, and the
  // run then reads until the pipe ends: from here on it is in progress.
  const std::string started = "\xe6\xad\xa3\xe5\x9c\xa8\xe8\xaf\xbb\xe5\x85\xa5";  // 正在读入
  for (int waited = 0; waited < 60000 && ReadWhole(argv[4]).find(started) == std::string::npos;
       waited += 20) {
    Sleep(20);
  }
  const DWORD code = event == L"c"       ? CTRL_C_EVENT
                     : event == L"break" ? CTRL_BREAK_EVENT
                                         : CTRL_CLOSE_EVENT;
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  HANDLE thread =
      routine == nullptr
          ? nullptr
          : CreateRemoteThread(process.hProcess, nullptr, 0, routine,
                               reinterpret_cast<void*>(static_cast<ULONG_PTR>(code)), 0, nullptr);
  if (thread == nullptr) {
    std::printf("could not send the event: error %lu\n", GetLastError());
    TerminateProcess(process.hProcess, 99);
    return 1;
  }
  CloseHandle(thread);
  Feed(writeEnd, input, first, input.size());
  CloseHandle(writeEnd);

  if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    std::printf("the tool did not end\n");
    return 1;
  }
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  std::printf("exit code %lu\n", static_cast<unsigned long>(exitCode));
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc >= 6 && std::wstring(argv[2]) == L"show") return Show(argc, argv);
  if (argc >= 6) return Interrupt(argc, argv);
  std::fputs(
      "usage: console_driver <quorrin-cli.exe> <c|break|close> <input file> <log file> "
      "ARGUMENTS...\n"
      "       console_driver <quorrin-cli.exe> show <code page> <screen file> ARGUMENTS...\n",
      stderr);
  return 2;
}
