/*
 * Tests the notification queue, which holds records of an object, a handler and a priority and
 * delivers them in passes on the thread the queue is attached to. In loop mode a pass is run by
 * the test's own loop, which waits on the queue's event. In window mode a hidden window receives
 * numbered wake-up messages and runs the pass when the test pumps messages. The fixture attaches a
 * fresh queue to the test thread, and a TLogCatcher collects the queue's log lines and the
 * library's warnings for comparison. Targets append their names to a shared journal, so the
 * journal's order is the order of delivery.
 */
#include "NotifyQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FailureText.h"
#include "Log.h"
#include "NotifyTestSupport.h"
#include "SysUtils.h"

namespace {

// A notification target that records its deliveries in a shared list.
class TTarget : public TObject {
 public:
  // The journal is held by reference, so the vector has to outlive every target that writes to it.
  TTarget(std::vector<std::string>& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  // After recording, the optional then hook runs, which lets a test post new records from inside a
  // delivery.
  void Notify() {
    journal_.push_back(name_);
    if (then) then();
  }
  // The name is recorded with "!" before the throw, so the journal proves the failing handler was
  // reached.
  void Raise() {
    journal_.push_back(name_ + "!");
    throw Exception("handler failed");
  }
  TNotifyEvent OnNotify() { return TNotifyEvent::Of<&TTarget::Notify>(this); }
  TNotifyEvent OnRaise() { return TNotifyEvent::Of<&TTarget::Raise>(this); }
  std::function<void()> then;

 private:
  std::vector<std::string>& journal_;
  std::string name_;
};

// Catches the entries of an active event log.
class TCatchingEventLog : public TEventLog {
 public:
  TCatchingEventLog() : TEventLog(false, true) {}
  // Each entry is stored as its format, its first argument's string (empty when there is none),
  // its kind and its group, joined by "|".
  void WriteEntry(std::string_view format, std::span<const TVarRec> arguments, int32_t kind,
                  int32_t group) override {
    entries.push_back(std::string(format) + "|" + std::string(arguments.empty() ? "" : arguments[0].s) + "|" +
                      std::to_string(kind) + "|" + std::to_string(group));
  }
  std::vector<std::string> entries;
};

// A loop-mode queue attached to the test's thread.
class NotifyQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_unique<TNotifyQueue>();
    // Attaching ties the queue to the calling thread, which is the test's own, and the queue's
    // thread checks compare against it.
    queue_->Attach();
  }
  // Destroying the queue here, while log_ is still installed, sends any shutdown report into the
  // catcher.
  void TearDown() override { queue_.reset(); }

  TLogCatcher log_;
  std::unique_ptr<TNotifyQueue> queue_;
  std::vector<std::string> journal_;
};

// A zero timeout tests the event without blocking, and a successful wait also consumes the signal.
bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// With unique set, a second post of the same object and handler adds nothing, which gives a and b.
// Without it, every post is its own record, which gives a, a and b.
TEST_F(NotifyQueueTest, UniquePostsAddOneRecordPerObjectAndHandler) {
  struct Case {
    bool unique;
    std::vector<std::string> expected;
  } cases[] = {{true, {"a", "b"}}, {false, {"a", "a", "b"}}};
  for (const Case& c : cases) {
    journal_.clear();
    TTarget a(journal_, "a"), b(journal_, "b");
    queue_->Post(&a, a.OnNotify(), kNotifyPriorityNormal, c.unique);
    queue_->Post(&a, a.OnNotify(), kNotifyPriorityNormal, c.unique);
    // Another object with the same kind of handler is a record of its own.
    queue_->Post(&b, b.OnNotify(), kNotifyPriorityNormal, c.unique);
    // A pass delivers everything pending, so the next case starts from an empty queue.
    queue_->ProcessPass();
    EXPECT_EQ(journal_, c.expected) << c.unique;
  }
}

