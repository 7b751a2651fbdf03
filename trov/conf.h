// The service's configuration: one YAML file read once at start-up into the process-wide
// record `cfg`, which is only read afterwards. Loading also sets up what depends on it (log
// output, token key, database, lookup caches, object-store client) through `LoadHooks`.
//
//   if (auto error = trov::loadConfig("/srv/conf/service.yaml", hooks)) return 1;
//   std::string lib = trov::cfg.absPath(trov::cfg.GUICfgs[0].Lib);
#pragma once

#include "kestlib/ident.h"
#include "platform/net/cidr.h"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestlib {
class S3Client;
}

namespace trov {

// One closed range [lo, hi] of KestIDs: both ends belong to it.
struct KestRange {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  bool operator==(const KestRange&) const = default;
};

// Settings of the chunked upload handler and its store.
struct UploadConfig {
  bool CORS = false;
  std::int64_t Limit = 0;  // largest assembled file in bytes
  std::string Queue;       // chunk directory
  std::string Store;       // the upload store
};

struct LoggingConfig {
  bool Debug = false;  // read, without effect
  bool Trace = false;  // read, without effect
  std::string Path;
  std::int64_t Split = 0;  // bytes per file; <= 0 leaves the choice to the log writer
  int Keep = 0;            // archives kept; <= 0 leaves the choice to the log writer
};

// One web front-end library and the host names it serves.
struct GUIConfig {
  std::string Lib;
  std::vector<std::string> Hosts;
};

struct S3Config {
  std::string Key;
  std::string Secret;
  std::string EndPoint;
  std::string Region;
  std::string Bucket;
  std::string CryptKey;  // object key of version 0 as hexadecimal digits
};

// The configuration record: the keys of the file (capitalised fields) and what loading derives
// from them (lower-case fields).
class config {
 public:
  std::uint16_t Port = 0;
  std::string DBHost;
  std::string DBPass;
  kestlib::IDManager IDMgr;  // factory slot -> master key text
  std::vector<std::string> CIDR;
  std::map<std::string, std::vector<KestRange>> KestAlloc;  // each list sorted, no overlaps
  UploadConfig Upload;
  std::string Dnload;
  std::string CachePath;
  LoggingConfig Logging;
  std::vector<GUIConfig> GUICfgs;
  std::string file;   // absolute path of the configuration file
  platform::net::NetworkSet cidrs;  // loopback networks and every CIDR entry
  std::string MsgUrl;
  std::string MsgKey;
  std::string MsgSign;
  std::string DevAuth;
  std::map<std::string, std::string> WxOAuth;  // application id -> secret
  std::string WxUrl;
  std::string MobAppKey;
  std::string MobSecret;
  std::string MobUrl;
  std::string MobIV;  // 16 hexadecimal digits, or empty
  std::vector<std::uint64_t> DemoUsers;
  bool AvatarAllowLoopback = false;
  S3Config S3Storage;
  std::string TokenSeed;
  std::string cryptKey;  // the bytes of S3Storage.CryptKey
  std::shared_ptr<kestlib::S3Client> s3;

  // `path` itself when it begins with "/"; otherwise `path` (the empty one too) joined to the
  // directory of `file` and cleaned lexically ("." and ".." resolved, separators collapsed).
  std::string absPath(const std::string& path) const;
};

// The process-wide configuration, written by loadConfig and only read afterwards.
extern config cfg;

// What loading does in other modules. Start-up fills these in; an empty hook is skipped.
// Each hook raises on failure, which ends loading, except `setupLogging`, whose failure leaves
// logs on standard error and loading goes on.
struct LoadHooks {
  // Installs the rotated log writer on the absolute directory `dir`.
  std::function<void(const std::string& dir, std::int64_t split, int keep)> setupLogging;
  // Creates the process-wide program and debug loggers.
  std::function<void()> createLoggers;
  // Hands the token module its 16-byte key.
  std::function<void(const std::array<std::uint8_t, 16>& key)> initTokenKey;
  // Opens the database pool and creates the schema and seed rows.
  std::function<void(const std::string& host, const std::string& pass)> initDB;
  // Builds the serial-number and KestID lookup caches over the database pool.
  std::function<void()> initSNCache;
  // Hands the object store its key of version 0 (the decoded bytes; empty when not set).
  std::function<void(const std::string& key)> initCryptKey;
  // Builds the object-store client without contacting the store.
  std::function<std::shared_ptr<kestlib::S3Client>(const std::string& key, const std::string& secret,
                                                   const std::string& endpoint, const std::string& region)>
      makeS3;
};

// Fills `cfg` from the YAML file at `path` (nothing is read when it is empty), checks it and
// runs the hooks in start-up order. Never raises: a failure is logged with its call stack and
// returned; a null result means success.
std::exception_ptr loadConfig(const std::string& path, const LoadHooks& hooks = {});

}  // namespace trov
