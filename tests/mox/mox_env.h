// Shared test support: the platform is started once per test process, and a journal records
// what instances received so tests can wait for it instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "mox/mox.h"

namespace moxtest {

struct Received {
  u16 appId;
  u16 insId;
  u16 event;
  u16 type;
  u32 srcid;
  std::vector<u8> content;
};

class Journal {
 public:
  void Add(Received r) {
    {
      std::lock_guard lock(m_lock);
      m_items.push_back(std::move(r));
    }
    m_cv.notify_all();
  }
  // Waits until at least n entries exist; returns a copy of all entries.
  std::vector<Received> WaitFor(size_t n, int timeoutMs = 5000) {
    std::unique_lock lock(m_lock);
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_items.size() >= n; });
    return m_items;
  }
  std::vector<Received> Items() {
    std::lock_guard lock(m_lock);
    return m_items;
  }
  void Clear() {
    std::lock_guard lock(m_lock);
    m_items.clear();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Received> m_items;
};

// Records every message into the journal, then runs the behaviour hook of its application.
class Recorder : public CInstance {
 public:
  using Hook = std::function<void(Recorder&, CMessage*)>;

  void InstanceEntry(CMessage* msg) override {
    if (hook) hook(*this, msg);
    Journal().Add(Received{GetAppID(), GetInsID(), msg->event, msg->type, msg->srcid,
                           std::vector<u8>(msg->content, msg->content + msg->length)});
  }
  void DaemonInstanceEntry(CMessage* msg, CApp*) override { InstanceEntry(msg); }

  static moxtest::Journal& Journal() {
    static moxtest::Journal journal;
    return journal;
  }

  // The hook runs on the application task; set it before the messages that need it.
  Hook hook;

  // Public doors to the protected calls, for hooks.
  using CInstance::KillTimer;
  using CInstance::log;
  using CInstance::NextState;
  using CInstance::post;
  using CInstance::reply;
  using CInstance::send;
  using CInstance::SetTimer;
};

template <int N, u8 MAXALIAS = 0>
using RecorderApp = zTemplate<Recorder, N, CAppNoData, MAXALIAS>;

template <class App>
void SetHook(App& app, Recorder::Hook hook) {
  app.Instance(MOX_INS_DAEMON)->hook = hook;
  for (int i = 1; i <= app.InstanceCount(); ++i) app.Instance(u16(i))->hook = hook;
}

}  // namespace moxtest

