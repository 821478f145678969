// Windows files and clock, through the wide (UTF-16) APIs only, so that any file
// name opens whatever the system's ANSI code page is.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <malloc.h>

#include <cstdio>
#include <random>
#include <string>

#include "file_names.h"
#include "platform.h"

namespace quorrin::platform {

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), n);
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), n, nullptr, nullptr);
  return text;
}

namespace {

// The system's own wording for an error code, in UTF-8, without the trailing
// line break and full stop that FormatMessage adds.
std::string Reason(DWORD error) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n != 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) {
    char fallback[40];
    std::snprintf(fallback, sizeof fallback, "system error %lu",
                  static_cast<unsigned long>(error));
    return fallback;
  }
  return Narrow(text);
}

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
bool Valid(std::intptr_t handle) { return AsHandle(handle) != INVALID_HANDLE_VALUE; }

HANDLE OpenForReading(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// Both separators are accepted by the system; a name is cut at the last of either,
// character by character, so no byte of a multi-byte character is ever taken for one.
std::size_t LastSeparator(const std::wstring& path) { return path.find_last_of(L"\\/"); }

std::wstring FolderPrefixOf(const std::wstring& path) {
  std::size_t last = LastSeparator(path);
  return last == std::wstring::npos ? std::wstring() : path.substr(0, last + 1);
}

std::wstring NameOf(const std::wstring& path) {
  std::size_t last = LastSeparator(path);
  return last == std::wstring::npos ? path : path.substr(last + 1);
}

// The file a symbolic link (or junction) points to; the path itself otherwise.
std::wstring ResolveLink(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::wstring resolved(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, resolved.data(), static_cast<DWORD>(resolved.size()), 0);
  if (n >= resolved.size()) {
    resolved.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, resolved.data(), static_cast<DWORD>(resolved.size()), 0);
  }
  CloseHandle(h);
  if (n == 0 || n >= resolved.size()) return path;
  resolved.resize(n);
  return resolved;
}

// ReadFile counts in DWORDs; larger reads go in pieces.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

// Writes all n bytes to the file behind handle, in pieces of kWritePiece.
bool WriteAll(std::intptr_t handle, const char* bytes, std::size_t n, std::string* reason) {
  if (!Valid(handle)) {
    *reason = Reason(ERROR_INVALID_HANDLE);
    return false;
  }
  while (n > 0) {
    DWORD piece = static_cast<DWORD>(n < kWritePiece ? n : kWritePiece);
    DWORD put = 0;
    if (!WriteFile(AsHandle(handle), bytes, piece, &put, nullptr)) {
      *reason = Reason(GetLastError());
      return false;
    }
    if (put == 0) {
      *reason = Reason(ERROR_DISK_FULL);
      return false;
    }
    bytes += put;
    n -= put;
  }
  return true;
}

}  // namespace

std::int64_t TickCount() { return static_cast<std::int64_t>(GetTickCount64()); }

std::int64_t FileSizeByName(const std::string& path) {
  if (KindOf(path) != PathKind::kFile) return -1;
  // A folder cannot be opened this way (no backup semantics), so it counts as -1.
  HANDLE h = OpenForReading(Widen(path));
  if (h == INVALID_HANDLE_VALUE) return -1;
  LARGE_INTEGER size;
  std::int64_t result = GetFileSizeEx(h, &size) ? static_cast<std::int64_t>(size.QuadPart) : -1;
  CloseHandle(h);
  return result;
}