// The posts go in as low, high, normal and low2 and come out as high, normal, low and low2,
// ordered by priority and then by posting order within one priority.
TEST_F(NotifyQueueTest, PrioritiesAreDeliveredHighToLowAndLaterPostsWaitForTheNextPass) {
  TTarget low(journal_, "low"), low2(journal_, "low2"), normal(journal_, "normal"), high(journal_, "high"),
      late(journal_, "late");
  queue_->Post(&low, low.OnNotify(), kNotifyPriorityLow, false);
  queue_->Post(&high, high.OnNotify(), kNotifyPriorityHigh, false);
  queue_->Post(&normal, normal.OnNotify(), kNotifyPriorityNormal, false);
  queue_->Post(&low2, low2.OnNotify(), kNotifyPriorityLow, false);
  // Only the first post wakes the loop.
  EXPECT_TRUE(IsSet(queue_->Event()));
  // The first wait took the signal, and the three later posts did not set the event again.
  EXPECT_FALSE(IsSet(queue_->Event()));
  // The post made during low's delivery is of high priority, but high's turn in this pass is
  // already over.
  low.then = [&] { queue_->Post(&late, late.OnNotify(), kNotifyPriorityHigh, false); };
  queue_->ProcessPass();
  EXPECT_EQ(journal_, (std::vector<std::string>{"high", "normal", "low", "low2"}));
  // The post made during delivery asked for a wake-up of its own.
  EXPECT_TRUE(IsSet(queue_->Event()));
  // The second pass delivers only late, which makes five entries.
  queue_->ProcessPass();
  EXPECT_EQ(journal_.back(), "late");
  EXPECT_EQ(journal_.size(), 5u);
}

TEST_F(NotifyQueueTest, ARaisingHandlerIsReportedAndDeliveryGoesOn) {
  // The log is created with new and freed through Free only after the inner scope has destroyed
  // the queue that writes to it.
  auto* eventLog = new TCatchingEventLog();
  std::vector<std::string> handled;
  {
    // Draining first leaves only this pass's warnings for the comparison.
    TLogCatcher::TakeWarnings();
    TNotifyQueue queue(eventLog);
    queue_.reset();  // one queue per thread
    queue.Attach();
    // The error handler receives the same text that goes to the warning hook.
    queue.SetErrorHandler([&](const std::string& text) { handled.push_back(text); });
    TTarget bad(journal_, "bad"), good(journal_, "good");
    queue.Post(&bad, bad.OnRaise(), kNotifyPriorityNormal, false);
    queue.Post(&good, good.OnNotify(), kNotifyPriorityNormal, false);
    queue.ProcessPass();
    // The raise from bad is caught, and good is still delivered in the same pass.
    EXPECT_EQ(journal_, (std::vector<std::string>{"bad!", "good"}));
    // The full address (16 digits in the 64-bit build) and the class recorded at posting.
    const std::string expected = "Failed to notify object at 0x" +
                                 IntToHex(reinterpret_cast<uintptr_t>(&bad), sizeof(void*) * 2) + ", class is " +
                                 NotifyClassName(bad) + "\r\nhandler failed";
    EXPECT_NE(NotifyClassName(bad).find("TTarget"), std::string::npos) << NotifyClassName(bad);
    EXPECT_EQ(TLogCatcher::TakeWarnings(), std::vector<std::string>{expected});
    EXPECT_EQ(handled, std::vector<std::string>{expected});
    // The event log gets a fixed format, with the exception's message as its one argument, kind 1
    // and group -1.
    EXPECT_EQ(eventLog->entries, std::vector<std::string>{"Notify Event Failed: <str>|handler failed|1|-1"});
  }
  eventLog->Free();
}

TEST_F(NotifyQueueTest, ShutDownReportsUndeliveredNotificationsWithClassLinesAsOrdinaryLines) {
  TTarget a(journal_, "a");
  // The three posts are never processed, so destroying the queue reports them. A header line and a
  // count line are written with lfAlways, and then one indented class line follows for each
  // record, with flags 0.
  for (int i = 0; i < 3; ++i) queue_->Post(&a, a.OnNotify(), kNotifyPriorityNormal, false);
  queue_.reset();
  const std::string cls = "  " + NotifyClassName(a);
  const std::vector<TCaughtLine> expected = {
      {"[Notify Queue Warning]-", lfAlways},
      {"Shutting down with 3 undelivered notifications in Primary Queue (Normal).", lfAlways},
      {cls, 0},
      {cls, 0},
      {cls, 0},
  };
  EXPECT_EQ(TLogCatcher::TakeLines(), expected);
  EXPECT_TRUE(journal_.empty());
}

