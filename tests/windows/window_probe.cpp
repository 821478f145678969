// Loaded into Quorrin.exe by the test driver's message hook; answers the driver's
// probe message with what only the window's own process can see. It reads and
// never changes anything of the program.
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "probe_protocol.h"

namespace {

using quorrin::probe::ControlReport;
using quorrin::probe::ProbeReport;

// Compares class names without regard to case. A class name longer than 63 characters is cut short
// by GetClassNameW and so never matches.
bool IsClass(HWND window, const wchar_t* name) {
  wchar_t text[64] = {};
  GetClassNameW(window, text, 64);
  return lstrcmpiW(text, name) == 0;
}

// The WM_CTLCOLOR* message a control sends its parent before it paints.
UINT ColourMessageOf(HWND control) {
  LONG style = GetWindowLongW(control, GWL_STYLE);
  // A read-only or disabled Edit asks its parent for colours with WM_CTLCOLORSTATIC, so both the
  // style and the enabled state decide which message is sent.
  if (IsClass(control, L"Edit")) {
    bool plain = (style & ES_READONLY) == 0 && IsWindowEnabled(control);
    return plain ? WM_CTLCOLOREDIT : WM_CTLCOLORSTATIC;
  }
  if (IsClass(control, L"ListBox")) return WM_CTLCOLORLISTBOX;
  if (IsClass(control, L"Static")) return WM_CTLCOLORSTATIC;
  if (IsClass(control, L"Button")) return WM_CTLCOLORBTN;
  // Zero marks a class whose colours are not probed; ProbeColours records the zero and stops.
  return 0;
}

void ProbeColours(HWND parent, HWND control, ControlReport* out) {
  UINT message = ColourMessageOf(control);
  out->colourMessage = static_cast<int>(message);
  if (message == 0) return;
  // The DC only has to carry the colours that the parent's handler sets, so a memory DC is enough.
  // The screen DC is released as soon as that DC exists.
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  // Colours no handler would choose, so that "left alone" shows.
  SetTextColor(dc, RGB(1, 2, 3));
  SetBkColor(dc, RGB(4, 5, 6));
  // The message is sent, not posted, so the parent's handler runs now and changes dc before the
  // colours are read back. A handler that leaves them alone leaves RGB(1,2,3) and RGB(4,5,6) in
  // place.
  LRESULT brush =
      SendMessageW(parent, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control));
  out->textColour = GetTextColor(dc);
  out->backColour = GetBkColor(dc);
  LOGBRUSH logBrush = {};
  // The handler's result is treated as a brush. Only when GDI can describe it as a LOGBRUSH are
  // brushReturned and brushColour set; otherwise both keep the zero that Answer wrote.
  if (brush != 0 && GetObjectW(reinterpret_cast<HBRUSH>(brush), sizeof logBrush, &logBrush) != 0) {
    out->brushReturned = 1;
    out->brushColour = logBrush.lbColor;
  }
  DeleteDC(dc);
}

void ProbeFont(HWND control, ControlReport* out) {
  // A null font leaves hasFont false and the face, height and style fields at zero.
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
  out->hasFont = font != nullptr;
  // Handles are compared, so a separately created font with the same face and size does not count
  // as the default GUI font.
  out->isDefaultGuiFont = font != nullptr && font == GetStockObject(DEFAULT_GUI_FONT);
  LOGFONTW logFont = {};
  if (font != nullptr && GetObjectW(font, sizeof logFont, &logFont) != 0) {
    lstrcpynW(out->fontFace, logFont.lfFaceName, LF_FACESIZE);
    out->fontHeight = logFont.lfHeight;
    out->fontWeight = logFont.lfWeight;
    out->fontItalic = logFont.lfItalic;
    out->fontUnderline = logFont.lfUnderline;
    out->fontStrikeOut = logFont.lfStrikeOut;
  }
}

