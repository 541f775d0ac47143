// The send entry: `send_message` and its internal twin `send_message_inner` (scheduler,
// board, bots, bridge, group chats) and the `task/status` emitter every sender uses. The
// pure launch helpers that pick a turn's provider, model and proxy come with
// drivers/launch/launch.h. Everything returned is owned by the caller; the only long-lived
// objects are the ones install() manages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/dispatch.h"
#include "dispatch/state.h"
#include "drivers/codex/codex.h"
#include "drivers/driver/driver.h"
#include "drivers/launch/launch.h"
#include "session/session.h"
#include "store/store.h"

namespace tw::send {

// ---------------------------------------------------------------------------------------
// Send entry

// What other subsystems lend the send entry, managed as state (install() registers a
// default). An empty member means the subsystem is not there.
struct SendHooks {
  // The terminal (TUI) mode holds the task: the send refuses. Empty: never held.
  std::function<bool(int64_t task_id)> tui_holds_task;
  // The global proxy (the dependency manager's setting, else the system's). Empty: the
  // system's proxy variables of this process.
  std::function<std::optional<ProxyEnv>()> global_proxy;
};

inline constexpr std::string_view kTuiHoldsText =
    "该任务正由终端模式持有:请先返回终端结束会话,或等待其空闲后自动结束";

// "task/status" {taskId, status} to the window; a failure to emit is ignored.
void emit_task_status(dispatch::App& app, int64_t task_id, store::TaskStatus status);

// The send body. Fails with the AppError the window shows. Whatever step fails, the task
// is never left stored (or shown) running without a live turn.
boost::asio::awaitable<void> send_message_inner(dispatch::App& app, state::AppState& st, int64_t task_id,
                                                const std::vector<session::MessagePart>& parts,
                                                const std::vector<session::DisplaySegment>& segments,
                                                std::optional<uint32_t> user_ordinal);

// The global proxy (the dependency manager's setting, else the system's variables).
std::optional<ProxyEnv> global_proxy_for_send(dispatch::App& app);

// The Codex branch of the send entry (launch, pins, direct catalog, checkpoint, turn).
boost::asio::awaitable<void> send_codex(dispatch::App& app, state::AppState& st, int64_t task_id,
                                        const std::vector<session::MessagePart>& parts,
                                        const std::vector<session::DisplaySegment>& segments,
                                        std::optional<uint32_t> user_ordinal);
// The task's Codex launch as a send would make it, without a turn: no pins stored and
// nothing emitted (fork and edit-and-resend start their short-lived server with it).
codex::CodexLaunch prepare_codex_relay_for_task(dispatch::App& app, state::AppState& st, const store::Task& task);
// Thread fork and in-place rollback on a short-lived app-server for the task's launch.
boost::asio::awaitable<std::string> codex_fork_for_task(dispatch::App& app, state::AppState& st, store::Task task,
                                                        std::string cwd, std::string thread, uint32_t through);
boost::asio::awaitable<void> codex_rollback_for_task(dispatch::App& app, state::AppState& st, store::Task task,
                                                     std::string cwd, std::string thread, uint32_t keep);
// Creates, once, the Codex driver and starts its idle reaper.
void install_codex(dispatch::App& app, state::AppState& st, session::TaskEventEmitter& emitter);

// The OpenCode arm of the send entry (send/opencode.cpp): the task's text, folder,
// variables, proxy, model and agent handed to the driver's turn, awaited to its end.
boost::asio::awaitable<void> send_opencode(dispatch::App& app, state::AppState& st, int64_t task_id,
                                           const std::vector<session::MessagePart>& parts);
// The user's variables and the proxy an OpenCode task's server starts with (the same for
// every path that may start it, so none of them replaces another's server).
struct OpencodeServerEnv {
  std::vector<store::EnvVar> env;
  std::optional<ProxyEnv> proxy;
};
OpencodeServerEnv opencode_server_env(dispatch::App& app, store::Conn& conn, const store::Task& task);
// Creates the OpenCode server pool (with its idle reaper) and driver, once.
void install_opencode(dispatch::App& app);

// ---------------------------------------------------------------------------------------
// Pi

// Every part is text, blank or "/compact" after trimming, and one is "/compact".
bool parts_are_compact_command(const std::vector<session::MessagePart>& parts);
// {type "image", data, mimeType} per image part, in order.
nlohmann::json pi_prompt_images(const std::vector<session::MessagePart>& parts);
// One Pi turn: status, checkpoint, provider checks, the process, then "prompt" (or
// "compact"). A failure before the process runs leaves the task in error.
boost::asio::awaitable<void> send_to_pi(dispatch::App& app, state::AppState& st, int64_t task_id,
                                        const std::vector<session::MessagePart>& parts,
                                        std::optional<uint32_t> user_ordinal);
// Starts the Pi driver (managed as pi::PiDriver) unless one is there.
void install_pi(dispatch::App& app);

// ---------------------------------------------------------------------------------------
// Kimi Code and Hermes (ACP)

// The segments as ACP content blocks: text, files ("@path "), commands ("/name "), audio
// transcripts and web elements gathered into text blocks, each image its own block.
nlohmann::json acp_prompt_blocks(const std::vector<session::DisplaySegment>& segments);
// The proxy of the provider the task's model names (Kimi: "provider:<id>:…", falling back
// to the "kimi-oauth" row; Hermes: the text before the first "/").
std::optional<ProxyEnv> acp_prompt_proxy_env(std::span<const store::ModelProvider> rows, store::CliKind family,
                                             const std::optional<std::string>& model,
                                             const std::optional<ProxyEnv>& global);
// One ACP turn: status, checkpoint, the agent process, then session/prompt. Refuses a
// second turn while one runs; a failure from the process on leaves the task in error.
boost::asio::awaitable<void> send_to_acp(dispatch::App& app, state::AppState& st, int64_t task_id,
                                         const std::vector<session::DisplaySegment>& segments,
                                         std::optional<uint32_t> user_ordinal, store::CliKind family);
// Starts the ACP driver (managed as acp::AcpDriver) unless one is there.
void install_acp(dispatch::App& app);

// Registers `send_message`.
void register_commands(dispatch::Dispatcher& d);

// Creates, once, what the send and respond paths need at run time: the per-task event
// emitter (session::TaskEventEmitter), the default SendHooks and the drivers of the
// families whose branches are still here. Call after AppState is managed; objects already
// managed are kept.
void install(dispatch::App& app);

}  // namespace tw::send