TEST_F(NotifyQueueTest, ARemovedObjectGetsNothingDelivered) {
  TTarget a(journal_, "a"), b(journal_, "b");
  queue_->Post(&a, a.OnNotify(), kNotifyPriorityHigh, false);
  queue_->Post(&b, b.OnNotify(), kNotifyPriorityLow, false);
  // Remove drops every pending record of the object, whatever its priority.
  queue_->Remove(&a);
  queue_->ProcessPass();
  EXPECT_EQ(journal_, std::vector<std::string>{"b"});
}

TEST_F(NotifyQueueTest, ExternalEntriesRunEveryPassAndEmptyOnesGo) {
  TTarget a(journal_, "a");
  // External entries stay in place after delivery, so two passes deliver "a" twice. An entry with
  // a null object is taken out during a pass, which leaves a count of 1.
  queue_->ExternalQueue().Add(&a, a.OnNotify(), 0);
  queue_->ExternalQueue().Add(nullptr, a.OnNotify(), 0);
  queue_->ProcessPass();
  queue_->ProcessPass();
  EXPECT_EQ(journal_, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(queue_->ExternalQueue().Count(), 1);
}

TEST_F(NotifyQueueTest, OperationsCheckTheirThread) {
  TNotifyQueue unattached;
  TTarget a(journal_, "a");
  const TNotifyEvent m = a.OnNotify();
  struct Case {
    const char* label;
    std::function<void(TNotifyQueue&)> call;
  } cases[] = {
      {"Set mode", [](TNotifyQueue& q) { q.SetMode(kNotifyWindowMode); }},
      {"Add timer", [&](TNotifyQueue& q) { q.AddTimer(10, m); }},
      {"Remove timer", [&](TNotifyQueue& q) { q.RemoveTimer(m); }},
      {"Reset timer", [&](TNotifyQueue& q) { q.ResetTimer(m); }},
  };
  // On a queue never attached, each operation raises the "before a thread is attached" text with
  // its own label. From a thread other than the attached one, it raises the "main thread only"
  // text.
  for (const Case& c : cases) {
    EXPECT_EQ(FailureText([&] { c.call(unattached); }),
              std::string("Notify queue operation cannot be performed before a thread is attached: ") + c.label);
    std::string text;
    // The failure is caught inside the other thread, because an exception that escapes a
    // std::thread function ends the program.
    std::thread([&] { text = FailureText([&] { c.call(*queue_); }); }).join();
    EXPECT_EQ(text, std::string("Notify queue operation can be performed from main thread only: ") + c.label);
  }
  // Delivery from the wrong thread is caught and logged, never raised.
  queue_->Post(&a, m, kNotifyPriorityLow, false);
  // A pass from the wrong thread raises nothing. Each of its stages, the external queue first,
  // logs a warning instead. There are four warnings in all, the first two are compared, and
  // nothing is delivered.
  std::thread([&] { queue_->ProcessPass(); }).join();
  const auto warnings = TLogCatcher::TakeWarnings();
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0],
            "Failed to process external notify queue\r\nNotify queue operation can be performed from main thread only: "
            "Process external queue");
  EXPECT_EQ(warnings[1],
            "Failed to process notify queue\r\nNotify queue operation can be performed from main thread only: "
            "Process queue");
  EXPECT_TRUE(journal_.empty());
  // The pending record is removed before a goes out of scope.
  queue_->Remove(&a);
}

