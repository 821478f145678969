// POSIX files and clock.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <random>

#include "file_names.h"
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

// Writes all n bytes to the file behind handle, in pieces of kWritePiece. A write that
// a signal breaks before any byte went is tried again only when retryInterrupted.
bool WriteAll(std::intptr_t handle, const char* bytes, std::size_t n, std::string* reason,
              bool retryInterrupted = true) {
  if (handle < 0) {
    *reason = Reason(EBADF);
    return false;
  }
  while (n > 0) {
    std::size_t piece = n < kWritePiece ? n : kWritePiece;
    ssize_t put = ::write(static_cast<int>(handle), bytes, piece);
    if (put < 0) {
      if (errno == EINTR && retryInterrupted) continue;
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

std::int64_t OpenFileRoom(std::int64_t wanted) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const auto fits = [&](rlim_t n) { return n == RLIM_INFINITY || n >= static_cast<rlim_t>(wanted); };
  if (fits(limit.rlim_cur)) return wanted;
  const rlim_t raised = fits(limit.rlim_max) ? static_cast<rlim_t>(wanted) : limit.rlim_max;
  if (raised > limit.rlim_cur) {
    struct rlimit want = limit;
    want.rlim_cur = raised;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) return static_cast<std::int64_t>(raised);
  }
  return static_cast<std::int64_t>(limit.rlim_cur);
}

int UsableProcessors() {
#if defined(__linux__)
  // The mask may hold more processors than the fixed-size set: ask with a set sized
  // for many more, as the system's own tools do.
  for (std::size_t processors = 1024; processors <= (std::size_t{1} << 20); processors *= 8) {
    cpu_set_t* set = CPU_ALLOC(processors);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(processors);
    const int got = sched_getaffinity(0, bytes, set);
    const int error = errno;
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0) return count > 0 ? count : 1;
    if (error != EINVAL) break;
  }
#endif
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? static_cast<int>(machine) : 1;
}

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

bool IsStandardOutput(const std::string& path) {
  struct stat named, out;
  if (path.empty() || ::stat(path.c_str(), &named) != 0 || ::fstat(STDOUT_FILENO, &out) != 0) {
    return false;
  }
  return named.st_dev == out.st_dev && named.st_ino == out.st_ino;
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

bool InputFile::HasWriter() const {
  struct stat st;
  if (handle_ < 0 || fstat(static_cast<int>(handle_), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(static_cast<int>(handle_)) != 0;
}

std::int64_t InputFile::Length() {
  if (handle_ < 0) return -1;
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool InputFile::Seek(std::int64_t position) {
  if (handle_ < 0 || position < 0 || Length() < 0) return false;
  return lseek(static_cast<int>(handle_), static_cast<off_t>(position), SEEK_SET) == position;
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

namespace {
// Tries make(name) on fresh names beside target (kTemporaryPrefix, the start of the
// target's name, a random part) until one is not taken; returns the name made, or
// the empty text with errno set.
template <typename Make>
std::string MakeBeside(const std::string& target, Make make) {
  const std::string stem = FolderOf(target) + "/" + kTemporaryPrefix +
                           FirstBytes(NameOf(target), kTemporaryNameBytes) + ".";
  std::random_device entropy;
  std::mt19937_64 pick(entropy() ^ static_cast<std::uint64_t>(TickCount()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(pick()));
    std::string candidate = stem + suffix;
    if (make(candidate)) return candidate;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

// The name at the end of path's chain of symbolic links. It need not exist: a link
// that points nowhere yet is followed to where its file is to be.
bool FollowLinks(std::string* path, int* error) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path->c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) {
      *error = n < 0 ? errno : ENAMETOOLONG;
      return false;
    }
    link.resize(static_cast<std::size_t>(n));
    *path = link[0] == '/' ? link : FolderOf(*path) + "/" + link;
  }
  *error = ELOOP;
  return false;
}

// Where a write to path lands, as a full path: the end of its links, in its folder
// with the folder's own links, "." and ".." resolved; empty when that cannot be told.
std::string WhereWritten(std::string path) {
  int error = 0;
  if (path.empty() || !FollowLinks(&path, &error)) return {};
  const std::string name = NameOf(path);
  if (name.empty() || name == "." || name == "..") return {};
  char folder[PATH_MAX];
  if (::realpath(FolderOf(path).c_str(), folder) == nullptr) return {};
  return std::string(folder) + "/" + name;
}

// Gives the new file the old one's owner, group and permissions, where this user may:
// only root gives a file to another owner, and a user gives it to the groups they
// belong to. Where the owner or the group stays this user's own, the set-user-ID or
// set-group-ID bit is left off: it would lend another identity than the old file's.
// A new name gets what a file created there gets.
void TakeOverPermissions(int fd, const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    mode_t mode = st.st_mode & 07777;
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      mode &= static_cast<mode_t>(~S_ISUID);
      if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) mode &= static_cast<mode_t>(~S_ISGID);
    }
    // After the owner, since a change of owner can clear the set-id bits.
    (void)fchmod(fd, mode);
  } else {
    mode_t mask = umask(0);
    umask(mask);
    (void)fchmod(fd, 0666 & ~mask);
  }
}

// The new name reaches the disk with its folder. The target is already replaced when
// this runs, so a folder that cannot be flushed (some file systems refuse it) cannot
// undo anything and fails nothing: the data itself is on the disk.
void FlushFolderOf(const std::string& path) {
  int folder = OpenRetrying(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (folder >= 0) {
    (void)FlushRetrying(folder);
    ::close(folder);
  }
}
}  // namespace

std::string TargetKey(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  }
  const std::string where = WhereWritten(path);
  return where.empty() ? "text " + path : "name " + where;
}

bool SameTarget(const std::string& a, const std::string& b) {
  if (SameFile(a, b)) return true;
  const std::string whereA = WhereWritten(a);
  return !whereA.empty() && whereA == WhereWritten(b);
}

bool ReplacementFile::Open(const std::string& targetPath, std::string* reason) {
  Discard();
  through_ = false;
  waits_ = false;
  kept_ = Kept::kNothing;
  written_ = 0;
  writeBackStarted_ = 0;
  finished_ = false;
  if (targetPath.empty()) {
    *reason = Reason(ENOENT);
    return false;
  }
  std::string target = targetPath;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      *reason = Reason(EISDIR);
      return false;
    }
    if (!S_ISREG(st.st_mode)) return OpenThrough(target, S_ISFIFO(st.st_mode), reason);
    // Replace the file a symbolic link points to, not the link.
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      if (::realpath(target.c_str(), resolved) != nullptr) target = resolved;
    }
  } else if (errno == ENOENT) {
    int error = 0;
    if (!FollowLinks(&target, &error)) {
      *reason = Reason(error);
      return false;
    }
  } else {
    *reason = Reason(errno);
    return false;
  }
  // Only this user may read the file while it is written; Finish gives it the
  // target's permissions just before it takes the target's place.
  int fd = -1;
  const std::string made = MakeBeside(target, [&](const std::string& name) {
    fd = OpenRetrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    return fd >= 0;
  });
  if (made.empty()) {
    *reason = Reason(errno);
    return false;
  }
  handle_ = fd;
  targetPath_ = target;
  tempPath_ = made;
  knownSlot_ = KnowTemporary(tempPath_);
  return true;
}

