#include "main_window.h"

#include <commctrl.h>
#include <ole2.h>
#include <olectl.h>

#include <new>

#include "app.h"
#include "commands.h"
#include "platform.h"
#include "resource_ids.h"
#include "run_services.h"

namespace quorrin::ui {
namespace {

constexpr wchar_t kCaption[] = L"Quorrin ";
constexpr int kWindowX = 204, kWindowY = 96, kWindowWidth = 615, kWindowHeight = 575;
constexpr DWORD kWindowStyle =
    WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
constexpr DWORD kWindowExStyle = WS_EX_WINDOWEDGE;

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
constexpr DWORD kButtonStyle =
    kChild | BS_PUSHBUTTON | BS_CENTER | BS_VCENTER | BS_MULTILINE | WS_TABSTOP;
constexpr DWORD kListStyle = kChild | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | LBS_NOTIFY |
                             LBS_USETABSTOPS | LBS_NOINTEGRALHEIGHT;
constexpr DWORD kLineBoxStyle = kChild | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kLogStyle =
    kChild | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | ES_WANTRETURN | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kFrameStyle = kChild | WS_BORDER | SS_CENTERIMAGE | SS_LEFT;
constexpr DWORD kBarStyle = kChild | PBS_SMOOTH;
constexpr DWORD kPictureStyle = kChild | SS_BITMAP;

struct ButtonSpec {
  ControlId id;
  const wchar_t* text;
  int x, y, width, height;
  DWORD extraStyle;
};

// The seven push buttons in creation order, which is also their stacking and tab order.
constexpr ButtonSpec kButtons[] = {
    {kStartButtonId, L"开始整理", 499, 347, 80, 40, 0},
    {kAddFilesButtonId, L"添加文件", 506, 40, 72, 32, 0},
    {kStopButtonId, L"停止", 499, 459, 80, 40, WS_DISABLED},
    {kSaveLocationButtonId, L"保存位置", 506, 208, 72, 32, 0},
    {kRemoveSelectedButtonId, L"去除选择", 506, 110, 72, 32, 0},
    {kRemoveAllButtonId, L"去除全部", 506, 150, 72, 32, 0},
    {kOpenDirectoryButtonId, L"打开目录", 506, 294, 72, 32, 0},
};

constexpr wchar_t kCaptionBoxText[] = L"第1个文件";
constexpr wchar_t kLogWarning[] = L"-大于400M的字典可能会内存不足。\r\n";
constexpr wchar_t kUiFontFace[] = L"宋体";
constexpr int kUiFontPoints = 9;
constexpr wchar_t kInformationTitle[] = L"信息";
constexpr wchar_t kErrorTitle[] = L"error";

constexpr COLORREF kBoxText = RGB(0, 0, 0);
constexpr COLORREF kBoxBackground = RGB(255, 255, 255);

// How often ProcessPendingMessages really looks at the queue. A look is a round trip
// to the window system, far dearer than the per-line work of the loops that call it;
// looking every few milliseconds still answers a click or a repaint well within 50 ms.
constexpr ULONGLONG kLookInterval = 8;

// The ticker's requests wait for the GUI thread in slices, so that a program that is
// ending is noticed even while the GUI thread is busy reading a file.
constexpr UINT kBarRequestSlice = 250;

ControlId IdOf(Control control) {
  switch (control) {
    case Control::kStartButton: return kStartButtonId;
    case Control::kOutputPathBox: return kOutputPathBoxId;
    case Control::kCaptionBox: return kCaptionBoxId;
    case Control::kAddFilesButton: return kAddFilesButtonId;
    case Control::kRemoveSelectedButton: return kRemoveSelectedButtonId;
    case Control::kRemoveAllButton: return kRemoveAllButtonId;
    case Control::kSaveLocationButton: return kSaveLocationButtonId;
    case Control::kStopButton: return kStopButtonId;
  }
  return kStopButtonId;
}

// 9 points at the screen's logical DPI, as a character height (negative).
HFONT CreateUiFont() {
  HDC screen = GetDC(nullptr);
  int pixelsPerInch = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return CreateFontW(-MulDiv(kUiFontPoints, pixelsPerInch, 72), 0, 0, 0, FW_DONTCARE, FALSE,
                     FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                     DEFAULT_QUALITY, DEFAULT_PITCH, kUiFontFace);
}

// Decodes an image of a picture file through OLE; a bitmap comes back as a bitmap,
// an icon as an icon, anything else (or undecodable data) as nullptr. The caller
// owns the result.
HANDLE LoadPictureFromBytes(const void* bytes, DWORD size, UINT* imageType) {
  *imageType = 0;
  if (bytes == nullptr || size == 0) return nullptr;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (block == nullptr) return nullptr;
  if (void* target = GlobalLock(block)) {
    CopyMemory(target, bytes, size);
    GlobalUnlock(block);
  }
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
    GlobalFree(block);
    return nullptr;
  }
  IPicture* picture = nullptr;
  HANDLE result = nullptr;
  if (SUCCEEDED(OleLoadPicture(stream, static_cast<LONG>(size), FALSE, IID_IPicture,
                               reinterpret_cast<void**>(&picture)))) {
    OLE_HANDLE handle = 0;
    SHORT type = PICTYPE_NONE;
    picture->get_Handle(&handle);
    picture->get_Type(&type);
    // OLE handles are 32 bits wide; handles of the window system are sign-extended.
    HANDLE native = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(static_cast<LONG>(handle)));
    if (type == PICTYPE_BITMAP) {
      result = CopyImage(native, IMAGE_BITMAP, 0, 0, LR_COPYRETURNORG);
      *imageType = IMAGE_BITMAP;
    } else if (type == PICTYPE_ICON) {
      result = CopyIcon(static_cast<HICON>(native));
      *imageType = IMAGE_ICON;
    }
    picture->Release();
  }
  stream->Release();
  return result;
}

}  // namespace