TEST_F(NotifyQueueTest, ClocksFixTheModeAndNeedAQueue) {
  {
    // In loop mode CreateClock returns a TNotifyClock, and once that clock has a timer the mode
    // can no longer change.
    auto clock = CreateClock(10, true, [](TClock&) {});
    EXPECT_NE(dynamic_cast<TNotifyClock*>(clock.get()), nullptr);
    EXPECT_EQ(FailureText([&] { queue_->SetMode(kNotifyWindowMode); }),
              "Notify queue: Cannot set mode after timers have been created");
  }
  TTarget a(journal_, "a");
  queue_->Post(&a, a.OnNotify(), kNotifyPriorityLow, false);
  // A post also fixes the mode, but setting the mode the queue already has is not a failure.
  EXPECT_EQ(FailureText([&] { queue_->SetMode(kNotifyWindowMode); }),
            "Notify queue: Cannot set mode after messages have been posted");
  queue_->ProcessPass();
  EXPECT_EQ(FailureText([&] { queue_->SetMode(kNotifyLoopMode); }), "<no failure>");  // already so
  std::string text;
  // Creating a clock from a thread other than the queue's trips an assertion.
  std::thread([&] { text = FailureText([] { CreateClock(10, true, [](TClock&) {}); }); }).join();
  EXPECT_TRUE(StartsWith(text, "Assertion failure (")) << text;
}

// The notify loop of the tests: waits for the event or the next due timer.
void RunNotifyLoop(TNotifyQueue& queue, DWORD forMs) {
  // The loop runs until forMs have passed since start, and it measures by unsigned subtraction so
  // that a wrap of GetTickCount does no harm.
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < forMs) {
    const DWORD now = GetTickCount();
    // The wait is cut to the time left before the earliest B among entries whose A is nonzero. The
    // difference is taken as a signed 32-bit value and clamped at zero, so B = 5 against now =
    // 0xFFFFFFF0 leaves 21 ms.
    DWORD wait = forMs - (now - start);
    const TNotifyTimerList& timers = queue.Timers();
    for (int i = 0; i < timers.Count(); ++i) {
      if (timers.A(i) == 0) continue;
      const int32_t left = static_cast<int32_t>(timers.B(i) - static_cast<int32_t>(now));
      wait = std::min<DWORD>(wait, left > 0 ? left : 0);
    }
    WaitForSingleObject(queue.Event(), wait);
    for (int i = 0; i < queue.Timers().Count(); ++i) {
      // An entry is due once the signed difference between the current tick and its B is no longer
      // negative.
      if (queue.Timers().A(i) == 0 || static_cast<int32_t>(GetTickCount() - queue.Timers().B(i)) < 0) continue;
      const TNotifyEvent method = queue.Timers().Keys(i);
      // The timer is reset before its method runs, so its next due time counts from now even if
      // the method is slow.
      queue.ResetTimer(method);
      method();
    }
    queue.ProcessPass();
  }
}

TEST_F(NotifyQueueTest, LoopModeTimersFollowTheirRecords) {
  int fast = 0, slow = 0;
  auto fastClock = CreateClock(20, true, [&](TClock&) { ++fast; });
  auto slowClock = CreateClock(60, true, [&](TClock&) { ++slow; });
  // A clock with interval 0 gets no timer, which is why only two are counted, and its handler must
  // never run.
  auto idle = CreateClock(0, true, [&](TClock&) { FAIL(); });
  EXPECT_EQ(queue_->Timers().Count(), 2);
  RunNotifyLoop(*queue_, 400);
  // Over 400 ms the 20 ms clock fires more often than the 60 ms one, and the 60 ms one fires at
  // least once.
  EXPECT_GT(fast, slow);
  EXPECT_GT(slow, 0);
  // A disabled clock leaves its slot free, and the next timer takes it.
  fastClock->SetEnabled(false);
  EXPECT_EQ(queue_->Timers().A(0), 0);
  auto third = CreateClock(30, false, [](TClock&) {});
  third->Reset();  // enables it
  // Reset enabled the third clock, which reused slot 0, so the count stays 2 and slot 0's A reads
  // 30.
  EXPECT_EQ(queue_->Timers().Count(), 2);
  EXPECT_EQ(queue_->Timers().A(0), 30);
  const int fastBefore = fast;
  RunNotifyLoop(*queue_, 100);
  // The disabled fast clock fires no more during the next 100 ms.
  EXPECT_EQ(fast, fastBefore);
  // A timer with interval 0 and an empty method trips an assertion.
  EXPECT_TRUE(StartsWith(FailureText([&] { queue_->AddTimer(0, TNotifyEvent{}); }), "Assertion failure ("));
}

