#include "Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Objects.h"
#include "Sync.h"
#include "SysUtils.h"

namespace {

// Collects the log lines and warnings the thread code writes.
class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clear();
    SetThreadLogHooks(&Header, &Write, &Warning);
    SetWarningHook(&Warning);
  }
  void TearDown() override {
    SetThreadLogHooks(nullptr, nullptr, nullptr);
    SetWarningHook(nullptr);
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    warnings_.clear();
  }
  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  static std::vector<std::string> Warnings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return warnings_;
  }

 private:
  static void Header(const std::string& title, char fill, bool always) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back("header:" + title + ":" + fill + (always ? ":always" : ""));
  }
  static void Write(const std::string& text, bool always) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back("line:" + text + (always ? ":always" : ""));
  }
  static void Warning(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    warnings_.push_back(text);
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> lines_;
  static inline std::vector<std::string> warnings_;
};

// A body that does what the test asks, and notes DoFinished.
class TTestThread : public TSafeThread {
 public:
  enum Mode { Return, SetCode, ThrowException, ThrowOther, ThrowAllocation, ThrowInt, LoopUntilTerminated };
  TTestThread(Mode mode, bool killOnExit, std::atomic<int>* finishedCalls = nullptr)
      : TSafeThread(killOnExit), mode_(mode), finishedCalls_(finishedCalls) {}
  std::atomic<bool> sawTerminated{false};

 protected:
  void Execute() override {
    switch (mode_) {
      case Return: return;
      case SetCode: SetExitCode(7); return;
      case ThrowException: throw EConvertError("x");
      case ThrowOther: throw std::runtime_error("other");
      case ThrowAllocation: throw std::bad_alloc();
      case ThrowInt: throw 42;
      case LoopUntilTerminated:
        while (!Terminated()) Sleep(1);
        sawTerminated = true;
        return;
    }
  }
  void DoFinished() noexcept override {
    // Still uses the object after Finished: the release must wait for this.
    Sleep(20);
    if (finishedCalls_) ++*finishedCalls_;
  }

 private:
  Mode mode_;
  std::atomic<int>* finishedCalls_;
};

struct EndCase {
  TTestThread::Mode mode;
  bool killOnExit;
  uint32_t exitCode;
  std::string logged;  // the failure's line, empty when nothing is logged
};

TEST_F(ThreadsTest, BodyEndsWithItsExitCodeAndFailuresAreLogged) {
  const EndCase cases[] = {
      {TTestThread::Return, false, 0, ""},
      {TTestThread::SetCode, false, 7, ""},
      {TTestThread::SetCode, true, 7, ""},
      {TTestThread::ThrowException, false, 0xC0000025, "x"},
      {TTestThread::ThrowException, true, 0xC0000025, "x"},
      {TTestThread::ThrowOther, false, 0xC0000025, "other"},
      {TTestThread::ThrowAllocation, false, 0xC0000025, "Out of memory"},
      {TTestThread::ThrowInt, false, 0xC0000025, "Unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.killOnExit);
    Clear();
    std::atomic<int> finishedCalls{0};
    auto thread = TSafeThread::New<TTestThread>(false, c.mode, c.killOnExit, &finishedCalls);
    EXPECT_NE(thread->Handle(), nullptr);
    EXPECT_NE(thread->ThreadId(), 0u);
    EXPECT_EQ(thread->WaitFor(), c.exitCode);
    EXPECT_TRUE(thread->Finished());
    EXPECT_EQ(thread->ExitCode(), c.exitCode);
    EXPECT_EQ(finishedCalls.load(), 1);
    if (c.logged.empty()) {
      EXPECT_TRUE(Lines().empty());
    } else {
      EXPECT_EQ(Lines(), (std::vector<std::string>{"header:Thread Error:-:always", "line:" + c.logged + ":always"}));
    }
    EXPECT_TRUE(Warnings().empty());
  }
}

TEST_F(ThreadsTest, ReleaseWhileRunningTerminatesAndWaits) {
  std::atomic<int> finishedCalls{0};
  auto thread = TSafeThread::New<TTestThread>(false, TTestThread::LoopUntilTerminated, false, &finishedCalls);
  Sleep(20);
  EXPECT_FALSE(thread->Finished());
  thread.reset();
  // DoFinished ran to its end before the object went.
  EXPECT_EQ(finishedCalls.load(), 1);
}

TEST_F(ThreadsTest, ReleaseRightAfterFinishedWaitsForTheThreadsEnd) {
  for (int i = 0; i < 5; ++i) {
    std::atomic<int> finishedCalls{0};
    auto thread = TSafeThread::New<TTestThread>(false, TTestThread::Return, false, &finishedCalls);
    while (!thread->Finished()) Sleep(0);
    thread.reset();
    EXPECT_EQ(finishedCalls.load(), 1);
  }
}

TEST_F(ThreadsTest, SuspendedThreadRunsOnResumeAndANeverStartedOneIsReleasedCleanly) {
  std::atomic<int> finishedCalls{0};
  auto thread = TSafeThread::New<TTestThread>(true, TTestThread::SetCode, false, &finishedCalls);
  EXPECT_TRUE(thread->Suspended());
  EXPECT_EQ(WaitForSingleObject(thread->Handle(), 30), static_cast<DWORD>(WAIT_TIMEOUT));
  thread->Resume();
  EXPECT_FALSE(thread->Suspended());
  EXPECT_EQ(thread->WaitFor(), 7u);

  std::atomic<int> neverCalls{0};
  auto never = TSafeThread::New<TTestThread>(true, TTestThread::ThrowException, false, &neverCalls);
  never.reset();
  // The body never ran, so nothing failed.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ThreadsTest, MethodThreadRunsAMethodOfAnObject) {
  struct Worker {
    std::atomic<int> calls{0};
    TMethodThread* seen = nullptr;
    void Run(TMethodThread& thread) {
      seen = &thread;
      ++calls;
    }
  } worker;
  TThreadPtr<TMethodThread> thread;
  TMethodThread::Start(thread, false, [&worker](TMethodThread& t) { worker.Run(t); });
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->WaitFor(), 0u);
  EXPECT_EQ(worker.calls.load(), 1);
  EXPECT_EQ(worker.seen, thread.get());
  TMethodThread::StopAndFree(thread);
  EXPECT_EQ(thread, nullptr);
  TMethodThread::StopAndFree(thread);  // null stays null
}

