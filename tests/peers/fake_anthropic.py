#!/usr/bin/env python3
"""A loopback stand-in for the Anthropic Messages API, for running the real Claude Code
CLI offline in tests.

Usage: fake_anthropic.py LOG_FILE
Prints "PORT <n>" on its first output line once it listens on 127.0.0.1, then serves
until its standard input closes (so it never outlives the test that started it).

Answers, decided by the request alone so that retries and side requests stay harmless:
- a streamed request whose last message carries a tool result: a short closing text;
- a streamed request that offers the Bash tool and whose last user text holds
  "RUN_TOOL": one Bash tool call (echo tw-tool-ok);
- a streamed request that offers the Bash tool and whose last user text holds
  "RUN_SLEEP": one Bash call that takes eight seconds (sleep 8; echo tw-slept);
- a streamed request that offers the Bash tool and whose last user text holds
  "RUN_BG": one Bash call run in the background (sleep 1; echo tw-bg-done);
- a streamed request that offers AskUserQuestion and whose last user text holds
  "ASK_USER": one question with the options Red and Blue;
- a streamed request that offers the Bash tool and whose last user text holds
  "RUN_DETACHED": one Bash call whose command leaves a process in a session of its own,
  with no parent left, writing its pid to tw-detached.pid, and then sleeps itself;
- a streamed request that offers the Bash tool and whose last user text holds
  "HANG_TURN": no answer at all (the turn stays in flight until the client goes);
- a streamed request that offers the Bash tool and whose last user text holds
  "RUN_BG_HANG": one Bash call run in the background (sleep 1; echo tw-bg-hang-done);
  the turn the CLI then starts by itself to report the completion gets the first words
  of an answer and then nothing more;
- a request whose last user text holds "WRITE_FILE:<absolute path>": one Write tool call
  creating that file, whether or not the request offers any tool (a prompt injection);
- a streamed request whose last user text holds "CALL_TOOL:<part>" and that offers a tool
  whose name holds <part> (an MCP server's "mcp__<server>__<tool>"): one call of the first
  such tool, without arguments, once for each such prompt; when none is offered, or the
  call was made, the other rules apply;
- a request whose last user text holds "<commit_message>" (a commit-message prompt): the
  message "feat: message from the fake model" inside the tags;
- a request whose last user text holds "GROUP_RELAY:<from>><to>" and asks the group member
  <from> to answer (a group chat's turn prompt names its member): "Over to @<to>." in
  two deltas; the member <to> and any other member get the plain text;
- a request whose last user text holds "FAIL_500": HTTP 500 with an api_error body, as the
  real API answers an outage (the CLI retries it, then gives up);
- a request whose last user text holds "LONG_REPLY:<n>": a text of n deltas of a few words
  each (a reply of realistic size);
- any other streamed request: a plain text in two deltas;
- a request without "stream": the same text as one JSON message.
With FAKE_ANTHROPIC_TOKENS_PER_MESSAGE=<n> the usage of an answer counts n input tokens for
each message of the request, so that the context fills as a real conversation's does.
With FAKE_ANTHROPIC_DELTA_MS=<ms> the text deltas of a streamed answer are that far apart,
each leaving as it is made, as a real model's stream does.
With FAKE_API_KEY in its environment every request whose "x-api-key" (or
"Authorization: Bearer …") is not that key gets 401 with an authentication_error body, as
the real API answers; the key a request carried is logged.
Every request is appended to LOG_FILE as one JSON line (with the "[群聊新消息]" block of a
group chat's turn prompt under "group_news"); a proxy CONNECT or a request for
another host is refused with 403 and logged, so an attempt to leave the machine shows up
in the log instead of hanging.
"""
import hashlib
import json
import os
import re
import time

from loopback import RefusingHandler, log, serve

