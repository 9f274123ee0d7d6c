#include "Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "FailureText.h"
#include "SysUtils.h"

namespace {

// Owns a raw handle the test makes.
struct Handle {
  explicit Handle(HANDLE h) : h(h) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE h;
};

HANDLE NewEvent(bool manualReset, bool initialState) { return CreateEventW(nullptr, manualReset, initialState, nullptr); }

// Collects the warnings; an optional action runs inside the hook, on the waiting thread.
class Warnings : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.clear();
      onWarning_ = nullptr;
    }
    SetWarningHook(&Warnings::Hook);
    SetWaitSliceLength(30);
  }
  void TearDown() override {
    SetWarningHook(nullptr);
    SetWaitSliceLength(0);
    SetPostRetryWarningPeriod(0);
    SetPostMessageRoutine(nullptr);
  }
  static std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  static size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_.size();
  }
  static void OnWarning(std::function<void(size_t)> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    onWarning_ = std::move(action);
  }

 private:
  static void Hook(const std::string& text) {
    std::function<void(size_t)> action;
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(text);
      n = texts_.size();
      action = onWarning_;
    }
    if (action) action(n);
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> texts_;
  static inline std::function<void(size_t)> onWarning_;
};

const std::string kPossibleDeadlock = "Wait State Warning (possible deadlock)";
const std::string kDeadlockAvoided = "Wait State Ended (deadlock condition avoided)";

// ---------------------------------------------------------------------------
// Waits

using WaitWarnings = Warnings;

TEST_F(WaitWarnings, MutexHeldByAnotherThreadWarnsPerSliceThenEnds) {
  TWinMutex mutex(nullptr, "");
  Handle releaseNow(NewEvent(true, false)), released(NewEvent(true, false)), held(NewEvent(true, false));
  std::thread holder([&] {
    mutex.Acquire(INFINITE, 0);
    SetEvent(held.h);
    WaitForSingleObject(releaseNow.h, INFINITE);
    mutex.Release();
    SetEvent(released.h);
  });
  WaitForSingleObject(held.h, INFINITE);
  // After the second warning the holder lets go before the third slice begins.
  OnWarning([&](size_t n) {
    if (n == 2) {
      SetEvent(releaseNow.h);
      WaitForSingleObject(released.h, INFINITE);
    }
  });
  EXPECT_TRUE(mutex.Acquire(INFINITE, woWarnDeadlock));
  mutex.Release();
  holder.join();
  EXPECT_EQ(Texts(), (std::vector<std::string>{kPossibleDeadlock, kPossibleDeadlock, kDeadlockAvoided}));
}

TEST_F(WaitWarnings, EventSetByAnotherThreadAfterSomeSlices) {
  Handle event(NewEvent(false, false));
  std::thread setter([&] {
    while (Count() < 3) Sleep(1);
    SetEvent(event.h);
  });
  EXPECT_TRUE(WaitForObject(event.h, INFINITE, woWarnDeadlock));
  setter.join();
  std::vector<std::string> texts = Texts();
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts.back(), kDeadlockAvoided);
  texts.pop_back();
  for (const std::string& t : texts) EXPECT_EQ(t, kPossibleDeadlock);
}

TEST_F(WaitWarnings, NoSlicesWithoutTheOptionOrWithATimeout) {
  Handle event(NewEvent(true, true));
  EXPECT_TRUE(WaitForObject(event.h, INFINITE, woWarnDeadlock));  // at once: nothing to warn about
  ResetEvent(event.h);
  EXPECT_FALSE(WaitForObject(event.h, 100, woWarnDeadlock | woTimeoutNoError));  // one wait of 100 ms
  EXPECT_TRUE(Texts().empty());
}

TEST_F(WaitWarnings, TimeOutRaisesUnlessAskedNotTo) {
  Handle event(NewEvent(true, false));
  uint32_t code = 0;
  EXPECT_EQ(FailureText([&] { WaitForObject(event.h, 100, 0); }, &code), "Wait operation timed out after 100ms");
  EXPECT_EQ(code, 0xFFFFFFFFu);  // a plain Exception
  EXPECT_FALSE(WaitForObject(event.h, 100, woTimeoutNoError));
  EXPECT_EQ(WaitForObjects({event.h, event.h}, false, 0, woTimeoutNoError), -1);
}

