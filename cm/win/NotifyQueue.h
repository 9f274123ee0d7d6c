// Per-thread notification queue: methods of objects called later on the
// queue's own thread, in three priorities; clocks that call a method
// periodically on that thread; and the library's hidden windows.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CommonLists.h"
#include "EventLog.h"
#include "Sync.h"

// ---------------------------------------------------------------------------
// Hidden windows

// A window message as a window method sees it; Result goes back to Windows.
struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
};
using TWndMethod = std::function<void(TMessage&)>;

constexpr const wchar_t kUtilWindowClass[] = L"VLWinUtilsWindowClass";

// A hidden window of the calling thread whose messages go to method (or to
// the default procedure without one). It is a message-only window: it gets
// posted messages and timers but no broadcasts, so a thread that pumps no
// messages cannot hold up another program's broadcast. An exception of the
// method is kept for the thread's message loop (GuardWindowProc).
// EWin32Error "Failed to create window".
HWND AllocateHWnd(TWndMethod method);
void DeallocateHWnd(HWND window) noexcept;

// ---------------------------------------------------------------------------
// Log seam: the log file by default; tests catch the lines.

struct TNotifyLogHooks {
  void (*Header)(const std::string& title, char fill, uint8_t flags) noexcept;
  void (*Write)(const std::string& text, uint8_t flags) noexcept;
  void (*Warning)(const std::string& text) noexcept;
};
// Null restores the log file. Set while no queue is in use.
void SetNotifyLogHooks(const TNotifyLogHooks* hooks);

// ---------------------------------------------------------------------------
// Notification queue

constexpr uint32_t kNotifyWakeupMessage = WM_USER;
constexpr UINT_PTR kNotifyTimerId = 1;
constexpr uint32_t kNotifyTimerInterval = 1000;
constexpr uint32_t kNotifyWakeupDelayWarning = 10000;

constexpr int kNotifyLoopMode = 0;
constexpr int kNotifyWindowMode = 1;

constexpr int kNotifyPriorityLow = 0;
constexpr int kNotifyPriorityNormal = 1;
constexpr int kNotifyPriorityHigh = 2;
constexpr int kNotifyPriorityCount = 3;

// The difference between a wake-up's sequence number and the next one
// expected, across the wrap of the 32-bit counters: below 0 out of order,
// above 0 that many lost.
int64_t NotifySequenceGap(uint32_t received, uint32_t sequence);

// The class name a notification record keeps of its target.
std::string NotifyClassName(const TObject& object);

class TNotifyQueue : public TObject {
 public:
  using TRecordList = TNotifyQueueList<TObject>;
  using TErrorHandler = std::function<void(const std::string& text)>;

  // Failed notifications go to eventLog (the default sink when null).
  explicit TNotifyQueue(TEventLog* eventLog = nullptr);
  // Reports what is left undelivered; the thread's reference is cleared.
  ~TNotifyQueue() override;
  TNotifyQueue(const TNotifyQueue&) = delete;
  TNotifyQueue& operator=(const TNotifyQueue&) = delete;

  // Becomes the calling thread's queue.
  void Attach();
  uint32_t AttachedThread() const { return attachedThread_; }

  int Mode() const { return mode_; }
  void SetMode(int mode);

  // From any thread. Object must not be null.
  void Post(TObject* object, TNotifyEvent handler, int priority, bool unique);

  // Clears the object from the records still to come (they deliver nothing),
  // so that an object can go while notifications for it wait. Attached thread only.
  void Remove(TObject* object);

  // Notifications of the priority still to be delivered.
  int PendingCount(int priority);

  // Loop-mode timers: interval in ms, the method as the key.
  void AddTimer(uint32_t interval, TNotifyEvent method);
  void RemoveTimer(TNotifyEvent method);
  void ResetTimer(TNotifyEvent method);
  // The records a notify loop follows: A the interval (0 a free slot), B the due tick.
  const TNotifyTimerList& Timers() const { return timers_; }

  // One pass of delivery (the window's messages run it; a notify loop calls
  // it after its event): the external queue, then the priorities 2, 1, 0.
  void ProcessPass();

  // Standing entries notified on every pass; the attached thread's only.
  TRecordList& ExternalQueue() { return external_; }

  void SetErrorHandler(TErrorHandler handler) { errorHandler_ = std::move(handler); }
  HWND Window() const { return window_; }
  // Wakes the notify loop in loop mode (auto-reset).
  HANDLE Event() const { return event_.Handle(); }
  bool Stopping() const { return stopping_; }
  uint32_t PostedSequence() const { return postedSequence_.load(); }
  uint32_t ReceivedSequence() const { return receivedSequence_.load(); }

