// Local post -> InstanceEntry: throughput with one and two producer threads and one-way latency,
// measured against a bare mutex + condition-variable queue carrying the same pointers: message
// blocks from the same pools, through a queue bounded at the same depth as the application's
// mailbox (1024), so both sides move the same data under the same back-pressure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "mox/mox.h"

namespace {

using Clock = std::chrono::steady_clock;

u64 NowNs() {
  return u64(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                 .count());
}

struct Counters {
  std::atomic<u64> handled{0};
  std::atomic<u64> lastLatencyNs{0};
};
Counters g_counters;

class SinkInstance : public CInstance {
 public:
  void InstanceEntry(CMessage* msg) override {
    u64 sentNs;
    std::memcpy(&sentNs, msg->content, sizeof sentNs);
    if (sentNs != 0) g_counters.lastLatencyNs.store(NowNs() - sentNs, std::memory_order_relaxed);
    g_counters.handled.fetch_add(1, std::memory_order_release);
  }
};

constexpr u16 kApp = 300;
constexpr u32 kDst = MoxGlobalId(kApp, 1);

// ---- the baseline: a plain locked queue of pointers -----------------------------------------
class PlainQueue {
 public:
  static constexpr size_t kDepth = 1024;

  void Push(void* p) {
    {
      std::unique_lock lock(m_lock);
      m_notFull.wait(lock, [&] { return m_items.size() < kDepth; });
      m_items.push_back(p);
    }
    m_notEmpty.notify_one();
  }
  void* Pop() {
    void* p;
    {
      std::unique_lock lock(m_lock);
      m_notEmpty.wait(lock, [&] { return !m_items.empty(); });
      p = m_items.front();
      m_items.pop_front();
    }
    m_notFull.notify_one();
    return p;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_notEmpty;
  std::condition_variable m_notFull;
  std::deque<void*> m_items;
};

struct Baseline {
  PlainQueue queue;
  std::thread consumer;

  Baseline() {
    consumer = std::thread([this] {
      for (;;) {
        auto* block = static_cast<u8*>(queue.Pop());
        if (block == nullptr) return;
        u64 sentNs;
        std::memcpy(&sentNs, block + sizeof(CMessage), sizeof sentNs);
        if (sentNs != 0) g_counters.lastLatencyNs.store(NowNs() - sentNs, std::memory_order_relaxed);
        MoxFreeMem(block);
        g_counters.handled.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~Baseline() {
    queue.Push(nullptr);
    consumer.join();
  }
};

// ---- measurements ---------------------------------------------------------------------------
template <class PostFn>
double Throughput(PostFn post, int producers, u64 total) {
  g_counters.handled = 0;
  const u64 start = NowNs();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (u64 i = p; i < total; i += producers) post(u64(0), i);
    });
  }
  for (auto& t : threads) t.join();
  while (g_counters.handled.load(std::memory_order_acquire) < total) std::this_thread::yield();
  return double(total) / (double(NowNs() - start) / 1e9);
}

template <class PostFn>
std::pair<double, double> Latency(PostFn post, int samples) {
  std::vector<double> us;
  us.reserve(samples);
  g_counters.handled = 0;
  for (int i = 0; i < samples; ++i) {
    const u64 before = g_counters.handled.load();
    post(NowNs(), u64(i));
    while (g_counters.handled.load(std::memory_order_acquire) == before) {
    }
    us.push_back(double(g_counters.lastLatencyNs.load()) / 1000.0);
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const u64 total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  const int samples = 20000;
  // "--mox-only" skips the baseline, for profiling the platform alone.
  const bool moxOnly = argc > 2 && std::strcmp(argv[2], "--mox-only") == 0;

  if (!MoxInit(FALSE, 0, "bench", 512, 1024)) return 1;
  zTemplate<SinkInstance, 1> app;
  if (app.CreateApp("BenchSink", kApp, 100, 1024, 0) != 0) return 1;

  std::atomic<u64> refused{0};
  auto moxPost = [&](u64 stamp, u64) {
    while (MoxPost(kDst, 1, &stamp, sizeof stamp, 0, 0, 0, 2000) != 0) {
      refused.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::yield();
    }
  };
  Baseline baseline;
  auto plainPost = [&](u64 stamp, u64) {
    auto* block = static_cast<u8*>(MoxAllocMem(u32(sizeof(CMessage) + sizeof stamp)));
    std::memcpy(block + sizeof(CMessage), &stamp, sizeof stamp);
    baseline.queue.Push(block);
  };

  std::printf("messages per run: %llu, latency samples: %d\n\n", (unsigned long long)total,
              samples);
  std::printf("%-26s %16s %16s %8s\n", "measure", "mox", "plain queue", "mox/plain");
  for (int producers : {1, 2}) {
    Throughput(moxPost, producers, total / 10);  // warm-up: pools, caches
    const double mox = Throughput(moxPost, producers, total);
    const double plain = moxOnly ? 1.0 : Throughput(plainPost, producers, total);
    std::printf("throughput, %d producer%s    %12.0f/s %14.0f/s %8.2f\n", producers,
                producers == 1 ? " " : "s", mox, plain, mox / plain);
  }
  const auto [moxMedian, moxP99] = Latency(moxPost, samples);
  const auto [plainMedian, plainP99] =
      moxOnly ? std::pair<double, double>{1.0, 1.0} : Latency(plainPost, samples);
  std::printf("one-way latency, median  %13.2f us %13.2f us %8.2f\n", moxMedian, plainMedian,
              plainMedian / moxMedian);
  std::printf("one-way latency, p99     %13.2f us %13.2f us %8.2f\n", moxP99, plainP99,
              plainP99 / moxP99);
  std::printf("\nposts refused by the full-mailbox rule and retried: %llu\n",
              (unsigned long long)refused.load());
  std::printf("(latency ratio = plain / mox: above 1 means mox is faster)\n");
  MoxQuit();
  return 0;
}
