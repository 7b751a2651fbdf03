// Parsing typical API requests against a parameter table of eight rows.
#include "restle/parser.h"

#include <benchmark/benchmark.h>

namespace {

// The validators serve two uses: called without a value they return text describing what is
// accepted; called with one they return an error, or nullopt if it passes.
restle::Parser listParser() {
  restle::Validator page = [](const std::optional<restle::Value>& v) -> std::optional<std::string> {
    if (!v) return "最小为1的整数";
    // std::get throws if the value holds another type, so this check belongs only on rows of type
    // "int".
    if (std::get<std::int64_t>(*v) < 1) return "bad page";
    return std::nullopt;
  };
  restle::Validator limit = [](const std::optional<restle::Value>& v) -> std::optional<std::string> {
    if (!v) return "1~100";
    auto n = std::get<std::int64_t>(*v);
    if (n < 1 || n > 100) return "bad limit";
    return std::nullopt;
  };
  restle::Parser parser;
  // The first entry has a memo but no name; the eight after it are the parameters.
  parser.Init("/api/ui/order", {{.Memo = "orders"},
                                {.Name = "help", .Type = "bool"},
                                {.Name = "t", .Required = true},
                                {.Name = "page", .Type = "int", .Default = 1, .Check = page},
                                {.Name = "limit", .Type = "int", .Default = 10, .Check = limit},
                                {.Name = "name", .Methods = "POST"},
                                {.Name = "client", .Type = "int", .Methods = "POST"},
                                {.Name = "status", .Type = "int"},
                                {.Name = "memo", .Methods = "POST,PUT"}});
  return parser;
}

// Spreads the parameters over two sources: t, page and limit in the query, the others in the JSON
// body. The client number is sent as a string although its row is an int, and items, urgent, price
// and owner have no row in the table.
platform::httpd::Request jsonPost() {
  platform::httpd::Request r;
  r.method = "POST";
  r.path = "/api/ui/order";
  r.rawQuery = "t=" + std::string(76, 'a') + "&page=2&limit=20";
  r.target = r.path + "?" + r.rawQuery;
  r.headers.add("Content-Type", "application/json; charset=utf-8");
  r.headers.add("User-Agent", "bench");
  r.body = R"({"name":"订单 2024-07","client":"1024","status":2,"memo":"deliver before noon",)"
           R"("items":[{"sn":"A-1-0001","qty":1},{"sn":"A-1-0002","qty":2}],"urgent":true,)"
           R"("price":1234.5,"owner":null})";
  return r;
}

// Has no body. The name is percent-encoded UTF-8, and its row is declared for POST only, though
// this is a GET.
platform::httpd::Request queryGet() {
  platform::httpd::Request r;
  r.method = "GET";
  r.path = "/api/ui/order";
  r.rawQuery = "t=" + std::string(76, 'a') + "&page=3&limit=50&status=1&name=%E8%AE%A2%E5%8D%95";
  r.target = r.path + "?" + r.rawQuery;
  return r;
}

// Parser and request are built once outside the loop, so the time covers parsing, one lookup and
// the result's destruction.
void BM_ParseJsonPost(benchmark::State& state) {
  const restle::Parser parser = listParser();
  const auto request = jsonPost();
  for (auto _ : state) {
    restle::Result r = parser.Parse(request);
    benchmark::DoNotOptimize(r.Integer("page"));
  }
}
BENCHMARK(BM_ParseJsonPost);

void BM_ParseQueryGet(benchmark::State& state) {
  const restle::Parser parser = listParser();
  const auto request = queryGet();
  for (auto _ : state) {
    restle::Result r = parser.Parse(request);
    benchmark::DoNotOptimize(r.Integer("limit"));
  }
}
BENCHMARK(BM_ParseQueryGet);

// Times turning the parameter table into its map form; no request is involved.
void BM_SpecMapify(benchmark::State& state) {
  const restle::Parser parser = listParser();
  for (auto _ : state) benchmark::DoNotOptimize(parser.Spec().Mapify());
}
BENCHMARK(BM_SpecMapify);

}  // namespace