MainWindow::MainWindow(HINSTANCE instance)
    : instance_(instance), guiThread_(GetCurrentThreadId()) {}

MainWindow::~MainWindow() {
  // Only reached if the program leaves without EndProgram; stop the ticker first
  // so that it never waits for a window that is going away.
  closing_.store(true);
  ticker_.reset();
  Release();
}

HWND MainWindow::Create() {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProcedure;
  windowClass.hInstance = instance_;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kMainWindowClass;
  RegisterClassExW(&windowClass);
  return CreateWindowExW(kWindowExStyle, kMainWindowClass, kCaption, kWindowStyle, kWindowX,
                         kWindowY, kWindowWidth, kWindowHeight, nullptr, nullptr, instance_, this);
}

HWND MainWindow::control(ControlId id) const { return controls_[id - kStartButtonId]; }

LRESULT CALLBACK MainWindow::WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->handle_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  // No exception may travel through the window system's frames: whatever a handler
  // throws ends the program here.
  try {
    return self->HandleMessage(message, wParam, lParam);
  } catch (const ProgramEnd&) {
    EndProgram(*self);
  } catch (const std::bad_alloc&) {
    OutOfMemoryStop(*self);
  }
}

LRESULT MainWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: return OnCreate();
    case WM_COMMAND: return OnCommand(LOWORD(wParam), HIWORD(wParam));
    case WM_DROPFILES: return OnDropFiles(reinterpret_cast<HDROP>(wParam));
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORLISTBOX: return OnControlColour(message, wParam, lParam);
    case WM_DESTROY: return OnDestroy();
    default: return DefWindowProcW(handle_, message, wParam, lParam);
  }
}

LRESULT MainWindow::OnCreate() {
  BuildMainWindow(handle_);
  return 0;
}

LRESULT MainWindow::OnCommand(int id, int notification) {
  if (notification != BN_CLICKED) return 0;
  switch (id) {
    case kStartButtonId: Start(*this); break;
    case kAddFilesButtonId: ui::AddFiles(*this); break;
    case kStopButtonId: Stop(*this); break;
    case kSaveLocationButtonId: ChooseSaveLocation(*this); break;
    case kRemoveSelectedButtonId: RemoveSelectedFile(*this); break;
    case kRemoveAllButtonId: RemoveAllFiles(*this); break;
    case kOpenDirectoryButtonId: OpenOutputDirectory(*this); break;
    default: break;
  }
  FlushLog();
  return 0;
}

LRESULT MainWindow::OnDropFiles(HDROP drop) {
  std::vector<std::wstring> paths;
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    std::wstring path(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
    path.resize(DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
    paths.push_back(std::move(path));
  }
  DragFinish(drop);
  AddGivenFiles(*this, paths);
  FlushLog();
  return 0;
}

LRESULT MainWindow::OnControlColour(UINT message, WPARAM wParam, LPARAM lParam) {
  HWND box = reinterpret_cast<HWND>(lParam);
  // The boxes are black on white, the read-only LogBox and the ProgressFrame too;
  // the other controls keep the system colours.
  for (ControlId id :
       {kFileListId, kCaptionBoxId, kLogBoxId, kOutputPathBoxId, kProgressFrameId}) {
    if (box == control(id) && box != nullptr) {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, kBoxText);
      SetBkColor(dc, kBoxBackground);
      return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
    }
  }
  return DefWindowProcW(handle_, message, wParam, lParam);
}

LRESULT MainWindow::OnDestroy() {
  OnMainWindowDestroyed(*this);
  return 0;
}

