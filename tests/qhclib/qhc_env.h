// Test support for the device library: one session per test process (as in the tool), and a
// notification target that records what the controls sent.
#pragma once

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "qhclib/configctrl.h"
#include "qhclib/notify.h"
#include "qhclib/searchctrl.h"
#include "qhclib/session.h"
#include "qhclib/sysctrl.h"
#include "qhclib/tcplink.h"

namespace qhctest {

struct Note {
  u32 message;
  uintptr_t wParam;
  uintptr_t lParam;
  bool operator==(const Note&) const = default;
};

class Recorder : public IQhcNotifyTarget {
 public:
  void Notify(u32 message, uintptr_t wParam, uintptr_t lParam) override {
    {
      std::lock_guard lock(m_lock);
      m_notes.push_back({message, wParam, lParam});
    }
    m_cv.notify_all();
  }
  // Waits for the first note with this message number that arrived after `from` notes.
  std::optional<Note> WaitFor(u32 message, int timeoutMs = 8000, size_t from = 0) {
    std::unique_lock lock(m_lock);
    std::optional<Note> found;
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = from; i < m_notes.size(); ++i) {
        if (m_notes[i].message == message) {
          found = m_notes[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits for this exact note after `from` notes.
  bool WaitForExact(const Note& note, int timeoutMs = 8000, size_t from = 0) {
    std::unique_lock lock(m_lock);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = from; i < m_notes.size(); ++i) {
        if (m_notes[i] == note) return true;
      }
      return false;
    });
  }
  // Waits until at least n notes exist.
  std::vector<Note> WaitCount(size_t n, int timeoutMs = 8000) {
    std::unique_lock lock(m_lock);
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_notes.size() >= n; });
    return m_notes;
  }
  std::vector<Note> Notes() {
    std::lock_guard lock(m_lock);
    return m_notes;
  }
  size_t Count() {
    std::lock_guard lock(m_lock);
    return m_notes.size();
  }
  void Clear() {
    std::lock_guard lock(m_lock);
    m_notes.clear();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Note> m_notes;
};

// The session of this test process, with the recorder attached to its controls.
struct Library {
  CQhcSession session;
  Recorder notes;
  CQhcSysCtrl& sys;
  CQhcConfigCtrl& config;

  CQhcSearchCtrl& search;

  Library() : sys(*session.SysCtrl()), config(*session.ConfigCtrl()), search(*session.SearchCtrl()) {
    sys.m_notify = &notes;
    config.m_notify = &notes;
    search.m_notify = &notes;
  }
};

Library& Lib();

// A login record with the plain password (the library digests it).
inline TQH250LoginInfo Credentials(const char* user, const char* password) {
  TQH250LoginInfo info{};
  std::strncpy(info.UserName, user, sizeof info.UserName - 1);
  std::strncpy(info.Password, password, sizeof info.Password - 1);
  return info;
}

// Closes the link if it is up and waits for the library to announce it.
inline void DisconnectAndWait() {
  if (!Lib().sys.IsConnected()) return;
  const size_t from = Lib().notes.Count();
  Lib().sys.Disconnect();
  Lib().notes.WaitFor(QHC_NTF_DISCONNECTED, 8000, from);
}

}  // namespace qhctest