TEST_F(WaitWarnings, BadArgumentsAndFailures) {
  EXPECT_EQ(FailureText([] { WaitForObjects(std::span<const HANDLE>(), false, 0, 0); }),
            "No objects to wait for specified.");

  Handle a(NewEvent(true, true)), b(NewEvent(true, true)), signal(NewEvent(true, false));
  EXPECT_THROW(WaitForObjects({a.h, b.h}, false, 0, 0, signal.h), EAssertionFailed);

  uint32_t code = 0;
  const std::string text = FailureText([] { WaitForObject(reinterpret_cast<HANDLE>(uintptr_t{0x7FF0}), 0, 0); }, &code);
  EXPECT_TRUE(StartsWith(text, "Wait operation failed: ")) << text;
  EXPECT_EQ(code, static_cast<uint32_t>(ERROR_INVALID_HANDLE));

  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, a.h);
  EXPECT_TRUE(StartsWith(FailureText([&] { WaitForObjects(many, false, 0, 0); }, &code), "Wait operation failed: "));
  EXPECT_EQ(code, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST_F(WaitWarnings, WaitAnyAndWaitAll) {
  Handle e0(NewEvent(true, false)), e1(NewEvent(true, true)), e2(NewEvent(true, true));
  const HANDLE all[] = {e0.h, e1.h, e2.h};
  EXPECT_EQ(WaitForObjects(all, false, 0, 0), 1);                 // the first signalled one
  EXPECT_EQ(WaitForObjects(all, true, 0, woTimeoutNoError), -1);  // e0 is not set
  SetEvent(e0.h);
  EXPECT_EQ(WaitForObjects(all, false, 0, 0), 0);
  EXPECT_EQ(WaitForObjects(all, true, 0, 0), 0);

  // Wait-all takes every auto-reset event at once, or none.
  Handle a0(NewEvent(false, true)), a1(NewEvent(false, false));
  EXPECT_EQ(WaitForObjects({a0.h, a1.h}, true, 0, woTimeoutNoError), -1);
  EXPECT_EQ(WaitForSingleObject(a0.h, 0), WAIT_OBJECT_0);  // still set: wait-all took nothing
  SetEvent(a0.h);
  SetEvent(a1.h);
  EXPECT_EQ(WaitForObjects({a0.h, a1.h}, true, 0, 0), 0);
  EXPECT_EQ(WaitForSingleObject(a0.h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(a1.h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(WaitWarnings, AbandonedMutexAnswersItsIndex) {
  TWinMutex mutex(nullptr, "");
  auto abandon = [&] {
    std::thread([&] { mutex.Acquire(INFINITE, 0); }).join();  // ends owning it
  };
  abandon();
  EXPECT_TRUE(mutex.Acquire(0, woWarnAbandoned));
  mutex.Release();
  EXPECT_EQ(Texts(), std::vector<std::string>{"Wait State Warning (wait abandoned)"});

  abandon();
  Handle unset(NewEvent(true, false));
  EXPECT_EQ(WaitForObjects({unset.h, mutex.Handle()}, false, 0, woWarnAbandoned), 1);
  mutex.Release();
  EXPECT_EQ(Texts().back(), "Wait State Warning (wait abandoned)\r\nAbandoned object index is 1");

  abandon();
  EXPECT_TRUE(mutex.Acquire(0, 0));  // without the option: silently
  mutex.Release();
  EXPECT_EQ(Texts().size(), 2u);
}

TEST_F(WaitWarnings, SignalObjectIsSignalledByTheFirstSlice) {
  Handle signal(NewEvent(true, false)), answer(NewEvent(false, false));
  std::thread partner([&] {
    WaitForSingleObject(signal.h, INFINITE);
    SetEvent(answer.h);
  });
  EXPECT_TRUE(WaitForObject(answer.h, INFINITE, woWarnDeadlock, signal.h));
  partner.join();
  EXPECT_EQ(WaitForSingleObject(signal.h, 0), WAIT_OBJECT_0);

  // Signalling a mutex the caller does not own fails the wait.
  TWinMutex notOwned(nullptr, "");
  Handle set(NewEvent(true, true));
  uint32_t code = 0;
  EXPECT_TRUE(StartsWith(FailureText([&] { WaitForObject(set.h, 0, 0, notOwned.Handle()); }, &code),
                         "Wait operation failed: "));
  EXPECT_NE(code, 0u);
}

TEST_F(WaitWarnings, AFailingHookDoesNotBreakTheWait) {
  OnWarning([](size_t) { throw Exception("log is gone"); });
  Handle event(NewEvent(false, false));
  std::thread setter([&] {
    while (Count() < 2) Sleep(1);
    SetEvent(event.h);
  });
  EXPECT_TRUE(WaitForObject(event.h, INFINITE, woWarnDeadlock));
  setter.join();
}

// ---------------------------------------------------------------------------
// Events and mutexes

TEST(WinEvent, AutoAndManualReset) {
  TWinEvent autoReset(nullptr, "", false, false);
  EXPECT_TRUE(autoReset.Owned());
  EXPECT_FALSE(autoReset.WaitFor(0));
  autoReset.SetEvent();
  EXPECT_TRUE(autoReset.WaitFor(0));
  EXPECT_FALSE(autoReset.WaitFor(0));  // the wait took it

  TWinEvent manual(nullptr, "", true, true);
  EXPECT_TRUE(manual.WaitFor(0));
  EXPECT_TRUE(manual.WaitFor(0));  // stays set
  ResetEvent(manual.Handle());
  EXPECT_FALSE(manual.WaitFor(10));
}

TEST(WinEvent, OneNameOneEvent) {
  const std::string name = "cm_sync_test_event_" + std::to_string(GetCurrentProcessId());
  TWinEvent first(nullptr, name, true, false);
  TWinEvent second(nullptr, name, false, true);  // opened: its own settings are not applied
  EXPECT_NE(first.Handle(), second.Handle());
  EXPECT_FALSE(second.WaitFor(0));
  first.SetEvent();
  EXPECT_TRUE(second.WaitFor(0));
  EXPECT_TRUE(first.WaitFor(0));  // manual reset, as first made it
}

TEST(WinEvent, FailureTexts) {
  const std::string name = "cm_sync_test_clash_" + std::to_string(GetCurrentProcessId());
  {
    TWinMutex mutex(nullptr, name);
    uint32_t code = 0;
    std::string text = FailureText([&] { TWinEvent clash(nullptr, name, false, false); }, &code);
    EXPECT_TRUE(StartsWith(text, "Failed to create event object: '" + name + "': ")) << text;
    EXPECT_TRUE(text.ends_with(" (" + std::to_string(code) + ")")) << text;
    EXPECT_NE(code, 0u);
  }
  {
    TWinEvent event(nullptr, name, false, false);
    std::string text = FailureText([&] { TWinMutex clash(nullptr, name); });
    EXPECT_TRUE(StartsWith(text, "Failed to create mutex object: '" + name + "': ")) << text;
  }
  const HANDLE bad = reinterpret_cast<HANDLE>(uintptr_t{0x7FF0});
  uint32_t code = 0;
  std::string text = FailureText([&] { SetEventChecked(bad); }, &code);
  EXPECT_TRUE(StartsWith(text, "Failed to set event object 0x07FF0: ")) << text;
  EXPECT_EQ(code, static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

TEST(WinMutex, RecursiveForItsOwnerAndExclusive) {
  TWinMutex mutex(nullptr, "");
  EXPECT_TRUE(mutex.Acquire(0, 0));
  EXPECT_TRUE(mutex.Acquire(0, 0));
  bool other = true;
  std::thread([&] { other = mutex.Acquire(0, woTimeoutNoError); }).join();
  EXPECT_FALSE(other);
  mutex.Release();
  mutex.Release();
  std::thread([&] {
    other = mutex.Acquire(0, woTimeoutNoError);
    if (other) mutex.Release();
  }).join();
  EXPECT_TRUE(other);
}

TEST(FastMutex, CounterStaysExactUnderContention) {
  TFastMutex lock;
  int64_t counter = 0;  // plain on purpose: only the lock protects it
  constexpr int kThreads = 4, kIncrements = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        lock.Enter();
        ++counter;
        lock.Leave();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kIncrements);
}

TEST(FastMutex, HeldLockMakesOthersBlockAndIsRecursive) {
  TFastMutex lock;
  std::atomic<bool> entered{false};
  lock.Enter();
  lock.Enter();  // recursive for its owner
  std::thread other([&] {
    std::lock_guard<TFastMutex> guard(lock);  // spins through its tries, then blocks
    entered = true;
  });
  Sleep(100);
  EXPECT_FALSE(entered.load());
  lock.Leave();
  Sleep(20);
  EXPECT_FALSE(entered.load());  // still held once
  lock.Leave();
  other.join();
  EXPECT_TRUE(entered.load());
}

// ---------------------------------------------------------------------------
// Handles and messages

TEST(DuplicateHandle, SameAccessInTheOwnProcess) {
  Handle event(NewEvent(true, false));
  Handle dup(DuplicateHandleSameAccess(GetCurrentProcess(), event.h, GetCurrentProcess(), false));
  EXPECT_NE(dup.h, event.h);
  SetEventChecked(dup.h);
  EXPECT_EQ(WaitForSingleObject(event.h, 0), WAIT_OBJECT_0);

  const HANDLE bad = reinterpret_cast<HANDLE>(uintptr_t{0x7FF0});
  uint32_t code = 0;
  std::string text =
      FailureText([&] { DuplicateHandleSameAccess(GetCurrentProcess(), bad, GetCurrentProcess(), false); }, &code);
  const std::string self = IntToHex(reinterpret_cast<uintptr_t>(GetCurrentProcess()), 1);
  EXPECT_TRUE(StartsWith(text, "Failed to duplicate handle 0x07FF0 (with same access rights, from process 0x0" + self +
                                   " to 0x0" + self + "): "))
      << text;
  EXPECT_EQ(code, static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

using PostWarnings = Warnings;

// A queue that stays full until the warnings say enough.
std::atomic<int> g_fullUntilWarnings{0};
std::atomic<int> g_posts{0};
std::atomic<DWORD> g_postError{ERROR_NOT_ENOUGH_QUOTA};
size_t (*g_warningCount)() = nullptr;
BOOL WINAPI FullQueue(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  ++g_posts;
  if (static_cast<int>(g_warningCount()) < g_fullUntilWarnings.load()) {
    SetLastError(g_postError.load());
    return FALSE;
  }
  return PostMessageW(window, message, wParam, lParam);
}

TEST_F(PostWarnings, ToTheThreadQueue) {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread gets its queue
  PostMessageWithRetry(nullptr, WM_APP + 1, 11, 22);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_APP + 1, WM_APP + 1, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 11u);
  EXPECT_EQ(msg.lParam, 22);
  EXPECT_TRUE(Texts().empty());
}

TEST_F(PostWarnings, FullQueueIsRetriedWithAWarningPerPeriod) {
  // Wine's queues take any number of posted messages, so a full queue is played by the routine.
  g_warningCount = &Warnings::Count;
  SetPostMessageRoutine(&FullQueue);
  SetPostRetryWarningPeriod(5);
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  for (DWORD error : {DWORD{ERROR_NOT_ENOUGH_QUOTA}, DWORD{0}}) {
    SCOPED_TRACE(error);
    g_postError = error;
    g_posts = 0;
    g_fullUntilWarnings = static_cast<int>(Count()) + 2;
    PostMessageWithRetry(nullptr, WM_APP + 2, 0, 0);
    EXPECT_GT(g_posts.load(), 2);
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_APP + 2, WM_APP + 2, PM_REMOVE));
  }
  EXPECT_EQ(Texts(), std::vector<std::string>(4, "Message cannot be posted (possible deadlock)"));

  g_postError = ERROR_ACCESS_DENIED;  // not a full queue: no retry
  g_posts = 0;
  g_fullUntilWarnings = static_cast<int>(Count()) + 1;
  uint32_t code = 0;
  EXPECT_TRUE(StartsWith(FailureText([] { PostMessageWithRetry(nullptr, 0x401, 0, 0); }, &code),
                         "Failed to post message 0x0401 to window 0x00."));
  EXPECT_EQ(code, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(g_posts.load(), 1);
}

TEST_F(PostWarnings, WindowThatDoesNotExistFailsAtOnce) {
  uint32_t code = 0;
  std::string text = FailureText(
      [] { PostMessageWithRetry(reinterpret_cast<HWND>(uintptr_t{0x12345}), 0x400, 0, 0); }, &code);
  EXPECT_TRUE(StartsWith(text, "Failed to post message 0x0400 to window 0x012345.: ")) << text;
  EXPECT_EQ(code, static_cast<uint32_t>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_TRUE(Texts().empty());
}

}  // namespace
