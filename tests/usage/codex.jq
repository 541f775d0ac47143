# Codex rollouts (raw lines, -nR), with --argjson pinned {thread id: model}.
def minus($a; $b): if $a > $b then $a - $b else 0 end;
reduce (inputs as $line | ($line | fromjson? // empty) as $j | select($j | type == "object")
        | {f: input_filename, j: $j}) as $r
  ({days: {}, f: null};
   (if .f != $r.f then
      ($r.f | sub("^.*/"; "") | sub("\\.[^.]*$"; "")) as $stem
      | ($stem | if length >= 36 then .[length - 36:] else null end) as $thread
      | .f = $r.f | .prev = [0, 0, 0]
      | .pinned = (if $thread != null then $pinned[$thread] else null end)
      | .model = (.pinned // "未知模型")
    else . end)
   | $r.j as $j
   | ([$j.timestamp | select(type == "string") | day_key] | first) as $key
   | ($j.payload | if type == "object" then . else null end) as $p
   | if ($j.type | type) != "string" or $p == null then .
     elif $j.type == "event_msg" and $p.type == "token_count" then
       ($p.info | if type == "object" then .total_token_usage else null end) as $t
       | if ($t | type) != "object" then .
         else [($t.input_tokens | count), ($t.cached_input_tokens | count), ($t.output_tokens | count)] as $now
           | minus($now[1]; .prev[1]) as $cached
           | minus($now[2]; .prev[2]) as $out
           | minus(minus($now[0]; .prev[0]); $cached) as $in
           | (if ($in + $out + $cached) > 0 and $key != null
              then .model as $model | .days |= add_tokens($key; $model; $in; $out; $cached; 0) else . end)
           | .prev = $now
         end
     elif $j.type == "event_msg" and ($p.type == "agent_message" or $p.type == "user_message") then
       if $key != null then .days |= add_message($key.date) else . end
     elif $j.type == "turn_context" and .pinned == null and ($p.model | type == "string") and $p.model != "" then
       .model = $p.model
     else . end)
| .days
