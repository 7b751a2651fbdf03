// Black-box tests of the real trov binary: a generated configuration in a folder of its own,
// a MariaDB server of the test binary's own with a fresh database "trov", the service started
// on a free port and stopped at the end, and an HTTP client that speaks to it.
//
//   trov::blackbox::TrovProcess trov(trov::blackbox::Config().set("gui", "[{lib_path: web}]"));
//   auto reply = trov.get("/api/version");                    // platform::httpc::Response
//   EXPECT_EQ(reply.status, 200);
//   EXPECT_EQ(trov.stop(), 0);                                // SIGTERM; the exit status
//   EXPECT_NE(trov.log().find("trov: stopped"), std::string::npos);
#pragma once

#include "platform/httpc/client.h"
#include "rowkit/pool.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov::blackbox {

namespace fs = std::filesystem;

// The MariaDB server of this test binary: an instance of scripts/services of its own, on a
// loopback address derived from the checkout and the binary's name (the service's DSN fixes
// port 3306, user and database "trov"), its files under var/mariadb-bb-<binary>. Started on
// first use with the database "trov" made fresh and empty, stopped when the binary exits.
class Database {
 public:
  // The server of this binary, started on first use.
  static Database& get();

  const std::string& host() const { return host_; }
  // The password of the user trov.
  std::string pass() const;
  // A pool on the database "trov", for reading and arranging rows.
  rowkit::Pool& pool();
  // Drops the database "trov" and creates it empty.
  void recreate();

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

 private:
  Database();
  std::string host_;
  std::string folder_;
  std::unique_ptr<rowkit::Pool> pool_;
};

// A loopback address on which no server of this binary listens: connections to it are refused.
std::string refusingHost();

// The object-store emulator of scripts/services: "http://" TROV_S3_ADDR ":" TROV_S3_PORT
// (default 127.0.0.2:4568).
std::string objectStoreEndpoint();

// The configuration file of one start: top-level keys with their values as YAML texts. The
// defaults: a random `token_seed`, `db_host` and `db_pass` of `Database` (only when not set
// otherwise, and then the server is started), `logging.path` "logs", `upload_cfg` with queue
// "upload/queue" and store "upload/store", `cache_path` "cache", and a free `port` chosen at
// the start. Relative paths are taken against the process's folder.
class Config {
 public:
  Config();
  // Sets `key` to the YAML text `yaml` (a scalar, "[...]" or "{...}"), replacing a default.
  Config& set(const std::string& key, const std::string& yaml);
  // Leaves `key` out of the file.
  Config& remove(const std::string& key);
  // Points `s3_store` at the object-store emulator of scripts/services (objectStoreEndpoint(),
  // bucket trov) with a random `crypt_key`.
  Config& withObjectStore();
  // The same with the bucket `bucket` and the object key `cryptKey` (16 bytes), for a test that
  // places or reads objects itself.
  Config& withObjectStore(const std::string& bucket, std::string_view cryptKey);
  // Starts the process with `n` as its soft and hard limit of open files.
  Config& openFileLimit(std::uint64_t n) {
    openFileLimit_ = n;
    return *this;
  }
  const std::optional<std::uint64_t>& openFileLimit() const { return openFileLimit_; }
  // Starts the process with the environment variable `name` set to `value`, beside (or over)
  // those of the test binary.
  Config& environment(const std::string& name, const std::string& value) {
    environment_[name] = value;
    return *this;
  }
  const std::map<std::string, std::string>& environment() const { return environment_; }
  // Starts the process with TZ set to `zone` instead of the test's own zone.
  Config& timeZone(const std::string& zone) { return environment("TZ", zone); }
  bool has(const std::string& key) const { return keys_.contains(key); }
  const std::string& value(const std::string& key) const { return keys_.at(key); }
  // The file's text.
  std::string yaml() const;

 private:
  std::map<std::string, std::string> keys_;
  std::optional<std::uint64_t> openFileLimit_;
  std::map<std::string, std::string> environment_;
};

// What a run of trov to its end left: the exit status (128 + the signal when a signal ended
// it) and what it printed.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A fresh folder under the system's temporary folder; removed at the end unless the current
// test failed (its path is then printed, for a look at what the process left).
class Folder {
 public:
  Folder();
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const fs::path& path() const { return path_; }
  // Writes `text` to the file `relative` below the folder, creating its parents; gives its path.
  fs::path write(const fs::path& relative, const std::string& text) const;

