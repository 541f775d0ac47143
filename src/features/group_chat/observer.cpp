// The task-event observer: every display event of every task passes here. Events of
// member tasks are forwarded to the chat's window channel (text and thinking merged and
// held back), build the member's reply, track waiting and the context ratio, and end
// the turn on `result`.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "features/group_chat/manager.h"
#include "store/providers.h"

namespace tw::group_chat {

namespace asio = boost::asio;
namespace ev = session::ev;

namespace {

enum class Stream { kNone, kText, kThinking };

struct Streamed {
  Stream stream = Stream::kNone;
  const std::string* text = nullptr;
  const std::optional<std::string>* parent = nullptr;
};

Streamed streamed(const session::DisplayEvent& e) {
  if (auto* a = std::get_if<ev::AssistantText>(&e)) return {Stream::kText, &a->text, &a->parent_tool_use_id};
  if (auto* a = std::get_if<ev::AssistantDelta>(&e)) return {Stream::kText, &a->text, &a->parent_tool_use_id};
  if (auto* a = std::get_if<ev::ThinkingDelta>(&e)) return {Stream::kThinking, &a->text, &a->parent_tool_use_id};
  if (auto* a = std::get_if<ev::Thinking>(&e)) return {Stream::kThinking, &a->text, &a->parent_tool_use_id};
  return {};
}

// What a held chunk is queued as: deltas become whole text or thinking events.
session::DisplayEvent held_form(const Streamed& s) {
  if (s.stream == Stream::kText) return ev::AssistantText{*s.text, *s.parent};
  return ev::Thinking{*s.text, *s.parent};
}

std::string* held_text(session::DisplayEvent& e) {
  if (auto* a = std::get_if<ev::AssistantText>(&e)) return &a->text;
  if (auto* a = std::get_if<ev::Thinking>(&e)) return &a->text;
  return nullptr;
}

// Counts Unicode scalar values; answers the byte offset of the n-th, or npos.
size_t offset_of_scalar(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) return i;
    ++count;
  }
  return std::string_view::npos;
}

}  // namespace

void append_segment_event(std::vector<store::GroupSegment>& segments, const session::DisplayEvent& e) {
  Streamed s = streamed(e);
  if (s.stream == Stream::kText) {
    if (!segments.empty() && segments.back().kind == store::GroupSegment::Kind::kText) segments.back().text += *s.text;
    else segments.push_back(store::GroupSegment::text_run(*s.text));
    return;
  }
  if (auto* u = std::get_if<ev::ToolUse>(&e)) {
    store::GroupSegment t;
    t.kind = store::GroupSegment::Kind::kTool;
    t.tool_use_id = u->tool_use_id;
    t.name = u->name;
    t.input = nlohmann::ordered_json::parse(u->input->dump());
    t.status = "running";
    segments.push_back(std::move(t));
    return;
  }
  if (auto* r = std::get_if<ev::ToolResult>(&e)) {
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
      if (it->kind != store::GroupSegment::Kind::kTool || it->tool_use_id != r->tool_use_id) continue;
      it->status = r->is_error ? "err" : "ok";
      it->is_error = r->is_error;
      size_t cut = offset_of_scalar(r->content, 10000);
      it->result = cut == std::string_view::npos ? r->content : r->content.substr(0, cut) + "…(截断)";
      return;
    }
  }
}

void trim_segments(std::vector<store::GroupSegment>& segments) {
  auto first = std::find_if(segments.begin(), segments.end(),
                            [](const auto& s) { return s.kind == store::GroupSegment::Kind::kText; });
  auto last = std::find_if(segments.rbegin(), segments.rend(),
                           [](const auto& s) { return s.kind == store::GroupSegment::Kind::kText; });
  // Leading white space off the first run, trailing off the last: trimming both ends of a
  // run trims the inner end too, so each end is trimmed by a sentinel on the other side.
  if (first != segments.end()) {
    std::string t = store::trim_unicode(first->text + "x");
    first->text = t.substr(0, t.size() - 1);
  }
  if (last != segments.rend()) {
    std::string t = store::trim_unicode("x" + last->text);
    last->text = t.substr(1);
  }
  std::erase_if(segments, [](const auto& s) { return s.kind == store::GroupSegment::Kind::kText && s.text.empty(); });
}

std::vector<std::pair<int64_t, session::DisplayEvent>> drain_due_group_events(
    std::unordered_map<int64_t, std::deque<PendingGroupEvent>>& pending, MonoTime now) {
  std::vector<std::pair<int64_t, session::DisplayEvent>> out;
  for (auto it = pending.begin(); it != pending.end();) {
    auto& q = it->second;
    while (!q.empty() && std::max(now - q.front().queued_at, MonoTime::duration::zero()) >= kHoldBack) {
      out.emplace_back(it->first, std::move(q.front().event));
      q.pop_front();
    }
    it = q.empty() ? pending.erase(it) : std::next(it);
  }
  return out;
}

void GroupChatManager::emit_group_event(const MemberLink& link, const session::DisplayEvent& e) {
  if (!app_) return;
  try {
    // The event's own text goes in as written, keeping its fixed field order.
    std::string payload = "{\"groupId\":" + std::to_string(link.group_id) + ",\"memberId\":";
    json::write_string(payload, link.member_id);
    payload += ",\"event\":" + session::serialize_display_event(e) + "}";
    app_->events().emit_text("groupchat/" + std::to_string(link.group_id), std::move(payload));
  } catch (const std::exception& err) {
    log_line("[group_chat]", std::string("member event not sent: ") + err.what());
  }
}

void GroupChatManager::flush_due_events() {
  std::vector<std::pair<int64_t, session::DisplayEvent>> due;
  {
    std::lock_guard lock(mu_);
    due = drain_due_group_events(state_.pending_events, clock_());
  }
  for (auto& [task, e] : due) {
    if (auto link = task_member_link(task)) emit_group_event(*link, e);
  }
}

