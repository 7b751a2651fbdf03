// Planting many networks for the benchmarks of the network views: the service's database on a
// fresh database of the private server, rows inserted a thousand to a statement.
#pragma once

#include "bench/support/service.h"
#include "trov/store.h"

#include <fmt/format.h>

#include <string>

namespace bench {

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
