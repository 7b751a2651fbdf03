#include "platform/httpc/client.h"

#include "platform/httpc/url.h"
#include "platform/stack/stack.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace platform::httpc {

namespace {

// One easy handle per thread, reused so that connections to a peer stay open between calls.
CURL* threadHandle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  struct Handle {
    CURL* curl = curl_easy_init();
    ~Handle() { curl_easy_cleanup(curl); }
  };
  thread_local Handle handle;
  if (handle.curl == nullptr) throw platform::stack::TracedError("httpc: cannot create a curl handle");
  curl_easy_reset(handle.curl);
  return handle.curl;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A field name is a non-empty token without separators; a value holds no CR, LF or NUL.
bool validField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw platform::stack::TracedError("httpc: out of memory");
  list.release();
  list.reset(grown);
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    *headers = Headers();  // a new answer begins (after an interim 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers->add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// The failure text of curl, without anything of the URL's query.
std::string failureText(const std::string& url, CURLcode code, const char* detail) {
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  std::size_t question = url.find('?');
  if (question != std::string::npos && question + 1 < url.size()) {
    std::string query = url.substr(question + 1);
    for (std::size_t at; (at = text.find(query)) != std::string::npos;) text.replace(at, query.size(), "...");
  }
  return text;
}

}  // namespace

Response call(std::string_view method, const std::string& url, std::chrono::milliseconds timeout,
              const Headers& headers, std::string_view body) {
  std::string shown = std::string(method) + " " + redactedUrl(url);
  if (timeout.count() <= 0) throw platform::stack::TracedError("httpc: " + shown + ": time-out must be positive");
  CURL* curl = threadHandle();
  Response response;
  char detail[CURL_ERROR_SIZE] = {};
  std::string methodText(method);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // peers are called directly, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);

  if (methodText == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (methodText == "GET" && body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    if (!body.empty() || methodText == "POST" || methodText == "PUT" || methodText == "PATCH") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
  }

  Slist lines;
  for (const auto& [name, value] : headers.fields()) {
    // A line break would end the field early and let a value add fields of its own.
    if (!validField(name, value)) throw platform::stack::TracedError("httpc: invalid header field '" + name + "'");
    append(lines, value.empty() ? name + ";" : name + ": " + value);
  }
  // Nothing the caller did not ask for: no form type of curl's own, no waiting for 100 Continue.
  if (!headers.has("Content-Type")) append(lines, "Content-Type:");
  if (!headers.has("Expect")) append(lines, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.get());

  CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK) throw platform::stack::TracedError("httpc: " + shown + ": " + failureText(url, code, detail));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace platform::httpc
