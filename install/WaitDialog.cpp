#include "WaitDialog.h"

#include <commctrl.h>

#include <algorithm>

#include "Objects.h"
#include "Strings.h"
#include "SysUtils.h"

namespace {

constexpr wchar_t kClassName[] = L"ProgressWndClass";
constexpr wchar_t kTitle[] = L"Please Wait...";
constexpr DWORD kDialogStyle = 0x10C00000;  // visible, caption, no system menu
constexpr DWORD kTextStyle = 0x50000000;    // child, visible
constexpr DWORD kBarStyle = 0x50000001;     // child, visible, smooth
constexpr DWORD kButtonStyle = 0x50010001;  // child, visible, tab stop, default push button
// A visible top-level window of the caller's own: visible, overlapped window.
constexpr DWORD kCallerWindowStyle = 0x10CF0000;

std::atomic<TWaitDialog*> g_current{nullptr};
std::atomic<TWaitDialog::TCreateWindowRoutine> g_createWindow{nullptr};

HWND CreateWindowChecked(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y,
                         int width, int height, HWND parent, HMENU menu) {
  TWaitDialog::TCreateWindowRoutine create = g_createWindow.load();
  if (!create) create = CreateWindowExW;
  SetLastError(0);
  HWND window = create(exStyle, className, title, style, x, y, width, height, parent, menu,
                       GetModuleHandleW(nullptr), nullptr);
  if (!window) RaiseLastWin32ErrorFmt("Failed to create window of class %s", {WideToAnsi(
                   reinterpret_cast<const char16_t*>(className))});
  return window;
}

// The common controls library is no known DLL: only the system folder's copy may be loaded,
// never one planted beside install. Loaded once, kept for the process.
bool InitProgressBarClass() {
  static HMODULE library = [] {
    HMODULE module = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
      // Systems without the search flags: the full path in the system folder.
      wchar_t dir[MAX_PATH];
      UINT n = GetSystemDirectoryW(dir, MAX_PATH);
      if (n > 0 && n < MAX_PATH - 16) {
        std::wstring path = std::wstring(dir, n) + L"\\comctl32.dll";
        module = LoadLibraryExW(path.c_str(), nullptr, 0);
      }
    }
    return module;
  }();
  if (!library) return false;
  using TInitCommonControlsEx = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
  auto init = reinterpret_cast<TInitCommonControlsEx>(
      reinterpret_cast<void*>(GetProcAddress(library, "InitCommonControlsEx")));
  if (!init) return false;
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
  return init(&controls) != FALSE;
}

// Destroys the owner window, and with it the dialog and its controls, on every way out.
struct TWindowRelease {
  void operator()(HWND window) const noexcept { DestroyWindow(window); }
};
using TOwnedWindow = std::unique_ptr<std::remove_pointer_t<HWND>, TWindowRelease>;

struct TCallerWindowSearch {
  HWND found = nullptr;
};

