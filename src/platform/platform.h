// The operating-system layer every other room builds on: the application's folders,
// child processes (own process group, parent-death signal, pipes as Asio descriptors),
// the orphan guard that ends registered process groups even when TarnWheel is killed,
// process-tree kill and reaping (TarnWheel as child subreaper), and sealing of secrets
// at rest, and the deployment configuration. Each has its own header in this room; other rooms include this one.
#pragma once

#include "platform/child_reaper.h"
#include "platform/deployment.h"
#include "platform/folders.h"
#include "platform/orphan_guard.h"
#include "platform/path_settling.h"
#include "platform/proc_tree.h"
#include "platform/pty.h"
#include "platform/process.h"
#include "platform/secrets.h"
#include "platform/trash.h"