 private:
  fs::path path_;
};

// Runs trov with `args` in `dir` until it ends, for starts that are meant to fail or print and
// end (-version, a bad command line or configuration). Fails the test after `bound`, killing it.
Outcome run(const fs::path& dir, const std::vector<std::string>& args,
            std::chrono::milliseconds bound = std::chrono::seconds(120));

// One running trov process. The constructor writes the configuration into a fresh folder,
// lets `arrange` put files there (front-end libraries, store files...), starts the binary with
// "-conf trov.yaml" and `args` and waits (bounded) until "/api/version" answers 200; a process that
// ends or does not answer in time fails the test with what it printed and logged. The
// destructor stops it: SIGTERM, then SIGKILL after a bound, or SIGKILL at once when the test
// has failed. The process also dies with the thread that started it.
class TrovProcess {
 public:
  using Arrange = std::function<void(const Folder& dir)>;
  explicit TrovProcess(Config config = {}, Arrange arrange = {}, std::vector<std::string> args = {});
  ~TrovProcess();
  TrovProcess(const TrovProcess&) = delete;
  TrovProcess& operator=(const TrovProcess&) = delete;

  // False when the start failed (the test has then failed too).
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  // The process's folder, which holds its configuration file "trov.yaml".
  const fs::path& dir() const { return folder_.path(); }
  const Config& config() const { return config_; }
  fs::path logDir() const;
  fs::path store() const;

  // "http://127.0.0.1:<port>" followed by `target`.
  std::string url(const std::string& target) const;
  // One request to the service, waiting at most `timeout`.
  platform::httpc::Response call(const std::string& method, const std::string& target, const std::string& body = {},
                                 const platform::httpc::Headers& headers = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  platform::httpc::Response get(const std::string& target, const platform::httpc::Headers& headers = {}) const;

  // An access token of `login` with the role bits `roles` (bits 40-63), as a login of the
  // service would give it, without a login API: the `client` row of `login` (a new ident of kind
  // 255, name `name`, role `roles`) when it has none, a `tokens` row of a new session valid 30
  // days for the app "", and the token sealed with this process's `token_seed`. Needs the
  // harness's database (`db_host` not set otherwise).
  std::string signIn(std::uint64_t login, std::uint64_t roles, const std::string& name = "tester") const;

  // The text of the log file `basename` so far. The service writes its records in the
  // background within a few tens of milliseconds; while it runs this waits until the file has
  // stopped growing for a moment.
  std::string log(const std::string& basename = "log") const;
  // The text of the log file `basename` once it holds `needle` (for at most 20 s; then as it is).
  std::string logWith(const std::string& needle, const std::string& basename = "log") const;
  // True once a first start in a fresh folder has logged the record it logs with a call stack
  // (the aggregator's missing progress; waits at most 20 s). The first such record loads the
  // binary's debug information, tens of MiB under the sanitizers, which a measure of the
  // service's memory must not count.
  bool startupLogged() const;
  // What the process printed so far.
  std::string out() const;
  std::string err() const;

  // Sends `sig` to the process.
  void signal(int sig) const;
  // The exit status once the process ended within `bound`, else nothing.
  std::optional<int> wait(std::chrono::milliseconds bound);
  // SIGTERM, then SIGKILL when it has not ended within `bound`; the exit status. A process that
  // logged a nested use of its database pool (rowkit::kNestedUse) fails the test.
  int stop(std::chrono::milliseconds bound = std::chrono::seconds(45));
  // Once the process has ended (waited for), starts the binary again in the same folder with
  // `config` (given the harness's database and a free port as the constructor gives them) and
  // waits as the constructor does; what it prints replaces what the last run printed, its logs
  // go on in the same files. False when the start failed (the test has then failed too).
  bool restart(Config config);

 private:
  void launch();
  bool start();
  void requireNoNestedUse() const;
  std::optional<int> reap(bool block);
  std::string report() const;

  Config config_;
  std::vector<std::string> args_;
  Folder folder_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

// The messages of the log records in `log`, in order: the first line of each record without
// its "- <time>: " lead.
std::vector<std::string> logMessages(const std::string& log);

// A port that no socket of this machine uses now, on every interface of both families.
std::uint16_t freePort();

}  // namespace trov::blackbox