HWND MainWindow::CreateControl(ControlId id, const wchar_t* windowClass, const wchar_t* text,
                               int x, int y, int width, int height, DWORD style,
                               DWORD extendedStyle) {
  HWND created = CreateWindowExW(extendedStyle, windowClass, text, style, x, y, width, height,
                                 handle_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 instance_, nullptr);
  controls_[id - kStartButtonId] = created;
  // Every control starts with the system's default GUI font; UiFont replaces it.
  if (created != nullptr) {
    SendMessageW(created, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
                 FALSE);
  }
  return created;
}

// Each control gets a font object of its own, which the window keeps until the
// program ends (a control never deletes the font it is given).
void MainWindow::GiveUiFont(HWND target) {
  HFONT font = CreateUiFont();
  if (font == nullptr || target == nullptr) {
    if (font != nullptr) DeleteObject(font);
    return;
  }
  fonts_.emplace_back(font);
  SendMessageW(target, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

void MainWindow::ShowWindowPicture(HWND pictureBox) {
  HRSRC resource = FindResourceW(instance_, MAKEINTRESOURCEW(IDR_WINDOW_PICTURE), RT_RCDATA);
  HGLOBAL loaded = resource != nullptr ? LoadResource(instance_, resource) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  DWORD size = resource != nullptr ? SizeofResource(instance_, resource) : 0;
  UINT type = 0;
  HANDLE image = LoadPictureFromBytes(bytes, size, &type);
  if (image == nullptr) return;
  if (type != IMAGE_BITMAP) {
    DestroyIcon(static_cast<HICON>(image));
    return;
  }
  picture_.Reset(image);
  SendMessageW(pictureBox, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(image));
}

void MainWindow::BuildMainWindow(HWND windowHandle) {
  handle_ = windowHandle;
  HICON icon = LoadIconW(instance_, MAKEINTRESOURCEW(IDI_QUORRIN));
  SendMessageW(handle_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));

  for (const ButtonSpec& button : kButtons) {
    HWND created = CreateControl(button.id, L"Button", button.text, button.x, button.y,
                                 button.width, button.height, kButtonStyle | button.extraStyle, 0);
    GiveUiFont(created);
  }
  CreateControl(kFileListId, L"ListBox", nullptr, 40, 27, 448, 175, kListStyle, WS_EX_CLIENTEDGE);
  CreateControl(kCaptionBoxId, L"Edit", kCaptionBoxText, 40, 27, 448, 24, kLineBoxStyle,
                WS_EX_CLIENTEDGE);

  HWND log = CreateControl(kLogBoxId, L"Edit", kLogWarning, 40, 299, 419, 222, kLogStyle,
                           WS_EX_CLIENTEDGE);
  GiveUiFont(log);
  // The log outgrows an edit box's default limit of about 32,000 characters after a
  // few runs; the limit is lifted so that appending never silently stops.
  if (log != nullptr) SendMessageW(log, EM_SETLIMITTEXT, 0, 0);

  GiveUiFont(CreateControl(kOutputPathBoxId, L"Edit", L"", 40, 212, 448, 24, kLineBoxStyle,
                           WS_EX_CLIENTEDGE));
  GiveUiFont(CreateControl(kProgressFrameId, L"Static", L" ", 89, 261, 489, 16, kFrameStyle, 0));

  HWND bar = CreateControl(kProgressBarId, PROGRESS_CLASSW, nullptr, 90, 262, 487, 14, kBarStyle,
                           WS_EX_STATICEDGE);
  progressBar_.store(bar);
  if (bar != nullptr) {
    SetWindowPos(bar, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SendMessageW(bar, PBM_SETRANGE32, 0, 100);
    SendMessageW(bar, PBM_SETPOS, 0, 0);
  }

  HWND pictureBox =
      CreateControl(kPictureBoxId, L"Static", nullptr, 38, 247, 43, 42, kPictureStyle, 0);
  if (pictureBox != nullptr) ShowWindowPicture(pictureBox);

  ticker_.emplace(engine_.state, *this);
  // Files dropped from Explorer arrive as WM_DROPFILES.
  DragAcceptFiles(handle_, TRUE);
  // The destroy binding is the WM_DESTROY case of the window procedure.
}

void MainWindow::Release() {
  closing_.store(true);
  progressBar_.store(nullptr);
  if (handle_ != nullptr && IsWindow(handle_)) DestroyWindow(handle_);
  handle_ = nullptr;
  for (HWND& c : controls_) c = nullptr;
  fonts_.clear();
  picture_.Reset();
}

void MainWindow::AddItem(const std::wstring& text) {
  SendMessageW(control(kFileListId), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void MainWindow::DeleteItem(int index) {
  if (index < 0) return;
  SendMessageW(control(kFileListId), LB_DELETESTRING, static_cast<WPARAM>(index), 0);
}

void MainWindow::ClearItems() { SendMessageW(control(kFileListId), LB_RESETCONTENT, 0, 0); }

int MainWindow::SelectedIndex() {
  LRESULT index = SendMessageW(control(kFileListId), LB_GETCURSEL, 0, 0);
  return index == LB_ERR ? -1 : static_cast<int>(index);
}

std::wstring MainWindow::BoxText(ControlId id) const {
  HWND box = control(id);
  int length = GetWindowTextLengthW(box);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  int got = GetWindowTextW(box, text.data(), length + 1);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

void MainWindow::SetBoxText(ControlId id, const std::wstring& text) {
  SetWindowTextW(control(id), text.c_str());
}

int MainWindow::ItemCount() {
  LRESULT count = SendMessageW(control(kFileListId), LB_GETCOUNT, 0, 0);
  return count == LB_ERR ? 0 : static_cast<int>(count);
}

std::string MainWindow::ItemText(int index) {
  HWND list = control(kFileListId);
  if (index < 0) return {};
  LRESULT length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(index), 0);
  if (length == LB_ERR || length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  LRESULT got = SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(index),
                             reinterpret_cast<LPARAM>(text.data()));
  if (got == LB_ERR) return {};
  text.resize(static_cast<std::size_t>(got));
  return platform::Narrow(text);
}

std::string MainWindow::OutputPathText() { return platform::Narrow(BoxText(kOutputPathBoxId)); }

void MainWindow::SetOutputPathText(std::string_view text) {
  SetBoxText(kOutputPathBoxId, platform::Widen(text));
}

// Each append to the LogBox costs the edit control a new layout of its text (about
// 8 ms under Wine), and a run logs some twenty pieces, mostly in bursts. During a run
// the pieces are therefore gathered and handed to the LogBox together, whenever the
// queue is really looked at and before any message box: the box could not be
// repainted in between anyway. Outside a run every piece goes in at once.
void MainWindow::AppendLog(std::string_view text) {
  pendingLog_ += platform::Widen(text);
  if (!engine_.runActive) FlushLog();
}

void MainWindow::FlushLog() {
  HWND log = control(kLogBoxId);
  if (log == nullptr || pendingLog_.empty()) return;
  int end = GetWindowTextLengthW(log);
  SendMessageW(log, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
  SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(pendingLog_.c_str()));
  pendingLog_.clear();
}

int MainWindow::ShowMessage(std::string_view text, MessageButtons buttons, MessageKind kind) {
  UINT style = buttons == MessageButtons::kOkCancel ? MB_OKCANCEL : MB_OK;
  const wchar_t* title = kInformationTitle;
  if (kind == MessageKind::kError) {
    style |= MB_ICONERROR;
    title = kErrorTitle;
  }
  FlushLog();
  int pressed = MessageBoxW(nullptr, platform::Widen(text).c_str(), title, style);
  if (buttons == MessageButtons::kOk) return 0;
  return pressed == IDOK ? 0 : 1;
}

void MainWindow::ProcessPendingMessages() {
  ULONGLONG now = GetTickCount64();
  if (now - lastLook_ < kLookInterval) return;
  lastLook_ = now;
  FlushLog();
  // Looking also delivers what other threads sent to this thread's windows (the
  // ticker's bar requests). The quit message stays for the main message loop.
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) && message.message != WM_QUIT) {
    if (GetMessageW(&message, nullptr, 0, 0) <= 0) return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void MainWindow::SetEnabled(Control which, bool enabled) {
  HWND target = control(IdOf(which));
  if (target != nullptr) EnableWindow(target, enabled ? TRUE : FALSE);
}

void MainWindow::AddFiles() { ui::AddFiles(*this); }

LRESULT MainWindow::BarRequest(UINT message, WPARAM wParam) {
  HWND bar = progressBar_.load();
  if (bar == nullptr || closing_.load()) return 0;
  if (GetCurrentThreadId() == guiThread_) return SendMessageW(bar, message, wParam, 0);
  // The bar belongs to the GUI thread, which carries the request out the next time
  // it looks at its messages; wait for that, but give up once the program ends.
  while (!closing_.load()) {
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(bar, message, wParam, 0, SMTO_NORMAL, kBarRequestSlice, &result)) {
      return static_cast<LRESULT>(result);
    }
    if (GetLastError() != ERROR_TIMEOUT) return 0;  // the bar is gone
  }
  return 0;
}

int MainWindow::ProgressPosition() { return static_cast<int>(BarRequest(PBM_GETPOS, 0)); }

void MainWindow::SetProgressPosition(int position) {
  BarRequest(PBM_SETPOS, static_cast<WPARAM>(position));
}

}  // namespace quorrin::ui