// The gap is sequence minus received minus 1 taken as a signed 32-bit difference. So 5 and 8 give
// 2, and 0xFFFFFFFE and 1 give 2 because 0xFFFFFFFF and 0 were skipped. A sequence at or before
// the received one gives a negative value: 5 and 5 give -1, and 0 and 0xFFFFFFFF give -2.
TEST(NotifySequence, GapsSurviveTheWrapOfTheCounters) {
  struct Case {
    uint32_t received, sequence;
    int64_t gap;
  } cases[] = {
      {0, 1, 0}, {5, 8, 2}, {5, 5, -1}, {5, 3, -3}, {0xFFFFFFFF, 0, 0}, {0xFFFFFFFE, 1, 2}, {0, 0xFFFFFFFF, -2},
  };
  for (const Case& c : cases) EXPECT_EQ(NotifySequenceGap(c.received, c.sequence), c.gap) << c.received << " " << c.sequence;
}

// Window mode: the queue's hidden window runs delivery on the attached thread.
class NotifyWindowTest : public NotifyQueueTest {
 protected:
  void SetUp() override {
    NotifyQueueTest::SetUp();
    // The mode is set right after attaching, before any timer or post has fixed it.
    queue_->SetMode(kNotifyWindowMode);
  }
};

TEST_F(NotifyWindowTest, PostsFromOtherThreadsAreDeliveredOnTheQueuesThread) {
  // Four threads post 500 records each, with priorities cycling through every level. The test
  // thread pumps messages, and each delivery checks that it runs on that thread.
  constexpr int kThreads = 4, kPosts = 500;
  std::atomic<int> delivered{0};
  std::atomic<bool> wrongThread{false};
  const DWORD self = GetCurrentThreadId();
  class TCounter : public TObject {
   public:
    std::atomic<int>* count;
    std::atomic<bool>* wrong;
    DWORD thread;
    void Hit() {
      if (GetCurrentThreadId() != thread) *wrong = true;
      ++*count;
    }
  } counter;
  counter.count = &delivered;
  counter.wrong = &wrongThread;
  counter.thread = self;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i)
        queue_->Post(&counter, TNotifyEvent::Of<&TCounter::Hit>(&counter), i % kNotifyPriorityCount, false);
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(PumpUntil([&] { return delivered == kThreads * kPosts; }, 10000));
  EXPECT_FALSE(wrongThread);
  // Equal posted and received sequences show that every wake-up message arrived, and the absence
  // of warnings shows none was seen lost or out of order.
  EXPECT_EQ(queue_->PostedSequence(), queue_->ReceivedSequence());
  EXPECT_TRUE(TLogCatcher::TakeWarnings().empty());
}

TEST_F(NotifyWindowTest, PostsMadeWhileTheQueueDeliversKeepTheirWakeUpsInOrder) {
  // The queue's thread takes records while 4 threads post: wake-ups cross the delivery's moves.
  constexpr int kThreads = 4, kPosts = 5000;
  class TCounter : public TObject {
   public:
    std::atomic<int> count{0};
    void Hit() { ++count; }
  } counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i)
        queue_->Post(&counter, TNotifyEvent::Of<&TCounter::Hit>(&counter), i % kNotifyPriorityCount, false);
    });
  // Pumping starts while the posters still run, so wake-ups are posted while the queue's thread is
  // taking records. The threads are joined only once every record has arrived.
  const bool all = PumpUntil([&] { return counter.count == kThreads * kPosts; }, 30000);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(all) << counter.count;
  // The last wake-up messages can still be queued after the count is reached, so pumping continues
  // until the sequences meet.
  EXPECT_TRUE(PumpUntil([&] { return queue_->ReceivedSequence() == queue_->PostedSequence(); }, 5000));
  EXPECT_TRUE(TLogCatcher::TakeWarnings().empty());
}

