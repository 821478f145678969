// The engine's only door to the operating system: files, folders, the clock and
// the memory the machine has.
// platform_posix.cpp and platform_win.cpp implement it; nothing else in the engine
// includes an OS header. Paths are UTF-8 on every system.
//
// Errors come back as a short human-readable reason (the system's own wording,
// e.g. "No such file or directory"), never as an exception; the caller names the
// file. Only std::bad_alloc is thrown.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorrin::platform {

#if defined(_WIN32)
// UTF-8 to UTF-16 and back, at the border with the Windows API: this layer's paths
// and texts, and the front ends' windows and console, convert here.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view wide);
#endif

// Milliseconds on a monotonic clock.
std::int64_t TickCount();

// Size in bytes of the existing regular file at path, opened for reading while others
// may read and write it; -1 when it cannot be opened (missing, empty path, a folder,
// no permission) or is no regular file. Anything else (a named pipe, a device) is
// looked up without being opened: opening a named pipe waits for its writer and
// leaves that writer a reader that is gone.
std::int64_t FileSizeByName(const std::string& path);

// The processors this process may run on: those of its affinity mask (what `taskset`
// or `start /affinity` left it), at least 1. Where the system does not say, the
// processors the machine has.
int UsableProcessors();

// The files this process may hold open at once, after raising its soft limit toward
// `wanted` (never past the hard limit); where the system sets no such limit, `wanted`.
// The external run asks before it opens its partition files.
std::int64_t OpenFileRoom(std::int64_t wanted);

// Hands memory that the program has freed back to the system, where the allocator
// keeps it otherwise (many small blocks freed at once, as the duplicate index does at
// the end of its pass).
void ReturnFreedMemory();

// From now on, blocks of 128 KiB or more are given back to the system as soon as
// they are freed, where the allocator would otherwise keep them for later use (glibc
// does, once a block of that size has been freed). The external run asks for it: its
// passes free large buffers (a partition's index, a long line) and take others of
// other sizes, and what the allocator keeps counts against the budget.
void ReturnLargeBlocksAtOnce();

// True when both paths name one existing file (same volume and file identity).
bool SameFile(const std::string& a, const std::string& b);

// True when path names the file, device or pipe that standard output writes to.
bool IsStandardOutput(const std::string& path);

// What a path names, looked up without opening it: opening a named pipe waits for its
// writer, and reading from any pipe takes the bytes away from the run.
enum class PathKind { kMissing, kFile, kFolder, kOther };
PathKind KindOf(const std::string& path);

// The reason of an Open or Read given up for a stop request (InputFile::SetStopFlag).
inline constexpr char kInterrupted[] = "interrupted";

// An input file, opened for reading only while others may read and write it.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { Close(); }

  // A front end's stop request (RunState::stopRequested), watched from then on while
  // Open or Read waits: for a named pipe's writer, or for the next bytes of a pipe or
  // a terminal. Once the request is set, the waiting call gives up: false or -1 with
  // the reason kInterrupted, and the caller goes to its stop check. A signal that
  // interrupts the wait (a handler installed without restarting calls) is seen at
  // once; a request made on another thread within a fraction of a second. Without a
  // flag, a wait lasts until the bytes come.
  void SetStopFlag(const std::atomic<int>* stop) { stop_ = stop; }

  // Opens path; on failure returns false and sets *reason.
  bool Open(const std::string& path, std::string* reason);
  // Standard input, read to its end (the command-line tool's "-").
  bool OpenStandardInput();
  bool IsOpen() const;
  // A pipe, a socket or a terminal: something on the other side writes what is read
  // and ends it. A reader that stops early leaves such a writer blocked or failing,
  // where a device (/dev/zero, say) may never end at all.
  bool HasWriter() const;

  // Size in bytes; -1 when unknown (a pipe) or not open.
  std::int64_t Length();

  // What says whether the open file is the one met before and was written since: its
  // volume and identity on it, its size and the time of its last change. All zero for
  // anything but a regular file.
  struct Stamp {
    std::uint64_t volume = 0;
    std::uint64_t identity = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0;  // in the system's own unit
    bool operator==(const Stamp&) const = default;
  };
  Stamp TakeStamp();

  // Goes back to the start of a file, to read it again through the same descriptor
  // (another file renamed into its place meanwhile is not read). False with *reason
  // for standard input and pipes.
  bool Rewind(std::string* reason);

  // Reads up to n bytes at the current position. Returns the count read, 0 at the
  // end of the file, or -1 with *reason set.
  std::ptrdiff_t Read(char* buffer, std::size_t n, std::string* reason);

  // Moves the position of a file whose Length() is known to `position` bytes from its
  // start (at most its length). False where it cannot: a pipe, or not open.
  bool Seek(std::int64_t position);

  // The first n bytes of the file (0 < n <= Length()) mapped into memory for reading
  // only, or null where this system or this file is not mapped; ReleaseMapping
  // gives them back. Where another program shortens the file meanwhile, touching
  // the bytes that went raises SIGBUS: a front end that maps ends the process there
  // (see RemoveOpenTemporaryFile).
  char* Map(std::size_t n);

  void Close();

 private:
  bool StopRequested() const {
    return stop_ != nullptr && stop_->load(std::memory_order_relaxed) != 0;
  }

  std::intptr_t handle_ = -1;
  bool standardStream_ = false;
  // A pipe, a terminal or a socket: reads wait for a writer.
  bool waits_ = false;
  const std::atomic<int>* stop_ = nullptr;
};

