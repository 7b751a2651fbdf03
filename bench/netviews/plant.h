// Planting many networks for the benchmarks of the network views: the service's database on a
// fresh database of the private server, rows inserted a thousand to a statement.
#pragma once

#include "trov/store.h"

#include "rowkit/testing/test_db.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace bench {

// Opens the database quietly: the schema's "init table" lines would mix into the output.
inline void openDatabase() {
  auto& base = rowkit::testing::database();
  int out = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  trov::InitDB(base.host(), base.pass(), base.name());
  std::fflush(stdout);
  ::dup2(out, 1);
  ::close(out);
  ::close(null);
}

// `count` live networks of `kind` ("A" or "B") named kind:1 ... on the scheduler `ident`, titled
// "net <n>", created a second apart, type-B ones owned by `owner`.
inline void plantNetworks(const std::string& ident, const std::string& kind, int count, long long owner) {
  constexpr int kBatch = 1000;
  for (int first = 1; first <= count; first += kBatch) {
    std::string values;
    for (int n = first; n < first + kBatch && n <= count; ++n) {
      values += fmt::format("{}('{}','{}:{}','net {}',{},'{{}}',FROM_UNIXTIME({}))", values.empty() ? "" : ",", ident, kind, n,
                            n, owner, 1700000000 + n);
    }
    trov::db->Exec("INSERT INTO net_assign (ident,name,title,owner,props,created) VALUES " + values);
  }
}

}  // namespace bench
