// What the test driver and the probe DLL inside Quorrin.exe share.
//
// Fonts, colours, icons and bitmaps are objects of the process that owns the window,
// so the driver cannot read them from outside. It hooks the window's thread with
// window_probe.dll (WH_GETMESSAGE), posts kProbeMessageName to the main window with
// its own process id as wParam, and the probe, running on the window's thread,
// fills a ProbeReport in the driver's named shared memory and sets its event.
#pragma once

#include <windows.h>

namespace quorrin::probe {

inline constexpr wchar_t kProbeMessageName[] = L"QuorrinWindowProbe";
inline constexpr wchar_t kHookProcedure[] = L"ProbeGetMessage";

// Names of the driver's mapping and event, followed by its process id.
inline constexpr wchar_t kReportMappingPrefix[] = L"QuorrinProbeReport-";
inline constexpr wchar_t kReportEventPrefix[] = L"QuorrinProbeDone-";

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

}  // namespace quorrin::probe