// Gives back the bytes of InputFile::Map.
void ReleaseMapping(char* data, std::size_t n);

// Writes reach the system in pieces of at most this size. A single write of tens of
// megabytes was seen to stall for up to half a second, on Linux and under Wine alike,
// where the same bytes in pieces of 1 MiB took a hundredth of that.
inline constexpr std::size_t kWritePiece = std::size_t{1} << 20;

// The output file, replaced whole or not at all.
//
// Open creates a new temporary file in the target's folder (the target itself stays
// untouched), readable and writable by this user only; Write appends to it; Commit
// gives it the target's owner, group and permissions (as far as the system lets this
// user; a new file gets the usual ones), flushes its data to the disk, closes it and
// renames it over the target, and then flushes the folder so that the new name lasts
// too. Until Commit succeeds the target keeps its old content, also across a power
// cut; a flush that fails is a failed Commit. A ReplacementFile destroyed without a
// successful Commit (an error, a stop, an exception) deletes its temporary file. A
// target that is a symbolic link is replaced at the file it points to, and one that
// points nowhere yet is created there.
//
// A target that exists and is not a regular file (a device, a named pipe) is never
// replaced: Open opens it for writing (waiting, for a pipe, until its reader comes)
// and every Write goes straight to it, as to standard output. Nothing written there
// can be taken back; Commit only closes it, and nothing is flushed to a disk.
//
// SetFlushToDisk(false) leaves the data to the system's own pace (scratch files);
// standard output is never flushed to a disk.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile() { Discard(); }

  bool Open(const std::string& targetPath, std::string* reason);
  // Writes straight to standard output; Commit only flushes.
  bool OpenStandardOutput();
  // True when the last Open went straight to its target (standard output, a device,
  // a pipe): what was written stays written, also when the run fails.
  bool WritesThrough() const { return through_; }
  // A front end's stop request (RunState::stopRequested), watched while Open waits
  // for a named pipe's reader and while Write waits for the reader to take the bytes:
  // once it is set, the waiting call gives up (false, the reason "interrupted"), and
  // the caller goes to its stop check. Without a flag such a wait lasts until the
  // reader comes.
  void SetStopFlag(const std::atomic<int>* stop) { stop_ = stop; }

  void SetFlushToDisk(bool flush) { flushToDisk_ = flush; }

  bool Write(const char* bytes, std::size_t n, std::string* reason);
  // The part of Commit that can fail for want of room or of a working disk: the
  // permissions, the flush and the close. A run that replaces two files finishes both
  // before it renames either, so that a failure leaves both as they were. Commit
  // finishes the file itself when this was not called.
  bool Finish(std::string* reason);
  bool Commit(std::string* reason);
  // Commit that keeps the target's old content aside, for a run that replaces two
  // files and must put the first back when the second cannot be renamed: Undo then
  // brings the old file back (or removes the new one where there was none), Settle
  // lets the new one stand and deletes the old. Destroying the object settles. Where
  // the file system can keep nothing aside (no exchange of names, no hard links), the
  // commit still happens and Undo fails with its reason.
  bool CommitKeepingOld(std::string* reason);
  bool Undo(std::string* reason);
  void Settle();
  // Closes and deletes the temporary file, if any. Safe to call twice.
  void Discard();

  // Path of the temporary file while one exists (tests look for leftovers).
  const std::string& TemporaryPath() const { return tempPath_; }

 private:
  // What Undo does after CommitKeepingOld.
  enum class Kept { kNothing, kOldAside, kNoOldFile, kCannotUndo };

  // How long a wait for a pipe's reader lasts before the stop request is looked at.
  static constexpr int kWaitTurnMilliseconds = 50;
  bool StopRequested() const {
    return stop_ != nullptr && stop_->load(std::memory_order_relaxed) != 0;
  }
  bool OpenThrough(const std::string& target, bool pipe, std::string* reason);
  bool WriteInTurns(const char* bytes, std::size_t n, std::string* reason);

  std::intptr_t handle_ = -1;
  bool standardStream_ = false;
  bool through_ = false;
  bool flushToDisk_ = true;
  bool finished_ = false;
  int knownSlot_ = -1;  // where a signal handler finds the temporary file's path
  // Bytes written so far, and how many of them the system was already asked to
  // start writing out (where it can be asked).
  std::uint64_t written_ = 0;
  std::uint64_t writeBackStarted_ = 0;
  std::string targetPath_;
  std::string tempPath_;
  Kept kept_ = Kept::kNothing;
  std::string undoReason_;  // why nothing could be kept aside (kCannotUndo)
  const std::atomic<int>* stop_ = nullptr;
  bool waits_ = false;  // a pipe opened here, written without blocking, in turns
};

