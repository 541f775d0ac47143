# Kimi Code wire logs (raw lines, -nR).
reduce (inputs as $line | ($line | fromjson? // empty) | select(type == "object")
        | {main: (input_filename | test("/agents/main/wire\\.jsonl$")), j: .}) as $r
  ({};
   $r.j as $j
   | ([$j.time | ms_key] | first) as $key
   | if $key == null then .
     elif $j.type == "usage.record" then
       (if $r.main then add_message($key.date) else .[$key.date] = (.[$key.date] // empty_day) end)
       | ($j.usage | if type == "object" then . else {} end) as $u
       | [($u.inputOther | count), ($u.output | count), ($u.inputCacheRead | count), ($u.inputCacheCreation | count)] as $n
       | ($j.model | if . == "__kimi_env_model__" then null else . end | model_or_unknown) as $model
       | if ($n | add) == 0 then . else add_tokens($key; $model; $n[0]; $n[1]; $n[2]; $n[3]) end
     elif $j.type == "turn.prompt" and $r.main and ($j.origin | type == "object") and $j.origin.kind == "user" then
       add_message($key.date)
     else . end)
