// Block pools: every message, timer block and log record is a pooled block.
#pragma once

#include "mox/types.h"

// Largest request MoxAllocMem serves (32 MB).
constexpr u32 kMoxMaxAlloc = 33554432;

MOX_API void* MoxAllocMem(u32 length);
MOX_API int MoxFreeMem(void* payload);
MOX_API void MoxMemShow(void);
MOX_API int MoxSetMemCheck(int flag);
