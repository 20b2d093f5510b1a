// The device list of the search window: starts the search engine, keeps replies of this tool's
// own models, drops duplicates by address and can restrict the list to an address range.
#pragma once

#include <mutex>
#include <vector>

#include "qhclib/dispatch.h"
#include "qhcsearch/search.h"

class CQhcSearchCtrlIF : public CTavDispEvent {
 public:
  virtual int StartSearch() = 0;
  virtual int ResendSearch() = 0;
  virtual int ClearResults() = 0;
  virtual int GetResults(std::vector<TDevSearchInfo>* out) = 0;
  virtual int SetSearchRange(u32 on, u32 first, u32 last) = 0;
};

class CQhcSearchCtrl : public CQhcSearchCtrlIF {
 public:
  CQhcSearchCtrl();
  ~CQhcSearchCtrl() override;

  // With the range filter on: a unicast sweep over the range; otherwise a broadcast. Both with a
  // fresh adapter table. Then notification 2006. Blocks for the sweep (seconds).
  int StartSearch() override;
  // A broadcast with the adapter table as it is; no notification.
  int ResendSearch() override;
  // Empties the list and switches the range filter off.
  int ClearResults() override;
  // Copies the list (arrival order): the library task may append meanwhile.
  int GetResults(std::vector<TDevSearchInfo>* out) override;
  // first/last: host-order addresses, inclusive.
  int SetSearchRange(u32 on, u32 first, u32 last) override;

 private:
  void OnSearchReply(const CMessage* msg);
  void OnLinkClosed(const CMessage* msg);

  std::mutex m_lock;
  std::vector<TDevSearchInfo> m_devices;
  u32 m_rangeOn = 0;
  u32 m_rangeFirst = 0;
  u32 m_rangeLast = 0;
};
