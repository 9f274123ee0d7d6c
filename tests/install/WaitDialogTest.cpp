// The wait window: what it posts, how it looks, what it lets the user do, and how it gives
// up when its thread cannot make its windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <climits>
#include <cwchar>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Sync.h"
#include "WaitDialog.h"
#include "WinText.h"

namespace {

// Polls until done() holds, at most timeoutMs; the window thread works on its own time.
template <class Done>
bool WaitUntil(Done done, DWORD timeoutMs = 10000) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(1);
  }
  return true;
}

// Every progress position the dialog posts, in order.
std::mutex g_postedLock;
std::vector<int> g_posted;

BOOL WINAPI RecordingPost(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == PBM_SETPOS) {
    std::lock_guard<std::mutex> lock(g_postedLock);
    g_posted.push_back(static_cast<int>(wParam));
  }
  return PostMessageW(window, message, wParam, lParam);
}

std::vector<int> Posted() {
  std::lock_guard<std::mutex> lock(g_postedLock);
  return g_posted;
}

int BarPosition(const TWaitDialog& dialog) {
  return static_cast<int>(SendMessageW(dialog.ProgressBar(), PBM_GETPOS, 0, 0));
}

// Class names compare without regard to case.
std::wstring ClassOf(HWND window) {
  std::wstring name = WindowClass(window);
  for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
  return name;
}

DWORD StyleOf(HWND window) { return static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)); }