BOOL CALLBACK FindCallerWindow(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<TCallerWindowSearch*>(data);
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  if (GetParent(window) == nullptr && (style & kCallerWindowStyle) == kCallerWindowStyle) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

TWaitDialog* TWaitDialog::Current() { return g_current.load(); }

void TWaitDialog::SetCreateWindowRoutine(TCreateWindowRoutine routine) { g_createWindow.store(routine); }

TWaitDialog::TWaitDialog(std::string text, int32_t max, uint8_t options)
    : options_(options), text_(std::move(text)), max_(std::max<int32_t>(max, 0)), stepThreshold_(max_ / 256) {
  TWaitDialog* none = nullptr;
  CM_ASSERT(g_current.compare_exchange_strong(none, this));
  try {
    readyEvent_ = std::make_unique<TWinEvent>(nullptr, "", false, false);
    font_ = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                        CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
    try {
      TMethodThread::Start(thread_, false, [this](TMethodThread&) { RunWindows(); });
    } catch (const Exception& e) {
      // A window is a courtesy: without a thread the road goes on without one.
      windowFailure_ = e.Message();
    }
    if (thread_) {
      // The thread's end too: a thread that failed before its windows existed never signals.
      const HANDLE waits[] = {readyEvent_->Handle(), thread_->Handle()};
      hasWindow_ = WaitForObjects(waits, false, INFINITE, 0) == 0;
      if (!hasWindow_) TMethodThread::StopAndFree(thread_);
    }
  } catch (...) {
    if (thread_) {
      StopWindowThread();
      TMethodThread::StopAndFree(thread_);
    }
    if (font_) DeleteObject(font_);
    g_current.store(nullptr);
    throw;
  }
  if (!hasWindow_) g_current.store(nullptr);
}

void TWaitDialog::StopWindowThread() noexcept {
  // Seen by a thread that has not reached its loop yet; one in the loop gets the quit message.
  quit_.store(true);
  try {
    if (hasWindow_) {
      PostMessageWithRetry(dialogWindow_, WM_QUIT, 0, 0);
      return;
    }
  } catch (...) {
    // The dialog may be gone (closed from outside) while its loop still runs.
  }
  PostThreadMessageW(thread_->ThreadId(), WM_QUIT, 0, 0);
}

TWaitDialog::~TWaitDialog() {
  if (thread_) {
    StopWindowThread();
    TMethodThread::StopAndFree(thread_);
  }
  // The font only after the windows that draw with it are gone.
  if (font_) DeleteObject(font_);
  if (hasWindow_) ActivateCallersWindow();
  readyEvent_.reset();
  TWaitDialog* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

void TWaitDialog::ActivateCallersWindow() {
  TCallerWindowSearch search;
  EnumThreadWindows(GetCurrentThreadId(), FindCallerWindow, reinterpret_cast<LPARAM>(&search));
  if (!search.found) return;
  HWND popup = GetLastActivePopup(search.found);
  if (popup && popup != search.found && IsWindowVisible(popup) && IsWindowEnabled(popup))
    SetForegroundWindow(popup);
}

void TWaitDialog::Step(int32_t delta) {
  // In 64 bits: no overflow for any pair of values.
  const int64_t target = static_cast<int64_t>(position_) + delta;
  SetPosition(static_cast<int32_t>(std::clamp<int64_t>(target, INT32_MIN, INT32_MAX)));
}

void TWaitDialog::SetPosition(int32_t newPosition) {
  newPosition = std::clamp(newPosition, 0, max_);
  if (newPosition <= position_ && !(options_ & wdoPositionMayGoDown)) return;
  position_ = newPosition;
  const int64_t change = static_cast<int64_t>(newPosition) - lastPosted_;
  if ((change < 0 ? -change : change) < stepThreshold_) return;
  lastPosted_ = newPosition;
  if (!hasWindow_) return;
  try {
    PostMessageWithRetry(progressBar_, PBM_SETPOS, static_cast<WPARAM>(newPosition), 0);
  } catch (const Exception&) {
    // The bar is gone (its window closed from outside): progress is not worth failing the road.
  }
}

void TWaitDialog::Cancel() {
  cancelCount_.fetch_add(1);
  EnableWindow(cancelButton_, FALSE);
}

HWND TWaitDialog::MakeWindows() {
  // The result is not looked at: a class registered by an earlier wait window is reused.
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = &TWaitDialog::WindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT));
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  windowClass.lpszClassName = kClassName;
  RegisterClassW(&windowClass);

  // Signed division, truncated toward zero.
  const int x = (GetSystemMetrics(SM_CXFULLSCREEN) - kWidth) / 2;
  const int y = (GetSystemMetrics(SM_CYFULLSCREEN) - kHeight) / 2;
  TOwnedWindow owner(CreateWindowChecked(0, kClassName, kTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr));
  ownerWindow_ = owner.get();
  dialogWindow_ =
      CreateWindowChecked(0, kClassName, kTitle, kDialogStyle, x, y, kWidth, kHeight, ownerWindow_, nullptr);
  RECT client{};
  GetClientRect(dialogWindow_, &client);
  const int w = client.right - client.left;
  const int h = client.bottom - client.top;
  cancelButton_ = CreateWindowChecked(0, L"BUTTON", L"&Cancel", kButtonStyle, w - 81, h - 33, 73, 25,
                                      dialogWindow_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDCANCEL)));
  EnableWindow(cancelButton_, (options_ & wdoCancelEnabled) != 0);
  const std::u16string text = AnsiToWide(text_);
  textWindow_ = CreateWindowChecked(0, L"STATIC", reinterpret_cast<const wchar_t*>(text.c_str()), kTextStyle, 8, 8,
                                    w - 16, 13, dialogWindow_, nullptr);
  // Without the class the creation below fails and says so.
  InitProgressBarClass();
  progressBar_ = CreateWindowChecked(0, PROGRESS_CLASSW, nullptr, kBarStyle, 8, 28, w - 16, 17, dialogWindow_, nullptr);

  SendMessageW(cancelButton_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
  SendMessageW(textWindow_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
  // A range of 0..0 would leave the bar nothing to divide by.
  SendMessageW(progressBar_, PBM_SETRANGE32, 0, std::max<int32_t>(max_, 1));
  SendMessageW(progressBar_, PBM_SETPOS, 0, 0);
  return owner.release();
}

void TWaitDialog::RunWindows() {
  TOwnedWindow owner;
  try {
    owner.reset(MakeWindows());
  } catch (const Exception& e) {
    // Read by the constructor only after this thread has ended.
    windowFailure_ = e.Message();
    return;
  }
  readyEvent_->SetEvent();
  if (!quit_.load()) RunMessageLoop(0);
}

LRESULT CALLBACK TWaitDialog::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  TWaitDialog* self = g_current.load();
  if (!self) return DefWindowProcW(window, message, wParam, lParam);
  return GuardWindowProc([&] { return self->HandleMessage(window, message, wParam, lParam); });
}

LRESULT TWaitDialog::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_WINDOWPOSCHANGING:
      // The window cannot be dragged.
      if (window == dialogWindow_ && dialogWindow_) reinterpret_cast<WINDOWPOS*>(lParam)->flags |= SWP_NOMOVE;
      break;
    case WM_SETCURSOR:
      if (reinterpret_cast<HWND>(wParam) != cancelButton_ || !cancelButton_) {
        SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
        return TRUE;
      }
      break;
    case WM_COMMAND:
      if (cancelButton_ && reinterpret_cast<HWND>(lParam) == cancelButton_ && HIWORD(wParam) == BN_CLICKED) Cancel();
      break;
    case WM_KEYDOWN:
      if (wParam == VK_ESCAPE || wParam == 'C') Cancel();
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}