TEST_F(NotifyWindowTest, APassWakesTheQueueOnceWhateverItsHandlersPost) {
  TTarget high(journal_, "high"), normal(journal_, "normal"), low(journal_, "low"), next(journal_, "next");
  // Each handler posts to a priority whose turn in the pass is still to come, the last to one past.
  high.then = [&] { queue_->Post(&normal, normal.OnNotify(), kNotifyPriorityNormal, false); };
  normal.then = [&] { queue_->Post(&low, low.OnNotify(), kNotifyPriorityLow, false); };
  low.then = [&] { queue_->Post(&next, next.OnNotify(), kNotifyPriorityHigh, false); };
  queue_->Post(&high, high.OnNotify(), kNotifyPriorityHigh, false);
  const uint32_t posted = queue_->PostedSequence();
  queue_->ProcessPass();
  EXPECT_EQ(journal_, (std::vector<std::string>{"high", "normal", "low"}));
  // The whole pass posted exactly one wake-up, for next, and pumping that message delivers it.
  EXPECT_EQ(queue_->PostedSequence(), posted + 1);
  EXPECT_TRUE(PumpUntil([&] { return queue_->ReceivedSequence() == queue_->PostedSequence(); }, 5000));
  EXPECT_EQ(journal_, (std::vector<std::string>{"high", "normal", "low", "next"}));
  EXPECT_TRUE(TLogCatcher::TakeWarnings().empty());
}

// Routines that the system calls are functions of its calling convention: on i686 a lambda has
// the compiler's own.
BOOL WINAPI RefusePostMessage(HWND, UINT, WPARAM, LPARAM) {
  // The routine fails the way a post to a window that is gone would, setting the last error that
  // the queue's message reports.
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

TEST_F(NotifyWindowTest, AWakeUpThatCannotBePostedRaisesAndTheNextPostWakesTheQueue) {
  // While the refusing routine is installed, Post raises after its record was stored.
  SetPostMessageRoutine(RefusePostMessage);
  TTarget a(journal_, "a"), b(journal_, "b");
  const std::string text = FailureText([&] { queue_->Post(&a, a.OnNotify(), kNotifyPriorityNormal, false); });
  SetPostMessageRoutine(nullptr);
  EXPECT_TRUE(StartsWith(text, "Failed to post message 0x0400 to window ")) << text;
  // After the real routine is restored, b's post wakes the window and both records are delivered.
  // The sequence number taken by the failed post counts as one lost message.
  queue_->Post(&b, b.OnNotify(), kNotifyPriorityNormal, false);
  EXPECT_TRUE(PumpUntil([&] { return journal_.size() == 2; }, 5000));
  // The record stays; the number the failed post took shows as lost.
  EXPECT_EQ(journal_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(TLogCatcher::TakeWarnings(),
            std::vector<std::string>{"Notify Queue Warning: 1 posted message(s) has been lost."});
}

TEST_F(NotifyWindowTest, WakeUpSequenceChecksWarn) {
  // Sequence numbers are sent straight to the window. next + 2 follows the received one by a gap
  // of 2, and next + 3 then follows it directly, so it gives no warning. Sending next afterwards
  // goes backward and warns of disorder.
  const uint32_t next = queue_->ReceivedSequence() + 1;
  struct Case {
    uint32_t sequence;
    std::vector<std::string> warnings;
  } cases[] = {
      {next + 2, {"Notify Queue Warning: 2 posted message(s) has been lost."}},
      {next + 3, {}},
      {next, {"Notify Queue Warning: Posted messages arriving out of order."}},
  };
  for (const Case& c : cases) {
    PostMessageW(queue_->Window(), kNotifyWakeupMessage, c.sequence, 0);
    PumpUntil([&] { return queue_->ReceivedSequence() == c.sequence; }, 5000);
    EXPECT_EQ(TLogCatcher::TakeWarnings(), c.warnings) << c.sequence;
  }
}

struct TFoundWindow {
  // The window being looked for, and whether enumeration passed it.
  HWND window;
  bool seen = false;
};

BOOL CALLBACK NoteWindow(HWND w, LPARAM p) {
  auto* f = reinterpret_cast<TFoundWindow*>(p);
  if (w == f->window) f->seen = true;
  // Returning TRUE keeps enumeration going through every top-level window.
  return TRUE;
}

DWORD WINAPI BroadcastSettingChange(void*) {
  // A broadcast with SendMessageW waits on the top-level windows it is sent to, and it runs on its
  // own thread while the test thread pumps nothing.
  SendMessageW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"));
  return 0;
}

TEST_F(NotifyWindowTest, HiddenWindowsTakeNoBroadcasts) {
  // Message-only: not among the desktop's windows, found under the message parent.
  TFoundWindow found{queue_->Window()};
  // A message-only window is not a top-level window, so EnumWindows never reaches it, and it is
  // found only under HWND_MESSAGE.
  EnumWindows(NoteWindow, reinterpret_cast<LPARAM>(&found));
  EXPECT_FALSE(found.seen);
  EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, kUtilWindowClass, nullptr) != nullptr, true);
  // This thread pumps nothing while another one broadcasts: the broadcast still returns.
  HANDLE broadcaster = CreateThread(nullptr, 0, BroadcastSettingChange, nullptr, 0, nullptr);
  ASSERT_NE(broadcaster, nullptr);
  // The broadcast must finish within 20 s even though the queue's thread does not answer messages.
  EXPECT_EQ(WaitForSingleObject(broadcaster, 20000), WAIT_OBJECT_0);
  CloseHandle(broadcaster);
}

