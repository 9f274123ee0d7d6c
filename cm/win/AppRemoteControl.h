// Remote control of a running program through named kernel objects: two
// mutexes tell other processes that the program runs, 18 command events
// reach it. A watcher thread turns a signalled event into a message for a
// hidden window of the creating thread, where the command's handler runs;
// command 1 also ends that thread's message loop.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "NotifyQueue.h"
#include "Threads.h"

constexpr int kControlEventCount = 19;  // 0 stops the watcher; 1 to 18 are the commands
constexpr int kControlQuitCommand = 1;
constexpr uint32_t kControlQuitInterval = 50;
// How long a taken command event stays set before the watcher resets it (in ms), so that the
// program's other instances take it too; a set within that time is the same set. An event that is
// set when an instance opens (once all its events are made or opened) counts as taken by that
// instance then.
constexpr uint32_t kControlResetDelay = 500;

// The running module's file name without folder and extension.
std::string GetControlApplicationName();
// The global name of command event n (1 to 18) of application.
std::string GetControlEventName(const std::string& application, int n);
// Kind 0 the per-user mutex, 1 the machine-wide one.
std::string GetControlMutexName(const std::string& application, int kind);
// Tests only: called on the building thread after the making of command event n (1 to 18), before
// the instance opens; null (the default) for none.
using TControlEventHook = void (*)(int n);
void SetControlEventMadeHook(TControlEventHook hook);

// The security of the mutexes: the creating user has every right; everyone
// else may only wait, so any process can find out that the program runs.
// Null before Windows NT. The command events take the shared security: every
// user may wait for, set and reset them, so any user can command any instance.
SECURITY_ATTRIBUTES* ControlMutexSecurity();

class TAppRemoteControl : public TObject {
 public:
  using THandler = std::function<void(TAppRemoteControl&)>;

  // An empty name stands for GetControlApplicationName. A mutex or command
  // event that cannot be made or opened leaves its slot empty, with a warning;
  // any other failure while building is logged and the instance stays as far
  // as it got.
  explicit TAppRemoteControl(const std::string& applicationName = {});
  ~TAppRemoteControl() override;
  TAppRemoteControl(const TAppRemoteControl&) = delete;
  TAppRemoteControl& operator=(const TAppRemoteControl&) = delete;

  const std::string& ApplicationName() const { return applicationName_; }
  // Another instance holds the mutex already.
  bool MutexExisted(int kind) const { return mutexExisted_[kind]; }
  HANDLE Mutex(int kind) const { return mutexes_[kind]; }
  HANDLE Event(int index) const { return events_[index]; }
  HWND Window() const { return window_; }
  TMethodThread* Watcher() const { return watcher_.get(); }
  TClock* QuitClock() const { return quitClock_.get(); }
  bool Closing() const { return closing_.load(); }

  // Runs on the window's thread when command index arrives.
  void SetHandler(int index, THandler handler);

 private:
  void Build();
  void FindSetAtOpen();
  void WatchEvents();
  void WindowMethod(TMessage& message);

  std::string applicationName_;
  std::atomic<bool> closing_{false};
  HANDLE mutexes_[2] = {};
  bool mutexExisted_[2] = {};
  HANDLE events_[kControlEventCount] = {};
  std::array<bool, kControlEventCount> setAtOpen_{};  // taken as handled
  DWORD openedAt_ = 0;
  HWND window_ = nullptr;
  std::unique_ptr<TClock> quitClock_;
  TThreadPtr<TMethodThread> watcher_;
  std::array<THandler, kControlEventCount> handlers_;
};

// The process's instance, made on first use.
TAppRemoteControl& AppRemoteControlInstance();

// The module's start-up step makes the instance; the shut-down step frees it.
void AppRemoteControlInitialize();
void AppRemoteControlFinalize();
