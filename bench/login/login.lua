-- wrk: POST /api/login with the password of one of the server's accounts, a different account
-- on each request, so that logins of one account do not queue on its session rows.
local accounts = tonumber(os.getenv("ACCOUNTS") or "64")
local n = 0
request = function()
  n = n + 1
  local body = string.format("user=%d&pass=bench-password&app=kestx", 13800000000 + n % accounts)
  return wrk.format("POST", "/api/login", {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end
