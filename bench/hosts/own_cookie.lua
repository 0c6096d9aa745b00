-- Each wrk thread is one visitor on one connection (run with -t equal to -c): it keeps the
-- session cookie its first answer set and sends it from then on.
local cookie = nil
response = function(status, headers, body)
  local set = headers["Set-Cookie"] or headers["set-cookie"]
  if cookie == nil and set ~= nil then
    cookie = set:match("^([^;]+)")
  end
end
request = function()
  if cookie ~= nil then
    return wrk.format("GET", nil, { ["Cookie"] = cookie })
  end
  return wrk.format("GET")
end