// A device or a pipe is written to, never replaced. A named pipe is opened without
// blocking, again at every turn until its reader comes (until then the system
// refuses with ENXIO), so that a stop request is seen meanwhile; its writes then wait
// in turns as well (Write).
bool ReplacementFile::OpenThrough(const std::string& target, bool pipe, std::string* reason) {
  int fd;
  for (;;) {
    if (StopRequested()) {
      *reason = "interrupted";
      return false;
    }
    fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (pipe ? O_NONBLOCK : 0));
    if (fd >= 0 || !pipe || (errno != ENXIO && errno != EINTR)) break;
    (void)::poll(nullptr, 0, kWaitTurnMilliseconds);
  }
  if (fd < 0) {
    *reason = Reason(errno);
    return false;
  }
  handle_ = fd;
  through_ = true;
  waits_ = pipe;
  targetPath_ = target;
  return true;
}

bool ReplacementFile::OpenStandardOutput() {
  Discard();
  kept_ = Kept::kNothing;
  handle_ = STDOUT_FILENO;
  standardStream_ = true;
  through_ = true;
  return true;
}

bool ReplacementFile::Write(const char* bytes, std::size_t n, std::string* reason) {
  if (waits_) return WriteInTurns(bytes, n, reason);
  // Standard output on a pipe that its reader does not empty holds the write: a stop
  // signal breaks the wait, and the run honours the stop instead of waiting again.
  if (!WriteAll(handle_, bytes, n, reason, !through_)) return false;
  written_ += n;
#if defined(__linux__)
  // The data starts on its way to the disk while the run goes on producing more, so
  // that the flush before the rename has only the last piece left to wait for.
  if (flushToDisk_ && !through_ && written_ - writeBackStarted_ >= kWriteBackPiece) {
    (void)::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(writeBackStarted_),
                            static_cast<off_t>(written_ - writeBackStarted_), SYNC_FILE_RANGE_WRITE);
    writeBackStarted_ = written_;
  }
#endif
  return true;
}

