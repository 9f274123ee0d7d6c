#include "Threads.h"

#include <process.h>

#include <cstdio>
#include <utility>

#include "Objects.h"
#include "Sync.h"
#include "SysUtils.h"

namespace {

std::atomic<TThreadLogHeaderHook> gLogHeader{nullptr};
std::atomic<TThreadLogWriteHook> gLogWrite{nullptr};
std::atomic<TThreadLogWarningHook> gLogWarning{nullptr};

void LogHeader(const std::string& title, char fill, bool always) {
  if (auto hook = gLogHeader.load()) hook(title, fill, always);
}

void LogWrite(const std::string& text, bool always) {
  if (auto hook = gLogWrite.load()) hook(text, always);
}

void LogWarning(const std::string& text) {
  if (auto hook = gLogWarning.load()) hook(text);
}

// Where the message loop running on this thread keeps the failure of its dispatch; null outside a
// loop. A plain pointer: the run time frees a thread's thread-local storage before it runs the
// destructors of thread-local objects, so one with a destructor would read freed memory at exit.
thread_local std::exception_ptr* tDispatchFailure = nullptr;

std::string Hex8(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%08llX", static_cast<unsigned long long>(value));
  return buffer;
}

// The run time's display of an exception: the standard error text in a
// console, else a message box.
void ShowExceptionToUser(const std::string& message) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (GetConsoleWindow() != nullptr && err != nullptr && err != INVALID_HANDLE_VALUE) {
    std::string text = message + "\r\n";
    DWORD written = 0;
    WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  } else {
    MessageBoxA(nullptr, message.c_str(), "Error", MB_OK | MB_ICONERROR);
  }
}


bool IsAbort(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const EAbort&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string FailureMessage(const std::exception_ptr& failure) noexcept {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const Exception& e) {
      return e.Message();
    } catch (const std::exception& e) {
      return ExceptionText(e);
    } catch (...) {
      return "Unknown exception";
    }
  } catch (...) {
    return {};
  }
}

void SetThreadLogHooks(TThreadLogHeaderHook header, TThreadLogWriteHook write, TThreadLogWarningHook warning) {
  gLogHeader.store(header);
  gLogWrite.store(write);
  gLogWarning.store(warning);
}

// ---------------------------------------------------------------------------
// TSafeThread

TSafeThread::TSafeThread(bool killOnExit) : killOnExit_(killOnExit) {
  unsigned id = 0;
  uintptr_t h = _beginthreadex(nullptr, 0, &TSafeThread::ThreadProc, this, CREATE_SUSPENDED, &id);
  if (h == 0) RaiseLastWin32ErrorFmt("Failed to create thread", {});
  handle_ = reinterpret_cast<HANDLE>(h);
  threadId_ = id;
}

TSafeThread::~TSafeThread() {
  StopForRelease();
}

unsigned __stdcall TSafeThread::ThreadProc(void* param) {
  auto* self = static_cast<TSafeThread*>(param);
  if (!self->skipExecute_.load()) {
    // Nothing may leave the thread's start: every failure becomes the exit code.
    try {
      self->Execute();
    } catch (...) {
      try {
        const std::string message = FailureMessage(std::current_exception());
        LogHeader("Thread Error", '-', true);
        LogWrite(message, true);
      } catch (...) {
      }
      self->exitCode_.store(kThreadFailedExitCode);
    }
  }
  const uint32_t code = self->exitCode_.load();
  const bool kill = self->killOnExit_;
  self->finished_.store(true);
  self->DoFinished();
  // The owner's release waits for this thread's handle, so self stays valid
  // until here; nothing below touches it.
  if (kill) TerminateThread(GetCurrentThread(), code);
  return code;
}

void TSafeThread::Resume() {
  DWORD previous = ResumeThread(handle_);
  if (previous == static_cast<DWORD>(-1)) RaiseLastWin32ErrorFmt("Failed to resume thread", {});
  started_ = true;
  if (previous == 1) suspended_.store(false);
}

void TSafeThread::Suspend() {
  suspended_.store(true);
  if (SuspendThread(handle_) == static_cast<DWORD>(-1)) RaiseLastWin32ErrorFmt("Failed to suspend thread", {});
}

