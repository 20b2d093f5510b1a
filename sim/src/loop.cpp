#include "loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace qh250sim::detail {

Loop::Loop() {
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_epoll < 0 || m_wake < 0) throw std::system_error(errno, std::generic_category(), "loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
}

Loop::~Loop() {
  m_stop = true;
  Wake();
  if (m_thread.joinable()) m_thread.join();
  close(m_wake);
  close(m_epoll);
}

void Loop::Start() {
  if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
}

void Loop::Wake() {
  const u64 one = 1;
  // A full counter still wakes the loop, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = write(m_wake, &one, sizeof one);
}

u64 Loop::Watch(int fd, u32 events, IoFn fn) {
  const u64 id = m_nextId++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  m_watched[id] = Watched{fd, std::make_shared<IoFn>(std::move(fn))};
  return id;
}

void Loop::Rewatch(u64 id, u32 events) {
  auto it = m_watched.find(id);
  if (it == m_watched.end()) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  epoll_ctl(m_epoll, EPOLL_CTL_MOD, it->second.fd, &ev);
}

void Loop::Unwatch(u64 id) {
  auto it = m_watched.find(id);
  if (it == m_watched.end()) return;
  epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
  m_watched.erase(it);
}

u64 Loop::After(Clock::duration delay, TimerFn fn, const void* owner) {
  return At(Clock::now() + delay, std::move(fn), owner);
}

u64 Loop::At(Clock::time_point when, TimerFn fn, const void* owner) {
  const u64 id = m_nextId++;
  // Equal times keep their insertion order: a multimap inserts at the end of the equal range.
  auto it = m_timers.emplace(when, Timer{id, owner, std::move(fn)});
  m_timerIndex[id] = it;
  if (m_timers.begin() == it && m_thread.get_id() != std::this_thread::get_id()) Wake();
  return id;
}

void Loop::Cancel(u64 timer) {
  auto it = m_timerIndex.find(timer);
  if (it == m_timerIndex.end()) return;
  m_timers.erase(it->second);
  m_timerIndex.erase(it);
}

void Loop::CancelAll(const void* owner) {
  for (auto it = m_timers.begin(); it != m_timers.end();) {
    if (it->second.owner == owner) {
      m_timerIndex.erase(it->second.id);
      it = m_timers.erase(it);
    } else {
      ++it;
    }
  }
}

int Loop::TimeoutMs() {
  if (m_timers.empty()) return -1;
  const auto wait = m_timers.begin()->first - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Round up so that a timer is never run a little early and polled again.
  return int(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void Loop::Run() {
  std::vector<epoll_event> events(64);
  while (!m_stop) {
    int timeout;
    {
      auto lock = Lock();
      timeout = TimeoutMs();
    }
    const int n = epoll_wait(m_epoll, events.data(), int(events.size()), timeout);
    if (m_stop) break;
    auto lock = Lock();
    for (int i = 0; i < n; ++i) {
      const u64 id = events[i].data.u64;
      if (id == 0) {
        u64 count;
        [[maybe_unused]] ssize_t r = read(m_wake, &count, sizeof count);
        continue;
      }
      auto it = m_watched.find(id);
      if (it == m_watched.end()) continue;  // unwatched by an earlier callback of this round
      auto fn = it->second.fn;              // the callback may unwatch itself
      (*fn)(events[i].events);
    }
    // Only timers due now: one that schedules another for "now" runs in the next round.
    const auto now = Clock::now();
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
      auto first = m_timers.begin();
      TimerFn fn = std::move(first->second.fn);
      m_timerIndex.erase(first->second.id);
      m_timers.erase(first);
      fn();
    }
  }
}

}  // namespace qh250sim::detail