TEST_F(ThreadsTest, MethodThreadSeesItsVariableSetAndSwallowsFailures) {
  TThreadPtr<TMethodThread> thread;
  std::atomic<bool> wasSet{false};
  TMethodThread::Start(thread, true, [&](TMethodThread& t) {
    wasSet = thread.get() == &t;
    throw EConvertError("swallowed");
  });
  EXPECT_EQ(thread->WaitFor(), 0u);
  EXPECT_TRUE(wasSet.load());
  EXPECT_TRUE(Lines().empty());

  auto stopped = TMethodThread::Create(false, [](TMethodThread& t) {
    while (!t.Terminated()) Sleep(1);
    t.SetExitCode(3);
  }, false);
  DWORD id = stopped->ThreadId();
  HANDLE copy = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, id);
  ASSERT_NE(copy, nullptr);
  TMethodThread::StopAndFree(stopped);
  DWORD code = 0;
  EXPECT_EQ(WaitForSingleObject(copy, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(GetExitCodeThread(copy, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(copy);

  auto empty = TMethodThread::Create(false, {}, false);
  EXPECT_EQ(empty->WaitFor(), 0u);
}

// ---------------------------------------------------------------------------
// Message loop (thread messages and a message-only window; no display needed)

struct LoopWindow {
  static inline std::function<void(UINT)> onMessage;
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg < WM_USER) return DefWindowProcA(hwnd, msg, wParam, lParam);
    return GuardWindowProc([&]() -> LRESULT {
      if (onMessage) onMessage(msg);
      return 0;
    });
  }
  LoopWindow() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = &Proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "ThreadsTestLoopWindow";
    RegisterClassA(&wc);
    hwnd = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  }
  ~LoopWindow() {
    if (hwnd) DestroyWindow(hwnd);
    onMessage = nullptr;
  }
  HWND hwnd = nullptr;
};

TEST_F(ThreadsTest, LoopEndsOnQuitAndSkipsDeviceChange) {
  LoopWindow window;
  ASSERT_NE(window.hwnd, nullptr);
  std::vector<UINT> seen;
  LoopWindow::onMessage = [&](UINT m) { seen.push_back(m); };
  // Keeps each entry as its format with the number argument in place.
  class TTraceLog : public TEventLog {
   public:
    TTraceLog() : TEventLog(false, true) {}
    void WriteEntry(std::string_view format, std::span<const TVarRec> arguments, int32_t, int32_t) override {
      std::string entry(format);
      if (!arguments.empty()) entry += " = " + UIntToStr(arguments[0].u);
      trace.push_back(entry);
    }
    std::vector<std::string> trace;
  };
  TEventLogPtr<TTraceLog> log(new TTraceLog);
  PostMessageA(window.hwnd, 0x0219, 0, 0);
  PostMessageA(window.hwnd, WM_USER + 1, 0, 0);
  PostQuitMessage(0);
  RunMessageLoop(0, log.get());
  EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 1}));
  EXPECT_EQ(log->trace, (std::vector<std::string>{"Handling message <dw> = 1025", "Done"}));
}

