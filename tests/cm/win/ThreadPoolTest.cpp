#include "ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FailureText.h"
#include "NotifyTestSupport.h"

namespace {

// A loop-mode queue on the test's thread receives the pool's reports.
class ThreadPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ThreadPoolInitialize(); }
  void SetUp() override {
    queue_ = std::make_unique<TNotifyQueue>();
    queue_->Attach();
    gate_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    SetEvent(gate_);
    pool_.reset();
    queue_.reset();
    CloseHandle(gate_);
  }

  // An action that notes its name when it runs (after the gate event opens when it waits).
  std::unique_ptr<TThreadPoolAction> Action(const std::string& name, bool waitForGate = false) {
    auto action = std::make_unique<TThreadPoolAction>(1);
    action->SetOnExecute([this, name, waitForGate](TThreadPoolAction&) {
      if (waitForGate) WaitForSingleObject(gate_, INFINITE);
      std::lock_guard guard(lock_);
      ran_.push_back(name);
    });
    action->SetOnComplete([this, name](TThreadPoolAction&) { reported_.push_back(name); });
    action->SetOnCancel([this, name](TThreadPoolAction&) { reported_.push_back(name + " cancelled"); });
    return action;
  }
  std::vector<std::string> Ran() {
    std::lock_guard guard(lock_);
    return ran_;
  }
  // Delivers the reports until count actions were reported.
  bool WaitReported(size_t count) {
    const DWORD start = GetTickCount();
    while (reported_.size() < count && GetTickCount() - start < 10000) {
      WaitForSingleObject(queue_->Event(), 50);
      queue_->ProcessPass();
    }
    return reported_.size() == count;
  }

  TLogCatcher log_;
  std::unique_ptr<TNotifyQueue> queue_;
  std::unique_ptr<TThreadPool> pool_;
  HANDLE gate_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> ran_;
  std::vector<std::string> reported_;
};

TEST_F(ThreadPoolTest, HigherPriorityRunsFirstAndUnmetPrerequisitesWait) {
  pool_ = std::make_unique<TThreadPool>(1, *queue_);
  pool_->Add(Action("blocker", true), 0);  // holds the only worker while the rest is queued
  for (const DWORD start = GetTickCount(); pool_->RunningWork() == 0;) ASSERT_LT(GetTickCount() - start, 10000u);
  auto first = Action("first", true);
  const uint64_t firstId = first->ID();
  auto dependent = Action("dependent");
  dependent->AddPrerequisite(firstId);
  pool_->Add(Action("p1"), 1);
  pool_->Add(std::move(dependent), 3);
  pool_->Add(Action("p3"), 3);
  pool_->Add(std::move(first), 2);
  EXPECT_EQ(pool_->QueuedWork(3), 2);
  SetEvent(gate_);
  ASSERT_TRUE(WaitReported(5));
  // The dependent waits for first although its priority is higher.
  EXPECT_EQ(Ran(), (std::vector<std::string>{"blocker", "p3", "first", "dependent", "p1"}));
  EXPECT_TRUE(pool_->IsCompleted(firstId));
  EXPECT_EQ(pool_->QueuedWork(3), 0);
  EXPECT_EQ(pool_->RunningWork(), 0);
}

TEST_F(ThreadPoolTest, GateTicketsRunInOrderWhateverTheQueueOrder) {
  pool_ = std::make_unique<TThreadPool>(3, *queue_);
  auto gate = std::make_shared<TThreadPoolGate>();
  auto second = Action("ticket 1");
  second->SetGate(gate, 1);
  auto first = Action("ticket 0", true);
  first->SetGate(gate, 0);
  pool_->Add(std::move(second), 4);
  pool_->Add(std::move(first), 0);
  Sleep(50);  // free workers must not start ticket 1 meanwhile
  EXPECT_TRUE(Ran().empty());
  SetEvent(gate_);
  ASSERT_TRUE(WaitReported(2));
  EXPECT_EQ(Ran(), (std::vector<std::string>{"ticket 0", "ticket 1"}));
  EXPECT_EQ(gate->NextTicket(), 2u);
  EXPECT_FALSE(gate->Held());
  EXPECT_TRUE(StartsWith(FailureText([&] { gate->Release(2); }), "Assertion failure ("));
}

TEST_F(ThreadPoolTest, CompletionsCloseTogetherMakeOneReportAndOneCallbackEach) {
  pool_ = std::make_unique<TThreadPool>(4, *queue_);
  for (int i = 0; i < 10; ++i) {
    auto action = Action(std::to_string(i));
    if (i % 3 == 0) action->SetOnExecute([](TThreadPoolAction& a) { a.SetCancelled(true); });
    if (i == 5) action->SetOnExecute([](TThreadPoolAction&) { throw Exception("broken action"); });
    pool_->Add(std::move(action), i % TThreadPool::kPriorityCount);
  }
  // Nothing reports before the owning thread delivers.
  const DWORD start = GetTickCount();
  while (pool_->RunningWork() != 0 || pool_->QueuedWork(0) + pool_->QueuedWork(1) + pool_->QueuedWork(2) +
                                              pool_->QueuedWork(3) + pool_->QueuedWork(4) != 0) {
    ASSERT_LT(GetTickCount() - start, 10000u);
    Sleep(5);
  }
  Sleep(20);  // the last worker's post follows its bookkeeping
  EXPECT_EQ(queue_->PendingCount(kNotifyPriorityNormal), 1);
  EXPECT_TRUE(reported_.empty());
  queue_->ProcessPass();
  ASSERT_EQ(reported_.size(), 10u);
  std::sort(reported_.begin(), reported_.end());
  EXPECT_EQ(reported_, (std::vector<std::string>{"0 cancelled", "1", "2", "3 cancelled", "4", "5 cancelled",
                                                 "6 cancelled", "7", "8", "9 cancelled"}));
  // The failing action was reported and its worker lives on.
  EXPECT_EQ(TLogCatcher::TakeWarnings(), std::vector<std::string>{"Thread pool action failed\r\nbroken action"});
  pool_->Add(Action("after"), 0);
  EXPECT_TRUE(WaitReported(11));
}

TEST_F(ThreadPoolTest, ShutdownTwiceStopsTheThreadsOnce) {
  pool_ = std::make_unique<TThreadPool>(3, *queue_);
  pool_->Shutdown();
  for (int i = 0; i < pool_->ThreadCount(); ++i) EXPECT_TRUE(pool_->Threads(i).Finished());
  pool_->Shutdown();
  EXPECT_TRUE(pool_->Terminated());
}

TEST_F(ThreadPoolTest, APendingReportDoesNotOutliveThePool) {
  pool_ = std::make_unique<TThreadPool>(1, *queue_);
  pool_->Add(Action("only"), 2);
  const DWORD start = GetTickCount();
  while (queue_->PendingCount(kNotifyPriorityNormal) == 0 && GetTickCount() - start < 10000) Sleep(5);
  pool_.reset();
  queue_->ProcessPass();  // the report's record is empty now
  EXPECT_TRUE(reported_.empty());
}

TEST(ThreadPoolAction, IdentifiersAreTakenOnceFromOneCounter) {
  ThreadPoolInitialize();
  TThreadPoolAction a, b;
  EXPECT_FALSE(a.HasID());
  const uint64_t id = a.ID();
  EXPECT_TRUE(a.HasID());
  EXPECT_EQ(a.ID(), id);
  EXPECT_EQ(b.ID(), id + 1);
}

}  // namespace
