/*
 * Keeps an owner's documents in the object store in step with the names a save gives, and moves
 * them between there and the upload store. Callers pass key prefixes, and each operation starts
 * from a fresh listing, so no state is held here between calls. Saving puts uploads before it
 * deletes leftovers; reading either reports names alone or also copies the files out for download.
 */
#include "trov/manufacturing/documents.h"

#include "trov/manufacturing/objects.h"
#include "trov/manufacturing/split.h"

#include "trov/conf.h"
#include "trov/upload_store.h"

#include "kestlib/checks.h"
#include "logra/catch.h"
#include "platform/json/tree.h"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <map>

namespace trov {
namespace {

constexpr std::string_view kUploadPrefix = "up:";
constexpr std::string_view kBlanks = " \t\n\v\f\r";

// A key without a slash is returned whole; one ending in a slash gives an empty name.
std::string_view lastElement(std::string_view key) {
  auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

}  // namespace

std::string trimName(std::string_view name) {
  auto first = name.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // For " up:b.pdf " the first kept index is 1 and the last 8, so 8 characters remain.
  return std::string(name.substr(first, name.find_last_not_of(kBlanks) - first + 1));
}

std::string downloadLink(const std::string& name) { return fmt::format("{}/dl/{}", cfg.Dnload, name); }

void requireDocumentNames(const std::vector<std::string>& names) {
  for (const auto& given : names) {
    std::string name = trimName(given);
    if (name.empty()) continue;
    // The prefix goes after trimming, as in syncDocuments, so the name checked here is the one
    // stored there.
    if (name.starts_with(kUploadPrefix)) name.erase(0, kUploadPrefix.size());
    kestlib::requirePlainFileName(name);
  }
}

void syncDocuments(const std::string& folder, const std::vector<std::string>& names) {
  // Listed objects by name; the listed key is the one deleted, whatever lies below the folder.
  std::multimap<std::string, std::string, std::less<>> stale;
  for (auto& key : listObjects(folder)) stale.emplace(std::string(lastElement(key)), key);
  for (const auto& given : names) {
    std::string name = trimName(given);
    if (name.empty()) continue;
    if (name.starts_with(kUploadPrefix)) {
      name.erase(0, kUploadPrefix.size());
      // Drops every entry of this name; one left in would have the last loop delete the object
      // just stored.
      stale.erase(name);
      putObject(uploadStorePath(name), folder + name);
    } else {
      stale.erase(name);
    }
  }
  // Deletions come last, so a failed upload raises before any old object is lost.
  for (const auto& [name, key] : stale) deleteObject(key);
}

StoredDocuments storedDocuments(const std::string& owner) {
  StoredDocuments out;
  for (const auto& key : listObjects(owner)) {
    std::vector<std::string> e = splitAt(key, '/');
    // "sku/100000099/docs/a.pdf" gives exactly four elements; a shorter key has no e[3] to read.
    if (e.size() < 4) continue;
    if (e[2] == "bom") out.bom = e[3];
    if (e[2] == "docs") out.docs.push_back(e[3]);
  }
  return out;
}

void attachDocuments(boost::json::object& row, const std::string& owner) {
  StoredDocuments stored = storedDocuments(owner);
  row["bom"] = stored.bom;
  boost::json::array docs;
  for (auto& name : stored.docs) docs.emplace_back(name);
  row["docs"] = std::move(docs);
  // New members are appended at the end of a Boost object, hence the sort.
  row = platform::json::sortedObject(std::move(row));
}

boost::json::array getS3Files(const std::string& prefix) {
  boost::json::array out;
  for (const auto& key : listObjects(prefix)) {
    std::string name(lastElement(key));
    getObject(key, uploadStorePath(name));
    boost::json::object file;
    file["download"] = downloadLink(name);
    file["file"] = name;
    out.push_back(std::move(file));
  }
  return out;
}

void deleteDocuments(const std::string& prefix) {
  // The owner's row is gone already: a failure leaves an object behind, logged, and goes on.
  std::vector<std::string> keys;
  // If the listing fails, keys stays empty and the loop below does nothing.
  logra::Catch([&] { keys = listObjects(prefix); }, nullptr, "prefix", prefix);
  for (const auto& key : keys) logra::Catch([&] { deleteObject(key); }, nullptr, "key", key);
}

}  // namespace trov
