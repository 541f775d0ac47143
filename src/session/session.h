// Display events, user message segments, the session sidecar and history entries: what
// every driver produces and every reader of history consumes. The families' own session
// files are read by their drivers. Every value returned here is owned by the caller;
// nothing in this room keeps state between calls except the emitter's hooks.
// Each concept has its own header in this room; other rooms include this one.
#pragma once

#include <map>
#include <set>

#include "session/display_event.h"
#include "session/emitter.h"
#include "session/files.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "session/sidecar.h"
#include "session/text_rules.h"
