// The small "Please Wait..." window of the window build: a line of text, a progress bar and
// a Cancel button, run by a thread of its own. The road, which runs no message loop, only
// posts progress to it.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Sync.h"
#include "Threads.h"

// Options of a wait window.
constexpr uint8_t wdoCancelEnabled = 0x01;  // the Cancel button is enabled
constexpr uint8_t wdoPositionMayGoDown = 0x02;  // decreases are shown too, not only increases

class TWaitDialog {
 public:
  static constexpr int kWidth = 400;
  static constexpr int kHeight = 120;

  // Shows the window and returns once it is on the screen. When the window thread fails
  // before its windows exist, returns without a window: HasWindow() is false, Step and the
  // release then do nothing. Only one wait window may exist at a time.
  TWaitDialog(std::string text, int32_t max, uint8_t options);
  // Ends the window thread (its windows go with it) and waits for it.
  ~TWaitDialog();
  TWaitDialog(const TWaitDialog&) = delete;
  TWaitDialog& operator=(const TWaitDialog&) = delete;

  static std::unique_ptr<TWaitDialog> Create(std::string text, int32_t max, uint8_t options) {
    return std::make_unique<TWaitDialog>(std::move(text), max, options);
  }

  // SetPosition(Position + delta).
  void Step(int32_t delta);
  // Kept within 0..Max. Unless wdoPositionMayGoDown, a position not above the current one
  // changes nothing. The bar is told only when the change since the last posted position
  // reaches StepThreshold. Never waits for the window thread.
  void SetPosition(int32_t newPosition);
  // Disables the Cancel button; the road goes on. Runs on the window thread.
  void Cancel();

  bool HasWindow() const { return hasWindow_; }
  // Why the window thread gave up before its windows existed; empty otherwise.
  const std::string& WindowFailure() const { return windowFailure_; }
  const std::string& Text() const { return text_; }
  uint8_t Options() const { return options_; }
  int32_t Position() const { return position_; }
  int32_t LastPosted() const { return lastPosted_; }
  int32_t Max() const { return max_; }
  int32_t StepThreshold() const { return stepThreshold_; }
  HFONT Font() const { return font_; }
  HWND OwnerWindow() const { return ownerWindow_; }
  HWND DialogWindow() const { return dialogWindow_; }
  HWND TextWindow() const { return textWindow_; }
  HWND CancelButton() const { return cancelButton_; }
  HWND ProgressBar() const { return progressBar_; }
  // How often Cancel ran (the Cancel button, Escape or C).
  uint32_t CancelCount() const { return cancelCount_.load(); }

  // The wait window the window procedure serves; null when none.
  static TWaitDialog* Current();

  // The window creation routine (tests put in one that fails); null restores the system's.
  using TCreateWindowRoutine = HWND(WINAPI*)(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style,
                                             int x, int y, int width, int height, HWND parent, HMENU menu,
                                             HINSTANCE instance, LPVOID param);
  static void SetCreateWindowRoutine(TCreateWindowRoutine routine);

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // Body of the window thread.
  void RunWindows();
  // Creates the five windows; answers the owner window, which takes the others with it.
  HWND MakeWindows();
  void ActivateCallersWindow();
  // Makes the window thread end (it is waited for by the caller).
  void StopWindowThread() noexcept;

  uint8_t options_;
  std::string text_;
  int32_t position_ = 0;
  int32_t lastPosted_ = 0;
  int32_t max_;
  int32_t stepThreshold_;
  bool hasWindow_ = false;
  std::string windowFailure_;
  HFONT font_ = nullptr;
  // Written by the window thread before it signals readyEvent_.
  HWND ownerWindow_ = nullptr;
  HWND dialogWindow_ = nullptr;
  HWND textWindow_ = nullptr;
  HWND cancelButton_ = nullptr;
  HWND progressBar_ = nullptr;
  std::atomic<uint32_t> cancelCount_{0};
  std::atomic<bool> quit_{false};
  std::unique_ptr<TWinEvent> readyEvent_;
  TThreadPtr<TMethodThread> thread_;
};
