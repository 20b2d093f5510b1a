// System-information wrappers: processor idle share, memory, disk, back trace and
// the list of loaded modules.
//
// - MoxGetCpuInfo reads the first ("cpu") line of /proc/stat. Idle time is idle + iowait; the
//   elapsed time is the sum of all time fields, which already counts every processor, so
//   idle change / elapsed change is already the per-processor average. The first call
//   measures from system start. A call less than 3 seconds after the previous measurement
//   answers the previous value.
// - MoxGetMemInfo: total = MemTotal, free = MemAvailable (memory a program can still get, like
//   the available physical memory of Windows), used = total - free; from /proc/meminfo, or
//   sysinfo(2) when that cannot be read.
// - MoxGetDiskInfo: statvfs of any path on the file system; total = size, free = space
//   available to unprivileged users, used = size - all free blocks (so used + free <= total).
// - MoxShowBackTrace prints the return addresses of the calling thread (backtrace(3)), one
//   "0x%08lx\n" line per frame: the full 64-bit address, at least 8 digits.
// - MoxPrintModulesList walks dl_iterate_phdr: per module its base and end address (lowest and
//   highest loaded address) and its path (the program itself through /proc/self/exe).
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mox/log.h"
#include "mox/os.h"

namespace {

constexpr u32 kCpuMinIntervalMs = 3000;

struct CpuState {
  std::mutex lock;
  bool measured = false;
  std::chrono::steady_clock::time_point lastTime;
  unsigned long long lastIdle = 0, lastTotal = 0;
  u32 lastIdlePercent = 0;
  u32 calls = 0, successes = 0, failures = 0, littleInterval = 0;
  u32 minIdle = 100, maxIdle = 0;
};

CpuState& Cpu() {
  static CpuState state;
  return state;
}

bool ReadCpuTimes(unsigned long long* idle, unsigned long long* total) {
  FILE* f = std::fopen("/proc/stat", "re");
  if (f == nullptr) return false;
  char line[512];
  bool ok = false;
  if (std::fgets(line, sizeof line, f) != nullptr && std::strncmp(line, "cpu ", 4) == 0) {
    unsigned long long v[8] = {};
    int n = std::sscanf(line + 4, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                        &v[3], &v[4], &v[5], &v[6], &v[7]);
    if (n >= 4) {
      *idle = v[3] + v[4];  // idle + iowait
      *total = 0;
      for (unsigned long long x : v) *total += x;  // guest time is already in user time
      ok = true;
    }
  }
  std::fclose(f);
  return ok;
}

u32 ClampU32(unsigned long long v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : u32(v); }

bool ReadMeminfo(unsigned long long* totalKB, unsigned long long* availKB) {
  FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return false;
  char line[256];
  unsigned long long total = 0, avail = 0, freeKB = 0, buffers = 0, cached = 0;
  bool haveTotal = false, haveAvail = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long v = 0;
    if (std::sscanf(line, "MemTotal: %llu", &v) == 1) total = v, haveTotal = true;
    else if (std::sscanf(line, "MemAvailable: %llu", &v) == 1) avail = v, haveAvail = true;
    else if (std::sscanf(line, "MemFree: %llu", &v) == 1) freeKB = v;
    else if (std::sscanf(line, "Buffers: %llu", &v) == 1) buffers = v;
    else if (std::sscanf(line, "Cached: %llu", &v) == 1) cached = v;
  }
  std::fclose(f);
  if (!haveTotal || total == 0) return false;
  if (!haveAvail) avail = freeKB + buffers + cached;
  *totalKB = total;
  *availKB = avail > total ? total : avail;
  return true;
}

int PrintModule(struct dl_phdr_info* info, size_t, void* data) {
  auto* count = static_cast<u32*>(data);
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    uintptr_t end = start + ph.p_memsz;
    if (start < lo) lo = start;
    if (end > hi) hi = end;
  }
  if (hi == 0) return 0;  // nothing loaded (should not happen)
  const char* path = info->dlpi_name;
  char exe[4096];
  if (path == nullptr || *path == '\0') {
    if (*count == 0) {  // the first entry is the program itself
      ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
      exe[n > 0 ? n : 0] = '\0';
      path = exe;
    } else {
      path = "(unnamed)";
    }
  }
  MoxPrintf(TRUE, FALSE, "       BASE     = 0x%08" PRIxPTR "\n", lo);
  MoxPrintf(TRUE, FALSE, "       END      = 0x%08" PRIxPTR "\n", hi);
  MoxPrintf(TRUE, FALSE, "       PATH     = %s\n", path);
  ++*count;
  return 0;
}

}  // namespace

