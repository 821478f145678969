// The handlers behind the MainWindow's buttons and its destroy event. Each runs on
// the GUI thread; during a run only Stop, OpenOutputDirectory and
// OnMainWindowDestroyed can be reached, nested inside the run's message processing.
#pragma once

#include <string>
#include <vector>

namespace quorrin::ui {

class MainWindow;

// Start: runs the engine's StartRun; a stop or exhausted memory ends the program
// from here.
void Start(MainWindow& window);
// Add files: the multi-select open dialog, every chosen path appended to the
// FileList, then the recount (also after a cancel).
void AddFiles(MainWindow& window);
// Files dropped on the window or named on the program's command line: every path
// that is not a folder appended to the FileList, then the recount, as Add files does.
// During a run nothing changes: the run lock holds the list as it holds the buttons.
void AddGivenFiles(MainWindow& window, const std::vector<std::wstring>& paths);
// Save location: a single-file open dialog; its result, empty when cancelled,
// replaces the OutputPathBox text.
void ChooseSaveLocation(MainWindow& window);
// Remove selected: deletes the selected entry (if any), then the recount.
void RemoveSelectedFile(MainWindow& window);
// Remove all: asks "去除全部文件吗？"; on OK empties the FileList, with no recount.
void RemoveAllFiles(MainWindow& window);
// Open directory: the shell's "explore" on the folder part of the output path.
void OpenOutputDirectory(MainWindow& window);
// Stop: the engine's RequestStop.
void Stop(MainWindow& window);
// The window is gone: any run stops at its next check; outside a run the message
// loop ends.
void OnMainWindowDestroyed(MainWindow& window);

// The paths an explorer-style open dialog returned in its buffer: one full path, or
// a folder followed by names, each zero-terminated, the whole ending in an extra
// zero. Several names are joined as folder + "\" + name, after one trailing "\" of
// the folder has been removed (so files in a drive's root read D:\a.txt).
std::vector<std::wstring> ChosenPaths(const std::wstring& buffer);

// Everything up to and including the last "\" of a path; empty when it has none.
std::wstring FolderPart(const std::wstring& path);

}  // namespace quorrin::ui
