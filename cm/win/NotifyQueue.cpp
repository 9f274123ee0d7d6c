#include "NotifyQueue.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "Log.h"
#include "Objects.h"
#include "SysUtils.h"
#include "TextUtils.h"
#include "Threads.h"

namespace {

// ---------------------------------------------------------------------------
// Hidden windows: the method lives in the window's user data, so no code is
// made at run time.

struct TWindowBinding {
  TWndMethod method;
};

LRESULT CALLBACK BoundWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* binding = reinterpret_cast<TWindowBinding*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!binding) return DefWindowProcW(window, msg, wParam, lParam);
  return GuardWindowProc([&] {
    TMessage message{msg, wParam, lParam, 0};
    binding->method(message);
    return message.Result;
  });
}

std::mutex g_classLock;

void RegisterUtilWindowClass(HINSTANCE instance) {
  std::lock_guard guard(g_classLock);
  WNDCLASSW registered{};
  const bool exists = GetClassInfoW(instance, kUtilWindowClass, &registered) != FALSE;
  if (exists && registered.lpfnWndProc == DefWindowProcW) return;
  if (exists) UnregisterClassW(kUtilWindowClass, instance);
  WNDCLASSW cls{};
  cls.lpfnWndProc = DefWindowProcW;
  cls.hInstance = instance;
  cls.lpszClassName = kUtilWindowClass;
  RegisterClassW(&cls);  // a failure shows in the window's creation
}

// ---------------------------------------------------------------------------
// Log seam

void DefaultHeader(const std::string& title, char fill, uint8_t flags) noexcept { LogHeader(title, fill, flags); }
void DefaultWrite(const std::string& text, uint8_t flags) noexcept { LogWrite(text, flags); }
void DefaultWarning(const std::string& text) noexcept { LogWarning(text); }

constexpr TNotifyLogHooks kLogFileHooks{DefaultHeader, DefaultWrite, DefaultWarning};
std::atomic<const TNotifyLogHooks*> g_logHooks{&kLogFileHooks};

const TNotifyLogHooks& Hooks() { return *g_logHooks.load(); }

void Warn(const std::string& text) noexcept {
  try {
    Hooks().Warning(text);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------

thread_local TNotifyQueue* tCurrentQueue = nullptr;

std::atomic<int> g_clockCount{0};

const char* const kPriorityNames[kNotifyPriorityCount] = {"Low", "Normal", "High"};

std::string ClassNameOf(intptr_t recorded) {
  const auto* type = reinterpret_cast<const std::type_info*>(recorded);
  if (!type) return {};
  int status = 0;
  char* plain = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : type->name();
  std::free(plain);
  return name;
}

intptr_t RecordClass(const TObject& object) { return reinterpret_cast<intptr_t>(&typeid(object)); }

}  // namespace

HWND AllocateHWnd(TWndMethod method) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  RegisterUtilWindowClass(instance);
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kUtilWindowClass, L"", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, instance, nullptr);
  if (!window) RaiseLastWin32ErrorFmt("Failed to create window", {});
  if (method) {
    auto* binding = new TWindowBinding{std::move(method)};
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(binding));
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&BoundWindowProc));
  }
  return window;
}

void DeallocateHWnd(HWND window) noexcept {
  if (!window) return;
  auto* binding = reinterpret_cast<TWindowBinding*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (binding) {
    // The method sees nothing of the window's destruction.
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcW));
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  }
  DestroyWindow(window);
  delete binding;
}

void SetNotifyLogHooks(const TNotifyLogHooks* hooks) { g_logHooks.store(hooks ? hooks : &kLogFileHooks); }

int64_t NotifySequenceGap(uint32_t received, uint32_t sequence) {
  return static_cast<int32_t>(sequence - (received + 1));
}

std::string NotifyClassName(const TObject& object) { return ClassNameOf(RecordClass(object)); }

