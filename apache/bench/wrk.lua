-- wrk script for the benchmark: each wrk thread drives one connection, so each connection is one
-- visitor with a cookie jar of one cookie. Started with an argument "NAME=VALUE", every
-- connection sends that one cookie instead (the shared-cookie run). At the end it prints one line:
-- "result requests=N errors=N p50_us=N p99_us=N".
local cookie = nil
local shared = nil

function init(args)
  shared = args[1]
  cookie = shared
end

function request()
  if cookie then
    return wrk.format("GET", nil, { ["Cookie"] = cookie })
  end
  return wrk.format("GET")
end

function response(status, headers, body)
  if not shared then
    local set = headers["Set-Cookie"] or headers["set-cookie"]
    if set then cookie = set:match("^([^;]+)") end
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("result requests=%d errors=%d p50_us=%d p99_us=%d\n", summary.requests,
    e.connect + e.read + e.write + e.status + e.timeout, latency:percentile(50),
    latency:percentile(99)))
end
