// Posts per second into one notification queue in window mode, made by 4
// threads and delivered on the queue's thread through its hidden window,
// against a plain mutex-guarded std::deque handed to a waiting thread (the
// same 4 producers, a condition variable, the consumer takes all it finds).
// Also the cost of one post without contention: one thread posts 1,000, one
// pass delivers them (not timed), and again; the deque the same way.
//   NotifyQueueBench [POSTS [ROUNDS]]   posts per producer (default 250,000), rounds (default 5)
#include <windows.h>

#include <algorithm>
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
constexpr int kChunk = 1000;
using TTime = std::chrono::steady_clock;

double Seconds(TTime::time_point since) { return std::chrono::duration<double>(TTime::now() - since).count(); }

class TCounter : public TObject {
 public:
  long long count = 0;
  long long target = 0;
  void Hit() {
    if (++count == target) PostQuitMessage(0);
  }
  TNotifyEvent OnHit() { return TNotifyEvent::Of<&TCounter::Hit>(this); }
};

struct TItem {
  TCounter* object;
  TNotifyEvent handler;
};

// A deque handed from its producers to one consumer under one mutex.
struct TDequeQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<TItem> items;
  bool waiting = false;

  void Push(const TItem& item) {
    std::unique_lock guard(lock);
    items.push_back(item);
    if (waiting) {
      waiting = false;
      ready.notify_one();
    }
  }
  // Waits for items and delivers all it finds.
  void DeliverAll(std::deque<TItem>& taken) {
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
};

struct TRun {
  double seconds = 0;
  uint32_t wakeups = 0;  // the queue's wake-up messages
};

TRun QueueRun(TNotifyQueue& queue, int posts) {
  TCounter counter;
  counter.target = static_cast<long long>(posts) * kProducers;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t)
    producers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < posts; ++i) queue.Post(&counter, counter.OnHit(), kNotifyPriorityNormal, false);
    });
  const uint32_t sent = queue.PostedSequence();
  const auto start = TTime::now();
  go = true;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  TRun run{Seconds(start), queue.PostedSequence() - sent};
  for (auto& p : producers) p.join();
  return run;
}

TRun DequeRun(int posts) {
  TDequeQueue deque;
  TCounter counter;
  counter.target = -1;
  const long long target = static_cast<long long>(posts) * kProducers;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t)
    producers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < posts; ++i) deque.Push({&counter, counter.OnHit()});
    });
  const auto start = TTime::now();
  go = true;
  std::deque<TItem> taken;
  while (counter.count < target) deque.DeliverAll(taken);
  TRun run{Seconds(start)};
  for (auto& p : producers) p.join();
  return run;
}

// One thread: chunks of posts (timed), each delivered by one pass (not timed). Negative when a
// pass did not deliver every post of its chunk.
double SingleThreadPosts(TNotifyQueue& queue, int posts) {
  TCounter counter;
  counter.target = -1;
  double seconds = 0;
  for (int done = 0; done < posts; done += kChunk) {
    const auto start = TTime::now();
    for (int i = 0; i < kChunk; ++i) queue.Post(&counter, counter.OnHit(), kNotifyPriorityNormal, false);
    seconds += Seconds(start);
    queue.ProcessPass();
    if (counter.count != done + kChunk) return -1;
  }
  // The wake-ups of the chunks, handled outside the timed part.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  return counter.count == posts ? seconds : -1;
}

double SingleThreadPushes(int posts) {
  TDequeQueue deque;
  TCounter counter;
  counter.target = -1;
  std::deque<TItem> taken;
  double seconds = 0;
  for (int done = 0; done < posts; done += kChunk) {
    const auto start = TTime::now();
    for (int i = 0; i < kChunk; ++i) deque.Push({&counter, counter.OnHit()});
    seconds += Seconds(start);
    deque.DeliverAll(taken);
    if (counter.count != done + kChunk) return -1;
  }
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double NsPerPost(double seconds, long long posts) { return seconds * 1e9 / static_cast<double>(posts); }

void Row(const char* what, const std::vector<double>& ns) {
  std::printf("%-44s %8.1f ns/post (%.1f to %.1f) %12.0f posts/s\n", what, Median(ns),
              *std::min_element(ns.begin(), ns.end()), *std::max_element(ns.begin(), ns.end()), 1e9 / Median(ns));
}

}  // namespace

int main(int argc, char** argv) {
  const int posts = argc > 1 ? std::atoi(argv[1]) : 250000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (posts <= 0 || rounds <= 0) return 1;
  ObjectsInitialize();
  NotifyQueueInitialize(false);
  TNotifyQueue& queue = CurrentNotifyQueue();
  const long long total = static_cast<long long>(posts) * kProducers;
  const int single = (posts + kChunk - 1) / kChunk * kChunk;
  // A warm-up of each, then the rounds, the two sides one after the other in each.
  QueueRun(queue, posts / 10 + 1);
  DequeRun(posts / 10 + 1);
  std::vector<double> queueNs, dequeNs, ratio, queueSingleNs, dequeSingleNs;
  for (int r = 0; r < rounds; ++r) {
    const TRun q = QueueRun(queue, posts);
    const TRun d = DequeRun(posts);
    queueNs.push_back(NsPerPost(q.seconds, total));
    dequeNs.push_back(NsPerPost(d.seconds, total));
    ratio.push_back(q.seconds / d.seconds);
    const double queueSingle = SingleThreadPosts(queue, single), dequeSingle = SingleThreadPushes(single);
    if (queueSingle < 0 || dequeSingle < 0) {
      std::fprintf(stderr, "round %d: a post of the one-thread %s was not delivered\n", r + 1,
                   queueSingle < 0 ? "queue" : "deque");
      return 1;
    }
    queueSingleNs.push_back(NsPerPost(queueSingle, single));
    dequeSingleNs.push_back(NsPerPost(dequeSingle, single));
    std::printf("round %d: %d posting threads, %lld posts: queue %.1f ns/post (%u wake-ups, %.0f posts each), "
                "deque %.1f ns/post, %.2f times; one thread %.1f / %.1f ns/post\n",
                r + 1, kProducers, total, queueNs.back(), q.wakeups, q.wakeups ? static_cast<double>(total) / q.wakeups : 0.0,
                dequeNs.back(), ratio.back(), queueSingleNs.back(), dequeSingleNs.back());
  }
  std::printf("medians of %d rounds of %lld posts (%d threads) and %d posts (one thread):\n", rounds, total, kProducers,
              single);
  Row("notify queue, posting threads", queueNs);
  Row("mutex + std::deque, pushing threads", dequeNs);
  std::printf("%-44s %8.2f times (%.2f to %.2f)\n", "cost per post against the deque", Median(ratio),
              *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
  Row("notify queue, one thread, no contention", queueSingleNs);
  Row("mutex + std::deque, one thread", dequeSingleNs);
  NotifyQueueFinalize();
  return 0;
}
