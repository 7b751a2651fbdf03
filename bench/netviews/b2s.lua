-- Each request asks for a random one of the 100,000 planted networks.
math.randomseed(os.time())
request = function()
  return wrk.format("GET", "/api/b2s?netid=" .. math.random(1, 100000))
end
