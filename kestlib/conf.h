// Network records: a network assignment (`NetSpec`, one row of `net_assign`) and a user's
// network grant (`NetAuth`, one row of `net_auth`), each with its JSON form, and their
// constructors from database rows.
//
//   kestlib::NetSpec spec = kestlib::rec2NetSpec(row);
//   std::string feed = spec.MarshalJSON();   // one flat object of texts, keys in byte order
#pragma once

#include "kestlib/prop.h"

#include "rowkit/record.h"
#include "rowkit/value.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kestlib {

// Milliseconds since 1970-01-01 00:00 UTC (negative before; the unset time gives
// -62135596800000).
std::int64_t unixMillis(rowkit::TimePoint t);

struct NetSpec {
  std::string Ident;  // the serving scheduler
  std::string Name;   // "A:..." or "B:..."
  std::string Title;
  std::int64_t Owner = 0;  // the owner's login for type B, 0 for type A
  std::int64_t Valid = 0;  // 1 valid, 0 deleted
  Prop Props;
  rowkit::TimePoint Created = rowkit::ZeroTime;
  rowkit::TimePoint Updated = rowkit::ZeroTime;

  // Every property as it stands (empty values too), then "ident", "name", "title", "owner",
  // "valid", "created" and "updated" (decimal texts, times in Unix milliseconds) over them.
  std::map<std::string, std::string> Export() const;
  // Export() as one JSON object of texts, keys in byte order; MarshalJSON() as compact text.
  boost::json::object toJSON() const;
  std::string MarshalJSON() const;

  // Fills the record from `m`, whose values must all be texts: "ident", "name", "title";
  // "owner", "valid" as decimal integers; "created", "updated" as Unix milliseconds; any other
  // key becomes a property, and the properties replace Props once the walk succeeded. `Name` is
  // cleared first; without a name the call raises "missing 'name'" and Props stay. A value that
  // is not a text or not an integer is logged with its call stack and raised; fields set before
  // it keep their new values (callers drop a record whose Create failed).
  void Create(const boost::json::object& m);
  // Create from a JSON object text; the decoder's error is raised as it is.
  void UnmarshalJSON(std::string_view bytes);
};

struct NetAuth {
  std::string Ident;  // the user account
  std::string Spec;   // a network name, or "%" for every network
  rowkit::TimePoint Created = rowkit::ZeroTime;
  rowkit::TimePoint Updated = rowkit::ZeroTime;

  // {"created", "ident" (only when not empty), "spec", "updated"}, all texts.
  boost::json::object toJSON() const;
  std::string MarshalJSON() const;

  // Takes "ident", "spec", "created" and "updated" from `m` when present (each must be a text,
  // the times Unix milliseconds); other keys are ignored, missing ones keep their fields.
  // Failures are logged and raised as for NetSpec::Create.
  void Create(const boost::json::object& m);
  void UnmarshalJSON(std::string_view bytes);
};

// The record of a `net_assign` row: its stored props as they stand (blank or NULL give none;
// text that is not a JSON object of texts raises), texts of ident, name and title, owner and
// valid as integers, created and updated as times.
NetSpec rec2NetSpec(const rowkit::Record& row);

// The record of a `net_auth` row.
NetAuth rec2NetAuth(const rowkit::Record& row);

}  // namespace kestlib
