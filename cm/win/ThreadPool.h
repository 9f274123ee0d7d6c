// Units of work run on a set of worker threads, taken from five priority
// queues, waiting for the actions they depend on and serialised through
// shared gates; finished actions are reported on the pool's owning thread
// through its notification queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "CommonLists.h"
#include "NotifyQueue.h"
#include "Sync.h"
#include "Threads.h"

class TThreadPool;
class TThreadPoolThread;

// Actions that must run one at a time, in ticket order.
class TThreadPoolGate {
 public:
  // Assertion failures unless free and ticket is the next one.
  void Acquire(uint32_t ticket);
  // Assertion failures unless held and ticket is the next one; the next ticket follows.
  void Release(uint32_t ticket);
  uint32_t NextTicket() const { return nextTicket_; }
  bool Held() const { return held_; }

 private:
  uint32_t nextTicket_ = 0;
  bool held_ = false;
};

class TThreadPoolAction : public TObject {
 public:
  using TCallback = std::function<void(TThreadPoolAction&)>;

  explicit TThreadPoolAction(uint32_t work = 0) : work_(work) {}
  ~TThreadPoolAction() override = default;
  TThreadPoolAction(const TThreadPoolAction&) = delete;
  TThreadPoolAction& operator=(const TThreadPoolAction&) = delete;

  // On the owning thread, once the action finished.
  virtual void DoComplete();
  // The same for a cancelled action.
  virtual void DoCancel();
  // On a worker thread.
  virtual void Execute();
  // Every prerequisite has finished.
  virtual bool CanRun();

  // Taken from a process-wide counter on first use.
  uint64_t ID();
  bool HasID() const { return id_ != 0; }

  // Before the action is queued.
  void AddPrerequisite(uint64_t id) { prerequisites_.push_back(id); }
  void SetGate(std::shared_ptr<TThreadPoolGate> gate, uint32_t ticket) {
    gate_ = std::move(gate);
    ticket_ = ticket;
  }
  void SetOnComplete(TCallback callback) { onComplete_ = std::move(callback); }
  void SetOnExecute(TCallback callback) { onExecute_ = std::move(callback); }
  void SetOnCancel(TCallback callback) { onCancel_ = std::move(callback); }

  bool Cancelled() const { return cancelled_.load(); }
  void SetCancelled(bool cancelled) { cancelled_.store(cancelled); }
  uint32_t Work() const { return work_; }
  TThreadPool* Pool() const { return pool_; }
  TThreadPoolThread* Thread() const { return thread_; }
  TThreadPoolGate* Gate() const { return gate_.get(); }
  uint32_t Ticket() const { return ticket_; }

 private:
  friend class TThreadPool;
  friend class TThreadPoolThread;

  TThreadPoolThread* thread_ = nullptr;
  TThreadPool* pool_ = nullptr;
  std::shared_ptr<TThreadPoolGate> gate_;
  uint32_t ticket_ = 0;
  TCallback onComplete_, onExecute_, onCancel_;
  std::atomic<bool> cancelled_{false};
  uint32_t work_;
  uint64_t id_ = 0;
  std::vector<uint64_t> prerequisites_;
};

class TThreadPoolThread : public TSafeThread {
 public:
  explicit TThreadPoolThread(TThreadPool& pool);
  bool Awake() const { return awake_.load(); }

 protected:
  // The worker loop.
  void Execute() override;

 private:
  friend class TThreadPool;
  TThreadPool& pool_;
  TWinEvent event_;
  std::atomic<bool> awake_{false};
};

class TThreadPool : public TObject {
 public:
  static constexpr uint32_t kGuardWord = 0x195C05AF;
  static constexpr int kPriorityCount = 5;

  // Completions are reported through queue (the owning thread's). idleInterval
  // paces the second idle tick.
  TThreadPool(int threadCount, TNotifyQueue& queue, uint32_t idleInterval = 0);
  // Shuts down; actions still queued are freed without a callback.
  ~TThreadPool() override;
  TThreadPool(const TThreadPool&) = delete;
  TThreadPool& operator=(const TThreadPool&) = delete;

  // Takes the action (priority 0 lowest to 4) and wakes a thread for it.
  void Add(std::unique_ptr<TThreadPoolAction> action, int priority);

  // The next action to run, or null.
  TThreadPoolAction* GetNextAction();
  void ActionDone(TThreadPoolAction* action);
  // On the owning thread: DoCancel or DoComplete for each finished action.
  void ReportCompleted();
  void WakeThreads(bool onlyAsNeeded);
  // Stops and waits for the threads; once.
  void Shutdown();

  bool Terminated() const { return terminated_.load(); }
  bool IsCompleted(uint64_t id);
  int ThreadCount() const { return static_cast<int>(threads_.size()); }
  TThreadPoolThread& Threads(int index) const { return *threads_[index]; }
  int64_t QueuedWork(int priority);
  int64_t RunningWork();
  uint32_t IdleTick();
  uint32_t IntervalIdleTick();

 private:
  void CheckGuard() const;
  int QueuedCountLocked() const;

  uint32_t guard_ = kGuardWord;
  TNotifyQueue& queue_;
  std::vector<TThreadPtr<TThreadPoolThread>> threads_;
  std::atomic<bool> terminated_{false};
  TFastMutex lock_;
  TObjList<TThreadPoolAction> running_;
  std::unique_ptr<TObjList<TThreadPoolAction>> completed_;
  TPointer64IntegerList completedIds_;
  TObjList<TThreadPoolAction> queues_[kPriorityCount];
  int64_t queuedWork_[kPriorityCount] = {};
  int64_t runningWork_ = 0;
  uint32_t idleTick_ = 0;
  uint32_t intervalIdleTick_ = 0;
  uint32_t referenceTick_ = 0;
  uint32_t idleInterval_;
};

// The module's start-up step: the lock that numbers actions.
void ThreadPoolInitialize();
void ThreadPoolFinalize();
