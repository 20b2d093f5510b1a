// The Mox messaging platform.
#pragma once

#include "mox/agent.h"
#include "mox/app.h"
#include "mox/log.h"
#include "mox/mem.h"
#include "mox/node.h"
#include "mox/os.h"
#include "mox/socks5.h"
#include "mox/telnet.h"
#include "mox/timer.h"
#include "mox/types.h"
#include "mox/wire.h"
