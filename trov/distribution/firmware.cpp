/*
 * Takes dotted firmware product names apart, builds download addresses from their pieces, and
 * answers callers who lack a right or use a wrong method. The address and the kind both rest on
 * prodPiece, so a change to how it splits reaches both.
 */
#include "trov/distribution/firmware.h"

#include "trov/conf.h"

#include "kestlib/modules.h"
#include "kestlib/reply.h"

#include <fmt/format.h>

namespace trov {

std::string prodPiece(std::string_view prod, int index) {
  std::size_t dot = prod.find('.');
  // "gw.ble.2" gives "gw" for index 0 and "ble" for any other index; what follows the second dot
  // is dropped.
  if (index == 0) return std::string(prod.substr(0, dot));
  if (dot == std::string_view::npos) return "";
  std::string_view rest = prod.substr(dot + 1);
  return std::string(rest.substr(0, rest.find('.')));
}

std::string fwKind(std::string_view prod) {
  // A name without a dot is its own kind, where prodPiece would return an empty text.
  return prod.find('.') == std::string_view::npos ? std::string(prod) : prodPiece(prod, 1);
}

std::string fwDownload(std::int64_t vtype, std::string_view prod, std::string_view src) {
  // Type 0 uses the plain folder "fw", while type 2 uses "fw2".
  if (vtype == 0) return fmt::format("{}/dl/fw/{}/{}/{}", cfg.Dnload, prodPiece(prod, 0), prodPiece(prod, 1), src);
  return fmt::format("{}/dl/fw{}/{}/{}/{}", cfg.Dnload, vtype, prodPiece(prod, 0), prodPiece(prod, 1), src);
}

std::string vtypeLabel(std::int64_t vtype) {
  switch (vtype) {
    case 0:
      return "OTA";
    case 1:
      return "烧录";
    case 2:
      return "SD卡";
    default:
      return "UNKNOWN";
  }
}

std::string baseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With trailing slashes gone, "a/b/" gives "b" and "/" gives an empty name.
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void requireRight(const kestlib::Caller& caller, std::string_view module, const char* mesg) {
  if (!kestlib::hasRight(caller.value, module)) kestlib::Emit(403, nullptr, mesg);
}

void methodNotAllowed() { kestlib::Emit(405, nullptr, "Method Not Allowed"); }

}  // namespace trov
