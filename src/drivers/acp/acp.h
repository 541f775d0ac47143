// The ACP driver: Kimi Code and Hermes tasks run as one `<cli> acp` child per task that
// speaks JSON-RPC 2.0, one object per line. Pure pieces (framing, the router, the
// session-update mapping, option choice, launch fingerprint) are free functions; the live
// processes belong to one AcpDriver, which the application keeps for its whole life. The
// kimi/ and hermes/ rooms build their agents on this one and lend the driver what is their
// own. Other rooms include only this header.
#pragma once

#include "drivers/acp/framing.h"
#include "drivers/acp/updates.h"
#include "drivers/acp/router.h"
#include "drivers/acp/launch.h"
#include "drivers/acp/background.h"
#include "drivers/acp/driver.h"
#include "drivers/acp/agent.h"
