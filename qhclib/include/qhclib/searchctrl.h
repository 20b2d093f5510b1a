// The device list of the search window: starts the search engine, keeps replies of this tool's
// own models, one entry per device (its MAC) up to a bound, and can restrict the list to an
// address range.
#pragma once

#include <mutex>
#include <unordered_map>
#include <vector>

#include "qhclib/dispatch.h"
#include "qhcsearch/search.h"

// The bound of the device list: forged replies from ever new MACs must not grow it without end.
constexpr u32 kSearchMaxDevicesDefault = 4096;
constexpr u32 kSearchMaxDevicesLimit = 65536;
constexpr const char* kSearchMaxDevicesVar = "QHC_SEARCH_MAX_DEVICES";
// The environment variable QHC_SEARCH_MAX_DEVICES when it is a whole number from 1 (larger ones
// are held to kSearchMaxDevicesLimit), else kSearchMaxDevicesDefault. The one place it is read.
u32 SearchMaxDevicesSetting();

class CQhcSearchCtrlIF : public CTavDispEvent {
 public:
  virtual int StartSearch() = 0;
  virtual int ResendSearch() = 0;
  virtual int ClearResults() = 0;
  virtual int GetResults(std::vector<TDevSearchInfo>* out) = 0;
  virtual int SetSearchRange(u32 on, u32 first, u32 last) = 0;
  virtual u32 MaxResults() = 0;
  virtual u32 DroppedResults() = 0;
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
  // Empties the list, switches the range filter off and takes the bound from its setting anew.
  int ClearResults() override;
  // Copies the list (arrival order): the library task may append meanwhile.
  int GetResults(std::vector<TDevSearchInfo>* out) override;
  // first/last: host-order addresses, inclusive.
  int SetSearchRange(u32 on, u32 first, u32 last) override;
  // The bound in force, and how many replies of devices not in the list it turned away since the
  // list was last emptied. The first one turned away is notified (2005) like a new device.
  u32 MaxResults() override;
  u32 DroppedResults() override;

 private:
  void OnSearchReply(const CMessage* msg);
  void OnLinkClosed(const CMessage* msg);

  // Attacker-chosen MACs must not crowd one bucket: the keys are mixed with a per-process seed.
  struct KeyHash {
    u64 seed;
    size_t operator()(u64 key) const;
  };

  std::mutex m_lock;
  std::vector<TDevSearchInfo> m_devices;
  std::unordered_map<u64, size_t, KeyHash> m_index;  // device key -> its entry in m_devices
  u32 m_maxDevices = kSearchMaxDevicesDefault;
  u32 m_dropped = 0;
  u32 m_rangeOn = 0;
  u32 m_rangeFirst = 0;
  u32 m_rangeLast = 0;
};
