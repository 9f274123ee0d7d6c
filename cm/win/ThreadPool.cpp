#include "ThreadPool.h"

#include <algorithm>
#include <mutex>

#include "Paths.h"
#include "SysUtils.h"

namespace {

TFastMutex* g_idLock = nullptr;
uint64_t g_nextId = 1;

}  // namespace

// ---------------------------------------------------------------------------
// TThreadPoolGate

void TThreadPoolGate::Acquire(uint32_t ticket) {
  CM_ASSERT(!held_);
  CM_ASSERT(ticket == nextTicket_);
  held_ = true;
}

void TThreadPoolGate::Release(uint32_t ticket) {
  CM_ASSERT(held_);
  CM_ASSERT(ticket == nextTicket_);
  ++nextTicket_;
  held_ = false;
}

// ---------------------------------------------------------------------------
// TThreadPoolAction

void TThreadPoolAction::DoComplete() {
  if (onComplete_) onComplete_(*this);
}

void TThreadPoolAction::DoCancel() {
  if (onCancel_) onCancel_(*this);
}

void TThreadPoolAction::Execute() {
  if (onExecute_) onExecute_(*this);
}

bool TThreadPoolAction::CanRun() {
  if (prerequisites_.empty()) return true;
  CM_ASSERT(pool_ != nullptr);
  for (uint64_t id : prerequisites_) {
    CM_ASSERT(id != 0);
    if (!pool_->IsCompleted(id)) return false;
  }
  return true;
}

uint64_t TThreadPoolAction::ID() {
  if (id_ == 0) {
    CM_ASSERT(g_idLock != nullptr);
    std::lock_guard guard(*g_idLock);
    id_ = g_nextId++;
  }
  CM_ASSERT(id_ != 0);
  return id_;
}

// ---------------------------------------------------------------------------
// TThreadPoolThread

TThreadPoolThread::TThreadPoolThread(TThreadPool& pool)
    : TSafeThread(false), pool_(pool), event_(nullptr, "", false, false) {}

void TThreadPoolThread::Execute() {
  while (!pool_.Terminated()) {
    TThreadPoolAction* action = pool_.GetNextAction();
    if (action) {
      action->thread_ = this;
      // A failing action still finishes, as cancelled, and the worker stays.
      try {
        action->Execute();
      } catch (...) {
        action->SetCancelled(true);
        ReportWarning("Thread pool action failed\r\n" + FailureMessage(std::current_exception()));
      }
      pool_.ActionDone(action);
    } else {
      WaitForObject(event_.Handle(), INFINITE, 0);
      awake_.store(false);
      if (pool_.Terminated()) break;
    }
  }
}

// ---------------------------------------------------------------------------
// TThreadPool

TThreadPool::TThreadPool(int threadCount, TNotifyQueue& queue, uint32_t idleInterval)
    : queue_(queue),
      completed_(std::make_unique<TObjList<TThreadPoolAction>>(lfOwnsObjects)),
      completedIds_(lfSorted),
      referenceTick_(GetTickCount()),
      idleInterval_(idleInterval) {
  CM_ASSERT(threadCount > 0);
  idleTick_ = intervalIdleTick_ = referenceTick_;
  try {
    for (int i = 0; i < threadCount; ++i) threads_.push_back(TSafeThread::New<TThreadPoolThread>(false, *this));
  } catch (...) {
    Shutdown();
    throw;
  }
}

TThreadPool::~TThreadPool() {
  Shutdown();
  threads_.clear();
  // A report still on its way must not reach a freed pool.
  queue_.Remove(this);
  for (auto& queue : queues_)
    for (int i = 0; i < queue.Count(); ++i) delete queue.Items(i);
  for (int i = 0; i < running_.Count(); ++i) delete running_.Items(i);
  guard_ = 0;
}

void TThreadPool::CheckGuard() const {
  if (guard_ != kGuardWord) [[unlikely]]
    throw EAssertionFailed("TThreadPool <- memory overwrite or call to dead object detected (" +
                           ExtractFileNamePart(__FILE__) + ", line " + std::to_string(__LINE__) + ")");
}

int TThreadPool::QueuedCountLocked() const {
  int count = 0;
  for (const auto& queue : queues_) count += queue.Count();
  return count;
}

