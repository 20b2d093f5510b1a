// Pieces shared by the search engine's units.
#pragma once

#include <string>

#include "mox/os.h"

namespace qhcsearch {

bool HostAddrFromText(const char* text, u32* hostAddr);
std::string HostAddrToText(u32 hostAddr);

}  // namespace qhcsearch

namespace schlck {

// A semaphore of initial and maximum count 1.
class CLockObject {
 public:
  CLockObject() { MoxSemCCreate(&m_sem, 1, 1); }
  ~CLockObject() { MoxSemDelete(m_sem); }
  CLockObject(const CLockObject&) = delete;
  CLockObject& operator=(const CLockObject&) = delete;

  void Lock() { MoxSemTake(m_sem); }
  void Unlock() { MoxSemGive(m_sem); }

 private:
  SEMHANDLE m_sem = nullptr;
};

// Holds a CLockObject for its own lifetime.
class CLock {
 public:
  explicit CLock(CLockObject& object) : m_object(object) { m_object.Lock(); }
  ~CLock() { m_object.Unlock(); }
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;

 private:
  CLockObject& m_object;
};

}  // namespace schlck
