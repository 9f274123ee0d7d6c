// Test helpers for the notification queue and its users: the queue's log
// lines caught, the library's warnings caught, and message pumping.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "NotifyQueue.h"
#include "Sync.h"

struct TCaughtLine {
  std::string text;
  uint8_t flags;  // lfAlways for the lines the log writes whatever its level
  bool operator==(const TCaughtLine&) const = default;
};

// Catches what the queue writes to the log, and the library's warnings.
class TLogCatcher {
 public:
  TLogCatcher() {
    Lines().clear();
    Warnings().clear();
    SetNotifyLogHooks(&kHooks);
    SetWarningHook(&CatchWarning);
  }
  ~TLogCatcher() {
    SetNotifyLogHooks(nullptr);
    SetWarningHook(nullptr);
  }
  // Headers appear as "[title]".
  static std::vector<TCaughtLine> TakeLines() {
    std::lock_guard guard(Lock());
    return std::exchange(Lines(), {});
  }
  static std::vector<std::string> TakeWarnings() {
    std::lock_guard guard(Lock());
    return std::exchange(Warnings(), {});
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<TCaughtLine>& Lines() {
    static std::vector<TCaughtLine> lines;
    return lines;
  }
  static std::vector<std::string>& Warnings() {
    static std::vector<std::string> warnings;
    return warnings;
  }
  static void Header(const std::string& title, char fill, uint8_t flags) noexcept {
    std::lock_guard guard(Lock());
    Lines().push_back({"[" + title + "]" + fill, flags});
  }
  static void Write(const std::string& text, uint8_t flags) noexcept {
    std::lock_guard guard(Lock());
    Lines().push_back({text, flags});
  }
  static void CatchWarning(const std::string& text) {
    std::lock_guard guard(Lock());
    Warnings().push_back(text);
  }
  static void Warning(const std::string& text) noexcept { CatchWarning(text); }
  static constexpr TNotifyLogHooks kHooks{Header, Write, Warning};
};

// Dispatches the calling thread's messages until done answers true or
// timeoutMs pass; done's last answer.
inline bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (GetTickCount() - start >= timeoutMs) return done();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

inline void PumpFor(DWORD ms) {
  PumpUntil([] { return false; }, ms);
}