void GroupChatManager::start_flush_loop() {
  if (!app_) return;
  std::weak_ptr<GroupChatManager> weak = shared_from_this();
  asio::co_spawn(
      app_->io(),
      [weak, &io = app_->io()]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
          next += kFlushPeriod;
          timer.expires_at(next);
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          auto self = weak.lock();
          if (!self) co_return;
          try {
            self->flush_due_events();
          } catch (const std::exception& e) {
            log_line("[group_chat]", std::string("flush failed: ") + e.what());
          }
          std::lock_guard lock(self->mu_);
          if (self->state_.pending_events.empty()) {
            self->state_.flushing = false;
            co_return;
          }
        }
      },
      asio::detached);
}

void GroupChatManager::on_task_event(int64_t task_id, const session::DisplayEvent& e) {
  auto link = task_member_link(task_id);
  if (!link) return;
  const Streamed s = streamed(e);

  // Forwarding: merge streamed text and thinking per task, release what is due or what an
  // event of another kind must not overtake.
  if (app_) {
    std::vector<session::DisplayEvent> ready;
    bool start_flushing = false;
    {
      std::lock_guard lock(mu_);
      MonoTime now = clock_();
      auto& q = state_.pending_events[task_id];
      while (!q.empty() && now - q.front().queued_at >= kHoldBack) {
        ready.push_back(std::move(q.front().event));
        q.pop_front();
      }
      if (s.stream != Stream::kNone) {
        bool merged = false;
        if (!q.empty()) {
          Streamed last = streamed(q.back().event);
          if (last.stream == s.stream && *last.parent == *s.parent) {
            *held_text(q.back().event) += *s.text;
            merged = true;
          }
        }
        if (!merged) q.push_back({held_form(s), now});
      } else {
        for (auto& p : q) ready.push_back(std::move(p.event));
        q.clear();
        ready.push_back(e);
      }
      if (q.empty()) state_.pending_events.erase(task_id);
      start_flushing = !state_.pending_events.empty() && !std::exchange(state_.flushing, true);
    }
    if (start_flushing) start_flush_loop();
    for (const auto& r : ready) emit_group_event(*link, r);
  }

  // Bookkeeping.
  const bool top = s.stream != Stream::kNone ? !s.parent->has_value() : true;
  if (s.stream == Stream::kText && top) {
    std::lock_guard lock(mu_);
    state_.reply_text[task_id] += *s.text;
    append_segment_event(state_.reply_segments[task_id], e);
  } else if (s.stream == Stream::kThinking && top) {
    std::lock_guard lock(mu_);
    state_.reply_thinking[task_id] += *s.text;
  } else if (auto* u = std::get_if<ev::ToolUse>(&e)) {
    if (u->parent_tool_use_id) return;
    std::lock_guard lock(mu_);
    append_segment_event(state_.reply_segments[task_id], e);
  } else if (auto* r = std::get_if<ev::ToolResult>(&e)) {
    if (r->parent_tool_use_id) return;
    std::lock_guard lock(mu_);
    append_segment_event(state_.reply_segments[task_id], e);
  } else if (std::holds_alternative<ev::AskUserQuestion>(e)) {
    std::lock_guard lock(mu_);
    if (auto it = state_.runtimes.find(link->group_id); it != state_.runtimes.end()) mark_member_waiting(it->second, link->member_id);
  } else if (auto* p = std::get_if<ev::PermissionRequest>(&e)) {
    bool yolo = false;
    try {
      yolo = store::get_group_chat(*store_->lock(), link->group_id).yolo;
    } catch (const std::exception& err) {
      log_line("[group_chat]",
               "group " + std::to_string(link->group_id) + " unreadable, the user answers: " + err.what());
    }
    if (yolo && app_ && services_.allow_permission) {
      auto allow = services_.allow_permission;
      spawn([allow, task_id, request = p->request_id]() -> asio::awaitable<void> {
        try {
          co_await allow(task_id, request);
        } catch (const std::exception&) {
          // an answer that could not be given leaves the prompt to the user
        }
      });
      return;
    }
    std::lock_guard lock(mu_);
    if (auto it = state_.runtimes.find(link->group_id); it != state_.runtimes.end()) mark_member_waiting(it->second, link->member_id);
  } else if (std::holds_alternative<ev::InteractionResolved>(e)) {
    std::lock_guard lock(mu_);
    if (auto it = state_.runtimes.find(link->group_id); it != state_.runtimes.end()) it->second.waiting.erase(link->member_id);
  } else if (auto* n = std::get_if<ev::SystemNote>(&e)) {
    if (n->level != std::optional<std::string>("error")) return;
    std::lock_guard lock(mu_);
    state_.reply_errors[task_id] = n->text;
  } else if (auto* u = std::get_if<ev::UsageReport>(&e)) {
    const auto& us = u->usage;
    std::lock_guard lock(mu_);
    double window = kDefaultContextWindow;
    if (auto it = state_.context_windows.find(task_id); it != state_.context_windows.end()) {
      window = static_cast<double>(it->second);
    }
    state_.context_ratios[task_id] =
        us.used_ratio ? *us.used_ratio
                      : static_cast<double>(us.input_tokens + us.cache_creation_input_tokens +
                                            us.cache_read_input_tokens + us.output_tokens) /
                            window;
  } else if (auto* r = std::get_if<ev::Result>(&e)) {
    {
      std::lock_guard lock(mu_);
      if (state_.stopped_tasks.erase(task_id)) return;  // the stop path closed this turn already
    }
    finish_member_turn(task_id, link->group_id, link->member_id, r->is_error);
  }
}

}  // namespace tw::group_chat
