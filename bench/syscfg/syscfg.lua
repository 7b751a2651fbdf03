-- wrk: every connection re-polls "net_auth" of the feed under an ident of its own (wait 50 s,
-- nothing ever changes), so that all of them wait parked at once.
local schedulers = tonumber(os.getenv("SCHEDULERS") or "10000")
local threads = tonumber(os.getenv("THREADS") or "8")
local next_id = 0
setup = function(thread)
  thread:set("first", next_id)
  next_id = next_id + 1
end
local n = 0
request = function()
  local id = (first + n * threads) % schedulers
  n = n + 1
  return wrk.format("GET", string.format("/api/syscfg/03%030d/net_auth?token=bench&updated=0&wait=50", id))
end
