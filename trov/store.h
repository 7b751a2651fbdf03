// The service's database: the one pool `db` shared by every part of the service, opened by
// `InitDB`, which also creates the carried schema and seeds the reference tables. Work that
// waits on a peer (a scheduler, the object store) inside a transaction opens it with
// `BeginWithPeer` or `runLoggedWithObjectStore` (trov/peer_turn.h, trov/oplog.h), which
// bound how many connections such work holds.
//
//   trov::InitDB(dbHost, dbPass);                 // at start-up, before anything uses `db`
//   auto [tx, finish] = rowkit::Begin(*trov::db);
#pragma once

#include "rowkit/pool.h"
#include "rowkit/record.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

// The process-wide pool; null until `InitDB` opened it. It is never closed.
extern rowkit::Pool* db;

// The most connections `db` opens at once, and keeps idle.
inline constexpr int kMaxOpenConns = 32;
inline constexpr int kMaxIdleConns = 8;

// Opens `db` on the database `dbName` (the service's is "trov") of the server at `dbHost`
// (port 3306, user trov, password `dbPass`; an empty host is 127.0.0.1), then runs initSchema,
// initMenu, initCourier, initHWProducts, initSWProducts, initFirmWare and checkTimeZone. Raises
// on any failure. A second call (tests only) replaces the pool.
//
// A thread that holds a transaction of `db` and asks `db` for another connection raises a
// traced error on such a pool (rowkit::Pool::SetNestedUseHandler): every test that reaches
// such a path fails, as it should, since 32 such requests at once would each hold one
// connection and wait for ever for a second.
void InitDB(const std::string& dbHost, const std::string& dbPass, const std::string& dbName = "trov");

// What the program does instead, after InitDB: such a request is logged as an error with its
// call stack, once per call stack, and goes on with a connection of its own past the pool's
// limit, so that a path that is still wrong neither fails its request nor stops the pool.
void logNestedUse();

// Compares this process's UTC offset with the database server's. When they differ, logs an
// error naming both offsets and time zones and returns: the times the server stamps, and the
// rules that compare them with the service's clock, are then off by the difference. Raises
// when the server cannot be asked.
void checkTimeZone();

// Walks the carried schema folder `folder` ("schema" or one below it) depth first in name
// order: prints "init table: %s" with each file's name and hands its text to `handler`.
// Raises for a folder that holds no file.
void proc(std::string_view folder, const std::function<void(std::string_view text)>& handler);

// Runs every carried definition in one transaction; tables that exist stay as they are.
void initSchema();

// Inserts `rows` into `table` in one transaction of its own when the table holds no row at
// all; otherwise does nothing.
void initTable(std::string_view table, const std::vector<rowkit::Record>& rows);

// The seeds: the menu from the module table, 9 couriers, 12 hardware types with 9 part
// configurations, 5 app products and 6 firmware kinds, each into its table only when empty.
void initMenu();
void initCourier();
void initHWProducts();
void initSWProducts();
void initFirmWare();

}  // namespace trov