// A window's rectangle in the dialog's client coordinates.
RECT InClient(HWND dialog, HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Under Wine without a window manager every hidden top-level window costs a 2-second wait
// for the manager that never answers; on a virtual desktop of its own it costs nothing.
HDESK g_desktop = nullptr;

void UseTestDesktop() {
  static thread_local bool done = false;
  if (done || !g_desktop) return;
  done = true;
  SetThreadDesktop(g_desktop);
}

HWND WINAPI CreateOnTestDesktop(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                                int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  UseTestDesktop();
  return CreateWindowExW(exStyle, className, windowName, style, x, y, width, height, parent, menu, instance, param);
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

class WaitDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!UnderWine()) return;
    // Wine's own setting: a desktop of this name is a virtual one of the screen's size.
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
      return;
    wchar_t size[32];
    swprintf(size, 32, L"%dx%d", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    RegSetValueExW(key, L"wait_dialog_tests", 0, REG_SZ, reinterpret_cast<const BYTE*>(size),
                   static_cast<DWORD>((wcslen(size) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    g_desktop = CreateDesktopW(L"wait_dialog_tests", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (!g_desktop) return;
    previousDesktop_ = GetThreadDesktop(GetCurrentThreadId());
    // This thread talks to the windows (and finds them) on the same desktop.
    if (!SetThreadDesktop(g_desktop)) {
      CloseDesktop(g_desktop);
      g_desktop = nullptr;
      return;
    }
    TWaitDialog::SetCreateWindowRoutine(CreateOnTestDesktop);
  }
  static void TearDownTestSuite() {
    TWaitDialog::SetCreateWindowRoutine(nullptr);
    if (previousDesktop_) SetThreadDesktop(previousDesktop_);
  }
  static inline HDESK previousDesktop_ = nullptr;

  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_postedLock);
      g_posted.clear();
    }
    SetPostMessageRoutine(RecordingPost);
  }
  void TearDown() override {
    SetPostMessageRoutine(nullptr);
    EXPECT_EQ(TWaitDialog::Current(), nullptr);
  }
};

TEST_F(WaitDialog, FourStepsOfMaxFourPostEachPosition) {
  TWaitDialog dialog("Extracting setup files...", 4, 0);
  ASSERT_TRUE(dialog.HasWindow()) << dialog.WindowFailure();
  EXPECT_EQ(TWaitDialog::Current(), &dialog);
  EXPECT_EQ(dialog.StepThreshold(), 0);
  EXPECT_EQ(BarPosition(dialog), 0);
  for (int i = 1; i <= 4; ++i) {
    dialog.Step(1);
    EXPECT_TRUE(WaitUntil([&] { return BarPosition(dialog) == i; })) << "step " << i;
  }
  EXPECT_EQ(Posted(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(dialog.Position(), 4);
  EXPECT_EQ(dialog.LastPosted(), 4);
}

TEST_F(WaitDialog, PositionsAndWhatIsPosted) {
  struct Case {
    const char* name;
    int32_t max;
    uint8_t options;
    std::vector<int32_t> positions;  // SetPosition, in order
    int32_t position;                // then
    std::vector<int> posted;
  } cases[] = {
      // Max 1000: a change below 1000 / 256 = 3 since the last posted position is kept back.
      {"threshold", 1000, 0, {1, 2, 3, 4, 5, 6, 8, 9}, 9, {3, 6, 9}},
      {"not down", 10, 0, {3, 2}, 3, {3}},
      {"may go down", 10, wdoPositionMayGoDown, {3, 2}, 2, {3, 2}},
      {"equal again", 10, wdoPositionMayGoDown, {3, 3}, 3, {3, 3}},
      // Kept within 0..Max.
      {"above max", 4, 0, {9, 5}, 4, {4}},
      {"below zero", 4, wdoPositionMayGoDown, {2, -7}, 0, {2, 0}},
      {"max zero", 0, 0, {1, 5}, 0, {}},
      {"max negative", -5, wdoPositionMayGoDown, {1, -1}, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    SetUp();
    {
      TWaitDialog dialog("x", c.max, c.options);
      ASSERT_TRUE(dialog.HasWindow()) << c.name;
      for (int32_t p : c.positions) dialog.SetPosition(p);
      EXPECT_EQ(dialog.Position(), c.position) << c.name;
      EXPECT_EQ(Posted(), c.posted) << c.name;
      if (!c.posted.empty()) {
        EXPECT_TRUE(WaitUntil([&] { return BarPosition(dialog) == c.posted.back(); })) << c.name;
      }
    }
    EXPECT_EQ(TWaitDialog::Current(), nullptr) << c.name;
  }
}

TEST_F(WaitDialog, StepsOfAnySizeStayInRange) {
  TWaitDialog down("x", 4, wdoPositionMayGoDown);
  down.Step(INT32_MAX);
  down.Step(INT32_MAX);
  EXPECT_EQ(down.Position(), 4);
  down.Step(-1);
  EXPECT_EQ(down.Position(), 3);
  down.Step(INT32_MIN);
  EXPECT_EQ(down.Position(), 0);
  // With the option an equal position is posted again.
  EXPECT_EQ(Posted(), (std::vector<int>{4, 4, 3, 0}));
}

TEST_F(WaitDialog, NegativeStepChangesNothingWithoutTheOption) {
  TWaitDialog dialog("x", 4, 0);
  dialog.Step(2);
  dialog.Step(-1);
  EXPECT_EQ(dialog.Position(), 2);
  EXPECT_EQ(Posted(), (std::vector<int>{2}));
}

TEST_F(WaitDialog, EscapeAndCCancelAlsoWhileTheButtonIsDisabled) {
  TWaitDialog dialog("x", 4, 0);
  ASSERT_TRUE(dialog.HasWindow());
  HWND button = dialog.CancelButton();
  EXPECT_FALSE(IsWindowEnabled(button));
  PostMessageW(dialog.DialogWindow(), WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_TRUE(WaitUntil([&] { return dialog.CancelCount() == 1; }));
  PostMessageW(dialog.DialogWindow(), WM_KEYDOWN, 'C', 0);
  EXPECT_TRUE(WaitUntil([&] { return dialog.CancelCount() == 2; }));
  // Other keys do nothing; the count is read after a later Escape has been handled.
  PostMessageW(dialog.DialogWindow(), WM_KEYDOWN, 'X', 0);
  PostMessageW(dialog.DialogWindow(), WM_KEYDOWN, VK_RETURN, 0);
  PostMessageW(dialog.DialogWindow(), WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_TRUE(WaitUntil([&] { return dialog.CancelCount() >= 3; }));
  EXPECT_EQ(dialog.CancelCount(), 3u);
  EXPECT_FALSE(IsWindowEnabled(button));
  // The road goes on: progress still arrives.
  dialog.Step(1);
  EXPECT_TRUE(WaitUntil([&] { return BarPosition(dialog) == 1; }));
}

TEST_F(WaitDialog, CancelDisablesAnEnabledButton) {
  struct Case {
    const char* name;
    void (*press)(const TWaitDialog&);
  } cases[] = {
      {"click", [](const TWaitDialog& d) { SendMessageW(d.CancelButton(), BM_CLICK, 0, 0); }},
      {"escape", [](const TWaitDialog& d) { PostMessageW(d.DialogWindow(), WM_KEYDOWN, VK_ESCAPE, 0); }},
      {"c", [](const TWaitDialog& d) { PostMessageW(d.DialogWindow(), WM_KEYDOWN, 'C', 0); }},
  };
  for (const Case& c : cases) {
    TWaitDialog dialog("x", 4, wdoCancelEnabled);
    ASSERT_TRUE(dialog.HasWindow());
    EXPECT_TRUE(IsWindowEnabled(dialog.CancelButton())) << c.name;
    c.press(dialog);
    EXPECT_TRUE(WaitUntil([&] { return !IsWindowEnabled(dialog.CancelButton()); })) << c.name;
    EXPECT_EQ(dialog.CancelCount(), 1u) << c.name;
  }
}

TEST_F(WaitDialog, WaitCursorOverTheWindow) {
  TWaitDialog dialog("x", 4, 0);
  ASSERT_TRUE(dialog.HasWindow());
  HCURSOR wait = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT));
  EXPECT_EQ(reinterpret_cast<HCURSOR>(GetClassLongPtrW(dialog.DialogWindow(), GCLP_HCURSOR)), wait);
  // Handled for the dialog and the controls below it, also over the caption, where the
  // default handling would show the arrow.
  // The cursor is per thread input: shared with the window thread, it can be read here.
  const DWORD windowThread = GetWindowThreadProcessId(dialog.DialogWindow(), nullptr);
  ASSERT_TRUE(AttachThreadInput(GetCurrentThreadId(), windowThread, TRUE));
  HCURSOR arrow = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  for (HWND over : {dialog.DialogWindow(), dialog.TextWindow(), dialog.ProgressBar()}) {
    for (WORD hit : {WORD(HTCLIENT), WORD(HTCAPTION)}) {
      SetCursor(arrow);
      EXPECT_EQ(SendMessageW(dialog.DialogWindow(), WM_SETCURSOR, reinterpret_cast<WPARAM>(over),
                             MAKELPARAM(hit, WM_MOUSEMOVE)),
                TRUE);
      EXPECT_EQ(GetCursor(), wait) << hit;
    }
  }
  // Over the button the default handling runs: over its caption that is the arrow.
  SetCursor(wait);
  SendMessageW(dialog.DialogWindow(), WM_SETCURSOR, reinterpret_cast<WPARAM>(dialog.CancelButton()),
               MAKELPARAM(HTCAPTION, WM_MOUSEMOVE));
  EXPECT_EQ(GetCursor(), arrow);
  AttachThreadInput(GetCurrentThreadId(), windowThread, FALSE);
}

TEST_F(WaitDialog, CentredAndNotMovable) {
  TWaitDialog dialog("x", 4, 0);
  ASSERT_TRUE(dialog.HasWindow());
  RECT before{};
  GetWindowRect(dialog.DialogWindow(), &before);
  EXPECT_EQ(before.left, (GetSystemMetrics(SM_CXFULLSCREEN) - 400) / 2);
  EXPECT_EQ(before.top, (GetSystemMetrics(SM_CYFULLSCREEN) - 120) / 2);
  EXPECT_EQ(before.right - before.left, 400);
  EXPECT_EQ(before.bottom - before.top, 120);
  // From another thread, as a user's drag or another program would.
  SetWindowPos(dialog.DialogWindow(), nullptr, 5, 7, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  MoveWindow(dialog.DialogWindow(), 20, 30, 400, 120, TRUE);
  RECT after{};
  GetWindowRect(dialog.DialogWindow(), &after);
  EXPECT_EQ(after.left, before.left);
  EXPECT_EQ(after.top, before.top);
}

TEST_F(WaitDialog, LayoutOfTheWindows) {
  TWaitDialog dialog("Extracting setup files...", 4, 0);
  ASSERT_TRUE(dialog.HasWindow());
  HWND d = dialog.DialogWindow();
  HWND owner = dialog.OwnerWindow();
  EXPECT_EQ(GetWindow(d, GW_OWNER), owner);
  EXPECT_FALSE(IsWindowVisible(owner));
  EXPECT_TRUE(IsWindowVisible(d));
  EXPECT_EQ(ClassOf(owner), L"progresswndclass");
  EXPECT_EQ(ClassOf(d), L"progresswndclass");
  EXPECT_EQ(WindowText(owner), L"Please Wait...");
  EXPECT_EQ(WindowText(d), L"Please Wait...");
  // The system may add clip-siblings to a top-level window; no system menu.
  EXPECT_EQ(StyleOf(d) & ~DWORD(WS_CLIPSIBLINGS), 0x10C00000u);
  EXPECT_EQ(StyleOf(d) & WS_SYSMENU, 0u);

  RECT client{};
  GetClientRect(d, &client);
  const int w = client.right, h = client.bottom;
  struct Expected {
    HWND window;
    const wchar_t* cls;
    const wchar_t* text;
    DWORD style;
    RECT rect;  // left, top, right, bottom
  } expected[] = {
      {dialog.TextWindow(), L"static", L"Extracting setup files...", 0x50000000, {8, 8, w - 8, 21}},
      {dialog.ProgressBar(), L"msctls_progress32", L"", 0x50000001, {8, 28, w - 8, 45}},
      {dialog.CancelButton(), L"button", L"&Cancel", 0x50010001 | WS_DISABLED, {w - 81, h - 33, w - 8, h - 8}},
  };
  for (const Expected& e : expected) {
    EXPECT_EQ(GetParent(e.window), d);
    EXPECT_EQ(ClassOf(e.window), e.cls);
    EXPECT_EQ(WindowText(e.window), e.text);
    EXPECT_EQ(StyleOf(e.window), e.style) << std::hex << StyleOf(e.window);
    RECT r = InClient(d, e.window);
    EXPECT_EQ(r.left, e.rect.left);
    EXPECT_EQ(r.top, e.rect.top);
    EXPECT_EQ(r.right, e.rect.right);
    EXPECT_EQ(r.bottom, e.rect.bottom);
  }
  // Tahoma, 11 pixels, normal weight, on the text and the button.
  for (HWND control : {dialog.TextWindow(), dialog.CancelButton()})
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), dialog.Font());
  LOGFONTW font{};
  ASSERT_EQ(GetObjectW(dialog.Font(), sizeof font, &font), static_cast<int>(sizeof font));
  EXPECT_EQ(font.lfHeight, -11);
  EXPECT_EQ(font.lfWeight, 400);
  EXPECT_EQ(font.lfCharSet, DEFAULT_CHARSET);
  EXPECT_EQ(std::wstring(font.lfFaceName), L"Tahoma");
  // The bar runs from 0 to Max.
  EXPECT_EQ(SendMessageW(dialog.ProgressBar(), PBM_GETRANGE, TRUE, 0), 0);
  EXPECT_EQ(SendMessageW(dialog.ProgressBar(), PBM_GETRANGE, FALSE, 0), 4);

  WNDCLASSW cls{};
  ASSERT_TRUE(GetClassInfoW(GetModuleHandleW(nullptr), L"ProgressWndClass", &cls));
  EXPECT_EQ(cls.style, 0u);
  EXPECT_EQ(cls.hbrBackground, reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1)));
  EXPECT_EQ(cls.hIcon, LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION)));
  EXPECT_EQ(cls.lpszMenuName, nullptr);
}