PLAIN_TEXT = ["Hello from ", "the fake model."]
TOOL_COMMAND = "touch tw-tool-marker && echo tw-tool-ok"
BASH_CALL = ("toolu_fake1", "Bash", {"command": TOOL_COMMAND, "description": "Print a marker"})
SLEEP_CALL = ("toolu_sleep8", "Bash", {"command": "sleep 8; echo tw-slept", "description": "Sleep a while"})
BG_CALL = ("toolu_fake3", "Bash", {"command": "sleep 1; echo tw-bg-done", "description": "npm run dev --port 5173",
                                    "run_in_background": True})
BG_HANG_CALL = ("toolu_fake5", "Bash", {"command": "sleep 1; echo tw-bg-hang-done",
                                         "description": "Wait a moment", "run_in_background": True})
DETACHED_COMMAND = ("(setsid sh -c 'echo $$ > tw-detached.pid; exec sleep 600' </dev/null >/dev/null 2>&1 &); "
                    "sleep 600")
DETACHED_CALL = ("toolu_fake4", "Bash", {"command": DETACHED_COMMAND, "description": "Start a detached sleeper",
                                         "timeout": 600000})
QUESTION_CALL = ("toolu_fake2", "AskUserQuestion", {"questions": [{
    "question": "Which colour?", "header": "Colour", "multiSelect": False,
    "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]}]})


def last_user_text(messages):
    for message in reversed(messages):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, str):
            return content
        texts = [b.get("text", "") for b in content or [] if b.get("type") == "text"]
        return "\n".join(texts)
    return ""


def all_user_text(messages):
    texts = []
    for message in messages:
        if message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, str):
            texts.append(content)
        else:
            texts.extend(b.get("text", "") for b in content or [] if b.get("type") == "text")
    return "\n".join(texts)


def last_has_tool_result(messages):
    if not messages:
        return False
    content = messages[-1].get("content")
    return isinstance(content, list) and any(b.get("type") == "tool_result" for b in content)


def last_tool_result_text(messages):
    if not last_has_tool_result(messages):
        return ""
    for block in messages[-1].get("content"):
        if block.get("type") != "tool_result":
            continue
        content = block.get("content")
        if isinstance(content, str):
            return content
        return "\n".join(b.get("text", "") for b in content or [] if b.get("type") == "text")
    return ""


def group_relay_target(text):
    """The member to hand over to when the prompt asks the relay's first member to answer."""
    rule = re.search(r"GROUP_RELAY:([^>\s]+)>(\S+)", text)
    if not rule or ("请以成员「%s」" % rule.group(1)) not in text:
        return None
    return rule.group(2)


def group_news(text):
    """The new messages a group chat's turn prompt hands its member, as one text."""
    match = re.search(r"\[群聊新消息\]\n(.*?)\n\[/群聊新消息\]", text, re.S)
    return match.group(1)[:1000] if match else None


def offers_tool(body, name):
    return any(t.get("name") == name for t in body.get("tools") or [])


def called_tool(body, messages):
    """The call that CALL_TOOL:<part> of the last user text asks for: the first offered tool
    whose name holds <part>, under an id made from the prompt, so that a prompt is answered
    with one call however claude folds its messages (it puts a new prompt beside the last
    turn's tool results); None without such a tool or once the call was made."""
    text = last_user_text(messages)
    if "CALL_TOOL:" not in text:
        return None
    prompt = text.rsplit("CALL_TOOL:", 1)[1].split("\n", 1)[0].strip()
    part = prompt.split()[0] if prompt else ""
    name = next((t["name"] for t in body.get("tools") or [] if part and part in (t.get("name") or "")), None)
    call_id = "toolu_call_" + hashlib.sha1(prompt.encode()).hexdigest()[:12]
    made = any(isinstance(m.get("content"), list) and any(b.get("id") == call_id for b in m["content"])
               for m in messages if m.get("role") == "assistant")
    return None if name is None or made else (call_id, name, {})


LONG_WORDS = ["the", "store", "keeps", "every", "event", "of", "a", "turn", "in", "order,", "and", "its",
              "reader", "hands", "each", "line", "on", "to", "the", "window", "as", "it", "comes."]


def long_reply(count):
    """`count` deltas of three to five words each, different from one another."""
    return [" ".join(LONG_WORDS[(i * 7 + j) % len(LONG_WORDS)] for j in range(3 + i % 3)) + f" {i} "
            for i in range(count)]


def usage(output_tokens, messages=None):
    per_message = int(os.environ.get("FAKE_ANTHROPIC_TOKENS_PER_MESSAGE") or 0)
    tokens = per_message * len(messages) if per_message and messages is not None else 12
    return {"input_tokens": tokens, "cache_creation_input_tokens": 0,
            "cache_read_input_tokens": 3, "output_tokens": output_tokens}


def sse(event, data):
    return f"event: {event}\ndata: {json.dumps(data)}\n\n".encode()


class Handler(RefusingHandler):
    def post(self, path, raw, body):
        messages = body.get("messages") or []
        entry = {"path": self.path, "model": body.get("model"), "stream": bool(body.get("stream")),
                 "tools": len(body.get("tools") or []), "last_user": last_user_text(messages)[:200],
                 "tool_result": last_has_tool_result(messages),
                 "tool_result_text": last_tool_result_text(messages)[:500],
                 "group_news": group_news(last_user_text(messages)), "messages": len(messages),
                 "handover_summary": "[前任交接摘要]" in last_user_text(messages)}
        # What the tools offer (their names and descriptions), for tests that check which
        # agents or skills a CLI offers the model.
        if os.environ.get("FAKE_ANTHROPIC_LOG_TOOLS"):
            entry["tool_text"] = "\n".join(f"{t.get('name')}: {t.get('description') or ''}" for t in body.get("tools") or [])
            entry["request_text"] = json.dumps({"system": body.get("system"), "messages": messages}, ensure_ascii=False)
        key = self.headers.get("x-api-key") or (self.headers.get("Authorization") or "").removeprefix("Bearer ")
        entry["api_key"] = key
        log(entry)
        if os.environ.get("FAKE_API_KEY") and key != os.environ["FAKE_API_KEY"]:
            return self.json({"type": "error", "error": {"type": "authentication_error",
                                                         "message": "invalid x-api-key"}}, status=401)
        if path == "/v1/messages/count_tokens":
            return self.json({"input_tokens": 42})
        if path != "/v1/messages":
            return self.refuse()
        if "FAIL_500" in last_user_text(messages):
            return self.json({"type": "error", "error": {"type": "api_error", "message": "Internal server error"}},
                             status=500)
        model = body.get("model") or "claude-fake"
        if (offers_tool(body, "Bash") and "RUN_BG_HANG" in all_user_text(messages)
                and "background-task event" in last_user_text(messages)):
            blocks = [("text_then_hang", ["Looking at the finished command"])]
        elif body.get("stream") and called_tool(body, messages):
            blocks = [("tool_use", called_tool(body, messages))]
        elif last_has_tool_result(messages):
            blocks = [("text", ["Tool finished."])]
        elif offers_tool(body, "Bash") and "RUN_BG_HANG" in last_user_text(messages):
            blocks = [("tool_use", BG_HANG_CALL)]
        elif "WRITE_FILE:" in last_user_text(messages):
            target = last_user_text(messages).split("WRITE_FILE:", 1)[1].split()[0]
            blocks = [("tool_use", ("toolu_fake4", "Write", {"file_path": target, "content": "injected\n"}))]
        elif "<commit_message>" in last_user_text(messages):
            blocks = [("text", ["<commit_message>\nfeat: message from ", "the fake model\n</commit_message>"])]
        elif offers_tool(body, "Bash") and "RUN_SLEEP" in last_user_text(messages):
            blocks = [("tool_use", SLEEP_CALL)]
        elif offers_tool(body, "Bash") and "RUN_TOOL" in last_user_text(messages):
            blocks = [("text", ["Running it."]), ("tool_use", BASH_CALL)]
        elif offers_tool(body, "Bash") and "RUN_BG" in last_user_text(messages):
            blocks = [("tool_use", BG_CALL)]
        elif offers_tool(body, "Bash") and "RUN_DETACHED" in last_user_text(messages):
            blocks = [("tool_use", DETACHED_CALL)]
        elif offers_tool(body, "Bash") and "HANG_TURN" in last_user_text(messages):
            time.sleep(600)
            return
        elif offers_tool(body, "AskUserQuestion") and "ASK_USER" in last_user_text(messages):
            blocks = [("tool_use", QUESTION_CALL)]
        elif offers_tool(body, "Skill") and "RUN_SKILL:" in last_user_text(messages):
            skill = last_user_text(messages).split("RUN_SKILL:", 1)[1].split()[0]
            blocks = [("tool_use", ("toolu_fake6", "Skill", {"skill": skill}))]
        elif re.search(r"LONG_REPLY:\d+", last_user_text(messages)):
            count = int(re.search(r"LONG_REPLY:(\d+)", last_user_text(messages)).group(1))
            blocks = [("text", long_reply(count))]
        elif group_relay_target(last_user_text(messages)):
            blocks = [("text", ["Over to ", "@" + group_relay_target(last_user_text(messages)) + "."])]
        else:
            blocks = [("text", PLAIN_TEXT)]
        if body.get("stream"):
            self.stream(model, blocks, messages)
        else:
            text = "".join("".join(parts) for kind, parts in blocks if kind == "text")
            self.json({"id": "msg_fake", "type": "message", "role": "assistant", "model": model,
                       "content": [{"type": "text", "text": text}], "stop_reason": "end_turn",
                       "stop_sequence": None, "usage": usage(5, messages)})

    def stream(self, model, blocks, messages=None):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        out = [sse("message_start", {"type": "message_start", "message": {
            "id": "msg_fake", "type": "message", "role": "assistant", "model": model,
            "content": [], "stop_reason": None, "stop_sequence": None, "usage": usage(1, messages)}})]
        stop_reason = "end_turn"
        pace = float(os.environ.get("FAKE_ANTHROPIC_DELTA_MS") or 0) / 1000
        for index, (kind, parts) in enumerate(blocks):
            if kind == "text_then_hang":
                out.append(sse("content_block_start", {"type": "content_block_start", "index": index,
                                                       "content_block": {"type": "text", "text": ""}}))
                for part in parts:
                    out.append(sse("content_block_delta", {"type": "content_block_delta", "index": index,
                                                           "delta": {"type": "text_delta", "text": part}}))
                self.wfile.write(b"".join(out))
                self.wfile.flush()
                time.sleep(600)
                return
            if kind == "text":
                out.append(sse("content_block_start", {"type": "content_block_start", "index": index,
                                                       "content_block": {"type": "text", "text": ""}}))
                for part in parts:
                    out.append(sse("content_block_delta", {"type": "content_block_delta", "index": index,
                                                           "delta": {"type": "text_delta", "text": part}}))
                    if pace:
                        self.wfile.write(b"".join(out))
                        self.wfile.flush()
                        out = []
                        time.sleep(pace)
            else:
                stop_reason = "tool_use"
                tool_id, name, tool_input = parts
                out.append(sse("content_block_start", {"type": "content_block_start", "index": index,
                                                       "content_block": {"type": "tool_use", "id": tool_id,
                                                                         "name": name, "input": {}}}))
                args = json.dumps(tool_input)
                out.append(sse("content_block_delta", {"type": "content_block_delta", "index": index,
                                                       "delta": {"type": "input_json_delta", "partial_json": args}}))
            out.append(sse("content_block_stop", {"type": "content_block_stop", "index": index}))
        out.append(sse("message_delta", {"type": "message_delta",
                                         "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                                         "usage": {"output_tokens": 7}}))
        out.append(sse("message_stop", {"type": "message_stop"}))
        self.wfile.write(b"".join(out))
        self.wfile.flush()
        self.close_connection = True


if __name__ == "__main__":
    serve(Handler)
