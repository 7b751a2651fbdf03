// Test helpers of upload clients: multipart/form-data requests built by libcurl's mime API, as
// browsers and clients send them, and the reply envelope read back.
//
//   auto reply = fileway::testing::postForm(url, {{"file", "bytes", "a.bin"}, {"cnt", "1"}});
//   auto e = fileway::testing::parseEnvelope(reply.body);   // e.code, e.data, e.mesg
#pragma once

#include "platform/crypto/digest.h"
#include "platform/encoding/hex.h"

#include <boost/json.hpp>
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <stdexcept>
#include <string>
#include <vector>

namespace fileway::testing {

struct Envelope {
  long code = 0;
  std::string data;
  std::string mesg;
};

inline Envelope parseEnvelope(const std::string& body) {
  auto v = boost::json::parse(body).as_object();
  return {static_cast<long>(v.at("code").as_int64()), std::string(v.at("data").as_string()),
          std::string(v.at("mesg").as_string())};
}

inline std::string md5hex(std::string_view data) {
  return platform::encoding::hexEncode(platform::crypto::md5(data));
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct FormPart {
  std::string field;
  std::string data;
  std::string filename;  // a file part when not empty
  bool file = false;     // a file part even with an empty file name
};

struct FormReply {
  long status = 0;
  std::string body;
};

inline FormReply postForm(const std::string& url, const std::vector<FormPart>& parts) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  curl_mime* mime = curl_mime_init(curl);
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, p.field.c_str());
    curl_mime_data(part, p.data.data(), p.data.size());
    if (!p.filename.empty() || p.file) {
      curl_mime_filename(part, p.filename.c_str());
      curl_mime_type(part, "application/octet-stream");
    }
  }
  FormReply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
  return reply;
}

}  // namespace fileway::testing