void ProbeIcons(HWND window, ProbeReport* report) {
  HICON big = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_BIG, 0));
  HICON small = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0));
  report->bigIconSet = big != nullptr;
  report->smallIconSet = small != nullptr;
  // LoadIconW hands back the same shared handle for an icon resource that is already loaded, so
  // handle equality shows whether the big icon is exactly icon 129 of the program.
  HICON resource = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(129));
  report->bigIconIsResource129 = big != nullptr && big == resource;
  report->systemIconWidth = GetSystemMetrics(SM_CXICON);
  report->systemIconHeight = GetSystemMetrics(SM_CYICON);
  ICONINFO info = {};
  // GetIconInfo creates new colour and mask bitmaps for the caller, which is why both are deleted
  // below whether or not their size could be read.
  if (big != nullptr && GetIconInfo(big, &info)) {
    BITMAP colour = {};
    if (info.hbmColor != nullptr && GetObjectW(info.hbmColor, sizeof colour, &colour) != 0) {
      report->bigIconWidth = colour.bmWidth;
      report->bigIconHeight = colour.bmHeight;
      report->bigIconBitsPerPixel = colour.bmBitsPixel;
    }
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  }
}

// Compares the PictureBox's bitmap with the 24-bit picture file embedded in the
// program (raw data 130), pixel by pixel.
void ProbePicture(HWND pictureBox, ProbeReport* report) {
  HBITMAP bitmap = reinterpret_cast<HBITMAP>(SendMessageW(pictureBox, STM_GETIMAGE, IMAGE_BITMAP, 0));
  report->pictureSet = bitmap != nullptr;
  BITMAP info = {};
  // pictureSet is recorded first, so a bitmap that GDI cannot describe still shows as set, with
  // width and height left at zero.
  if (bitmap == nullptr || GetObjectW(bitmap, sizeof info, &info) == 0) return;
  report->pictureWidth = info.bmWidth;
  report->pictureHeight = info.bmHeight;
  HMODULE program = GetModuleHandleW(nullptr);
  HRSRC resource = FindResourceW(program, MAKEINTRESOURCEW(130), MAKEINTRESOURCEW(10));
  if (resource == nullptr) return;
  const auto* file = static_cast<const unsigned char*>(LockResource(LoadResource(program, resource)));
  DWORD fileSize = SizeofResource(program, resource);
  // 54 bytes is the combined size of the BMP file header and info header, whose fields are read
  // next.
  if (file == nullptr || fileSize < 54) return;
  LONG width, height;
  DWORD offset;
  // Offsets 10, 18 and 22 hold the pixel-data offset, the width and the height of a BMP file.
  std::memcpy(&offset, file + 10, 4);
  std::memcpy(&width, file + 18, 4);
  std::memcpy(&height, file + 22, 4);
  // On a size difference the sizes are already recorded and picturePixelsMatch stays zero, so the
  // driver can tell this case apart from a pixel mismatch.
  if (width != info.bmWidth || height != info.bmHeight) return;
  // Each 24-bit row is padded to a multiple of four bytes, in the file as well as in GetDIBits
  // output. For example, a width of 5 gives 15 bytes, which rounds up to 16.
  const int stride = (width * 3 + 3) & ~3;
  std::vector<unsigned char> shown(static_cast<size_t>(stride) * height);
  BITMAPINFO request = {};
  request.bmiHeader.biSize = sizeof request.bmiHeader;
  request.bmiHeader.biWidth = width;
  request.bmiHeader.biHeight = height;  // bottom row first, as in the file
  request.bmiHeader.biPlanes = 1;
  request.bmiHeader.biBitCount = 24;
  request.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  // Requesting the file's own 24-bit, bottom-up layout lets both buffers be compared byte by byte
  // at the same positions.
  int rows = GetDIBits(screen, bitmap, 0, height, shown.data(), &request, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  // The check also makes sure the file holds stride × height bytes after the offset before any of
  // them is read.
  if (rows != height || offset + static_cast<DWORD>(stride) * height > fileSize) return;
  report->picturePixelsMatch = 1;
  for (int y = 0; y < height && report->picturePixelsMatch; ++y) {
    // Only width × 3 bytes of each row are compared, so the padding at the end of a row is
    // ignored.
    for (int x = 0; x < width * 3; ++x) {
      if (shown[static_cast<size_t>(y) * stride + x] != file[offset + static_cast<size_t>(y) * stride + x]) {
        report->picturePixelsMatch = 0;
        report->pictureMismatchX = x / 3;
        // Buffer row y counts from the bottom, so the reported row counts from the top. With a
        // height of 10, y = 0 becomes row 9, and x / 3 turns the byte index into a pixel column.
        report->pictureMismatchY = height - 1 - y;
        break;
      }
    }
  }
}

void FillReport(HWND window, ProbeReport* report) {
  HDC screen = GetDC(nullptr);
  report->pixelsPerInch = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  LOGFONTW guiFont = {};
  GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof guiFont, &guiFont);
  lstrcpynW(report->defaultGuiFace, guiFont.lfFaceName, LF_FACESIZE);
  report->defaultGuiHeight = guiFont.lfHeight;
  report->buttonFace = GetSysColor(COLOR_BTNFACE);
  report->classBackground = static_cast<LONG_PTR>(GetClassLongPtrW(window, GCLP_HBRBACKGROUND));

  // Only the window's direct children are visited, in z-order. Visiting stops at kMaxControls, and
  // any further controls are left out of the report.
  int count = 0;
  std::vector<HFONT> fonts;
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr && count < quorrin::probe::kMaxControls;
       child = GetWindow(child, GW_HWNDNEXT)) {
    ControlReport* out = &report->controls[count++];
    out->id = GetDlgCtrlID(child);
    out->window = child;
    ProbeFont(child, out);
    ProbeColours(window, child, out);
    // fonts stays parallel to controls: fonts[i] holds the font handle of controls[i].
    fonts.push_back(reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0)));
  }
  report->controlCount = count;
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < count; ++j) {
      // Every ordered pair is checked, so both controls that share a font get marked. A control
      // with no font never counts as sharing.
      if (i != j && fonts[i] != nullptr && fonts[i] == fonts[j]) report->controls[i].sharesFontWithAnother = 1;
    }
  }
  ProbeIcons(window, report);
  // Each bitmap Static is compared with the same embedded picture. A later one in z-order
  // overwrites the picture fields that an earlier one set.
  for (int i = 0; i < count; ++i) {
    if (IsClass(report->controls[i].window, L"Static") &&
        (GetWindowLongW(report->controls[i].window, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) {
      ProbePicture(report->controls[i].window, report);
    }
  }
}

void Answer(const MSG& message) {
  wchar_t name[64];
  DWORD driver = static_cast<DWORD>(message.wParam);
  // The driver passes its number in wParam, and the mapping and event names are built from it, so
  // separate drivers get separate reports.
  swprintf(name, 64, L"%ls%lu", quorrin::probe::kReportMappingPrefix, static_cast<unsigned long>(driver));
  HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
  if (mapping == nullptr) return;
  auto* report = static_cast<ProbeReport*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(ProbeReport)));
  if (report != nullptr) {
    // Zeroing first means every field a probe step skips reads as zero. done stays zero until the
    // whole report is written.
    ZeroMemory(report, sizeof *report);
    FillReport(message.hwnd, report);
    report->done = 1;
    UnmapViewOfFile(report);
  }
  CloseHandle(mapping);
  // When the mapping exists but its view fails, the event is still set, so the driver wakes and
  // finds done at zero.
  swprintf(name, 64, L"%ls%lu", quorrin::probe::kReportEventPrefix, static_cast<unsigned long>(driver));
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (event != nullptr) {
    SetEvent(event);
    CloseHandle(event);
  }
}

