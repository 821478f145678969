// POSIX files and clock.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdio>
#include <random>

#include "platform.h"

namespace quorrin::platform {
namespace {

std::string Reason(int error) { return strerror(error); }

// How much written data the system is asked at a time to start writing out.
constexpr std::uint64_t kWriteBackPiece = std::uint64_t{8} << 20;

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all n bytes to the file behind handle, in pieces of kWritePiece.
bool WriteAll(std::intptr_t handle, const char* bytes, std::size_t n, std::string* reason) {
  if (handle < 0) {
    *reason = Reason(EBADF);
    return false;
  }
  while (n > 0) {
    std::size_t piece = n < kWritePiece ? n : kWritePiece;
    ssize_t put = ::write(static_cast<int>(handle), bytes, piece);
    if (put < 0) {
      if (errno == EINTR) continue;
      *reason = Reason(errno);
      return false;
    }
    if (put == 0) {
      *reason = Reason(ENOSPC);
      return false;
    }
    bytes += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

int FlushRetrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::int64_t TickCount() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t FileSizeByName(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // Opened all the same, so that a file this user may not read counts -1; without
  // waiting, should a named pipe have taken the name since.
  int fd = OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  std::int64_t size = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::int64_t>(st.st_size);
  ::close(fd);
  return size;
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void ReturnLargeBlocksAtOnce() {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc from raising it as blocks are freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

PathKind KindOf(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return PathKind::kMissing;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kOther;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool InputFile::Open(const std::string& path, std::string* reason) {
  Close();
  if (path.empty()) {
    *reason = Reason(ENOENT);
    return false;
  }
  // A named pipe's open waits for its writer; a stop signal interrupts that wait.
  int fd;
  for (;;) {
    if (StopRequested()) {
      *reason = kInterrupted;
      return false;
    }
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) break;
  }
  if (fd < 0) {
    *reason = Reason(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    *reason = Reason(EISDIR);
    return false;
  }
  handle_ = fd;
  waits_ = fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
  return true;
}

bool InputFile::OpenStandardInput() {
  Close();
  handle_ = STDIN_FILENO;
  standardStream_ = true;
  struct stat st;
  waits_ = fstat(STDIN_FILENO, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
  return true;
}

bool InputFile::IsOpen() const { return handle_ >= 0; }

std::int64_t InputFile::Length() {
  if (handle_ < 0) return -1;
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

InputFile::Stamp InputFile::TakeStamp() {
  struct stat st;
  if (handle_ < 0 || fstat(static_cast<int>(handle_), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool InputFile::Rewind(std::string* reason) {
  if (handle_ < 0 || standardStream_) {
    *reason = Reason(ESPIPE);
    return false;
  }
  if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) {
    *reason = Reason(errno);
    return false;
  }
  return true;
}

std::ptrdiff_t InputFile::Read(char* buffer, std::size_t n, std::string* reason) {
  if (handle_ < 0) {
    *reason = Reason(EBADF);
    return -1;
  }
  // Large reads in pieces the kernel accepts in one call on every system.
  constexpr std::size_t kMaxRead = std::size_t{1} << 30;
  if (n > kMaxRead) n = kMaxRead;
  const int fd = static_cast<int>(handle_);
  // A pipe or a terminal is waited for in turns, so that a stop request is seen
  // while nothing comes: at once when its signal interrupts the wait, and at the
  // next turn when the signal went to another thread (this read may run on a thread
  // that inflates ahead).
  constexpr int kWaitTurnMilliseconds = 200;
  for (;;) {
    if (StopRequested()) {
      *reason = kInterrupted;
      return -1;
    }
    if (waits_ && stop_ != nullptr) {
      pollfd wait = {fd, POLLIN, 0};
      const int ready = ::poll(&wait, 1, kWaitTurnMilliseconds);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    }
    ssize_t got = ::read(fd, buffer, n);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    *reason = Reason(errno);
    return -1;
  }
}

// A mapping saves the copy of the whole file into fresh memory, which a read does:
// for a word list in the system's cache, loading then costs next to nothing. Its
// pages are asked for at once, where the system can, rather than one fault at a time.
char* InputFile::Map(std::size_t n) {
  if (handle_ < 0 || standardStream_ || n == 0) return nullptr;
  int flags = MAP_PRIVATE;
#if defined(MAP_POPULATE)
  flags |= MAP_POPULATE;
#endif
  void* p = ::mmap(nullptr, n, PROT_READ, flags, static_cast<int>(handle_), 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void ReleaseMapping(char* data, std::size_t n) { ::munmap(data, n); }

void InputFile::Close() {
  if (handle_ >= 0 && !standardStream_) ::close(static_cast<int>(handle_));
  handle_ = -1;
  standardStream_ = false;
  waits_ = false;
}

namespace {
// The open temporary files' paths, where a signal handler can read them: fixed
// buffers, each valid while its flag is 1. A run has at most two open at a time (the
// result and the file of the lines left out).
constexpr int kKnownTemporaries = 2;
char gTemporary[kKnownTemporaries][PATH_MAX + 1];
volatile sig_atomic_t gTemporaryKnown[kKnownTemporaries] = {};

// The slot that holds `path`, taken from a free one; -1 when none is free or the path
// does not fit (the file is then only removed by its owner).
int KnowTemporary(const std::string& path) {
  if (path.size() > PATH_MAX) return -1;
  for (int slot = 0; slot < kKnownTemporaries; ++slot) {
    if (gTemporaryKnown[slot] == 0) {
      memcpy(gTemporary[slot], path.c_str(), path.size() + 1);
      gTemporaryKnown[slot] = 1;
      return slot;
    }
  }
  return -1;
}

void ForgetTemporary(int slot) {
  if (slot >= 0) gTemporaryKnown[slot] = 0;
}
}  // namespace

void RemoveOpenTemporaryFile() {
  for (int slot = 0; slot < kKnownTemporaries; ++slot) {
    if (gTemporaryKnown[slot] == 1) ::unlink(gTemporary[slot]);
  }
}

bool ReplacementFile::Open(const std::string& targetPath, std::string* reason) {
  Discard();
  if (targetPath.empty()) {
    *reason = Reason(ENOENT);
    return false;
  }
  // Replace the file a symbolic link points to, not the link.
  std::string target = targetPath;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(target.c_str(), resolved) != nullptr) target = resolved;
  }
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *reason = Reason(EISDIR);
    return false;
  }
  std::string folder = FolderOf(target);
  std::random_device entropy;
  std::mt19937_64 pick(entropy() ^ static_cast<std::uint64_t>(TickCount()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(pick()));
    std::string candidate = folder + "/" + kTemporaryPrefix + NameOf(target) + "." + suffix;
    int fd = OpenRetrying(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      handle_ = fd;
      written_ = 0;
      writeBackStarted_ = 0;
      targetPath_ = target;
      tempPath_ = candidate;
      finished_ = false;
      knownSlot_ = KnowTemporary(tempPath_);
      return true;
    }
    if (errno != EEXIST) {
      *reason = Reason(errno);
      return false;
    }
  }
  *reason = Reason(EEXIST);
  return false;
}

bool ReplacementFile::OpenStandardOutput() {
  Discard();
  handle_ = STDOUT_FILENO;
  standardStream_ = true;
  return true;
}

bool ReplacementFile::Write(const char* bytes, std::size_t n, std::string* reason) {
  if (!WriteAll(handle_, bytes, n, reason)) return false;
  written_ += n;
#if defined(__linux__)
  // The data starts on its way to the disk while the run goes on producing more, so
  // that the flush before the rename has only the last piece left to wait for.
  if (flushToDisk_ && !standardStream_ && written_ - writeBackStarted_ >= kWriteBackPiece) {
    (void)::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(writeBackStarted_),
                            static_cast<off_t>(written_ - writeBackStarted_), SYNC_FILE_RANGE_WRITE);
    writeBackStarted_ = written_;
  }
#endif
  return true;
}

bool ReplacementFile::Finish(std::string* reason) {
  if (finished_) return true;
  if (handle_ < 0) {
    *reason = Reason(EBADF);
    return false;
  }
  int fd = static_cast<int>(handle_);
  if (standardStream_) {
    finished_ = true;
    return true;
  }
  struct stat st;
  if (::stat(targetPath_.c_str(), &st) == 0) {
    // Keep the old file's owner and permissions. An owner the process may not give
    // the file to stays the process's own; the mode is set after the owner, since a
    // change of owner can clear the set-id bits.
    (void)fchown(fd, st.st_uid, st.st_gid);
    (void)fchmod(fd, st.st_mode & 07777);
  } else {
    mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd, 0666 & ~mask);
  }
  // Without the flush, a power cut soon after the rename can leave the target empty
  // or short on file systems that write data later than names.
  if (flushToDisk_ && FlushRetrying(fd) != 0) {
    *reason = Reason(errno);
    Discard();
    return false;
  }
  // close() reports delayed write errors (NFS, quotas); a file that was not fully
  // written must not replace anything.
  handle_ = -1;
  if (::close(fd) != 0) {
    *reason = Reason(errno);
    Discard();
    return false;
  }
  finished_ = true;
  return true;
}

bool ReplacementFile::Commit(std::string* reason) {
  if (!Finish(reason)) return false;
  finished_ = false;
  if (standardStream_) {
    handle_ = -1;
    standardStream_ = false;
    return true;
  }
  if (::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
    *reason = Reason(errno);
    Discard();
    return false;
  }
  ForgetTemporary(knownSlot_);
  knownSlot_ = -1;
  tempPath_.clear();
  // The new name reaches the disk with its folder. The target is already replaced
  // here, so a folder that cannot be flushed (some file systems refuse it) cannot
  // undo anything and fails nothing: the data itself is on the disk.
  if (flushToDisk_) {
    int folder = OpenRetrying(FolderOf(targetPath_).c_str(), O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
      (void)FlushRetrying(folder);
      ::close(folder);
    }
  }
  return true;
}

void ReplacementFile::Discard() {
  if (handle_ >= 0 && !standardStream_) ::close(static_cast<int>(handle_));
  handle_ = -1;
  standardStream_ = false;
  finished_ = false;
  if (!tempPath_.empty()) {
    ForgetTemporary(knownSlot_);
    knownSlot_ = -1;
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
  }
}

std::string TemporaryFolder() {
  const char* dir = getenv("TMPDIR");
  std::string folder = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::int64_t FreeSpace(const std::string& folder) {
  struct statvfs vfs;
  if (::statvfs(folder.c_str(), &vfs) != 0) return -1;
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

namespace {
// MemAvailable of /proc/meminfo: what the kernel estimates can be taken without
// swapping, the page cache that can be dropped included; -1 where there is none.
std::int64_t MemAvailableKiB() {
  std::FILE* info = std::fopen("/proc/meminfo", "re");
  if (info == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, info) != nullptr) {
    if (std::sscanf(line, "MemAvailable: %lld kB", &kib) == 1) break;
    kib = -1;
  }
  std::fclose(info);
  return kib;
}
}  // namespace

#if defined(__GLIBC__)
// The memory a budget is planned from, under a limit on the address space, is what the
// limit leaves. glibc gives each thread that allocates an arena of its own, reserving
// 64 MiB or more of address space for it that no budget sees: where the reservation
// succeeds, the run's own allocations later find the limit reached (seen as an
// occasional out-of-memory stop of the external run under ulimit -v, when the helper
// thread's first allocation came at a moment with room for the reservation). Under
// such a limit every thread shares one arena, from before any thread starts.
[[maybe_unused]] const bool kOneArenaUnderALimit = [] {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    mallopt(M_ARENA_MAX, 1);
  }
  return true;
}();
#endif

std::int64_t AvailableMemory() {
  std::int64_t available = -1;
  const std::int64_t kib = MemAvailableKiB();
  if (kib >= 0) {
    available = kib * 1024;
  } else {
#if defined(_SC_AVPHYS_PAGES)
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) {
      available = static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(pageSize);
    }
#endif
  }
  // A limit on the address space (ulimit -v) binds as much as the machine does.
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::int64_t cap = static_cast<std::int64_t>(limit.rlim_cur);
    if (available < 0 || cap < available) available = cap;
  }
  if (sizeof(void*) == 4) {
    constexpr std::int64_t kAddressSpace = std::int64_t{3} << 30;
    if (available < 0 || available > kAddressSpace) available = kAddressSpace;
  }
  return available;
}

bool MakePrivateFolder(const std::string& parent, std::string* path, std::string* reason) {
  std::string pattern = parent + "/" + kTemporaryPrefix + "spill-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    *reason = Reason(errno);
    return false;
  }
  *path = pattern;
  return true;
}

void RemoveFolder(const std::string& folder) {
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") ::unlink((folder + "/" + name).c_str());
    }
    ::closedir(dir);
  }
  ::rmdir(folder.c_str());
}

bool ScratchFile::Create(const std::string& path, std::string* reason) {
  Close(nullptr);
  int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    *reason = Reason(errno);
    return false;
  }
  handle_ = fd;
  return true;
}

bool ScratchFile::Write(const char* bytes, std::size_t n, std::string* reason) {
  return WriteAll(handle_, bytes, n, reason);
}

bool ScratchFile::Close(std::string* reason) {
  if (handle_ < 0) return true;
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) != 0) {
    if (reason != nullptr) *reason = Reason(errno);
    return false;
  }
  return true;
}

}  // namespace quorrin::platform
