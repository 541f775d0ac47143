// Running a device's request, and streaming a task's news to the devices that have it
// open. The dispatch refuses every request of an unbound device, answers the listings
// itself and keeps the task subscribers; the pushes fan one message out to every
// subscribed device.
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/state.h"
#include "features/bridge/manager.h"
#include "features/bridge/requests/messages.h"
#include "features/bridge/requests/request.h"
#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::bridge {

// Runs one request of (binding id, device id) on the caller's thread; answers, if at all,
// through send_to_device. The listings and the configuration requests are answered
// inline; the arms (a message, answers, interrupt, opening a task, transcripts, command
// lists, file searches, the Kimi Code mode) run on `app`'s runtime and its blocking pool;
// without `app` they are dropped, as before set-up handed it over.
void bridge_dispatch_request(BridgeManager& m, dispatch::App* app, const std::string& binding_id,
                             const std::string& device_id, BridgeRequest request);

// Reads every opened device message as a request and dispatches it; unreadable ones are
// dropped without a word. `*app`, when given, must outlive the manager.
void install_request_dispatch(BridgeManager& m, dispatch::App* app);

// The three pushes. Nothing is built when no device has the task open.
void bridge_push_task_event(BridgeManager& m, int64_t task_id, const session::DisplayEvent& event);
void bridge_push_bg_task_changed(BridgeManager& m, const state::BgTaskEvent& change);
void bridge_push_task_updated(BridgeManager& m, int64_t task_id);

// The bgtask/changed payload back as its record (the Claude driver hands the payload).
std::optional<state::BgTaskEvent> bg_task_event_from_json(const Json& payload);

}  // namespace tw::bridge