// Returns null when no event of that name exists; callers check for null before using the handle.
HANDLE OpenDriverEvent(const wchar_t* prefix, DWORD driver, DWORD access) {
  wchar_t name[64];
  swprintf(name, 64, L"%ls%lu", prefix, static_cast<unsigned long>(driver));
  return OpenEventW(access, FALSE, name);
}

// Keeps the window's thread here, inside the look at the messages that took the hold
// message, until the driver releases it.
void Hold(const MSG& message) {
  const DWORD driver = static_cast<DWORD>(message.wParam);
  wchar_t name[64];
  swprintf(name, 64, L"%ls%lu", quorrin::probe::kHoldReportPrefix, static_cast<unsigned long>(driver));
  HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
  if (mapping != nullptr) {
    auto* report = static_cast<quorrin::probe::HoldReport*>(
        MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(quorrin::probe::HoldReport)));
    if (report != nullptr) {
      // The bar belongs to this thread: the request is a plain call.
      report->barPosition =
          static_cast<LONG>(SendMessageW(reinterpret_cast<HWND>(message.lParam), PBM_GETPOS, 0, 0));
      UnmapViewOfFile(report);
    }
    CloseHandle(mapping);
  }
  HANDLE held = OpenDriverEvent(quorrin::probe::kHeldEventPrefix, driver, EVENT_MODIFY_STATE);
  HANDLE release = OpenDriverEvent(quorrin::probe::kReleaseEventPrefix, driver, SYNCHRONIZE);
  // held is set only when release can also be waited on, so the driver is never told the thread is
  // held without a way to free it. The wait ends after kHoldLimitMs even if release is never set.
  if (held != nullptr && release != nullptr) {
    SetEvent(held);
    WaitForSingleObject(release, quorrin::probe::kHoldLimitMs);
  }
  if (held != nullptr) CloseHandle(held);
  if (release != nullptr) CloseHandle(release);
}

