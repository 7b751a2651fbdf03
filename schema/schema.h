// The table definitions the service carries, embedded at build time, in the order they run.
//
//   for (const trov::SchemaFile& f : trov::schemaFiles()) tx.Exec(f.text);
//   // f.path is e.g. "schema/core/client.sql"
#pragma once

#include <span>
#include <string_view>

namespace trov {

struct SchemaFile {
  std::string_view path;  // "schema/" and the file's path below it
  std::string_view text;  // one CREATE TABLE IF NOT EXISTS statement
};

// Every file, folders walked depth first in name order.
std::span<const SchemaFile> schemaFiles();

}  // namespace trov
