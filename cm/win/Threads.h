// Thread objects whose body cannot take the process down with an unhandled
// exception, a thread that runs a method of another object, and the message
// loop of a thread with windows.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "EventLog.h"

// ---------------------------------------------------------------------------
// Log seam: ordinary log lines (written with the log's "always" flag here).
// The log installs both at start-up; null (the default) writes nothing.
using TThreadLogHeaderHook = void (*)(const std::string& title, char fill, bool always);
using TThreadLogWriteHook = void (*)(const std::string& text, bool always);
// The log's plain warning (a "=" header and the text, always written).
using TThreadLogWarningHook = void (*)(const std::string& text);
// Set before other threads exist.
void SetThreadLogHooks(TThreadLogHeaderHook header, TThreadLogWriteHook write, TThreadLogWarningHook warning);

constexpr uint32_t kThreadFailedExitCode = 0xC0000025;

class TSafeThread;

// The message of a caught failure ("Unknown exception" for a foreign one); never throws.
std::string FailureMessage(const std::exception_ptr& failure) noexcept;

// Releases a thread object: waits for the thread first, so the object (and
// the derived part the body uses) outlives the thread.
struct TSafeThreadRelease {
  void operator()(TSafeThread* thread) const noexcept;
};
template <class T>
using TThreadPtr = std::unique_ptr<T, TSafeThreadRelease>;

class TSafeThread {
 public:
  TSafeThread(const TSafeThread&) = delete;
  TSafeThread& operator=(const TSafeThread&) = delete;

  // Constructs T(args...) and, unless createSuspended, resumes its thread.
  // The thread is always made suspended first, so the body never runs on a
  // half-built object.
  template <class T, class... Args>
  static TThreadPtr<T> New(bool createSuspended, Args&&... args) {
    TThreadPtr<T> thread(new T(std::forward<Args>(args)...));
    if (!createSuspended) thread->Resume();
    return thread;
  }

  HANDLE Handle() const { return handle_; }
  uint32_t ThreadId() const { return threadId_; }
  bool Terminated() const { return terminated_.load(); }
  bool Suspended() const { return suspended_.load(); }
  bool Finished() const { return finished_.load(); }
  bool KillOnExit() const { return killOnExit_; }
  uint32_t ExitCode() const { return exitCode_.load(); }

  // Suspended is cleared when the thread now runs. EWin32Error on failure.
  void Resume();
  void Suspend();
  // A request only: the body is expected to look at Terminated.
  void Terminate() { terminated_.store(true); }
  // Unbounded wait for the thread, then its exit code from the system.
  uint32_t WaitFor();

 protected:
  // Starts the thread suspended (EWin32Error "Failed to create thread").
  explicit TSafeThread(bool killOnExit);
  // Only TSafeThreadRelease frees a thread object.
  virtual ~TSafeThread();

  void SetExitCode(uint32_t code) { exitCode_.store(code); }
  // Runs on the thread after Finished is set; must not throw.
  virtual void DoFinished() noexcept {}
  // The body.
  virtual void Execute() = 0;

 private:
  friend struct TSafeThreadRelease;
  static unsigned __stdcall ThreadProc(void* param);
  void StopForRelease() noexcept;

  HANDLE handle_ = nullptr;
  uint32_t threadId_ = 0;
  bool killOnExit_;
  bool started_ = false;  // resumed at least once
  std::atomic<bool> terminated_{false};
  std::atomic<bool> suspended_{true};
  std::atomic<bool> finished_{false};
  std::atomic<bool> skipExecute_{false};  // released before it ever ran
  std::atomic<uint32_t> exitCode_{0};
};

class TMethodThread : public TSafeThread {
 public:
  using TMethod = std::function<void(TMethodThread&)>;

  static TThreadPtr<TMethodThread> Create(bool createSuspended, TMethod method, bool killOnExit);
  // Creates the thread suspended, stores it in thread, then resumes it, so
  // thread is set before the method runs.
  static void Start(TThreadPtr<TMethodThread>& thread, bool killOnExit, TMethod method);
  // Frees the thread object (terminates and waits) and nulls thread.
  static void StopAndFree(TThreadPtr<TMethodThread>& thread) noexcept;

  // Lets a method end its thread with a code of its own.
  using TSafeThread::SetExitCode;

 protected:
  TMethodThread(TMethod method, bool killOnExit);
  // The method's exceptions are swallowed.
  void Execute() override;

 private:
  friend class TSafeThread;
  TMethod method_;
};

// ---------------------------------------------------------------------------
// Message loop

constexpr uint8_t mloShowException = 0x01;  // show a failed dispatch to the user
constexpr uint8_t mloRaise = 0x02;          // re-raise a failed dispatch, ending the loop

// Runs the calling thread's message loop until the quit message. A window
// procedure reports its failure through GuardWindowProc (exceptions never
// cross the system's dispatch); the loop handles it after the dispatch.
// Its trace entries go to log, or to the default event log when null.
void RunMessageLoop(uint8_t options, TEventLog* log = nullptr);

// Keeps the failure of the current dispatch for the loop (the first one wins).
void KeepDispatchFailure(std::exception_ptr failure) noexcept;

// Body of a window procedure: an exception is kept for the loop and failResult answered.
template <class Body>
LRESULT GuardWindowProc(Body&& body, LRESULT failResult = 0) noexcept {
  try {
    return body();
  } catch (...) {
    KeepDispatchFailure(std::current_exception());
    return failResult;
  }
}

// The warning text of a failed dispatch (hex digits upper case).
std::string DispatchErrorText(const MSG& msg, const std::string& message);
