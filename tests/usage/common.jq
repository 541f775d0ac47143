# Shared by the usage reference programs: the same rules as the backend's usage scan,
# written independently in jq, so that the two can be compared over the same files.

# An RFC 3339 date-time with offset -> {ms, date, hour} in the local zone (TZ); empty
# for anything else.
def day_key:
  (capture("^(?<d>[0-9]{4})-(?<mo>[0-9]{2})-(?<dd>[0-9]{2})[Tt ](?<h>[0-9]{2}):(?<mi>[0-9]{2}):(?<s>[0-9]{2})(?:\\.(?<f>[0-9]+))?(?<z>[Zz]|[+-][0-9]{2}:[0-9]{2})$") // empty)
  | select((.mo|tonumber) >= 1 and (.mo|tonumber) <= 12 and (.h|tonumber) <= 23 and (.mi|tonumber) <= 59
           and (.s|tonumber) <= 60 and (.dd|tonumber) >= 1)
  | . as $c
  | ("\($c.d)-\($c.mo)-\($c.dd)T\($c.h):\($c.mi):\($c.s)Z" | fromdateiso8601) as $sec
  | (if ($c.z|ascii_downcase) == "z" then 0
     else (($c.z[1:3]|tonumber) * 3600 + ($c.z[4:6]|tonumber) * 60) * (if $c.z[0:1] == "-" then -1 else 1 end) end) as $off
  | ($sec - $off) as $u
  | ((($c.f // "") + "000")[0:3] | tonumber) as $frac
  | ($u | localtime) as $lt
  | {ms: ($u * 1000 + $frac), date: ($lt | strftime("%Y-%m-%d")), hour: $lt[3]};

# Unix milliseconds (a JSON integer) -> {ms, date, hour}.
def ms_key:
  select(type == "number" and . == floor)
  | . as $ms | (($ms / 1000) | floor | localtime) as $lt
  | {ms: $ms, date: ($lt | strftime("%Y-%m-%d")), hour: $lt[3]};

# A non-negative integer count, else 0.
def count: if type == "number" and . >= 0 and . == floor then . else 0 end;

def empty_day: {hour_tokens: [range(24) | 0], models: {}, message_count: 0};

def add_message($date): .[$date] = ((.[$date] // empty_day) | .message_count += 1);

def add_tokens($key; $model; $in; $out; $cr; $cc):
  .[$key.date] = ((.[$key.date] // empty_day)
    | .hour_tokens[$key.hour] += ($in + $out)
    | .models[$model] = ((.models[$model] // {input: 0, output: 0, cache_read: 0, cache_creation: 0})
        | .input += $in | .output += $out | .cache_read += $cr | .cache_creation += $cc));

def model_or_unknown: if type == "string" and . != "" then . else "未知模型" end;
