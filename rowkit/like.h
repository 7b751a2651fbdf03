// LIKE patterns built from outside texts, so that a text is matched as itself.
//
//   db.Query("SELECT id FROM sku WHERE material_id LIKE ?", rowkit::likePrefix(material));
#pragma once

#include <string>
#include <string_view>

namespace rowkit {

// The pattern of the texts that begin with `prefix`: its "\", "%" and "_" escaped with the
// default escape character "\", then "%".
std::string likePrefix(std::string_view prefix);

}  // namespace rowkit
