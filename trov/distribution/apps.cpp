/*
 * Keeps the app packages of each product in a folder of their own and turns a stored release
 * source into a download address. Placing and deleting both reach the folder through appFolder, so
 * they agree on where packages lie. The version is read from the file name alone, without touching
 * the disk.
 */
#include "trov/distribution/apps.h"

#include "trov/conf.h"
#include "trov/upload_store.h"

#include "kestlib/checks.h"
#include "platform/stack/stack.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace trov {
namespace {

namespace fs = std::filesystem;

fs::path appFolder(const std::string& code) { return uploadStorePath({"app", code}); }

}  // namespace

std::optional<std::int32_t> packageVersion(std::string_view code, std::string_view name) {
  // The code is quoted so that a character such as "." in it matches only itself.
  // "kestx_12.1.0.apk" yields the digits "12".
  const re2::RE2 pattern(re2::RE2::QuoteMeta(code) + R"(_(\d+)\.\S+\.(apk|exe))");
  std::string digits;
  if (!pattern.ok() || !re2::RE2::FullMatch(name, pattern, &digits)) return std::nullopt;
  std::int32_t rev = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rev);
  // The pattern puts no limit on the digits, so "2147483648", one above the 32-bit maximum, is
  // rejected here.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return rev;
}

bool packageUploaded(const std::string& code, const std::string& name) {
  const fs::path folder = appFolder(code);
  std::error_code ec;
  // This comes before the move because rename does not create missing parent folders.
  fs::create_directories(folder, ec);
  if (ec) throw platform::stack::TracedError(fmt::format("mkdir {}: {}", storeNamed(folder.string()), ec.message()));
  const fs::path placed = uploadStorePath({"app", code, name});
  if (fs::is_regular_file(placed, ec)) return true;
  if (!inUploadStore(name)) return false;
  fs::rename(uploadStorePath(name), placed, ec);
  if (ec) throw platform::stack::TracedError(fmt::format("move {}: {}", name, ec.message()));
  return true;
}

void deletePackage(const std::string& code, std::int64_t rev) {
  if (!kestlib::isPlainFileName(code)) return;
  // The closing dot keeps version 1 from matching the files of version 12.
  const std::string prefix = fmt::format("{}_{}.", code, rev);
  std::error_code ec;
  for (fs::directory_iterator it(appFolder(code), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The added 4 stops the prefix and ".apk" from sharing a dot: "kestx_12.apk" has 12
    // characters, fewer than the 9 + 4 required, and is kept.
    if (name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".apk")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

std::string appDownload(std::string_view code, std::string_view src) {
  if (auto uri = boost::urls::parse_uri(src); uri && uri->has_scheme()) return std::string(src);
  return fmt::format("{}/dl/app/{}/{}", cfg.Dnload, code, src);
}

}  // namespace trov
