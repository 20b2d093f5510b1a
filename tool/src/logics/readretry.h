// How often a page asks the device again after a failed read before it leaves the failure
// standing: a device that keeps answering wrong must not keep the link busy for ever.
#pragma once

class CReadRetry {
 public:
  static constexpr int kRetries = 2;

  // True while the page should ask again.
  bool Again() { return m_failures++ < kRetries; }
  void Reset() { m_failures = 0; }

 private:
  int m_failures = 0;
};
