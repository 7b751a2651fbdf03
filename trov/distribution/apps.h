// App packages in the upload store: each product's app folder "app/<code>", the naming rule of
// its packages, and the placing and removal of package files.
//
//   if (!trov::packageUploaded("kestx", "kestx_12.1.0.apk")) ...;   // moved from the store root
//   trov::deletePackage("kestx", 12);                                 // its .apk files gone
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trov {

// The version a package file `name` of the product `code` carries: `name` must be the code
// itself, "_", decimal digits, ".", non-blank characters, "." and "apk" or "exe". Nothing when
// it is not, or when the version passes the range of a version number.
std::optional<std::int32_t> packageVersion(std::string_view code, std::string_view name);

// Whether the package `name` lies in the app folder of `code` afterwards: the folder is made
// when missing, and a package found only at the store's top level is moved into it by one
// rename; a package already in the folder is used as it is. Raises when the folder cannot be
// made or the package cannot be moved.
bool packageUploaded(const std::string& code, const std::string& name);

// Removes every file of the app folder of `code` named `code`, "_", `rev` in decimal, ".", any
// characters and ".apk"; failures are ignored. A code that is no plain name removes nothing.
void deletePackage(const std::string& code, std::int64_t rev);

// The download address of a release file: `src` itself when it reads as a URL with a scheme,
// else "<dnload_pfx>/dl/app/<code>/<src>".
std::string appDownload(std::string_view code, std::string_view src);

}  // namespace trov
