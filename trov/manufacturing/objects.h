// The catalogue's documents in the object store: keys under the configured bucket, written
// and read through the service's one S3Client (every object encrypted). Each operation raises
// when the calling thread holds a transaction without a peer turn (kestlib/peer_turn.h,
// trov/peer_turn.h), before it reaches the store.
//
//   trov::putObject(store + "/bom.xlsx", "sku/100000001/bom/bom.xlsx");
//   for (const auto& key : trov::listObjects("sku/100000001/docs/")) ...
#pragma once

#include <string>
#include <vector>

namespace trov {

// The keys beginning with `prefix`, at most `most` of them, in the store's order. Raises on a
// failed listing.
std::vector<std::string> listObjects(const std::string& prefix, int most = 1000);

// Stores the local file `path` as `key`; raises on failure, a file of the upload store named in
// the error's text by its place in the store.
void putObject(const std::string& path, const std::string& key);

// Fetches `key` into the local file `path`; raises on failure (nothing is left at `path` then),
// a file of the upload store named as for putObject.
void getObject(const std::string& key, const std::string& path);

// Deletes `key`; raises the store's error.
void deleteObject(const std::string& key);

}  // namespace trov
