// Posts per second into one notification queue in window mode, made by 4
// threads and delivered on the queue's thread through its hidden window,
// against a plain mutex-guarded std::deque handed to a waiting thread (the
// same 4 producers, a condition variable, the consumer takes all it finds).
// Also the cost of one post without contention.
//   NotifyQueueBench [POSTS]   posts per producer (default 250,000)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "NotifyQueue.h"
#include "Objects.h"

namespace {

constexpr int kProducers = 4;
using TTime = std::chrono::steady_clock;

double Seconds(TTime::time_point since) { return std::chrono::duration<double>(TTime::now() - since).count(); }

void Report(const char* what, long long posts, double seconds) {
  std::printf("%-46s %10lld posts %8.3f s %12.0f posts/s %8.1f ns/post\n", what, posts, seconds, posts / seconds,
              seconds * 1e9 / static_cast<double>(posts));
}

class TCounter : public TObject {
 public:
  long long count = 0;
  long long target = 0;
  void Hit() {
    if (++count == target) PostQuitMessage(0);
  }
  TNotifyEvent OnHit() { return TNotifyEvent::Of<&TCounter::Hit>(this); }
};

double QueueRun(TNotifyQueue& queue, int posts) {
  TCounter counter;
  counter.target = static_cast<long long>(posts) * kProducers;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t)
    producers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < posts; ++i) queue.Post(&counter, counter.OnHit(), kNotifyPriorityNormal, false);
    });
  const auto start = TTime::now();
  go = true;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  const double seconds = Seconds(start);
  for (auto& p : producers) p.join();
  return seconds;
}

double DequeRun(int posts) {
  struct TItem {
    TCounter* object;
    TNotifyEvent handler;
  };
  std::mutex lock;
  std::condition_variable ready;
  std::deque<TItem> items;
  bool waiting = false;
  TCounter counter;
  counter.target = -1;
  const long long target = static_cast<long long>(posts) * kProducers;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t)
    producers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < posts; ++i) {
        std::unique_lock guard(lock);
        items.push_back({&counter, counter.OnHit()});
        if (waiting) {
          waiting = false;
          ready.notify_one();
        }
      }
    });
  const auto start = TTime::now();
  go = true;
  std::deque<TItem> taken;
  while (counter.count < target) {
    {
      std::unique_lock guard(lock);
      while (items.empty()) {
        waiting = true;
        ready.wait(guard);
      }
      taken.swap(items);
    }
    for (const TItem& item : taken) item.handler();
    taken.clear();
  }
  const double seconds = Seconds(start);
  for (auto& p : producers) p.join();
  return seconds;
}

// One thread posts, then one pass delivers: the cost of a post alone.
double SingleThreadPosts(TNotifyQueue& queue, int posts) {
  TCounter counter;
  counter.target = -1;
  const auto start = TTime::now();
  for (int i = 0; i < posts; ++i) queue.Post(&counter, counter.OnHit(), kNotifyPriorityNormal, false);
  const double seconds = Seconds(start);
  queue.ProcessPass();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int posts = argc > 1 ? std::atoi(argv[1]) : 250000;
  if (posts <= 0) return 1;
  ObjectsInitialize();
  NotifyQueueInitialize(false);
  TNotifyQueue& queue = CurrentNotifyQueue();
  const long long total = static_cast<long long>(posts) * kProducers;
  // A warm-up of each, then the measured runs.
  QueueRun(queue, posts / 10 + 1);
  DequeRun(posts / 10 + 1);
  const double queueSeconds = QueueRun(queue, posts);
  const double dequeSeconds = DequeRun(posts);
  Report("notify queue, 4 posting threads", total, queueSeconds);
  Report("mutex + std::deque, 4 pushing threads", total, dequeSeconds);
  std::printf("cost per post: %.2f times the deque's\n", queueSeconds / dequeSeconds);
  Report("notify queue, one thread, no contention", posts, SingleThreadPosts(queue, posts));
  NotifyQueueFinalize();
  return 0;
}