void ReturnFreedMemory() {
  // The C runtime keeps its own heap; _heapmin gives its free pages back, and
  // compacting the process heap does the same for what the system's allocator holds.
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

PathKind KindOf(const std::string& path) {
  if (path.empty()) return PathKind::kMissing;
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::kFolder;
  return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? PathKind::kOther : PathKind::kFile;
}

// The system's heap gives large blocks back on its own.
void ReturnLargeBlocksAtOnce() {}

bool SameFile(const std::string& a, const std::string& b) {
  auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE h = CreateFileW(Widen(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
  };
  if (a.empty() || b.empty()) return false;
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!identify(a, &ia) || !identify(b, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool IsStandardOutput(const std::string& path) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (path.empty() || out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION outInfo, pathInfo;
  if (!GetFileInformationByHandle(out, &outInfo)) return false;
  HANDLE h =
      CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = GetFileInformationByHandle(h, &pathInfo) != 0;
  CloseHandle(h);
  return ok && outInfo.dwVolumeSerialNumber == pathInfo.dwVolumeSerialNumber &&
         outInfo.nFileIndexHigh == pathInfo.nFileIndexHigh &&
         outInfo.nFileIndexLow == pathInfo.nFileIndexLow;
}

namespace {
// Where a write to path lands, as a full path with "." and ".." resolved and the
// file a link points to followed; empty when the system cannot say.
std::wstring WhereWritten(const std::string& path) {
  if (path.empty()) return {};
  const std::wstring wide = ResolveLink(Widen(path));
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  return full;
}
}  // namespace

std::string TargetKey(const std::string& path) {
  HANDLE h = path.empty() ? INVALID_HANDLE_VALUE
                          : CreateFileW(Widen(path).c_str(), 0,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (ok) {
      return "file " + std::to_string(info.dwVolumeSerialNumber) + " " +
             std::to_string((std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
    }
  }
  std::wstring where = WhereWritten(path);
  if (where.empty()) return "text " + path;
  // Names that differ only in case are one, as SameTarget compares them.
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, where.c_str(),
                              static_cast<int>(where.size()), nullptr, 0, nullptr, nullptr, 0);
  if (n > 0) {
    std::wstring upper(static_cast<std::size_t>(n), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, where.c_str(),
                      static_cast<int>(where.size()), upper.data(), n, nullptr, nullptr, 0) == n) {
      where = std::move(upper);
    }
  }
  return "name " + Narrow(where);
}

bool SameTarget(const std::string& a, const std::string& b) {
  if (SameFile(a, b)) return true;
  const std::wstring whereA = WhereWritten(a), whereB = WhereWritten(b);
  // Names differ only in case on the file systems Windows writes by default.
  return !whereA.empty() && !whereB.empty() &&
         CompareStringOrdinal(whereA.c_str(), static_cast<int>(whereA.size()), whereB.c_str(),
                              static_cast<int>(whereB.size()), TRUE) == CSTR_EQUAL;
}

bool InputFile::Open(const std::string& path, std::string* reason) {
  Close();
  if (path.empty()) {
    *reason = Reason(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (StopRequested()) {
    *reason = kInterrupted;
    return false;
  }
  HANDLE h = OpenForReading(Widen(path));
  if (h == INVALID_HANDLE_VALUE) {
    *reason = Reason(GetLastError());
    return false;
  }
  handle_ = FromHandle(h);
  return true;
}

bool InputFile::OpenStandardInput() {
  Close();
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  handle_ = FromHandle(h);
  standardStream_ = true;
  return true;
}

bool InputFile::IsOpen() const { return Valid(handle_); }

// A console is a character device here, as other devices are; the console's input
// ends as a pipe's does, when its writer says so.
bool InputFile::HasWriter() const {
  if (!Valid(handle_)) return false;
  const DWORD type = GetFileType(AsHandle(handle_));
  if (type == FILE_TYPE_PIPE) return true;
  DWORD mode = 0;
  return type == FILE_TYPE_CHAR && GetConsoleMode(AsHandle(handle_), &mode) != 0;
}

std::int64_t InputFile::Length() {
  if (!Valid(handle_) || GetFileType(AsHandle(handle_)) != FILE_TYPE_DISK) return -1;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(AsHandle(handle_), &size)) return -1;
  return static_cast<std::int64_t>(size.QuadPart);
}

bool InputFile::Seek(std::int64_t position) {
  if (position < 0 || Length() < 0) return false;
  LARGE_INTEGER to;
  to.QuadPart = position;
  return SetFilePointerEx(AsHandle(handle_), to, nullptr, FILE_BEGIN) != 0;
}

InputFile::Stamp InputFile::TakeStamp() {
  BY_HANDLE_FILE_INFORMATION info;
  if (!Valid(handle_) || GetFileType(AsHandle(handle_)) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(AsHandle(handle_), &info)) {
    return {};
  }
  return {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
          static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                    info.nFileSizeLow),
          static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                    info.ftLastWriteTime.dwLowDateTime)};
}

bool InputFile::Rewind(std::string* reason) {
  if (!Valid(handle_) || standardStream_ || GetFileType(AsHandle(handle_)) != FILE_TYPE_DISK) {
    *reason = Reason(ERROR_INVALID_FUNCTION);
    return false;
  }
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(AsHandle(handle_), zero, nullptr, FILE_BEGIN)) {
    *reason = Reason(GetLastError());
    return false;
  }
  return true;
}

std::ptrdiff_t InputFile::Read(char* buffer, std::size_t n, std::string* reason) {
  if (!Valid(handle_)) {
    *reason = Reason(ERROR_INVALID_HANDLE);
    return -1;
  }
  if (n > kMaxTransfer) n = kMaxTransfer;
  if (StopRequested()) {
    *reason = kInterrupted;
    return -1;
  }
  DWORD got = 0;
  if (!ReadFile(AsHandle(handle_), buffer, static_cast<DWORD>(n), &got, nullptr)) {
    DWORD error = GetLastError();
    // A pipe whose writer has gone has simply ended.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    *reason = Reason(error);
    return -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

// Not mapped here: a file with a mapping open cannot be replaced, and the output is
// by default the input itself.
char* InputFile::Map(std::size_t) { return nullptr; }

void ReleaseMapping(char*, std::size_t) {}

// No signal ends a run here at an arbitrary point (nothing is mapped); a failed or
// stopped run removes its temporary file itself.
void RemoveOpenTemporaryFile() {}

void InputFile::Close() {
  if (Valid(handle_) && !standardStream_) CloseHandle(AsHandle(handle_));
  handle_ = -1;
  standardStream_ = false;
}

namespace {
// Tries make(name) on fresh names beside target (kTemporaryPrefix, the start of the
// target's name, a random part) until one is not taken; returns the name made, or the
// empty text with *error set.
template <typename Make>
std::wstring MakeBeside(const std::wstring& target, DWORD* error, Make make) {
  const std::wstring stem = FolderPrefixOf(target) + Widen(kTemporaryPrefix) +
                            Widen(FirstBytes(Narrow(NameOf(target)), kTemporaryNameBytes)) + L".";
  std::random_device entropy;
  std::mt19937_64 pick(entropy() ^ static_cast<std::uint64_t>(GetTickCount64()) ^
                       (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32));
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t suffix[24];
    std::swprintf(suffix, 24, L"%016llx", static_cast<unsigned long long>(pick()));
    std::wstring candidate = stem + suffix;
    if (make(candidate)) return candidate;
    *error = GetLastError();
    if (*error != ERROR_FILE_EXISTS && *error != ERROR_ALREADY_EXISTS) return {};
  }
  *error = ERROR_FILE_EXISTS;
  return {};
}
}  // namespace

bool ReplacementFile::Open(const std::string& targetPath, std::string* reason) {
  Discard();
  through_ = false;
  kept_ = Kept::kNothing;
  written_ = 0;
  finished_ = false;
  if (targetPath.empty()) {
    *reason = Reason(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::wstring target = ResolveLink(Widen(targetPath));
  DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // The system has no single wording for "this is a folder" that every version
    // carries, so say it plainly.
    *reason = "the path names a folder";
    return false;
  }
  // A device or a pipe (NUL, CON, \\.\pipe\...) is written to, never replaced. What
  // the name is shows only once it is open.
  HANDLE existing = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    if (GetFileType(existing) != FILE_TYPE_DISK) {
      handle_ = FromHandle(existing);
      through_ = true;
      targetPath_ = Narrow(target);
      return true;
    }
    CloseHandle(existing);
  }
  DWORD error = 0;
  HANDLE made = INVALID_HANDLE_VALUE;
  const std::wstring candidate = MakeBeside(target, &error, [&](const std::wstring& name) {
    made = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    return made != INVALID_HANDLE_VALUE;
  });
  if (candidate.empty()) {
    *reason = Reason(error);
    return false;
  }
  handle_ = FromHandle(made);
  targetPath_ = Narrow(target);
  tempPath_ = Narrow(candidate);
  return true;
}

bool ReplacementFile::OpenStandardOutput() {
  Discard();
  kept_ = Kept::kNothing;
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  handle_ = FromHandle(h);
  standardStream_ = true;
  through_ = true;
  return true;
}

bool ReplacementFile::Write(const char* bytes, std::size_t n, std::string* reason) {
  if (!WriteAll(handle_, bytes, n, reason)) return false;
  written_ += n;
  return true;
}

bool ReplacementFile::Finish(std::string* reason) {
  if (finished_) return true;
  if (!Valid(handle_)) {
    *reason = Reason(ERROR_INVALID_HANDLE);
    return false;
  }
  HANDLE h = AsHandle(handle_);
  if (standardStream_) {
    FlushFileBuffers(h);
    finished_ = true;
    return true;
  }
  // Without the flush, a power cut soon after the rename can leave the target empty
  // or short; a flush that fails leaves the old file in place. A device or a pipe is
  // not flushed: there is no disk behind it.
  if (!through_ && flushToDisk_ && !FlushFileBuffers(h)) {
    *reason = Reason(GetLastError());
    Discard();
    return false;
  }
  handle_ = -1;
  // A delayed write error surfaces at close; such a file must not replace anything.
  if (!CloseHandle(h)) {
    *reason = Reason(GetLastError());
    Discard();
    return false;
  }
  finished_ = true;
  return true;
}

bool ReplacementFile::Commit(std::string* reason) {
  if (!Finish(reason)) return false;
  finished_ = false;
  if (through_) {
    handle_ = -1;
    standardStream_ = false;
    return true;
  }
  if (!MoveFileExW(Widen(tempPath_).c_str(), Widen(targetPath_).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *reason = Reason(GetLastError());
    Discard();
    return false;
  }
  tempPath_.clear();
  return true;
}

// The old file is kept under a temporary name by a second name (a hard link) made
// before the rename; tempPath_ then holds it, and a Discard deletes it.
bool ReplacementFile::CommitKeepingOld(std::string* reason) {
  kept_ = Kept::kNothing;
  if (!Finish(reason)) return false;
  if (through_) return Commit(reason);
  const std::wstring target = Widen(targetPath_);
  if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (!Commit(reason)) return false;
    kept_ = Kept::kNoOldFile;
    return true;
  }
  DWORD error = 0;
  const std::wstring aside = MakeBeside(target, &error, [&](const std::wstring& name) {
    return CreateHardLinkW(name.c_str(), target.c_str(), nullptr) != 0;
  });
  if (aside.empty()) {
    undoReason_ = Reason(error);
    if (!Commit(reason)) return false;
    kept_ = Kept::kCannotUndo;
    return true;
  }
  if (!Commit(reason)) {
    DeleteFileW(aside.c_str());
    return false;
  }
  tempPath_ = Narrow(aside);
  kept_ = Kept::kOldAside;
  return true;
}

bool ReplacementFile::Undo(std::string* reason) {
  const Kept kept = kept_;
  kept_ = Kept::kNothing;
  switch (kept) {
    case Kept::kNothing:
      return true;
    case Kept::kCannotUndo:
      *reason = undoReason_;
      return false;
    case Kept::kNoOldFile:
      if (!DeleteFileW(Widen(targetPath_).c_str())) {
        *reason = Reason(GetLastError());
        return false;
      }
      return true;
    case Kept::kOldAside:
      if (!MoveFileExW(Widen(tempPath_).c_str(), Widen(targetPath_).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // The old file stays under its temporary name, for the user to take back.
        *reason = Reason(GetLastError()) + ": " + tempPath_;
        tempPath_.clear();
        return false;
      }
      tempPath_.clear();
      return true;
  }
  return true;
}

void ReplacementFile::Settle() {
  kept_ = Kept::kNothing;
  Discard();
}

void ReplacementFile::Discard() {
  if (Valid(handle_) && !standardStream_) CloseHandle(AsHandle(handle_));
  handle_ = -1;
  standardStream_ = false;
  finished_ = false;
  kept_ = Kept::kNothing;
  if (!tempPath_.empty()) {
    DeleteFileW(Widen(tempPath_).c_str());
    tempPath_.clear();
  }
}

std::string TemporaryFolder() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return ".";
  std::wstring folder(buffer, n);
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return Narrow(folder);
}

std::int64_t FreeSpace(const std::string& folder) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(Widen(folder).c_str(), &available, nullptr, nullptr)) return -1;
  return static_cast<std::int64_t>(available.QuadPart);
}

// Files are handles here, which the system does not count against a per-process
// limit of the C runtime's kind.
std::int64_t OpenFileRoom(std::int64_t wanted) { return wanted; }

int UsableProcessors() {
  // The mask covers the processor group the process runs in.
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

std::int64_t AvailableMemory() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return -1;
  // A 32-bit program runs out of address space long before a machine runs out of
  // memory.
  ULONGLONG available = status.ullAvailPhys < status.ullAvailVirtual ? status.ullAvailPhys
                                                                    : status.ullAvailVirtual;
  return static_cast<std::int64_t>(available);
}

bool MakePrivateFolder(const std::string& parent, std::string* path, std::string* reason) {
  const std::wstring base = Widen(parent);
  DWORD attributes = GetFileAttributesW(base.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *reason = Reason(GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *reason = Reason(ERROR_DIRECTORY);
    return false;
  }
  std::random_device entropy;
  std::mt19937_64 pick(entropy() ^ static_cast<std::uint64_t>(GetTickCount64()) ^
                       (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32));
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t suffix[24];
    std::swprintf(suffix, 24, L"%012llx", static_cast<unsigned long long>(pick() >> 16));
    std::wstring candidate = base + L"\\" + Widen(kTemporaryPrefix) + L"spill-" + suffix;
    // The folder inherits the temporary folder's permissions, which on Windows are
    // the user's own.
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      *path = Narrow(candidate);
      return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      *reason = Reason(error);
      return false;
    }
  }
  *reason = Reason(ERROR_ALREADY_EXISTS);
  return false;
}

void RemoveFolder(const std::string& folder) {
  const std::wstring base = Widen(folder);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((base + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") DeleteFileW((base + L"\\" + name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(base.c_str());
}

void RemoveFile(const std::string& path) { DeleteFileW(Widen(path).c_str()); }

bool ScratchFile::Create(const std::string& path, std::string* reason) {
  Close(nullptr);
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *reason = Reason(GetLastError());
    return false;
  }
  handle_ = FromHandle(h);
  return true;
}

bool ScratchFile::Write(const char* bytes, std::size_t n, std::string* reason) {
  return WriteAll(handle_, bytes, n, reason);
}

bool ScratchFile::Close(std::string* reason) {
  if (!Valid(handle_)) return true;
  HANDLE h = AsHandle(handle_);
  handle_ = -1;
  if (!CloseHandle(h)) {
    if (reason != nullptr) *reason = Reason(GetLastError());
    return false;
  }
  return true;
}

}  // namespace quorrin::platform
