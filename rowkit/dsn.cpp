/*
 * Turns a connection record into a driver's connection text, or into a pool. Building the text
 * also validates the record and writes missing default options back into it. Opening a pool relies
 * on both effects: it builds the text first and discards it, then checks the completed options
 * against the served values and passes the plain fields to the pool.
 */
#include "rowkit/dsn.h"

#include "platform/stack/stack.h"
#include "rowkit/pool.h"

#include <fmt/format.h>

#include <vector>

namespace rowkit {
namespace {

bool isLocalHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// Percent-encodes `value` as one URL path segment: letters, digits, "-._~" and "$&+:=@" stay.
std::string pathEscape(std::string_view value) {
  constexpr std::string_view kept = "-._~$&+:=@";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so each formats as two hex digits: a
  // space gives "%20", a three-byte character three escapes.
  for (unsigned char c : value) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The options of the mysql driver that this build serves, with the one value each supports:
// found rows are always reported, arguments always placed by the client, times always read
// as local times.
constexpr std::pair<std::string_view, std::string_view> kServedOptions[] = {
    {"clientFoundRows", "true"}, {"interpolateParams", "true"}, {"parseTime", "true"}, {"loc", "Local"}};

}  // namespace

std::string DSN::String(std::string_view driver) {
  std::string host = Host.empty() ? "127.0.0.1" : Host;
  // Tests the defaulted host, so an empty one counts as local. This must precede the "root" and
  // "postgres" fallbacks, which are meant for local hosts alone.
  if (User.empty() && !isLocalHost(host)) throw platform::stack::TracedError("invalid DSN: missing 'user'");
  if (driver == "mysql") {
    // Keeps a value the caller has set: "loc" given as "UTC" stays "UTC".
    Opts.try_emplace("loc", "Local");
    Opts.try_emplace("parseTime", "true");
    std::string user = User.empty() ? "root" : User;
    if (!Pass.empty()) user += ":" + Pass;
    int port = Port == 0 ? 3306 : Port;
    // A colon marks an IPv6 literal, whose brackets separate it from the port: "::1" becomes
    // "[::1]:3306".
    std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                              : fmt::format("{}:{}", host, port);
    std::vector<std::string> options;
    for (const auto& [name, value] : Opts) options.push_back(name + "=" + pathEscape(value));
    return fmt::format("{}@tcp({})/{}?{}", user, address, Name, fmt::join(options, "&"));
  }
  if (driver == "postgres") {
    Opts.try_emplace("sslmode", "disable");
    std::vector<std::string> parts = {
        "host=" + host,
        fmt::format("port={}", Port == 0 ? 5432 : Port),
        "user=" + (User.empty() ? std::string("postgres") : User),
    };
    if (!Pass.empty()) parts.push_back("password=" + Pass);
    parts.push_back("dbname=" + Name);
    for (const auto& [name, value] : Opts) parts.push_back(name + "=" + value);
    return fmt::format("{}", fmt::join(parts, " "));
  }
  throw platform::stack::TracedError(fmt::format("invalid DSN: unknown driver '{}'", driver));
}

std::unique_ptr<Pool> DSN::Connect(std::string_view driver) {
  // Called for its checks and for the defaults it adds to `Opts`, which the loop below then tests
  // too.
  String(driver);
  if (driver != "mysql") throw platform::stack::TracedError(fmt::format("rowkit: driver '{}' is not available", driver));
  for (const auto& [name, value] : Opts) {
    bool served = false;
    // Name and value must both match, so "loc" with "UTC" is refused.
    for (const auto& [servedName, servedValue] : kServedOptions) served |= name == servedName && value == servedValue;
    if (!served) throw platform::stack::TracedError(fmt::format("rowkit: unsupported option {}={}", name, value));
  }
  return std::make_unique<Pool>(ConnParams{
      .host = Host.empty() ? "127.0.0.1" : Host,
      .port = static_cast<unsigned>(Port == 0 ? 3306 : Port),
      .user = User.empty() ? "root" : User,
      .pass = Pass,
      .database = Name,
  });
}

}  // namespace rowkit
