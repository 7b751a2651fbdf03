// Reads arbitrary bytes as "content-type\nbody": the media type, then the body as the multipart
// form (values and file parts) or URL-encoded form it claims to be. Every file part must lie
// inside the body.
#include "platform/form/mediatype.h"
#include "platform/form/multipart.h"
#include "platform/form/urlform.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string error;
  auto media = platform::form::parseMediaType(input.substr(0, nl), error);
  std::string_view body = input.substr(nl + 1);
  platform::form::Fields values;
  if (!media) {
    if (error.rfind("mime: ", 0) != 0) std::abort();
    platform::form::parseUrlEncoded(body, values);
    return 0;
  }
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end()) return 0;
  platform::form::FileParts files;
  if (platform::form::parseMultipart(body, boundary->second, values, 1 << 16, &files)) return 0;
  for (const auto& file : files) {
    if (file.content.data() < body.data() || file.content.data() + file.content.size() > body.data() + body.size()) {
      std::abort();
    }
  }
  return 0;
}
