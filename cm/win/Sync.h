// Waits that warn about a possible deadlock instead of hanging silently, the
// library's warning hook, wrappers of Windows events and mutexes, the fast
// mutex, handle duplication and the posting of a window message that retries
// while the target's queue is full.
#pragma once

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

// ---------------------------------------------------------------------------
// Warnings

// Takes one warning text; installed by the log at start-up.
using TWarningHook = void (*)(const std::string& text);
// Null (the default) turns warnings off. Set before other threads exist.
void SetWarningHook(TWarningHook hook);
TWarningHook GetWarningHook();
// Hands text to the hook when one is set.
void ReportWarning(const std::string& text);

// ---------------------------------------------------------------------------
// Waits

// Wait options.
constexpr uint8_t woWarnDeadlock = 0x01;    // an INFINITE wait goes in slices, warning after each empty one
constexpr uint8_t woWarnAbandoned = 0x02;   // warn when the wait ends on an abandoned mutex
constexpr uint8_t woTimeoutNoError = 0x04;  // a time-out answers -1 (false) instead of raising

constexpr uint32_t kDefaultWaitSlice = 20000;
// The slice of a deadlock-warning wait in ms (tests shorten it); 0 restores the default.
void SetWaitSliceLength(uint32_t ms);
uint32_t WaitSliceLength();

// The index of the object that ended the wait (an abandoned one answers its
// index too); -1 on a time-out with woTimeoutNoError, else Exception "Wait
// operation timed out after %dms". With signalObject, exactly one handle may
// be given; the first slice signals it and waits in one step.
// Exception "No objects to wait for specified." for no handles; EWin32Error
// "Wait operation failed" (also for more than 64 handles).
int WaitForObjects(std::span<const HANDLE> handles, bool waitAll, uint32_t timeout, uint8_t options,
                   HANDLE signalObject = nullptr);
int WaitForObjects(std::initializer_list<HANDLE> handles, bool waitAll, uint32_t timeout, uint8_t options,
                   HANDLE signalObject = nullptr);
// False only on a time-out with woTimeoutNoError.
bool WaitForObject(HANDLE handle, uint32_t timeout, uint8_t options, HANDLE signalObject = nullptr);

// ---------------------------------------------------------------------------
// Events and mutexes (names in the system code page; null: unnamed)

// EWin32Error "Failed to create event object: '%s'" (or without the name).
HANDLE CreateEventChecked(SECURITY_ATTRIBUTES* securityAttributes, bool manualReset, bool initialState,
                          const char* name);
// EWin32Error "Failed to create mutex object: '%s'" (or without the name).
HANDLE CreateMutexChecked(SECURITY_ATTRIBUTES* securityAttributes, bool initialOwner, const char* name);
// EWin32Error "Failed to set event object 0x0%x".
void SetEventChecked(HANDLE handle);

class TWinEvent {
 public:
  // An empty name makes an unnamed event; an existing event of that name is opened.
  TWinEvent(SECURITY_ATTRIBUTES* securityAttributes, const std::string& name, bool manualReset, bool initialState);
  ~TWinEvent();
  TWinEvent(const TWinEvent&) = delete;
  TWinEvent& operator=(const TWinEvent&) = delete;

  HANDLE Handle() const { return handle_; }
  bool Owned() const { return owned_; }
  void SetEvent();
  // True when the event was signalled, false on a time-out; EWin32Error "Error waiting for event".
  bool WaitFor(uint32_t timeout);

 private:
  HANDLE handle_;
  bool owned_ = true;
};

class TWinMutex {
 public:
  // Not initially owned. An empty name makes an unnamed mutex; an existing one of that name is opened.
  TWinMutex(SECURITY_ATTRIBUTES* securityAttributes, const std::string& name);
  ~TWinMutex();
  TWinMutex(const TWinMutex&) = delete;
  TWinMutex& operator=(const TWinMutex&) = delete;

  HANDLE Handle() const { return handle_; }
  bool Owned() const { return owned_; }
  // WaitForObject on the mutex.
  bool Acquire(uint32_t timeout, uint8_t options);
  void Release();

 private:
  HANDLE handle_;
  bool owned_ = true;
};

// A critical section that spins (up to 1,000 tries, yielding between them)
// before it blocks. Recursive for its owner. lock()/unlock() make it usable
// with std::lock_guard.
class TFastMutex {
 public:
  static constexpr int kSpinTries = 1000;
  TFastMutex();
  ~TFastMutex();
  TFastMutex(const TFastMutex&) = delete;
  TFastMutex& operator=(const TFastMutex&) = delete;

  void Enter();
  void Leave();
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  CRITICAL_SECTION section_;
};

// ---------------------------------------------------------------------------
// Handles and messages

// The duplicate in targetProcess, with the same access rights. EWin32Error
// "Failed to duplicate handle 0x0%x (with same access rights, from process 0x0%x to 0x0%x)".
HANDLE DuplicateHandleSameAccess(HANDLE sourceProcess, HANDLE handle, HANDLE targetProcess, bool inherit);

constexpr uint32_t kDefaultPostRetryWarningPeriod = 10000;
// How often a blocked post warns, in ms (tests shorten it); 0 restores the default.
void SetPostRetryWarningPeriod(uint32_t ms);
// The posting routine (tests put in one that fails); null restores the system's.
using TPostMessageRoutine = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);
void SetPostMessageRoutine(TPostMessageRoutine routine);

// Posts the message; while the target's queue is full (error 1816, or a
// failure without an error) retries every millisecond, warning "Message cannot
// be posted (possible deadlock)" every 10 seconds. Any other failure raises
// EWin32Error "Failed to post message 0x0%x to window 0x0%x.".
void PostMessageWithRetry(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