// True when writing to a and writing to b would write one file: the same existing
// file, or the same name in the same folder once symbolic links, "." and ".." are
// resolved (for names that do not exist yet).
bool SameTarget(const std::string& a, const std::string& b);
// A text that is one for two paths wherever SameTarget holds for them: the file's
// identity when it exists, else where a write would land; for many paths at once,
// which can then be sorted rather than compared in pairs.
std::string TargetKey(const std::string& path);

// Deletes the temporary files of the ReplacementFiles that are open, if any, and
// nothing else. Safe in a signal handler, for a process that must end at once.
void RemoveOpenTemporaryFile();

// Name of temporary files: they start with this prefix, so a test or a user can
// recognise one that a killed process could not remove. The target's name follows,
// cut to at most kTemporaryNameBytes bytes (never inside a UTF-8 character), then a
// random part: a temporary name stays far below the 255 bytes every file system
// allows a name, however long the target's.
inline constexpr char kTemporaryPrefix[] = ".quorrin-";
inline constexpr std::size_t kTemporaryNameBytes = 64;

// --- Scratch space of a run that does not fit in memory ------------------------------

// The system's folder for temporary files (TMPDIR, or /tmp; the user's temporary
// folder on Windows), without a trailing separator.
std::string TemporaryFolder();

// Bytes that an unprivileged writer may still put in the file system of `folder`;
// -1 when the system does not say.
std::int64_t FreeSpace(const std::string& folder);

// Bytes of memory this process may still take without the machine paging: the
// available physical memory, no more than what is left of the address space or of a
// limit set on the process; -1 when the system says none of it.
std::int64_t AvailableMemory();

// Makes a new folder inside `parent` that only this user may enter, named
// kTemporaryPrefix + "spill-" + random letters; sets *path. On failure returns false
// and sets *reason (the parent missing, not a folder, not writable).
bool MakePrivateFolder(const std::string& parent, std::string* path, std::string* reason);

// Deletes every file directly inside `folder`, then the folder. Files still open
// elsewhere are the caller's to close first. Safe on a folder that is already gone.
void RemoveFolder(const std::string& folder);
// Deletes one file, closed beforehand; a file already gone is no fault.
void RemoveFile(const std::string& path);

// A new file written from its start to its end, read back afterwards with InputFile.
// Create never opens an existing file. Errors as everywhere here: false and *reason.
class ScratchFile {
 public:
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() { Close(nullptr); }

  bool Create(const std::string& path, std::string* reason);
  bool Write(const char* bytes, std::size_t n, std::string* reason);
  // Closes the file; a delayed write error is reported here (reason may be null when
  // the caller no longer cares, as on unwinding).
  bool Close(std::string* reason);

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace quorrin::platform
