// The Mox messaging platform.
#pragma once

#include "mox/app.h"
#include "mox/log.h"
#include "mox/mem.h"
#include "mox/os.h"
#include "mox/timer.h"
#include "mox/types.h"
