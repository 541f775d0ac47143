#!/usr/bin/env bash
# The usage totals of a home folder, computed by jq from the same session files the
# backend's usage scan reads: {"claude": {date: day}, "codex": …, "kimi": …, "pi": …},
# a day being {hour_tokens, models: {name: {input, output, cache_read, cache_creation}},
# message_count}. Local days follow TZ.
#   usage_totals.sh HOME [DATA_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
home=$1
data=${2:-}
run() {  # run <program> <files…>: one jq over all files, lines read raw
  local program=$1
  shift
  if [ $# -eq 0 ]; then echo '{}'; return; fi
  jq -nR -c --argjson pinned '{}' -L "$here" "include \"common\"; $(cat "$here/$program")" "$@"
}
# find does not follow links to folders, as the scan does not.
mapfile -t claude < <(find "$home/.claude/projects" -mindepth 2 -maxdepth 2 -type f -name '*.jsonl' ! -name '*.segments.jsonl' 2>/dev/null;
                      find "$home/.claude/projects" -mindepth 4 -maxdepth 4 -type f -path '*/subagents/*.jsonl' 2>/dev/null)
roots=("$home/.codex/sessions")
[ -n "$data" ] && roots+=("$data/codex-relay-home/sessions")
mapfile -t codex < <(find "${roots[@]}" -type f -name 'rollout-*.jsonl' 2>/dev/null || true)
mapfile -t kimi < <(find "$home/.kimi-code/sessions" -mindepth 5 -maxdepth 5 -type f -path '*/agents/*/wire.jsonl' 2>/dev/null)
mapfile -t pi < <(find "$home/.pi/agent/sessions" -mindepth 2 -maxdepth 2 -type f -name '*.jsonl' 2>/dev/null)
# A file that is not valid UTF-8 throughout counts for nothing, as in the scan.
utf8_only() {
  local f
  for f in "$@"; do iconv -f UTF-8 -t UTF-8 "$f" >/dev/null 2>&1 && printf '%s\n' "$f"; done
  return 0
}
mapfile -t claude < <(utf8_only "${claude[@]}")
mapfile -t codex < <(utf8_only "${codex[@]}")
mapfile -t kimi < <(utf8_only "${kimi[@]}")
mapfile -t pi < <(utf8_only "${pi[@]}")
jq -n -c --argjson claude "$(run claude.jq "${claude[@]}")" --argjson codex "$(run codex.jq "${codex[@]}")" \
  --argjson kimi "$(run kimi.jq "${kimi[@]}")" --argjson pi "$(run pi.jq "${pi[@]}")" \
  '{claude: $claude, codex: $codex, kimi: $kimi, pi: $pi}'
