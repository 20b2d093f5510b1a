// Time-of-day wrappers (the millisecond tick lives in tick.cpp).
//
// Both calls work in local time (the process's TZ). Setting the clock uses clock_settime on
// CLOCK_REALTIME and therefore needs CAP_SYS_TIME; without it the call gives FALSE.
// MoxSetTimeInfo checks the record before anything is changed: year 1970..9999, month 1..12,
// day within that month, hour 0..23, minute and second 0..59. A local time that does not exist
// (skipped by a daylight-saving change) is refused too.
#include <cerrno>
#include <ctime>

#include "mox/os.h"

namespace {

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysIn(unsigned year, unsigned month) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

bool Valid(const TMoxTimeInfo& t) {
  if (t.year < 1970 || t.year > 9999) return false;
  if (t.month < 1 || t.month > 12) return false;
  if (t.day < 1 || t.day > DaysIn(t.year, t.month)) return false;
  return t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

}  // namespace

MOX_API BOOL MoxGetTimeInfo(TMoxTimeInfo* info) {
  if (info == nullptr) return FALSE;
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return FALSE;
  struct tm local {};
  if (localtime_r(&now.tv_sec, &local) == nullptr) return FALSE;
  info->year = u16(local.tm_year + 1900);
  info->month = u16(local.tm_mon + 1);
  info->day = u16(local.tm_mday);
  info->hour = u16(local.tm_hour);
  info->minute = u16(local.tm_min);
  info->second = u16(local.tm_sec > 59 ? 59 : local.tm_sec);  // leap second
  return TRUE;
}

MOX_API BOOL MoxSetTimeInfo(const TMoxTimeInfo* info) {
  if (info == nullptr || !Valid(*info)) {
    errno = EINVAL;
    return FALSE;
  }
  struct tm local {};
  local.tm_year = info->year - 1900;
  local.tm_mon = info->month - 1;
  local.tm_mday = info->day;
  local.tm_hour = info->hour;
  local.tm_min = info->minute;
  local.tm_sec = info->second;
  local.tm_isdst = -1;
  struct tm want = local;
  errno = 0;
  time_t when = mktime(&local);
  if (when == time_t(-1) && errno != 0) return FALSE;
  // mktime moves a time inside a daylight-saving gap; such a time does not exist.
  if (local.tm_year != want.tm_year || local.tm_mon != want.tm_mon ||
      local.tm_mday != want.tm_mday || local.tm_hour != want.tm_hour ||
      local.tm_min != want.tm_min || local.tm_sec != want.tm_sec) {
    errno = EINVAL;
    return FALSE;
  }
  struct timespec ts {};
  ts.tv_sec = when;
  ts.tv_nsec = 0;
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? TRUE : FALSE;
}
