// Captures what the log task sends to the screen, one entry per record.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mox/log.h"

namespace moxtest {

class ScreenCapture {
 public:
  // Records queued before the capture starts are written (to the previous sink) first.
  ScreenCapture() {
    MoxLogFlush();
    MoxSetScreenSink(&Sink, this);
  }
  ~ScreenCapture() { MoxSetScreenSink(nullptr, nullptr); }
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Every record written so far, after the log task has handled all that was queued before.
  std::vector<std::string> Records() {
    MoxLogFlush();
    std::lock_guard lock(m_lock);
    return m_records;
  }
  // The records that contain `part`.
  std::vector<std::string> With(std::string_view part) {
    std::vector<std::string> found;
    for (auto& r : Records()) {
      if (r.find(part) != std::string::npos) found.push_back(r);
    }
    return found;
  }
  size_t Count(std::string_view part) { return With(part).size(); }
  void Clear() {
    MoxLogFlush();
    std::lock_guard lock(m_lock);
    m_records.clear();
  }

 private:
  static void Sink(const char* text, u32 length, void* ctx) {
    auto* self = static_cast<ScreenCapture*>(ctx);
    std::lock_guard lock(self->m_lock);
    self->m_records.emplace_back(text, length);
  }

  std::mutex m_lock;
  std::vector<std::string> m_records;
};

// Runs fn and returns everything written to the screen meanwhile.
template <class Fn>
std::string CaptureScreen(Fn&& fn) {
  ScreenCapture capture;
  fn();
  std::string all;
  for (const auto& r : capture.Records()) all += r;
  return all;
}

}  // namespace moxtest