MOX_API BOOL MoxGetCpuInfo(u8* idlePercent) {
  CpuState& s = Cpu();
  std::lock_guard lock(s.lock);
  ++s.calls;
  if (idlePercent == nullptr) {
    ++s.failures;
    return FALSE;
  }
  auto now = std::chrono::steady_clock::now();
  if (s.measured && now - s.lastTime < std::chrono::milliseconds(kCpuMinIntervalMs)) {
    ++s.littleInterval;
    *idlePercent = u8(s.lastIdlePercent);
    MoxLog(255, "MoxGetCpuInfo in short time interval , reserved IdleCpu percent : %d!\n",
           int(s.lastIdlePercent));
    return TRUE;
  }
  unsigned long long idle = 0, total = 0;
  if (!ReadCpuTimes(&idle, &total) || total <= s.lastTotal || idle < s.lastIdle) {
    ++s.failures;
    return FALSE;
  }
  unsigned long long dIdle = idle - s.lastIdle, dTotal = total - s.lastTotal;
  unsigned long long pct = (dIdle * 100 + dTotal / 2) / dTotal;
  if (pct > 100) pct = 100;
  s.lastIdle = idle;
  s.lastTotal = total;
  s.lastTime = now;
  s.measured = true;
  s.lastIdlePercent = u32(pct);
  if (s.lastIdlePercent < s.minIdle) s.minIdle = s.lastIdlePercent;
  if (s.lastIdlePercent > s.maxIdle) s.maxIdle = s.lastIdlePercent;
  ++s.successes;
  *idlePercent = u8(pct);
  return TRUE;
}

MOX_API void MoxCpuShow(void) {
  CpuState& s = Cpu();
  u32 last, calls, ok, failed, little, mn, mx;
  {
    std::lock_guard lock(s.lock);
    last = s.lastIdlePercent, calls = s.calls, ok = s.successes, failed = s.failures;
    little = s.littleInterval, mn = s.minIdle, mx = s.maxIdle;
  }
  MoxPrintf(TRUE, FALSE, "Last Idle Cpu percent : %d\n", int(last));
  MoxPrintf(TRUE, FALSE, "g_dwMoxGetCpuNum : %d\n", int(calls));
  MoxPrintf(TRUE, FALSE, "g_dwMoxGetCpuSuccessNum : %d\n", int(ok));
  MoxPrintf(TRUE, FALSE, "g_dwMoxGetCpuFailedNum : %d\n", int(failed));
  MoxPrintf(TRUE, FALSE, "g_dwMoxGetCpuReturnLittleInterval : %d\n", int(little));
  MoxPrintf(TRUE, FALSE, "g_dwMinIdleCpu : %d\n", int(mn));
  MoxPrintf(TRUE, FALSE, "g_dwMaxIdleCpu : %d\n", int(mx));
}

MOX_API BOOL MoxGetMemInfo(TMoxMemInfo* info) {
  if (info == nullptr) return FALSE;
  unsigned long long totalKB = 0, freeKB = 0;
  if (!ReadMeminfo(&totalKB, &freeKB)) {
    struct sysinfo si {};
    if (sysinfo(&si) != 0 || si.totalram == 0) return FALSE;
    unsigned long long unit = si.mem_unit ? si.mem_unit : 1;
    totalKB = si.totalram * unit / 1024;
    freeKB = (si.freeram + si.bufferram) * unit / 1024;
    if (freeKB > totalKB) freeKB = totalKB;
  }
  info->totalKB = ClampU32(totalKB);
  info->freeKB = ClampU32(freeKB);
  info->usedKB = ClampU32(totalKB - freeKB);
  return TRUE;
}

MOX_API BOOL MoxGetDiskInfo(const char* path, TMoxDiskInfo* info) {
  if (path == nullptr || info == nullptr) return FALSE;
  size_t len = strnlen(path, 256);
  if (len == 0 || len > 255) return FALSE;
  struct statvfs vfs {};
  if (statvfs(path, &vfs) != 0) return FALSE;
  unsigned long long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  unsigned long long total = vfs.f_blocks * unit;
  unsigned long long freeAll = vfs.f_bfree * unit;
  unsigned long long avail = vfs.f_bavail * unit;
  if (freeAll > total) freeAll = total;
  if (avail > freeAll) avail = freeAll;
  info->totalMB = ClampU32(total >> 20);
  info->freeMB = ClampU32(avail >> 20);
  info->usedMB = ClampU32((total - freeAll) >> 20);
  return TRUE;
}

MOX_API void MoxShowBackTrace(void) {
  void* frames[64];
  int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    MoxPrintf(TRUE, FALSE, "0x%08" PRIxPTR "\n", reinterpret_cast<uintptr_t>(frames[i]));
  }
}

MOX_API void MoxPrintModulesList(void) {
  MoxPrintf(TRUE, FALSE, "---------- Application modules list -----------\n");
  u32 count = 0;
  dl_iterate_phdr(PrintModule, &count);
  if (count == 0) MoxPrintf(TRUE, FALSE, "walk modules list failed, errno = %d\n", errno);
}