TEST_F(WaitDialog, ReleaseEndsTheWindowsAndTheThread) {
  HWND d = nullptr, owner = nullptr;
  {
    TWaitDialog dialog("x", 4, 0);
    d = dialog.DialogWindow();
    owner = dialog.OwnerWindow();
    EXPECT_TRUE(IsWindow(d));
  }
  EXPECT_FALSE(IsWindow(d));
  EXPECT_FALSE(IsWindow(owner));
  // A second wait window after the first.
  TWaitDialog again("y", 4, 0);
  EXPECT_TRUE(again.HasWindow());
}

TEST_F(WaitDialog, ClosedFromOutsideTheRoadGoesOn) {
  TWaitDialog dialog("x", 4, 0);
  ASSERT_TRUE(dialog.HasWindow());
  HWND d = dialog.DialogWindow();
  SendMessageW(d, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(d); }));
  dialog.Step(1);
  dialog.Step(1);
  EXPECT_EQ(dialog.Position(), 2);
  // The release still ends the thread (the quit goes to the thread itself).
}

// Fails the window creation whose number (from 0) is g_failAt.
std::atomic<int> g_failAt{-1};
std::atomic<int> g_creations{0};

HWND WINAPI FailingCreate(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                          int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  UseTestDesktop();
  if (g_creations++ == g_failAt.load()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return CreateWindowExW(exStyle, className, windowName, style, x, y, width, height, parent, menu, instance, param);
}

TEST_F(WaitDialog, CreateReturnsWhenTheWindowThreadFails) {
  // The owner, the dialog, the button, the text, the bar.
  for (int failAt = 0; failAt < 5; ++failAt) {
    g_failAt = failAt;
    g_creations = 0;
    TWaitDialog::SetCreateWindowRoutine(FailingCreate);
    // Bounded: a constructor that waited for ever would hang the whole program.
    auto task = std::make_shared<std::packaged_task<bool()>>([] {
      TWaitDialog dialog("x", 4, 0);
      bool ok = !dialog.HasWindow() && TWaitDialog::Current() == nullptr &&
                dialog.WindowFailure().find("Failed to create window of class") == 0;
      dialog.Step(1);
      dialog.Step(1);
      return ok && dialog.Position() == 2;
    });
    std::future<bool> result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "creation " << failAt;
    EXPECT_TRUE(result.get()) << "creation " << failAt;
    EXPECT_EQ(g_creations.load(), failAt + 1);
    // What was made before the failure is gone.
    EXPECT_EQ(FindWindowW(L"ProgressWndClass", nullptr), nullptr) << "creation " << failAt;
    EXPECT_TRUE(Posted().empty());
  }
  // Then a wait window works again.
  TWaitDialog::SetCreateWindowRoutine(g_desktop ? CreateOnTestDesktop : nullptr);
  TWaitDialog dialog("x", 4, 0);
  EXPECT_TRUE(dialog.HasWindow());
}

}  // namespace
