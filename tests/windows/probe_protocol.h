// What the test driver and the probe DLL inside Quorrin.exe share.
//
// Fonts, colours, icons and bitmaps are objects of the process that owns the window,
// so the driver cannot read them from outside. It hooks the window's thread with
// window_probe.dll (WH_GETMESSAGE), posts kProbeMessageName to the main window with
// its own process id as wParam, and the probe, running on the window's thread,
// fills a ProbeReport in the driver's named shared memory and sets its event.
//
// The same hook holds a run still, so that a test that needs a run in progress has
// one whatever the speed of the machine: the driver posts kHoldMessageName (its
// process id as wParam, the progress bar as lParam); the run takes it at its next look
// at the messages, where it would also take a click on Stop. The probe writes the
// bar's position into the driver's HoldReport, sets the driver's "held" event and
// keeps the window's thread there until the driver sets its "release" event. Nothing
// is served meanwhile: the ticker's bar requests and any message the driver sends
// wait for the release, and what the driver posts (a click on Stop, closing the
// window) is taken after it. A driver that goes away never leaves the program held
// for longer than kHoldLimitMs.
//
// Files are dropped on the window the same way: a drop's HDROP is memory of the
// process it is dropped into, which that process frees (DragFinish). The driver puts
// the paths into its DropRequest mapping and posts kDropMessageName (its process id
// as wParam); the probe builds the HDROP on the window's thread, hands it to the
// window as WM_DROPFILES there and then (taken at a run's look at the messages, the
// drop reaches the window during that run, however fast the run is) and sets the
// driver's "dropped" event.
#pragma once

#include <windows.h>

namespace quorrin::probe {

inline constexpr wchar_t kProbeMessageName[] = L"QuorrinWindowProbe";
inline constexpr wchar_t kHookProcedure[] = L"ProbeGetMessage";

// Names of the driver's mapping and event, followed by its process id.
inline constexpr wchar_t kReportMappingPrefix[] = L"QuorrinProbeReport-";
inline constexpr wchar_t kReportEventPrefix[] = L"QuorrinProbeDone-";

inline constexpr wchar_t kHoldMessageName[] = L"QuorrinWindowHold";
inline constexpr wchar_t kHeldEventPrefix[] = L"QuorrinProbeHeld-";
inline constexpr wchar_t kReleaseEventPrefix[] = L"QuorrinProbeRelease-";
inline constexpr wchar_t kHoldReportPrefix[] = L"QuorrinProbeHoldReport-";
inline constexpr unsigned kHoldLimitMs = 120000;

inline constexpr wchar_t kDropMessageName[] = L"QuorrinWindowDrop";
inline constexpr wchar_t kDropRequestPrefix[] = L"QuorrinProbeDropRequest-";
inline constexpr wchar_t kDroppedEventPrefix[] = L"QuorrinProbeDropped-";
inline constexpr int kDropCharacters = 4096;

inline constexpr int kMaxControls = 16;

struct ControlReport {
  int id;  // the control's identifier
  HWND window;
  // WM_GETFONT and what the font object says of itself.
  int hasFont;
  int isDefaultGuiFont;
  int sharesFontWithAnother;  // the same font object as another control
  wchar_t fontFace[LF_FACESIZE];
  LONG fontHeight;
  LONG fontWeight;
  int fontItalic, fontUnderline, fontStrikeOut;
  // The parent's answer to the control's WM_CTLCOLOR* message: text and background
  // colour set on a fresh DC, and the colour of the returned brush.
  int colourMessage;  // 0 when the control sends none (the progress bar)
  COLORREF textColour;
  COLORREF backColour;
  int brushReturned;
  COLORREF brushColour;
};

struct ProbeReport {
  LONG done;
  int pixelsPerInch;  // LOGPIXELSY of the screen
  wchar_t defaultGuiFace[LF_FACESIZE];
  LONG defaultGuiHeight;
  COLORREF buttonFace;  // the system's button-face colour
  LONG_PTR classBackground;  // the main window class's background brush
  int controlCount;
  ControlReport controls[kMaxControls];
  // The window's icons.
  int bigIconSet, smallIconSet;
  int bigIconIsResource129;
  int bigIconWidth, bigIconHeight, bigIconBitsPerPixel;
  int systemIconWidth, systemIconHeight;  // SM_CXICON, SM_CYICON
  // The PictureBox's bitmap, compared pixel by pixel with the embedded picture file.
  int pictureSet;
  int pictureWidth, pictureHeight;
  int picturePixelsMatch;
  int pictureMismatchX, pictureMismatchY;
};

// The dropped paths, each ended by a zero and the whole list by a second one, as in
// the HDROP itself.
struct DropRequest {
  wchar_t paths[kDropCharacters];
};

struct HoldReport {
  LONG barPosition;  // PBM_GETPOS of the bar named in the hold message, read when held
};

}  // namespace quorrin::probe