// Builds the HDROP that Explorer would hand over, in this process, and gives it to the
// window, which frees it.
void Drop(const MSG& message) {
  const DWORD driver = static_cast<DWORD>(message.wParam);
  wchar_t name[64];
  swprintf(name, 64, L"%ls%lu", quorrin::probe::kDropRequestPrefix, static_cast<unsigned long>(driver));
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
  if (mapping == nullptr) return;
  const auto* request = static_cast<const quorrin::probe::DropRequest*>(
      MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(quorrin::probe::DropRequest)));
  if (request != nullptr) {
    std::size_t length = 0;  // characters of the list, both final zeros included
    // The list ends at the first pair of zeros. For "a\0b\0\0" the loop stops at length 3, and
    // adding 2 gives 5 characters.
    while (length + 1 < quorrin::probe::kDropCharacters &&
           (request->paths[length] != L'\0' || request->paths[length + 1] != L'\0')) {
      ++length;
    }
    length += 2;
    // GHND makes the block movable and zero-filled, so the drop point and fNC fields of DROPFILES
    // start at zero.
    HGLOBAL drop = GlobalAlloc(GHND, sizeof(DROPFILES) + length * sizeof(wchar_t));
    if (auto* files = static_cast<DROPFILES*>(GlobalLock(drop))) {
      // pFiles is the offset of the path list from the start of the structure, and fWide marks the
      // paths as wide characters.
      files->pFiles = sizeof(DROPFILES);
      files->fWide = TRUE;
      std::memcpy(reinterpret_cast<char*>(files) + sizeof(DROPFILES), request->paths,
                  length * sizeof(wchar_t));
      GlobalUnlock(drop);
      // SendMessageW returns only after the window has handled WM_DROPFILES, so the event set
      // below means the drop is finished.
      SendMessageW(message.hwnd, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
    }
    UnmapViewOfFile(request);
  }
  CloseHandle(mapping);
  // The driver is signalled even when the request could not be mapped and nothing was dropped.
  HANDLE dropped = OpenDriverEvent(quorrin::probe::kDroppedEventPrefix, driver, EVENT_MODIFY_STATE);
  if (dropped != nullptr) {
    SetEvent(dropped);
    CloseHandle(dropped);
  }
}

}  // namespace

// Called with each message the hooked thread retrieves. It acts on the three registered messages
// and passes every message on.
extern "C" __declspec(dllexport) LRESULT CALLBACK ProbeGetMessage(int code, WPARAM removal,
                                                                  LPARAM data) {
  // Each message is registered once per process, on the first call. The same name yields the same
  // number in every process, which is how these values match the driver's messages.
  static const UINT probeMessage = RegisterWindowMessageW(quorrin::probe::kProbeMessageName);
  static const UINT holdMessage = RegisterWindowMessageW(quorrin::probe::kHoldMessageName);
  static const UINT dropMessage = RegisterWindowMessageW(quorrin::probe::kDropMessageName);
  const MSG* message = reinterpret_cast<const MSG*>(data);
  // Only messages being removed from the queue are handled, so a message that is only peeked at is
  // not answered a second time when it is later removed.
  if (code == HC_ACTION && removal == PM_REMOVE && message->message == probeMessage) {
    Answer(*message);
  }
  if (code == HC_ACTION && removal == PM_REMOVE && message->message == holdMessage) {
    Hold(*message);
  }
  if (code == HC_ACTION && removal == PM_REMOVE && message->message == dropMessage) {
    Drop(*message);
  }
  // Every message, including the three handled above, is passed on, so the window still receives
  // it.
  return CallNextHookEx(nullptr, code, removal, data);
}