 protected:
  // The window's messages.
  void WindowMethod(TMessage& message);

 private:
  void CheckThread(const char* label) const;
  // Under the lock: whether the caller is to send the wake-up (then it counts as posted).
  bool TakeWakeupLocked();
  // Outside the lock, by the one that took it.
  void SendWakeup();
  void ProcessPriority(int priority);
  void ProcessExternal();
  void Deliver(const TRecordList::Record& record);
  void ReportUndelivered(const TRecordList& list, int from, const std::string& name) noexcept;
  void ReceiveWakeup(uint32_t sequence);
  void CheckWakeupDelay();

  int mode_ = kNotifyLoopMode;
  TFastMutex lock_;
  // Keeps the wake-ups' sequence numbers in the order of their posts.
  TFastMutex wakeupLock_;
  TWinEvent event_;
  HWND window_ = nullptr;
  uint32_t attachedThread_ = 0;
  TRecordList primary_[kNotifyPriorityCount];
  TRecordList temporary_[kNotifyPriorityCount];
  // Records of a temporary queue before this index are delivered already.
  int temporaryHead_[kNotifyPriorityCount] = {};
  // A delivered temporary queue keeps its block (up to this many records) and hands it to the
  // primary queue at the next move, so that posting in a steady stream allocates nothing.
  static constexpr int kMaxKeptCapacity = 16384;
  TRecordList external_;
  TNotifyTimerList timers_;
  bool wakeupPosted_ = false;
  bool stopping_ = false;
  // Sent under wakeupLock_; the timer reads them without it.
  std::atomic<uint32_t> postedSequence_{0};
  std::atomic<uint32_t> receivedSequence_{0};
  std::atomic<uint32_t> lastPostTime_{0};
  TErrorHandler errorHandler_;
  TEventLog* eventLog_;
};

// The calling thread's queue; an assertion failure when it has none.
TNotifyQueue& CurrentNotifyQueue();
// Null when the calling thread has none.
TNotifyQueue* FindCurrentNotifyQueue();

// ---------------------------------------------------------------------------
// Clocks

class TClock;
using TClockEvent = std::function<void(TClock&)>;

class TClock : public TObject {
 public:
  TClock(uint32_t interval, bool enabled, TClockEvent onTimer);
  ~TClock() override;
  TClock(const TClock&) = delete;
  TClock& operator=(const TClock&) = delete;

  uint32_t Interval() const { return interval_; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  const TClockEvent& OnTimer() const { return onTimer_; }

  // Makes the underlying timer follow Interval, Enabled and OnTimer.
  virtual void UpdateTimer() {}
  // Restarts the interval.
  virtual void Reset() {}

  // Clocks that exist in the process.
  static int Count();

 protected:
  // Calls OnTimer when enabled and set.
  void Fire();
  // A timer is to run.
  bool Runs() const { return interval_ != 0 && enabled_ && onTimer_; }

 private:
  uint32_t interval_;
  bool enabled_;
  TClockEvent onTimer_;
};

// A Windows timer of a hidden window of its own.
class TWindowsClock : public TClock {
 public:
  TWindowsClock(uint32_t interval, bool enabled, TClockEvent onTimer);
  ~TWindowsClock() override;
  void UpdateTimer() override;
  void Reset() override;
  HWND Window() const { return window_; }
  // The window's timer runs.
  bool TimerRunning() const { return timerRunning_; }

 private:
  void WindowMethod(TMessage& message);
  HWND window_ = nullptr;
  bool timerRunning_ = false;
};

// A timer record of a loop-mode queue.
class TNotifyClock : public TClock {
 public:
  TNotifyClock(TNotifyQueue* queue, uint32_t interval, bool enabled, TClockEvent onTimer);
  ~TNotifyClock() override;
  void UpdateTimer() override;
  void Reset() override;

 private:
  void Tick() { Fire(); }
  TNotifyQueue* queue_;
};

// A clock for the calling thread's queue, of the kind its mode takes.
std::unique_ptr<TClock> CreateClock(uint32_t interval, bool enabled, TClockEvent onTimer);

// The module's start-up step: a queue for the calling thread, in window mode
// unless console. The shut-down step frees the calling thread's queue.
void NotifyQueueInitialize(bool console);
void NotifyQueueFinalize();
