// The arms of the device requests that talk to an agent: a message to a task (creating
// the task for a device's first message), answers to permission prompts and questions,
// and interrupting a turn. They go through the same send and respond entries as the
// window's own commands, and through the driver registry for the interrupt.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dispatch/app.h"
#include "dispatch/state.h"
#include "features/bridge/manager.h"
#include "features/bridge/requests/request.h"

namespace tw::bridge {

// The first line of the text, trimmed, cut to 16 characters; "移动端会话" when that
// leaves nothing.
std::string bridge_new_task_title(std::string_view text);

// Empty segments become one text segment of the text, empty parts one text part.
std::pair<std::vector<session::DisplaySegment>, std::vector<session::MessagePart>> bridge_default_message_parts(
    const std::string& text, std::vector<session::DisplaySegment> segments, std::vector<session::MessagePart> parts);

// Where a device's request is answered.
struct DeviceAddress {
  std::string binding_id;
  std::string device_id;
};

// Shows the message in the window (app/user_message) and sends it to the task. A failed
// send is logged and, when the device gave a client reference, answered to it.
boost::asio::awaitable<void> bridge_forward_user_text(dispatch::App& app, std::shared_ptr<BridgeManager> m,
                                                      DeviceAddress to, int64_t task_id, req::UserText r);
// A device's first message in a workspace: a new task, task/created, the device
// subscribed, task_opened when it gave a client reference, then the forward.
boost::asio::awaitable<void> bridge_user_text(dispatch::App& app, std::shared_ptr<BridgeManager> m, DeviceAddress to,
                                              req::UserText r);
boost::asio::awaitable<void> bridge_respond_permission(dispatch::App& app, std::shared_ptr<BridgeManager> m,
                                                       DeviceAddress to, req::RespondPermission r);
boost::asio::awaitable<void> bridge_answer_question(dispatch::App& app, std::shared_ptr<BridgeManager> m,
                                                    DeviceAddress to, req::AnswerQuestion r);
boost::asio::awaitable<void> bridge_discuss_question(dispatch::App& app, std::shared_ptr<BridgeManager> m,
                                                     DeviceAddress to, req::DiscussQuestion r);
boost::asio::awaitable<void> bridge_interrupt_task(dispatch::App& app, int64_t task_id);

// Carries each of the task's stored `settings` (task columns) to its live session through
// the task's driver; a session that refuses one is ended, so the next message starts one
// with the stored setting. Nothing for a setting without a stored value.
boost::asio::awaitable<void> bridge_apply_given_settings(dispatch::App& app, std::shared_ptr<store::StoreHandle> store,
                                                         int64_t task_id, std::vector<std::string> settings);

// One page of the task's history with its status, the prompt the agent waits on, its
// last usage, its workflow runs and the live process's background tasks. Every family's
// history comes from its own driver. Always answers ok: what cannot be read is left out
// of the snapshot.
boost::asio::awaitable<void> bridge_open_task(dispatch::App& app, std::shared_ptr<BridgeManager> m, DeviceAddress to,
                                              req::OpenTask r);
// The transcript of one workflow agent as device segments; [] when there is none, or the
// agent id could not name a file.
boost::asio::awaitable<void> bridge_read_agent_transcript(dispatch::App& app, std::shared_ptr<BridgeManager> m,
                                                          DeviceAddress to, req::ReadWorkflowAgentTranscript r);

}  // namespace tw::bridge
