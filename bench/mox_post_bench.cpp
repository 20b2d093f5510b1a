// Local post -> InstanceEntry against a bare mutex + condition-variable queue carrying the same
// messages: throughput with one and two producer threads, and the one-way latency to a consumer
// that was asleep. Both sides move blocks of the same size from the same pools (a message header
// and 8 bytes of content) through a queue bounded at the mailbox's depth (1024), wake exactly one
// consumer thread, and make a producer that finds the queue full sleep until there is room.
// Every ratio reads "higher is better": above 1 means the mailbox beats the plain queue.
//
//   mox_post_bench [messages per run, default 1000000] [--mox-only] [--check]
//
// --mox-only skips the baseline (for profiling the platform alone); --check exits 1 when a ratio
// misses its goal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "mox/mox.h"

namespace {

using Clock = std::chrono::steady_clock;

u64 NowNs() {
  return u64(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                 .count());
}

// What both consumers do with a message: the same work, so only the queue differs.
struct Consumed {
  std::atomic<u64> handled{0};
  std::atomic<u64> target{0};  // the count at which `finished` is released
  std::atomic<u64> lastLatencyNs{0};
  std::binary_semaphore finished{0};
};
Consumed g_consumed;

void Consume(const u8* content) {
  u64 sentNs;
  std::memcpy(&sentNs, content, sizeof sentNs);
  if (sentNs != 0) g_consumed.lastLatencyNs.store(NowNs() - sentNs, std::memory_order_relaxed);
  const u64 n = g_consumed.handled.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n == g_consumed.target.load(std::memory_order_acquire)) g_consumed.finished.release();
}

class SinkInstance : public CInstance {
 public:
  void InstanceEntry(CMessage* msg) override { Consume(msg->content); }
};

constexpr u16 kApp = 300;
constexpr u32 kDst = MoxGlobalId(kApp, 1);
constexpr size_t kDepth = 1024;

// ---- the baseline: a plain locked queue of pointers -----------------------------------------
class PlainQueue {
 public:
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
        auto* msg = static_cast<CMessage*>(queue.Pop());
        if (msg == nullptr) return;
        Consume(msg->content);
        MoxFreeMem(msg);
      }
    });
  }
  ~Baseline() {
    queue.Push(nullptr);
    consumer.join();
  }
};

// ---- measurements ---------------------------------------------------------------------------
void Expect(u64 count) {
  g_consumed.handled = 0;
  g_consumed.target = count;
}

// The main thread sleeps while it waits, so it takes no core from the producers or the consumer.
template <class PostFn>
double Throughput(PostFn post, int producers, u64 total) {
  Expect(total);
  const u64 start = NowNs();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (u64 i = p; i < total; i += producers) post(u64(0));
    });
  }
  for (auto& t : threads) t.join();
  g_consumed.finished.acquire();
  return double(total) / (double(NowNs() - start) / 1e9);
}

struct Latency {
  double median = 0;
  double p99 = 0;
};

// Each sample waits first long enough for the consumer to stop polling and sleep (the mailbox's
// reader polls briefly before it sleeps), so every sample is the wake-up of a sleeping thread on
// both sides, and the producer sleeps on the same semaphore until the message was consumed. The
// two queues take turns sample by sample, so a change of the machine's pace meets both alike.
struct OneWay {
  std::vector<double> us;

  template <class PostFn>
  void Sample(PostFn post) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    Expect(1);
    post(NowNs());
    g_consumed.finished.acquire();
    us.push_back(double(g_consumed.lastLatencyNs.load()) / 1000.0);
  }
  Latency Result() {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
  }
};

bool g_allMet = true;

// One row: both figures, the ratio that reads "higher is better", its goal and the verdict.
void Row(const char* what, double mox, double plain, const char* unit, double ratio,
         const char* ratioName, double goal) {
  const bool met = ratio >= goal;
  g_allMet = g_allMet && met;
  std::printf("%-27s %12.2f %-4s %12.2f %-4s %-15s %6.2f x   goal >= %.2f x  %s\n", what, mox, unit,
              plain, unit, ratioName, ratio, goal, met ? "PASS" : "MISS");
}

}  // namespace