// ---------------------------------------------------------------------------
// TNotifyQueue

TNotifyQueue::TNotifyQueue(TEventLog* eventLog)
    : event_(nullptr, "", false, false), eventLog_(eventLog ? eventLog : &DefaultEventLog()) {}

TNotifyQueue::~TNotifyQueue() {
  stopping_ = true;
  if (window_) {
    KillTimer(window_, kNotifyTimerId);
    DeallocateHWnd(window_);
    window_ = nullptr;
  }
  for (int p = 0; p < kNotifyPriorityCount; ++p) {
    const std::string name = std::string(kPriorityNames[p]) + ")";
    ReportUndelivered(temporary_[p], temporaryHead_[p], "Temporary Queue (" + name);
    ReportUndelivered(primary_[p], 0, "Primary Queue (" + name);
  }
  if (tCurrentQueue == this) tCurrentQueue = nullptr;
}

void TNotifyQueue::ReportUndelivered(const TRecordList& list, int from, const std::string& name) noexcept {
  try {
    const int count = list.Count() - from;
    if (count <= 0) return;
    Hooks().Header("Notify Queue Warning", '-', lfAlways);
    Hooks().Write("Shutting down with " + IntToStr(count) + " undelivered notifications in " + name + ".", lfAlways);
    TThreadCounterScope<EnterExceptionReport, LeaveExceptionReport> reporting;
    for (int i = from; i < list.Count(); ++i) {
      try {
        Hooks().Write("  " + ClassNameOf(list[i].Value), 0);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

void TNotifyQueue::Attach() {
  CM_ASSERT(attachedThread_ == 0);
  CM_ASSERT(tCurrentQueue == nullptr);
  attachedThread_ = GetCurrentThreadId();
  tCurrentQueue = this;
}

void TNotifyQueue::CheckThread(const char* label) const {
  if (attachedThread_ == 0)
    throw Exception(Format("Notify queue operation cannot be performed before a thread is attached: %s", {label}));
  if (attachedThread_ != GetCurrentThreadId())
    throw Exception(Format("Notify queue operation can be performed from main thread only: %s", {label}));
}

void TNotifyQueue::SetMode(int mode) {
  if (mode == mode_) return;
  CheckThread("Set mode");
  CM_ASSERT(mode == kNotifyWindowMode);
  if (TClock::Count() > 0) throw Exception("Notify queue: Cannot set mode after timers have been created");
  {
    std::lock_guard guard(lock_);
    for (int p = 0; p < kNotifyPriorityCount; ++p)
      if (!primary_[p].IsEmpty() || !temporary_[p].IsEmpty())
        throw Exception("Notify queue: Cannot set mode after messages have been posted");
  }
  HWND window = AllocateHWnd([this](TMessage& message) { WindowMethod(message); });
  if (!SetTimer(window, kNotifyTimerId, kNotifyTimerInterval, nullptr)) {
    DeallocateHWnd(window);
    throw Exception("Out of timer resources.");
  }
  // The window exists before any post can go to it.
  std::lock_guard guard(lock_);
  window_ = window;
  mode_ = mode;
}

void TNotifyQueue::Post(TObject* object, TNotifyEvent handler, int priority, bool unique) {
  CM_ASSERT(object != nullptr);
  CM_ASSERT(priority >= 0 && priority < kNotifyPriorityCount);
  const intptr_t cls = RecordClass(*object);
  bool wake;
  {
    std::lock_guard guard(lock_);
    TRecordList& queue = primary_[priority];
    bool add = true;
    if (unique) {
      for (const auto& r : queue)
        if (r.Object == object && r.Handler == handler) {
          add = false;
          break;
        }
    }
    if (add) queue.Add(object, handler, cls);
    wake = TakeWakeupLocked();
  }
  // Only the post that finds the queue idle wakes it, and not under the lock: the other
  // posting threads go on appending while the wake-up is on its way.
  if (wake) SendWakeup();
}

void TNotifyQueue::Remove(TObject* object) {
  std::lock_guard guard(lock_);
  for (int p = 0; p < kNotifyPriorityCount; ++p) {
    for (TRecordList* list : {&primary_[p], &temporary_[p]})
      for (int i = 0; i < list->Count(); ++i)
        if (list->Keys(i) == object) list->Item(i).Object = nullptr;
  }
  for (int i = 0; i < external_.Count(); ++i)
    if (external_.Keys(i) == object) external_.Item(i).Object = nullptr;
}

int TNotifyQueue::PendingCount(int priority) {
  std::lock_guard guard(lock_);
  return primary_[priority].Count() + temporary_[priority].Count() - temporaryHead_[priority];
}

bool TNotifyQueue::TakeWakeupLocked() {
  if (wakeupPosted_ || stopping_) return false;
  wakeupPosted_ = true;
  return true;
}

void TNotifyQueue::SendWakeup() {
  try {
    // The mode and the window are set before any post and stay.
    if (mode_ == kNotifyLoopMode) {
      event_.SetEvent();
      return;
    }
    CM_ASSERT(mode_ == kNotifyWindowMode);
    std::lock_guard guard(wakeupLock_);
    lastPostTime_ = GetTickCount();
    PostMessageWithRetry(window_, kNotifyWakeupMessage, ++postedSequence_, 0);
  } catch (...) {
    // Not on its way after all: the next post tries again.
    std::lock_guard guard(lock_);
    wakeupPosted_ = false;
    throw;
  }
}

void TNotifyQueue::WindowMethod(TMessage& message) {
  if (message.Msg == WM_TIMER) {
    if (message.WParam != kNotifyTimerId) return;
    CheckWakeupDelay();
  } else if (message.Msg == kNotifyWakeupMessage) {
    ReceiveWakeup(static_cast<uint32_t>(message.WParam));
  } else {
    message.Result = DefWindowProcW(window_, message.Msg, message.WParam, message.LParam);
    return;
  }
  ProcessPass();
}

void TNotifyQueue::CheckWakeupDelay() {
  const DWORD now = GetTickCount();
  const bool late = static_cast<int32_t>(postedSequence_.load() - receivedSequence_.load()) > 0 &&
                    now - lastPostTime_.load() > kNotifyWakeupDelayWarning;
  if (!late) return;
  lastPostTime_ = now;
  Warn("Notify Queue Warning: Posted message has not arrived in " + IntToStr(kNotifyWakeupDelayWarning / 1000) +
       " seconds.");
}

void TNotifyQueue::ReceiveWakeup(uint32_t sequence) {
  // Only this thread receives.
  const int64_t gap = NotifySequenceGap(receivedSequence_.load(), sequence);
  receivedSequence_ = sequence;
  if (gap < 0) Warn("Notify Queue Warning: Posted messages arriving out of order.");
  if (gap > 0) Warn("Notify Queue Warning: " + IntToStr(gap) + " posted message(s) has been lost.");
}

void TNotifyQueue::ProcessPass() {
  ProcessExternal();
  for (int p = kNotifyPriorityCount - 1; p >= 0; --p) {
    if (stopping_) return;
    ProcessPriority(p);
  }
}

void TNotifyQueue::ProcessPriority(int priority) {
  try {
    CheckThread("Process queue");
    TRecordList& queue = temporary_[priority];
    bool wake = false;
    {
      std::lock_guard guard(lock_);
      // Posted to after its turn in this pass: it runs in the next one.
      for (int higher = priority + 1; higher < kNotifyPriorityCount && !wake; ++higher)
        if (!primary_[higher].IsEmpty()) wake = TakeWakeupLocked();
      // The pass's first move: a post from here on wakes the queue again, once.
      if (priority == kNotifyPriorityHigh) wakeupPosted_ = false;
      // A delivered queue hands its kept block to the primary queue in exchange.
      if (queue.IsEmpty())
        queue.SwapItems(primary_[priority]);
      else
        queue.MoveItemsFrom(primary_[priority]);
    }
    if (wake) SendWakeup();
    // The head moves before the call, so a pass that a handler runs goes on from there.
    int& head = temporaryHead_[priority];
    while (!stopping_ && head < queue.Count()) {
      const TRecordList::Record record = queue[head++];
      if (head == queue.Count()) {
        queue.ClearKeepingCapacity();
        // What a burst grew beyond the kept size goes; the rest is room for the next one.
        if (queue.Capacity() > kMaxKeptCapacity) queue.SetCapacity(kMaxKeptCapacity);
        head = 0;
      }
      Deliver(record);
    }
  } catch (...) {
    Warn("Failed to process notify queue\r\n" + FailureMessage(std::current_exception()));
  }
}

void TNotifyQueue::ProcessExternal() {
  try {
    CheckThread("Process external queue");
    bool removed = false;
    for (int i = 0; i < external_.Count() && !stopping_; ++i) {
      const TRecordList::Record record = external_[i];
      if (record.Object)
        Deliver(record);
      else
        removed = true;
    }
    if (removed)
      for (int i = external_.Count() - 1; i >= 0; --i)
        if (!external_.Keys(i)) external_.Delete(i);
  } catch (...) {
    Warn("Failed to process external notify queue\r\n" + FailureMessage(std::current_exception()));
  }
}

void TNotifyQueue::Deliver(const TRecordList::Record& record) {
  if (!record.Object) return;
  try {
    record.Handler();
  } catch (...) {
    const std::string message = FailureMessage(std::current_exception());
    try {
      if (eventLog_->Active()) {
        const TVarRec args[] = {TVarRec(message)};
        eventLog_->WriteEntry("Notify Event Failed: <str>", args, 1, kCurrentEventGroup);
      }
    } catch (...) {
    }
    const std::string text = "Failed to notify object at 0x" +
                             IntToHex(reinterpret_cast<uintptr_t>(record.Object), sizeof(void*) * 2) +
                             ", class is " + ClassNameOf(record.Value) + "\r\n" + message;
    Warn(text);
    if (errorHandler_) {
      try {
        errorHandler_(text);
      } catch (...) {
      }
    }
  }
}

void TNotifyQueue::AddTimer(uint32_t interval, TNotifyEvent method) {
  CheckThread("Add timer");
  if (mode_ == kNotifyWindowMode) throw Exception("Notify loop must be enabled before adding timer");
  CM_ASSERT(interval != 0);
  const int32_t due = static_cast<int32_t>(GetTickCount() + interval);
  int slot = -1;
  for (int i = 0; i < timers_.Count(); ++i)
    if (timers_.A(i) == 0) {
      slot = i;
      break;
    }
  if (slot < 0) {
    timers_.Add(method, static_cast<int32_t>(interval), due);
  } else {
    timers_.SetKey(slot, method);
    timers_.SetA(slot, static_cast<int32_t>(interval));
    timers_.SetB(slot, due);
  }
  event_.SetEvent();
}

void TNotifyQueue::RemoveTimer(TNotifyEvent method) {
  CheckThread("Remove timer");
  if (mode_ == kNotifyWindowMode) throw Exception("Notify loop must be enabled before removing timer");
  for (int i = 0; i < timers_.Count(); ++i)
    if (timers_.Keys(i) == method) {
      timers_.SetKey(i, {});
      timers_.SetA(i, 0);
    }
}

void TNotifyQueue::ResetTimer(TNotifyEvent method) {
  CheckThread("Reset timer");
  if (mode_ == kNotifyWindowMode) throw Exception("Notify loop must be enabled before removing timer");
  const DWORD now = GetTickCount();
  for (int i = 0; i < timers_.Count(); ++i)
    if (timers_.Keys(i) == method) timers_.SetB(i, static_cast<int32_t>(now + timers_.A(i)));
}

TNotifyQueue& CurrentNotifyQueue() {
  CM_ASSERT(tCurrentQueue != nullptr);
  return *tCurrentQueue;
}

TNotifyQueue* FindCurrentNotifyQueue() { return tCurrentQueue; }

// ---------------------------------------------------------------------------
// Clocks

TClock::TClock(uint32_t interval, bool enabled, TClockEvent onTimer)
    : interval_(interval), enabled_(enabled), onTimer_(std::move(onTimer)) {
  ++g_clockCount;
}

TClock::~TClock() { --g_clockCount; }

int TClock::Count() { return g_clockCount.load(); }

void TClock::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  UpdateTimer();
}

void TClock::Fire() {
  if (enabled_ && onTimer_) onTimer_(*this);
}

TWindowsClock::TWindowsClock(uint32_t interval, bool enabled, TClockEvent onTimer)
    : TClock(interval, enabled, std::move(onTimer)),
      window_(AllocateHWnd([this](TMessage& message) { WindowMethod(message); })) {
  try {
    UpdateTimer();
  } catch (...) {
    DeallocateHWnd(window_);
    throw;
  }
}

TWindowsClock::~TWindowsClock() {
  KillTimer(window_, kNotifyTimerId);
  DeallocateHWnd(window_);
}

void TWindowsClock::UpdateTimer() {
  KillTimer(window_, kNotifyTimerId);
  timerRunning_ = false;
  if (!Runs()) return;
  if (!SetTimer(window_, kNotifyTimerId, Interval(), nullptr)) throw Exception("Out of timer resources.");
  timerRunning_ = true;
}

void TWindowsClock::Reset() {
  SetEnabled(false);
  SetEnabled(true);
}

void TWindowsClock::WindowMethod(TMessage& message) {
  if (message.Msg == WM_TIMER)
    Fire();
  else
    message.Result = DefWindowProcW(window_, message.Msg, message.WParam, message.LParam);
}

TNotifyClock::TNotifyClock(TNotifyQueue* queue, uint32_t interval, bool enabled, TClockEvent onTimer)
    : TClock(interval, enabled, std::move(onTimer)), queue_(queue) {
  CM_ASSERT(queue_ != nullptr);
  UpdateTimer();
}

TNotifyClock::~TNotifyClock() {
  try {
    SetEnabled(false);
  } catch (...) {
  }
}

void TNotifyClock::UpdateTimer() {
  const TNotifyEvent key = TNotifyEvent::Of<&TNotifyClock::Tick>(this);
  queue_->RemoveTimer(key);
  if (Runs()) queue_->AddTimer(Interval(), key);
}

void TNotifyClock::Reset() {
  if (!Enabled())
    SetEnabled(true);
  else
    queue_->ResetTimer(TNotifyEvent::Of<&TNotifyClock::Tick>(this));
}

std::unique_ptr<TClock> CreateClock(uint32_t interval, bool enabled, TClockEvent onTimer) {
  TNotifyQueue& queue = CurrentNotifyQueue();
  switch (queue.Mode()) {
    case kNotifyLoopMode:
      return std::make_unique<TNotifyClock>(&queue, interval, enabled, std::move(onTimer));
    case kNotifyWindowMode:
      return std::make_unique<TWindowsClock>(interval, enabled, std::move(onTimer));
    default:
      throw Exception("Cannot create clock: Unknown notify queue mode");
  }
}

// ---------------------------------------------------------------------------
// Start-up and shut-down

void NotifyQueueInitialize(bool console) {
  auto queue = std::make_unique<TNotifyQueue>();
  queue->Attach();
  TNotifyQueue* attached = queue.release();
  if (!console) attached->SetMode(kNotifyWindowMode);
}

void NotifyQueueFinalize() { delete FindCurrentNotifyQueue(); }
