// The lookup caches between serial numbers and KestIDs, and of hardware type names: `sn2KestID` and `kestID2SN` read the registrations (`kestid`) and the inventory on a miss,
// `prod2Name` reads `def_hw`. They never expire: an entry leaves only when evicted, or when the
// KestID registry drops what its own writes make stale.
//
//   trov::InitSNCache(*trov::db);                         // while the configuration loads
//   if (auto id = trov::sn2KestID().Get(serial)) ...;       // nothing: not registered
//   if (auto id = trov::lookupKestID(serial, tx)) ...;      // the same inside a transaction
#pragma once

#include "platform/lru/lru.h"
#include "rowkit/operator.h"
#include "rowkit/pool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trov {

using SNCache = platform::lru::Cache<std::string, std::uint32_t>;
using KestIDCache = platform::lru::Cache<std::uint32_t, std::string>;
using NameCache = platform::lru::Cache<std::string, std::string>;

inline constexpr std::size_t kSNCacheCapacity = 8192;
inline constexpr std::size_t kNameCacheCapacity = 16;

// Makes `sn2KestID` and `kestID2SN`, both empty, their loaders reading `db`. Called once while
// the configuration loads (a later call, in tests, replaces them).
void InitSNCache(rowkit::Pool& db);

// Serial (exactly as looked up) -> KestID: the registration of the serial when the inventory
// has that serial too; else the first registration of a part fitted into the device of that
// serial. Nothing found is not stored. A database error of the loader is raised. Raises
// platform::stack::TracedError before InitSNCache.
SNCache& sn2KestID();

// What sn2KestID gives for `serial`, for a caller that may hold a transaction: a hit from the
// cache, a miss read on `op` (that transaction), never on another connection of the pool,
// which the caller could wait for while it holds its own. What a miss reads is not stored: it
// may be what the transaction has not committed. Raises like sn2KestID.
std::optional<std::uint32_t> lookupKestID(const std::string& serial, rowkit::Operator& op);

// KestID -> the serial of the whole device that carries it: its own serial when it is a whole
// device (def_hw kind 1), the serial of the device a part is fitted into, or "" (stored too)
// for a KestID without a registration or inventory row, or a part that is fitted into nothing.
// A database error of the loader is raised. Raises before InitSNCache.
KestIDCache& kestID2SN();

// The serials of `kestIDs` as kestID2SN gives them one at a time (every KestID gets one, "" for
// none), with what the cache misses read in a few queries for all of them instead of two per
// KestID, and stored. For lookups of more KestIDs than the cache holds. A database error is
// raised. Raises before InitSNCache.
std::unordered_map<std::uint32_t, std::string> kestIDs2SN(const std::vector<std::uint32_t>& kestIDs);

// Drops what a registration or binding of `kestID` (to `serial`, upper-case as stored, or
// none when empty) makes stale: the `kestID2SN` entry of `kestID`, and every `sn2KestID` entry
// that answers `kestID` or whose key is `serial` in another letter case or with blanks around.
// Nothing before InitSNCache.
void evictRegistration(std::uint32_t kestID, std::string_view serial);

// Makes `prod2Name`, empty; at program start, before any configuration is read.
void initProd2Name();

// Hardware type code -> its `def_hw` name, read through the service's pool `db` when a lookup
// misses; nothing for an unknown code (not stored). A failure of the loader (no pool yet
// included) is logged with its call stack and answers nothing. Raises before initProd2Name.
NameCache& prod2Name();

}  // namespace trov
