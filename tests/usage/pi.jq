# Pi session files (raw lines, -nR).
reduce (inputs as $line | ($line | fromjson? // empty) | select(type == "object" and .type == "message")) as $j
  ({};
   ([$j.timestamp | select(type == "string") | day_key] | first) as $key
   | ($j.message | if type == "object" then . else {} end) as $m
   | if $key == null then .
     elif $m.role == "user" then add_message($key.date)
     elif $m.role == "assistant" then
       ($m.usage | if type == "object" then . else {} end) as $u
       | [($u.input | count), ($u.output | count), ($u.cacheRead | count), ($u.cacheWrite | count)] as $n
       | if ($n | add) == 0 then .
         else add_message($key.date) | add_tokens($key; $m.model | model_or_unknown; $n[0]; $n[1]; $n[2]; $n[3]) end
     else . end)