void TThreadPool::Add(std::unique_ptr<TThreadPoolAction> action, int priority) {
  CheckGuard();
  CM_ASSERT(action != nullptr);
  CM_ASSERT(priority >= 0 && priority < kPriorityCount);
  CM_ASSERT(action->pool_ == nullptr);
  {
    std::lock_guard guard(lock_);
    action->pool_ = this;
    queues_[priority].Add(action.get());
    queuedWork_[priority] += action->Work();
    action.release();
  }
  WakeThreads(true);
}

TThreadPoolAction* TThreadPool::GetNextAction() {
  std::lock_guard guard(lock_);
  for (int p = kPriorityCount - 1; p >= 0; --p) {
    TObjList<TThreadPoolAction>& queue = queues_[p];
    for (int i = 0; i < queue.Count(); ++i) {
      TThreadPoolAction* action = queue.Items(i);
      if (!action->CanRun()) continue;
      if (action->gate_ && action->gate_->NextTicket() != action->ticket_) continue;
      queue.Delete(i);
      queuedWork_[p] -= action->Work();
      CM_ASSERT(!(queue.IsEmpty() && queuedWork_[p] != 0));
      running_.Add(action);
      runningWork_ += action->Work();
      if (action->gate_) action->gate_->Acquire(action->ticket_);
      return action;
    }
  }
  return nullptr;
}

void TThreadPool::ActionDone(TThreadPoolAction* action) {
  {
    std::lock_guard guard(lock_);
    completed_->Add(action);
    if (action->HasID()) completedIds_.Add(static_cast<int64_t>(action->ID()), 0);
    running_.Remove(action);
    runningWork_ -= action->Work();
    if (running_.IsEmpty() && QueuedCountLocked() == 0) {
      const uint32_t now = GetTickCount();
      idleTick_ = now;
      if (now - referenceTick_ >= idleInterval_) intervalIdleTick_ = now;
    }
    if (action->gate_) action->gate_->Release(action->ticket_);
    if (action->HasID() && threads_.size() > 1) WakeThreads(true);
  }
  // Unique: completions close together make one report.
  queue_.Post(this, TNotifyEvent::Of<&TThreadPool::ReportCompleted>(this), kNotifyPriorityNormal, true);
}

void TThreadPool::ReportCompleted() {
  std::unique_ptr<TObjList<TThreadPoolAction>> done;
  {
    std::lock_guard guard(lock_);
    done = std::exchange(completed_, std::make_unique<TObjList<TThreadPoolAction>>(lfOwnsObjects));
  }
  // Every action gets its callback, whatever an earlier one does.
  std::exception_ptr failure;
  for (int i = 0; i < done->Count(); ++i) {
    TThreadPoolAction* action = done->Items(i);
    try {
      if (action->Cancelled())
        action->DoCancel();
      else
        action->DoComplete();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  done.reset();
  if (failure) std::rethrow_exception(failure);
}

void TThreadPool::WakeThreads(bool onlyAsNeeded) {
  CheckGuard();
  size_t count = threads_.size();
  if (onlyAsNeeded) {
    std::lock_guard guard(lock_);
    if (running_.IsEmpty()) count = std::min(count, static_cast<size_t>(QueuedCountLocked()));
  }
  for (size_t i = 0; i < count && i < threads_.size(); ++i) {
    TThreadPoolThread& thread = *threads_[i];
    if (thread.awake_.exchange(true)) continue;
    thread.event_.SetEvent();
  }
}

void TThreadPool::Shutdown() {
  CheckGuard();
  if (terminated_.exchange(true)) return;
  WakeThreads(false);
  for (auto& thread : threads_) thread->WaitFor();
}

bool TThreadPool::IsCompleted(uint64_t id) {
  std::lock_guard guard(lock_);
  int index;
  return completedIds_.Find(static_cast<int64_t>(id), index);
}

int64_t TThreadPool::QueuedWork(int priority) {
  std::lock_guard guard(lock_);
  return queuedWork_[priority];
}

int64_t TThreadPool::RunningWork() {
  std::lock_guard guard(lock_);
  return runningWork_;
}

uint32_t TThreadPool::IdleTick() {
  std::lock_guard guard(lock_);
  return idleTick_;
}

uint32_t TThreadPool::IntervalIdleTick() {
  std::lock_guard guard(lock_);
  return intervalIdleTick_;
}

void ThreadPoolInitialize() {
  if (!g_idLock) g_idLock = new TFastMutex();
}

void ThreadPoolFinalize() {
  delete g_idLock;
  g_idLock = nullptr;
}
