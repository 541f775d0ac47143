// Kimi Code: its agent built on the ACP driver, and what the workbench does with Kimi
// Code's own files and folders. Other rooms include only this header.
#pragma once

// ---- plugins (installed registry, manifests, installation, marketplace) ----
#include "drivers/kimi/plugins/plugins.h"
// ---- end plugins ----

// ---- skills and palette ----
#include "drivers/kimi/skills_palette.h"
// ---- end skills and palette ----

// ---- hooks ----
#include "drivers/kimi/hooks.h"
// ---- end hooks ----

// ---- session files, usage and the ACP launch ----
#include "drivers/kimi/history.h"
#include "drivers/kimi/sessions.h"
// ---- end session files ----

// ---- background tasks and Kimi Code's own log, read for the ACP driver ----
#include "drivers/kimi/bg.h"
// ---- end background tasks ----

// ---- the agent on the ACP driver ----
#include "drivers/kimi/agent.h"
// ---- end agent ----