TEST_F(ThreadsTest, FailedDispatchIsWarnedAbortIsSilentAndOptionTwoRaises) {
  LoopWindow window;
  ASSERT_NE(window.hwnd, nullptr);
  LoopWindow::onMessage = [](UINT m) {
    if (m == WM_USER + 1) throw EAbort("quiet");
    if (m == WM_USER + 2) throw EConvertError("boom");
    if (m == WM_USER + 3) throw 5;
  };
  PostMessageA(window.hwnd, WM_USER + 1, 0, 0);
  PostMessageA(window.hwnd, WM_USER + 2, 0x12AB, 0xCD);
  PostMessageA(window.hwnd, WM_USER + 3, 0, 0);
  PostQuitMessage(0);
  RunMessageLoop(0);
  auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 2u);
  char handle[32];
  std::snprintf(handle, sizeof handle, "%08llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window.hwnd)));
  EXPECT_EQ(warnings[0], std::string("Message Dispatch Error\r\n    hWnd   = 0x") + handle +
                             "\r\n    msg    = 0x00000402\r\n    wParam = 0x000012AB\r\n    lParam = 0x000000CD\r\nboom");
  EXPECT_NE(warnings[1].find("\r\nUnknown exception"), std::string::npos);

  Clear();
  bool afterRan = false;
  LoopWindow::onMessage = [&](UINT m) {
    if (m == WM_USER + 2) throw EConvertError("boom");
    afterRan = true;
  };
  PostMessageA(window.hwnd, WM_USER + 2, 0, 0);
  PostMessageA(window.hwnd, WM_USER + 4, 0, 0);
  EXPECT_THROW(RunMessageLoop(mloRaise), EConvertError);
  EXPECT_EQ(Warnings().size(), 1u);
  EXPECT_FALSE(afterRan);
  // Drain what the raise left behind.
  PostQuitMessage(0);
  RunMessageLoop(0);
  EXPECT_TRUE(afterRan);
}

// A thread's information block stays its own across an exception that a vectored handler
// continues and across OutputDebugString (itself an exception the system handles), while other
// threads live: the 32-bit build's emulator once gave the threads of a process one table of
// segment descriptors, so that afterwards a thread's block was another's.
constexpr DWORD kProbeException = 0xE0005052;
LONG CALLBACK ContinueProbeException(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == kProbeException ? EXCEPTION_CONTINUE_EXECUTION
                                                                 : EXCEPTION_CONTINUE_SEARCH;
}

struct TBlockCheck {
  void* block = nullptr;
  int wrong = 0;
  // Whether the block is the one seen first and a local lies within its stack.
  void Check() {
    volatile char local = 0;
    NT_TIB& tib = CurrentThreadBlock();
    const auto here = reinterpret_cast<uintptr_t>(&local);
    if (&tib != block || here >= reinterpret_cast<uintptr_t>(tib.StackBase) ||
        here < reinterpret_cast<uintptr_t>(tib.StackLimit))
      ++wrong;
  }
  void Round() {
    RaiseException(kProbeException, 0, 0, nullptr);
    Check();
    OutputDebugStringA("thread block probe");
    Check();
  }
};

struct TProbeThread {
  TBlockCheck check;
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  static DWORD WINAPI Body(void* self) {
    auto& t = *static_cast<TProbeThread*>(self);
    t.check.block = &CurrentThreadBlock();
    SetEvent(t.go);
    while (!t.stop.load()) {
      t.check.Round();
      Sleep(0);
    }
    return 0;
  }
};

TEST(ThreadBlock, EachThreadKeepsItsOwnAcrossContinuedExceptions) {
  void* handler = AddVectoredExceptionHandler(1, &ContinueProbeException);
  ASSERT_NE(handler, nullptr);
  TProbeThread others[2];
  HANDLE threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = CreateThread(nullptr, 0, &TProbeThread::Body, &others[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
    ASSERT_EQ(WaitForSingleObject(others[i].go, 10000), WAIT_OBJECT_0);
  }
  TBlockCheck main;
  main.block = &CurrentThreadBlock();
  for (int round = 0; round < 200; ++round) main.Round();
  for (int i = 0; i < 2; ++i) others[i].stop = true;
  EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 10000), WAIT_OBJECT_0);
  for (int i = 0; i < 2; ++i) {
    CloseHandle(threads[i]);
    CloseHandle(others[i].go);
    EXPECT_EQ(others[i].check.wrong, 0) << "second thread " << i;
  }
  RemoveVectoredExceptionHandler(handler);
  EXPECT_EQ(main.wrong, 0);
}

}  // namespace