int main(int argc, char** argv) {
  u64 total = 1000000;
  bool moxOnly = false;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mox-only") == 0) {
      moxOnly = true;
    } else if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else {
      total = std::strtoull(argv[i], nullptr, 10);
      if (total < 100 || total > 100000000) {
        std::fprintf(stderr, "usage: mox_post_bench [100..100000000] [--mox-only] [--check]\n");
        return 2;
      }
    }
  }
  const int samples = 5000;
  // Goals: the lock-free mailbox should be at least as fast as a locked queue in every row.
  constexpr double kSpeedGoal = 1.0;
  constexpr double kLatencyGoal = 1.0;

  if (!MoxInit(FALSE, 0, "bench", 512, 1024)) return 1;
  zTemplate<SinkInstance, 1> app;
  if (app.CreateApp("BenchSink", kApp, 100, kDepth, 0) != 0) return 1;

  // A full mailbox makes the poster wait (not refuse), as the plain queue does.
  std::atomic<u64> timedOut{0};
  auto moxPost = [&](u64 stamp) {
    while (MoxPostMsg(kDst, 1, &stamp, sizeof stamp, 0, 0, 0, FALSE, MOX_MSG_ASYNC, 2000) != 0) {
      timedOut.fetch_add(1, std::memory_order_relaxed);
    }
  };
  Baseline baseline;
  // The same block the platform builds: a message header followed by its content.
  auto plainPost = [&](u64 stamp) {
    auto* block = static_cast<u8*>(MoxAllocMem(u32(sizeof(CMessage) + sizeof stamp)));
    auto* msg = reinterpret_cast<CMessage*>(block);
    *msg = CMessage{};
    msg->dstid = kDst;
    msg->type = MOX_MSG_ASYNC;
    msg->event = 1;
    msg->length = sizeof stamp;
    msg->content = block + sizeof(CMessage);
    std::memcpy(msg->content, &stamp, sizeof stamp);
    baseline.queue.Push(block);
  };

  std::printf(
      "messages per run: %llu, median of 5 runs each; latency samples: %d (each to a "
      "sleeping consumer)\n\n",
      (unsigned long long)total, samples);
  std::printf("%-27s %17s %17s %-15s\n", "measure", "mox", "plain queue", "ratio");
  // A run of either queue falls into one of two modes (the consumer keeps up and never sleeps,
  // or it sleeps and is woken for nearly every message), so each side is run five times, the two
  // sides in turn, and the medians are compared.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (int producers : {1, 2}) {
    Throughput(moxPost, producers, total / 10);  // warm-up: pools, caches
    if (!moxOnly) Throughput(plainPost, producers, total / 10);
    std::vector<double> moxRuns, plainRuns;
    for (int run = 0; run < 5; ++run) {
      moxRuns.push_back(Throughput(moxPost, producers, total));
      if (!moxOnly) plainRuns.push_back(Throughput(plainPost, producers, total));
    }
    const double mox = median(moxRuns);
    if (moxOnly) {
      std::printf("throughput, %d producer%s   %12.0f/s\n", producers, producers == 1 ? " " : "s",
                  mox);
      continue;
    }
    const double plain = median(plainRuns);
    Row(producers == 1 ? "throughput, 1 producer" : "throughput, 2 producers", mox / 1e6,
        plain / 1e6, "M/s", mox / plain, "speed", kSpeedGoal);
  }
  OneWay moxWay, plainWay;
  for (int i = 0; i < samples; ++i) {
    moxWay.Sample(moxPost);
    if (!moxOnly) plainWay.Sample(plainPost);
  }
  const Latency mox = moxWay.Result();
  if (moxOnly) {
    std::printf("one-way latency, median %12.2f us, p99 %.2f us\n", mox.median, mox.p99);
  } else {
    const Latency plain = plainWay.Result();
    Row("one-way latency, median", mox.median, plain.median, "us", plain.median / mox.median,
        "plain/mox", kLatencyGoal);
    Row("one-way latency, p99", mox.p99, plain.p99, "us", plain.p99 / mox.p99, "plain/mox",
        kLatencyGoal);
    std::printf("\n(every ratio: higher is better, above 1 means the mailbox is faster)\n");
  }
  std::printf("posts that waited 2 s for room and were retried: %llu\n",
              (unsigned long long)timedOut.load());
  MoxQuit();
  if (check && !g_allMet) {
    std::printf("check: at least one ratio missed its goal\n");
    return 1;
  }
  return 0;
}
