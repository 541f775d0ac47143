#!/usr/bin/env bash
# The usage totals of a home folder the way one would get them with jq by hand: per family,
# one `jq` that picks the counted fields out of each line on its own (no state kept from
# line to line), piped into one `jq -s` that dedups and sums what the first one picked out.
# Same rules and output as tests/usage/usage_totals.sh (whose shared definitions it uses):
#   {"claude": {date: day}, "codex": …, "kimi": …, "pi": …}, a day being {hour_tokens,
#   models: {name: {input, output, cache_read, cache_creation}}, message_count}; local days
#   follow TZ. Codex relay pins are not read (the benchmark's home has none).
#   usage_pipeline.sh HOME
set -euo pipefail
lib=$(cd "$(dirname "$0")/../../tests/usage" && pwd)
home=$1

# Lines of entries [date, hour, messages, model or null (no tokens), [in, out, cache_read,
# cache_creation]] -> {date: day}.
sum_days='
  group_by(.[0])
  | map({key: .[0][0], value: (
      map(select(.[3] != null)) as $t
      | {hour_tokens: [range(24) as $h | [$t[] | select(.[1] == $h) | .[4][0] + .[4][1]] | add // 0],
         models: ($t | group_by(.[3]) | map({key: .[0][3], value:
                    {input: (map(.[4][0]) | add), output: (map(.[4][1]) | add),
                     cache_read: (map(.[4][2]) | add), cache_creation: (map(.[4][3]) | add)}}) | from_entries),
         message_count: (map(.[2]) | add)})})
  | from_entries'

pick() {  # pick <filter> <files…>: the first stage, over raw lines
  local filter=$1
  shift
  if [ $# -eq 0 ]; then return; fi
  jq -cR -L "$lib" "include \"common\"; fromjson? | select(type == \"object\") | $filter" "$@"
}

# Each picks the kind of line first: the date is parsed only on the lines that count.
claude_pick='
  . as $j | select($j.isMeta != true and ($j.type == "user" or $j.type == "assistant"))
  | ((input_filename | split("/") | .[-2]) == "subagents") as $sub
  | select($sub or ((($j.origin | type == "object") and $j.origin.kind == "task-notification") | not))
  | ($j.message | if type == "object" then . else {} end) as $m
  | if $j.type == "user" then
      select(($sub | not) and ($j.promptId | type == "string"))
      | ([$j.timestamp | select(type == "string") | day_key] | first) as $key | select($key != null)
      | ["p", $j.promptId, $key.date]
    else
      ([$j.timestamp | select(type == "string") | day_key] | first) as $key | select($key != null)
      | ($m.usage | if type == "object" then . else {} end) as $u
      | ["a", ($m.id | if type == "string" then . else null end), $key.date, $key.hour, ($m.model | model_or_unknown),
         $sub, [($u.input_tokens | count), ($u.output_tokens | count), ($u.cache_read_input_tokens | count),
                ($u.cache_creation_input_tokens | count)]]
    end'
# A prompt id and a message id count once, where they first appear.
claude_sum='
  (map(select(.[0] == "p")) | unique_by(.[1]) | map([.[2], null, 1, null, [0, 0, 0, 0]])) as $prompts
  | (map(select(.[0] == "a")) | (map(select(.[1] == null)) + (map(select(.[1] != null)) | unique_by(.[1])))
     | map(if .[5] then select(.[6] | add > 0) | [.[2], .[3], 0, .[4], .[6]] else [.[2], .[3], 1, .[4], .[6]] end)) as $answers
  | $prompts + $answers | '"$sum_days"

codex_pick='
  . as $j | select(($j.type | type) == "string" and ($j.payload | type) == "object")
  | $j.payload as $p
  | def key: [$j.timestamp | select(type == "string") | day_key] | first;
    if $j.type == "event_msg" and $p.type == "token_count" then
      ($p.info | if type == "object" then .total_token_usage else null end) as $t
      | select($t | type == "object")
      | ["t", input_filename, key, [($t.input_tokens | count), ($t.cached_input_tokens | count), ($t.output_tokens | count)]]
    elif $j.type == "event_msg" and ($p.type == "agent_message" or $p.type == "user_message") then
      key as $key | select($key != null) | ["m", input_filename, $key]
    elif $j.type == "turn_context" and ($p.model | type == "string") and $p.model != "" then
      ["c", input_filename, null, $p.model]
    else empty end'
# Token counts are running totals per file: what a line adds is its rise over the last one.
codex_sum='
  def minus($a; $b): if $a > $b then $a - $b else 0 end;
  group_by(.[1])
  | map(foreach .[] as $r ({prev: [0, 0, 0], model: "未知模型", out: null};
          if $r[0] == "c" then .model = $r[3] | .out = null
          elif $r[0] == "m" then .out = [$r[2].date, null, 1, null, [0, 0, 0, 0]]
          else $r[3] as $now
            | minus($now[1]; .prev[1]) as $cached | minus($now[2]; .prev[2]) as $o
            | minus(minus($now[0]; .prev[0]); $cached) as $i
            | .out = (if ($i + $o + $cached) > 0 and $r[2] != null
                      then [$r[2].date, $r[2].hour, 0, .model, [$i, $o, $cached, 0]] else null end)
            | .prev = $now
          end;
          .out | select(. != null)))
  | '"$sum_days"

kimi_pick='
  . as $j | select($j.type == "usage.record" or $j.type == "turn.prompt")
  | ((input_filename | split("/") | .[-3:]) == ["agents", "main", "wire.jsonl"]) as $main
  | ([$j.time | ms_key] | first) as $key | select($key != null)
  | if $j.type == "usage.record" then
      ($j.usage | if type == "object" then . else {} end) as $u
      | [($u.inputOther | count), ($u.output | count), ($u.inputCacheRead | count), ($u.inputCacheCreation | count)] as $n
      | ($j.model | if . == "__kimi_env_model__" then null else . end | model_or_unknown) as $model
      | [$key.date, $key.hour, (if $main then 1 else 0 end), (if ($n | add) == 0 then null else $model end), $n]
    elif $j.type == "turn.prompt" and $main and ($j.origin | type == "object") and $j.origin.kind == "user" then
      [$key.date, $key.hour, 1, null, [0, 0, 0, 0]]
    else empty end'

pi_pick='
  select(.type == "message") | . as $j
  | ($j.message | if type == "object" then . else {} end) as $m
  | select($m.role == "user" or $m.role == "assistant")
  | ([$j.timestamp | select(type == "string") | day_key] | first) as $key | select($key != null)
  | if $m.role == "user" then [$key.date, $key.hour, 1, null, [0, 0, 0, 0]]
    elif $m.role == "assistant" then
      ($m.usage | if type == "object" then . else {} end) as $u
      | [($u.input | count), ($u.output | count), ($u.cacheRead | count), ($u.cacheWrite | count)] as $n
      | select(($n | add) > 0) | [$key.date, $key.hour, 1, ($m.model | model_or_unknown), $n]
    else empty end'

# The same files as usage_totals.sh reads: find does not follow links to folders, and a file
# that is not valid UTF-8 throughout counts for nothing.
utf8_only() {
  local f
  for f in "$@"; do iconv -f UTF-8 -t UTF-8 "$f" >/dev/null 2>&1 && printf '%s\n' "$f"; done
  return 0
}
mapfile -t claude < <(find "$home/.claude/projects" -mindepth 2 -maxdepth 2 -type f -name '*.jsonl' ! -name '*.segments.jsonl' 2>/dev/null;
                      find "$home/.claude/projects" -mindepth 4 -maxdepth 4 -type f -path '*/subagents/*.jsonl' 2>/dev/null)
mapfile -t codex < <(find "$home/.codex/sessions" -type f -name 'rollout-*.jsonl' 2>/dev/null || true)
mapfile -t kimi < <(find "$home/.kimi-code/sessions" -mindepth 5 -maxdepth 5 -type f -path '*/agents/*/wire.jsonl' 2>/dev/null)
mapfile -t pi < <(find "$home/.pi/agent/sessions" -mindepth 2 -maxdepth 2 -type f -name '*.jsonl' 2>/dev/null)
mapfile -t claude < <(utf8_only "${claude[@]}")
mapfile -t codex < <(utf8_only "${codex[@]}")
mapfile -t kimi < <(utf8_only "${kimi[@]}")
mapfile -t pi < <(utf8_only "${pi[@]}")

family() {  # family <pick> <sum> <files…>
  local pick_filter=$1 sum_filter=$2
  shift 2
  pick "$pick_filter" "$@" | jq -s -c "$sum_filter"
}
jq -n -c --argjson claude "$(family "$claude_pick" "$claude_sum" "${claude[@]}")" \
  --argjson codex "$(family "$codex_pick" "$codex_sum" "${codex[@]}")" \
  --argjson kimi "$(family "$kimi_pick" "$sum_days" "${kimi[@]}")" \
  --argjson pi "$(family "$pi_pick" "$sum_days" "${pi[@]}")" \
  '{claude: $claude, codex: $codex, kimi: $kimi, pi: $pi}'