uint32_t TSafeThread::WaitFor() {
  WaitForObject(handle_, INFINITE, 0);
  DWORD code = 0;
  if (!GetExitCodeThread(handle_, &code)) RaiseLastWin32ErrorFmt("Failed to get thread exit code", {});
  return code;
}

void TSafeThread::StopForRelease() noexcept {
  if (handle_ == nullptr) return;
  if (!started_) {
    // Never ran: let it start and end at once rather than leave it frozen.
    skipExecute_.store(true);
    terminated_.store(true);
    if (ResumeThread(handle_) != static_cast<DWORD>(-1)) WaitForSingleObject(handle_, INFINITE);
  } else if (!suspended_.load()) {
    if (!finished_.load()) Terminate();
    // Also after Finished: the thread still runs DoFinished on this object.
    WaitForSingleObject(handle_, INFINITE);
  }
  // A thread suspended in mid-run stays frozen; it never touches the object again.
  CloseHandle(handle_);
  handle_ = nullptr;
}

void TSafeThreadRelease::operator()(TSafeThread* thread) const noexcept {
  if (thread == nullptr) return;
  thread->StopForRelease();
  delete thread;
}

// ---------------------------------------------------------------------------
// TMethodThread

TMethodThread::TMethodThread(TMethod method, bool killOnExit)
    : TSafeThread(killOnExit), method_(std::move(method)) {}

TThreadPtr<TMethodThread> TMethodThread::Create(bool createSuspended, TMethod method, bool killOnExit) {
  return TSafeThread::New<TMethodThread>(createSuspended, std::move(method), killOnExit);
}

void TMethodThread::Start(TThreadPtr<TMethodThread>& thread, bool killOnExit, TMethod method) {
  thread = Create(true, std::move(method), killOnExit);
  thread->Resume();
}

void TMethodThread::StopAndFree(TThreadPtr<TMethodThread>& thread) noexcept {
  TThreadPtr<TMethodThread> doomed = std::move(thread);
  thread = nullptr;
  doomed.reset();
}

void TMethodThread::Execute() {
  if (!method_) return;
  try {
    method_(*this);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Message loop

void KeepDispatchFailure(std::exception_ptr failure) noexcept {
  // Outside a loop nobody would report it.
  if (tDispatchFailure && !*tDispatchFailure) *tDispatchFailure = std::move(failure);
}

std::string DispatchErrorText(const MSG& msg, const std::string& message) {
  return "Message Dispatch Error\r\n    hWnd   = 0x" + Hex8(reinterpret_cast<uintptr_t>(msg.hwnd)) +
         "\r\n    msg    = 0x" + Hex8(msg.message) + "\r\n    wParam = 0x" + Hex8(msg.wParam) +
         "\r\n    lParam = 0x" + Hex8(static_cast<uint64_t>(msg.lParam)) + "\r\n" + message;
}

void RunMessageLoop(uint8_t options, TEventLog* log) {
  TEventLog& sink = log ? *log : DefaultEventLog();
  constexpr UINT kDeviceChange = 0x0219;
  MSG msg;
  // This loop's slot for its dispatches, the outer loop's again when it ends.
  std::exception_ptr kept;
  struct TSlot {
    std::exception_ptr* outer;
    ~TSlot() { tDispatchFailure = outer; }
  } slot{std::exchange(tDispatchFailure, &kept)};
  for (;;) {
    BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) return;
    if (got == -1) RaiseLastWin32ErrorFmt("Failed to get message", {});
    if (msg.message == kDeviceChange) continue;
    const TVarRec number[] = {TVarRec(static_cast<unsigned>(msg.message))};
    sink.WriteEntry("Handling message <dw>", number, 0, kCurrentEventGroup);
    kept = nullptr;
    try {
      DispatchMessageA(&msg);
    } catch (...) {
      // Only a procedure that lets an exception through (not ours) gets here.
      KeepDispatchFailure(std::current_exception());
    }
    sink.WriteEntry("Done", {}, 0, kCurrentEventGroup);
    std::exception_ptr failure = std::move(kept);
    kept = nullptr;
    if (!failure) continue;
    if (IsAbort(failure)) continue;
    const std::string message = FailureMessage(failure);
    LogWarning(DispatchErrorText(msg, message));
    if (options & mloShowException) ShowExceptionToUser(message);
    if (options & mloRaise) std::rethrow_exception(failure);
  }
}