// The pipe's descriptor does not block: what the pipe has no room for waits a turn
// for the reader, the stop request looked at between turns.
bool ReplacementFile::WriteInTurns(const char* bytes, std::size_t n, std::string* reason) {
  const int fd = static_cast<int>(handle_);
  while (n > 0) {
    if (StopRequested()) {
      *reason = "interrupted";
      return false;
    }
    const ssize_t put = ::write(fd, bytes, n < kWritePiece ? n : kWritePiece);
    if (put < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        pollfd room = {fd, POLLOUT, 0};
        (void)::poll(&room, 1, kWaitTurnMilliseconds);
        continue;
      }
      *reason = Reason(errno);
      return false;
    }
    bytes += put;
    n -= static_cast<std::size_t>(put);
    written_ += static_cast<std::uint64_t>(put);
  }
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
  if (!through_) {
    TakeOverPermissions(fd, targetPath_);
    // Without the flush, a power cut soon after the rename can leave the target empty
    // or short on file systems that write data later than names.
    if (flushToDisk_ && FlushRetrying(fd) != 0) {
      *reason = Reason(errno);
      Discard();
      return false;
    }
  }
  // close() reports delayed write errors (NFS, quotas, a device); a file that was not
  // fully written must not replace anything.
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
  if (through_) {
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
  if (flushToDisk_) FlushFolderOf(targetPath_);
  return true;
}

// The old file is kept under a temporary name (tempPath_ then holds it, and a
// Discard deletes it): by one exchange of the two names where the file system can,
// else by a second name (a hard link) made before the rename.
bool ReplacementFile::CommitKeepingOld(std::string* reason) {
  kept_ = Kept::kNothing;
  if (!Finish(reason)) return false;
  if (through_) return Commit(reason);
  struct stat st;
  if (::lstat(targetPath_.c_str(), &st) != 0) {
    if (!Commit(reason)) return false;
    kept_ = Kept::kNoOldFile;
    return true;
  }
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  // Only a file is exchanged: a folder in the target's place would trade places with
  // the result and the rename would seem to succeed; the rename below refuses it.
  if (S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD, targetPath_.c_str(), RENAME_EXCHANGE) ==
      0) {
    finished_ = false;
    kept_ = Kept::kOldAside;
    if (flushToDisk_) FlushFolderOf(targetPath_);
    return true;
  }
#endif
  const std::string aside = MakeBeside(targetPath_, [&](const std::string& name) {
    return ::link(targetPath_.c_str(), name.c_str()) == 0;
  });
  if (aside.empty()) {
    undoReason_ = Reason(errno);
    if (!Commit(reason)) return false;
    kept_ = Kept::kCannotUndo;
    return true;
  }
  if (::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
    *reason = Reason(errno);
    ::unlink(aside.c_str());
    Discard();
    return false;
  }
  finished_ = false;
  ForgetTemporary(knownSlot_);
  tempPath_ = aside;
  knownSlot_ = KnowTemporary(tempPath_);
  kept_ = Kept::kOldAside;
  if (flushToDisk_) FlushFolderOf(targetPath_);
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
      if (::unlink(targetPath_.c_str()) != 0) {
        *reason = Reason(errno);
        return false;
      }
      break;
    case Kept::kOldAside:
      if (::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
        // The old file stays under its temporary name, for the user to take back.
        *reason = Reason(errno) + ": " + tempPath_;
        ForgetTemporary(knownSlot_);
        knownSlot_ = -1;
        tempPath_.clear();
        return false;
      }
      ForgetTemporary(knownSlot_);
      knownSlot_ = -1;
      tempPath_.clear();
      break;
  }
  if (flushToDisk_) FlushFolderOf(targetPath_);
  return true;
}

void ReplacementFile::Settle() {
  kept_ = Kept::kNothing;
  Discard();
}

void ReplacementFile::Discard() {
  if (handle_ >= 0 && !standardStream_) ::close(static_cast<int>(handle_));
  handle_ = -1;
  standardStream_ = false;
  waits_ = false;
  finished_ = false;
  kept_ = Kept::kNothing;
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
// occasional out-of-memory stop of the external run under ulimit -v, when a worker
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
  // A limit on the address space (ulimit -v) binds as much as the machine does, less
  // what the program holds already: its libraries alone take tens of MiB of address
  // space (libarchive brings ICU's 30 MiB of tables through libxml2), never resident
  // but counted against the limit all the same.
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    std::int64_t cap = static_cast<std::int64_t>(limit.rlim_cur);
    long long pages = 0;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
      if (std::fscanf(statm, "%lld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages > 0 && pageSize > 0) {
      cap = std::max<std::int64_t>(cap - static_cast<std::int64_t>(pages) * pageSize, 0);
    }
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

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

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
