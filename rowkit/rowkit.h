// The SQL helpers in one include: connection records, the pool, transactions, reading rows as
// records and writing records as rows.
//
//   auto [tx, finish] = rowkit::Begin(*db);
//   rowkit::InsertRow(tx, "records", {{"serial", sn}, {"operate", "入库"}, {"creator", ident}});
#pragma once

#include "rowkit/dsn.h"
#include "rowkit/errors.h"
#include "rowkit/exec.h"
#include "rowkit/operator.h"
#include "rowkit/pool.h"
#include "rowkit/record.h"
#include "rowkit/rows.h"
#include "rowkit/trans.h"
#include "rowkit/value.h"
