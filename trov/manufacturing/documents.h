// The documents of SKUs and plans in the object store. Each owner keeps them under a folder of
// its own ("sku/<material>/", "mfg/<plan>/") with one folder per kind, "bom" (the workbook) and
// "docs". A save names the whole wanted content of a kind: a fresh upload of the upload store
// as "up:<name>", a document already stored by its bare name.
//
//   trov::syncDocuments("sku/100000001/docs/", {"up:manual.pdf", "wiring.pdf"});
//   trov::StoredDocuments d = trov::storedDocuments("sku/100000001/");   // d.bom, d.docs
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace trov {

// `name` without the white space at both ends.
std::string trimName(std::string_view name);

// Raises {400, null, "'<name>'不是合法的文件名"} for the first of `names` (trimmed, empty ones
// skipped, an "up:" prefix set aside) that is no plain file name.
void requireDocumentNames(const std::vector<std::string>& names);

// Brings the objects of the folder `folder` (a key prefix ending in "/") in line with `names`:
// each name is trimmed and skipped when empty; "up:<n>" stores the upload-store file n as
// `folder` + n, replacing an object of that key; a bare name keeps its object; every listed
// object (at most 1000) that no name kept or replaced is deleted. The first failure of the
// listing, an upload or a deletion is raised; what was changed before it stays changed.
void syncDocuments(const std::string& folder, const std::vector<std::string>& names);

// The documents of an owner as its listing shows them.
struct StoredDocuments {
  std::string bom;                // the last stored workbook's name; empty for none
  std::vector<std::string> docs;  // the stored documents' names in listing order
};

// The documents under `owner` ("sku/<material>/" or "mfg/<plan>/"), from one listing of at most
// 1000 keys split at "/": the fourth element of keys whose third is "bom" or "docs". Raises on
// a failed listing.
StoredDocuments storedDocuments(const std::string& owner);

// Adds "bom" and "docs" of storedDocuments(`owner`) to the listing row `row`, keeping its members
// in byte order.
void attachDocuments(boost::json::object& row, const std::string& owner);

// The download link of the upload-store file `name`: "<dnload_pfx>/dl/<name>".
std::string downloadLink(const std::string& name);

// The documents under `prefix` ("rpt/<serial>/", "mfg/<plan>/bom/"), at most 1000, each copied
// from the store into the upload store under its name (the last element of its key, replacing
// a file of that name) and answered as {"download": "<dnload_pfx>/dl/<name>", "file": name},
// in listing order. Raises on a failed listing or copy.
boost::json::array getS3Files(const std::string& prefix);

// Deletes every object under `prefix` (one listing of at most 1000), ignoring every failure.
void deleteDocuments(const std::string& prefix);

}  // namespace trov
