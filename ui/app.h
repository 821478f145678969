// The program's life: start-up, the main message loop and the one way out.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace quorrin::ui {

class MainWindow;

// Creates and shows the MainWindow with `files` listed as if they had been added,
// then runs the message loop until the window is gone or the quit message arrives.
void CreateMainWindow(MainWindow& window, const std::vector<std::wstring>& files);

// The files named on the program's command line ("Open with", files dropped on the
// program's icon, Quorrin.exe FILE...), made full paths.
std::vector<std::wstring> FilesOnCommandLine();

// Runs until the quit message arrives or, when `window` is given, until it no longer
// exists. Tab and the other dialog keys move between the controls. Yields the quit
// message's parameter.
WPARAM RunMessageLoop(HWND window);

// Ends the program: releases the window and everything it owns, ends the thread's
// COM use and the process with exit code 0. Whatever was running is abandoned; a
// run has already unwound its files by the time it gets here.
[[noreturn]] void EndProgram(MainWindow& window);

// The out-of-memory stop: the "内存不足" box titled "error", then EndProgram.
[[noreturn]] void OutOfMemoryStop(MainWindow& window);

}  // namespace quorrin::ui