TEST_F(NotifyWindowTest, WindowClocksRunATimerOnlyWhenTheyCanFire) {
  // A timer runs only with a nonzero interval, the clock enabled and a handler set. Pumping for
  // 150 ms then leaves time for several 20 ms ticks.
  struct Case {
    uint32_t interval;
    bool enabled, withHandler, runs;
  } cases[] = {
      {0, true, true, false}, {20, true, false, false}, {20, false, true, false}, {20, true, true, true},
  };
  for (const Case& c : cases) {
    int fired = 0;
    TClockEvent handler;
    if (c.withHandler) handler = [&](TClock&) { ++fired; };
    auto clock = CreateClock(c.interval, c.enabled, handler);
    auto* windows = dynamic_cast<TWindowsClock*>(clock.get());
    ASSERT_NE(windows, nullptr);
    EXPECT_EQ(windows->TimerRunning(), c.runs) << c.interval << c.enabled << c.withHandler;
    PumpFor(150);
    EXPECT_EQ(fired > 0, c.runs);
  }
  // In window mode, AddTimer and ResetTimer raise rather than use the loop's timer list.
  EXPECT_EQ(FailureText([&] { queue_->AddTimer(10, {}); }), "Notify loop must be enabled before adding timer");
  EXPECT_EQ(FailureText([&] { queue_->ResetTimer({}); }), "Notify loop must be enabled before removing timer");
}

// The procedure only forwards to default handling, so its address is all that tells it apart.
LRESULT CALLBACK ForeignWindowProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

TEST_F(NotifyWindowTest, AClassRegisteredWithAnotherProcedureIsMadeAgain) {
  // The queue's window holds the class; a fresh class with a foreign procedure stands for another module's.
  queue_.reset();
  UnregisterClassW(kUtilWindowClass, GetModuleHandleW(nullptr));
  WNDCLASSW foreign{};
  foreign.lpfnWndProc = ForeignWindowProc;
  foreign.hInstance = GetModuleHandleW(nullptr);
  foreign.lpszClassName = kUtilWindowClass;
  ASSERT_NE(RegisterClassW(&foreign), 0);
  // AllocateHWnd finds the class registered with a procedure that is not its own and registers the
  // class again, after which the class reads as using DefWindowProcW.
  HWND window = AllocateHWnd(nullptr);
  ASSERT_NE(window, nullptr);
  WNDCLASSW now{};
  ASSERT_TRUE(GetClassInfoW(GetModuleHandleW(nullptr), kUtilWindowClass, &now));
  EXPECT_EQ(now.lpfnWndProc, DefWindowProcW);
  DeallocateHWnd(window);
}

}  // namespace
