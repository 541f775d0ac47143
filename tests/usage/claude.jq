# Claude Code transcripts (raw lines, -nR): session transcripts and sub-agent transcripts.
reduce (inputs as $line | ($line | fromjson? // empty) as $j | select($j | type == "object")
        | {sub: (input_filename | test("/subagents/[^/]*$")), j: $j}) as $r
  ({days: {}, ids: {}, prompts: {}};
   $r.j as $j
   | if $j.isMeta == true then .
     elif ($r.sub | not) and ($j.origin | type == "object") and $j.origin.kind == "task-notification" then .
     else
       ([$j.timestamp | select(type == "string") | day_key] | first) as $key
       | ($j.message | if type == "object" then . else {} end) as $m
       | ($m.usage | if type == "object" then . else {} end) as $u
       | [($u.input_tokens | count), ($u.output_tokens | count), ($u.cache_read_input_tokens | count),
          ($u.cache_creation_input_tokens | count)] as $n
       | if ($r.sub | not) and $j.type == "user" then
           if ($j.promptId | type == "string") and $key != null and (.prompts[$j.promptId] | not)
           then .prompts[$j.promptId] = true | .days |= add_message($key.date) else . end
         elif $j.type == "assistant" and $key != null then
           ($m.id | if type == "string" then . else null end) as $id
           | if $id != null and .ids[$id] then .
             else (if $id != null then .ids[$id] = true else . end)
               | if $r.sub then
                   if ($n | add) == 0 then .
                   else .days |= add_tokens($key; $m.model | model_or_unknown; $n[0]; $n[1]; $n[2]; $n[3]) end
                 else .days |= (add_message($key.date) | add_tokens($key; $m.model | model_or_unknown; $n[0]; $n[1]; $n[2]; $n[3]))
                 end
             end
         else . end
     end)
| .days
