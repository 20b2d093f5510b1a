// How the library tells its user about device events: numbered notifications with two
// parameters, sent synchronously from the library task to one target per control.
#pragma once

#include "mox/types.h"

// Notification numbers and their parameters (ok = 1 when the acknowledgement's wOptRtn is 0). A
// read is ok only when the whole structure came; a success without it is reported as (0,
// QHC_RTN_INCOMPLETE) and the cache keeps what it held.
constexpr u32 QHC_NTF_LOGIN = 2001;            // ok, wOptRtn
constexpr u32 QHC_NTF_DISCONNECTED = 2002;     // 0 = link closed, 1 = logged in elsewhere; 0
constexpr u32 QHC_NTF_REBOOT = 2003;           // ok, wOptRtn
constexpr u32 QHC_NTF_RESTORE = 2004;          // ok, wOptRtn
constexpr u32 QHC_NTF_SEARCH_REPLY = 2005;     // 0, 0
constexpr u32 QHC_NTF_SEARCH_SENT = 2006;      // 0, 0
// ok, wOptRtn (old format) or Mode (new format); a new-format failure without the whole
// structure: 0, the code (its mode is unknown)
constexpr u32 QHC_NTF_WORK_MODE = 2007;
constexpr u32 QHC_NTF_RADIO = 2008;            // ok, wOptRtn
constexpr u32 QHC_NTF_SET_WORK_MODE = 2009;    // ok, 0
constexpr u32 QHC_NTF_WORK_MODE_REPORT = 2010; // address of the cached report, 5 or 6
constexpr u32 QHC_NTF_SET_RADIO = 2011;        // ok, 0
constexpr u32 QHC_NTF_IP_CHECKED = 2012;  // 1 free, 0 conflict, 2 not checked; the address (tool's)
constexpr u32 QHC_NTF_NET_PARAM = 2013;        // ok, wOptRtn
constexpr u32 QHC_NTF_SET_NET_PARAM = 2014;    // ok, 0
constexpr u32 QHC_NTF_SET_PASSWORD = 2015;     // ok, wOptRtn
constexpr u32 QHC_NTF_POWER = 2016;            // 1 = the reading came whole, else 0; wOptRtn
constexpr u32 QHC_NTF_UPDATE_FIRST = 2017;     // ok, wOptRtn
constexpr u32 QHC_NTF_UPDATE_FIRST_NOTIFY = 2018;   // ok, wOptRtn
constexpr u32 QHC_NTF_UPDATE_SECOND_NOTIFY = 2019;  // ok, wOptRtn
constexpr u32 QHC_NTF_DEBUG_MODE = 2020;       // ok, wOptRtn
constexpr u32 QHC_NTF_SET_DEBUG_MODE = 2021;   // ok, 0
constexpr u32 QHC_NTF_BOARD_INFO = 2022;       // ok, wOptRtn
constexpr u32 QHC_NTF_INFRARED = 2023;         // ok, wOptRtn
constexpr u32 QHC_NTF_IR_LEARNING = 2024;      // 1 = learning finished, 0 = still learning; 0
constexpr u32 QHC_NTF_IR_SENT = 2025;          // 0, 0
constexpr u32 QHC_NTF_IR_SAVED = 2026;         // 0, 0
constexpr u32 QHC_NTF_UART = 2027;             // ok, wOptRtn
constexpr u32 QHC_NTF_SET_UART = 2028;         // ok, 0
// An infrared write the device refused, or a learning that ended without an instruction: the
// write it answers (QhcIrOperation; a refused tick of a learning counts as its learn), wOptRtn.
// 0 with kIrLearn: the device gave the learning up; 0 with kIrCancel: it took the tool's cancel.
constexpr u32 QHC_NTF_IR_REFUSED = 2029;
// kIrCancel is the time-out item, which tells the device to stop a learning.
enum QhcIrOperation : u32 { kIrLearn = 1, kIrSave = 2, kIrSend = 3, kIrDelete = 4, kIrCancel = 5 };

// The receiver of a control's notifications. Notify runs on the library task, which waits
// until it returns: an implementation should only hand the message on (queue it) and must not
// wait for the library task meanwhile.
class IQhcNotifyTarget {
 public:
  virtual ~IQhcNotifyTarget() = default;
  virtual void Notify(u32 message, uintptr_t wParam, uintptr_t lParam) = 0;
};
