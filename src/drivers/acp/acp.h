// The ACP driver: the tasks of the families built on it run as one `<cli> acp` child per
// task that speaks JSON-RPC 2.0, one object per line. Pure pieces (framing, the router,
// the session-update mapping, option choice, launch fingerprint) are free functions; the
// live processes belong to one AcpDriver, which the application keeps for its whole life.
// Each family's room builds its agent on this one and hands it the family's profile: what
// differs between the agents. Other rooms include only this header.
#pragma once

#include "drivers/acp/framing.h"
#include "drivers/acp/profile.h"
#include "drivers/acp/updates.h"
#include "drivers/acp/router.h"
#include "drivers/acp/launch.h"
#include "drivers/acp/background.h"
#include "drivers/acp/driver.h"
#include "drivers/acp/agent.h"
