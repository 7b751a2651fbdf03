/*
 * Runs the real service binary as a child process against a database server shared within the test
 * binary, and speaks to it over HTTP. A start writes the configuration into a temporary folder,
 * forks the binary there with its output going to files, and polls until it answers; output and
 * logs are later read back from that folder. pid_ and status_ track the child: once status_ is set
 * the pid has been collected and must not be signalled or waited for again, since the kernel may
 * reuse the number. The database server starts when a configuration without db_host is first
 * launched, or when a test asks for it.
 */
#include "tests/harness/trov_process.h"

#include "kestlib/rand.h"
#include "platform/encoding/hex.h"
#include "platform/stack/stack.h"
#include "rowkit/dsn.h"
#include "rowkit/rows.h"
#include "rowkit/testing/test_db.h"
#include "token/issuer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace trov::blackbox {

namespace {

using namespace std::chrono_literals;

// The zone of the service and of the database server alike (scripts/services uses the same
// default).
constexpr const char* kZone = "Asia/Shanghai";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each draw gives eight digits and the surplus is cut off, so 32 digits take four draws.
std::string randomHex(std::size_t digits) {
  std::random_device source;
  std::string out;
  while (out.size() < digits) out += fmt::format("{:08x}", source());
  out.resize(digits);
  return out;
}

std::string programName() {
  std::string cleaned;
  for (char c : std::string(program_invocation_short_name)) {
    // The name becomes part of a folder name, so other characters turn into underscores:
    // "http-api.test" gives "http_api_test".
    cleaned += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return cleaned;
}

// A loopback address of 127.100.0.0 - 127.199.255.255 for `salt`, this checkout and this binary,
// so that binaries and checkouts testing at once keep to their own servers.
std::string derivedAddress(const std::string& salt) {
  std::size_t h = std::hash<std::string>{}(rowkit::testing::repoRoot() + "\n" + programName() + "\n" + salt);
  return fmt::format("127.{}.{}.{}", 100 + h % 100, h / 100 % 256, h / 25600 % 254 + 1);
}

// The process's environment with a fixed TZ when none is set, and `extra` over it.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  bool zoned = extra.contains("TZ");
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    // Inherited entries that `extra` overrides are dropped, so that the child does not see the
    // same name twice with different values.
    if (extra.contains(std::string(name))) continue;
    env.emplace_back(entry);
    if (name == "TZ") zoned = true;
  }
  if (!zoned) env.push_back(std::string("TZ=") + kZone);
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into `texts`, which must outlive them unchanged. execve needs the null at the
// end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts the binary with `args` in `dir`, its output into `outPath` and `errPath`. The child
// dies with the thread that forked it, so that a test binary that crashes leaves nothing behind.
pid_t spawn(const fs::path& dir, const std::vector<std::string>& args, const fs::path& outPath,
            const fs::path& errPath, std::optional<std::uint64_t> openFileLimit = std::nullopt,
            const std::map<std::string, std::string>& environment = {}) {
  // Everything that allocates is built before the fork. In the child of a threaded process another
  // thread's heap lock may stay locked for good, and an allocation there could hang.
  std::vector<std::string> argv = {TROV_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = childEnvironment(environment);
  auto argp = pointers(argv);
  auto envp = pointers(env);
  std::string dirText = dir.string(), outText = outPath.string(), errText = errPath.string();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw platform::stack::TracedError(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between the fork and the prctl, its death signal would not come any more.
    // A changed parent pid shows this, and the child ends itself.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives fork and exec, so a signal blocked in the test thread, SIGTERM for
    // one, would stay blocked in the service.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int out = ::open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(errText.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The copies made by dup2 on 0, 1 and 2 do not carry the close-on-exec flag, so they stay open
    // in the service while the descriptors they came from close.
    if (out < 0 || err < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    if (::chdir(dirText.c_str()) != 0) ::_exit(127);
    if (openFileLimit) {
      rlimit files{static_cast<rlim_t>(*openFileLimit), static_cast<rlim_t>(*openFileLimit)};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// An exit with 3 gives 3; an end by SIGKILL (9) gives 137 and by SIGTERM (15) gives 143.
int exitStatus(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

// Waits for `pid` at most `bound`; its exit status, or nothing when it still runs.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds bound) {
  // Polls every 10 ms, as waitpid has no timeout of its own. A bound of zero makes exactly one
  // check. A failing waitpid, for example on a child already collected, gives -1.
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int wstatus = 0;
    pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) return exitStatus(wstatus);
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool currentTestFailed() { return ::testing::Test::HasFailure(); }

// The last `lines` lines of `text`.
std::string tail(const std::string& text, std::size_t lines = 40) {
  // The substr at the end would throw on an empty text, as it starts at 1. The loop looks for one
  // newline more than `lines` because a log's last newline ends its last line: with 1 line,
  // "a\nb\nc\n" gives "c\n".
  if (text.empty()) return text;
  std::size_t at = text.size();
  for (std::size_t n = 0; at > 0 && n <= lines; ++n) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Database::Database() : host_(derivedAddress("mariadb")), folder_("var/mariadb-bb-" + programName()) {
  // A zone that is already set is kept. It is settled before the server starts, so that the test,
  // the server and the service agree on local times.
  if (!std::getenv("TZ")) ::setenv("TZ", kZone, 1);
  ::tzset();
  rowkit::testing::ServerInstance(host_, folder_).start();
  recreate();
}

Database::~Database() {
  // The connections are closed while the server still runs. An exception must not leave a
  // destructor, so a failing stop is just printed.
  pool_.reset();
  try {
    rowkit::testing::ServerInstance(host_, folder_).stop();
  } catch (const std::exception& e) {
    fmt::print(stderr, "stopping the database server of {}: {}\n", programName(), e.what());
  }
}

Database& Database::get() {
  static Database instance;
  return instance;
}

std::string Database::pass() const { return rowkit::testing::serverPass(); }

rowkit::Pool& Database::pool() {
  if (!pool_) pool_ = rowkit::DSN{.Host = host_, .User = "trov", .Pass = pass(), .Name = "trov"}.Connect("mysql");
  return *pool_;
}

void Database::recreate() {
  // The pool's connections belong to the database about to be dropped; pool() makes a new one on
  // its next call. A reference taken from pool() earlier is invalid from here on. The admin
  // connection names no database, since "trov" may not exist yet.
  pool_.reset();
  auto admin = rowkit::DSN{.Host = host_, .User = "trov", .Pass = pass()}.Connect("mysql");
  admin->Exec("DROP DATABASE IF EXISTS trov");
  admin->Exec("CREATE DATABASE trov CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
}

std::string refusingHost() { return derivedAddress("refusing"); }

// ---------------------------------------------------------------------------------------------

Config::Config() {
  // 32 digits make a key of 16 bytes. signIn reads this value back to seal tokens that the service
  // accepts.
  keys_["token_seed"] = randomHex(32);
  keys_["logging"] = "{path: logs}";
  keys_["upload_cfg"] = "{queue: upload/queue, store: upload/store}";
  keys_["cache_path"] = "cache";
}

Config& Config::set(const std::string& key, const std::string& yaml) {
  keys_[key] = yaml;
  return *this;
}

Config& Config::remove(const std::string& key) {
  keys_.erase(key);
  return *this;
}

std::string objectStoreEndpoint() {
  const char* addr = std::getenv("TROV_S3_ADDR");
  const char* port = std::getenv("TROV_S3_PORT");
  // A variable that is set but empty counts as unset.
  return fmt::format("http://{}:{}", addr && *addr ? addr : "127.0.0.2", port && *port ? port : "4568");
}

Config& Config::withObjectStore() {
  // Doubled braces are fmt's way to print one brace, so the value is a YAML mapping on one line.
  // Each call draws a new crypt_key: a restart that must keep the key needs the same Config, not a
  // second call.
  return set("s3_store", fmt::format("{{key: S3RVER, secret: S3RVER, end_point: '{}', region: us-east-1, "
                                     "bucket: trov, crypt_key: {}}}",
                                     objectStoreEndpoint(), randomHex(32)));
}

Config& Config::withObjectStore(const std::string& bucket, std::string_view cryptKey) {
  return set("s3_store", fmt::format("{{key: S3RVER, secret: S3RVER, end_point: '{}', region: us-east-1, "
                                     "bucket: {}, crypt_key: {}}}",
                                     objectStoreEndpoint(), bucket, platform::encoding::hexEncode(cryptKey)));
}

std::string Config::yaml() const {
  std::string text;
  // Values go in as they are, so a caller has to quote whatever YAML would read differently.
  for (const auto& [key, value] : keys_) text += key + ": " + value + "\n";
  return text;
}

// ---------------------------------------------------------------------------------------------

Folder::Folder() {
  // mkdtemp replaces the six X in place, so it needs a string of its own that it can change.
  std::string pattern = (fs::temp_directory_path() / "trov-bb-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw platform::stack::TracedError("mkdtemp failed");
  path_ = pattern;
}

Folder::~Folder() {
  if (currentTestFailed()) {
    fmt::print(stderr, "kept for a look: {}\n", path_.string());
    return;
  }
  // With an error code remove_all reports a failure instead of throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path Folder::write(const fs::path& relative, const std::string& text) const {
  fs::path file = path_ / relative;
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is written out before
  // a process is started on it.
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

// ---------------------------------------------------------------------------------------------

Outcome run(const fs::path& dir, const std::vector<std::string>& args, std::chrono::milliseconds bound) {
  Outcome result;
  pid_t pid = spawn(dir, args, dir / "stdout", dir / "stderr");
  auto status = waitFor(pid, bound);
  if (!status) {
    ::kill(pid, SIGKILL);
    // A killed child still has to be collected, or it would stay behind as a zombie.
    status = waitFor(pid, 10s);
    ADD_FAILURE() << "trov did not end within " << bound.count() << " ms; killed";
  }
  result.status = status.value_or(-1);
  result.out = slurp(dir / "stdout");
  result.err = slurp(dir / "stderr");
  return result;
}

std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> messages;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Lines without this lead continue a record, such as a call stack, and are skipped. The time
    // ends at the first colon followed by a space: "- 12:00:01: trov: stopped" gives "trov:
    // stopped".
    if (!line.starts_with("- ")) continue;
    auto colon = line.find(": ");
    messages.push_back(colon == std::string::npos ? line.substr(2) : line.substr(colon + 2));
  }
  return messages;
}

std::uint16_t freePort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw platform::stack::TracedError(std::string("socket: ") + std::strerror(errno));
  // With IPV6_V6ONLY off, binding the IPv6 wildcard address claims the port for IPv4 as well. The
  // port is free again once the socket closes, so another program can take it before the caller
  // does; launch() tries again then.
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw platform::stack::TracedError(std::string("bind: ") + std::strerror(err));
  }
  ::close(fd);
  return ntohs(address.sin6_port);
}

TrovProcess::TrovProcess(Config config, Arrange arrange, std::vector<std::string> args)
    : config_(std::move(config)), args_(std::move(args)) {
  if (arrange) arrange(folder_);
  launch();
}

bool TrovProcess::restart(Config config) {
  if (!status_) {
    ADD_FAILURE() << "restart of a process that has not ended";
    return false;
  }
  // The whole configuration is replaced, random token_seed included. Pass a changed copy of
  // config() when tokens from before the restart must stay valid.
  config_ = std::move(config);
  ready_ = false;
  launch();
  return ready_;
}

// Gives the configuration the harness's database, starts the process on a free port and waits
// until it answers.
void TrovProcess::launch() {
  if (!config_.has("db_host")) {
    Database& db = Database::get();
    config_.set("db_host", db.host());
    // The quotes keep YAML from reading a password of digits as a number. The password is filled
    // in only together with the harness's own host.
    if (!config_.has("db_pass")) config_.set("db_pass", "'" + db.pass() + "'");
  }
  // Read before the loop, which sets the key itself. A restart with a copy of config() therefore
  // finds a port set, keeps it and makes one attempt.
  bool ownPort = !config_.has("port");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (ownPort) config_.set("port", std::to_string(freePort()));
    port_ = static_cast<std::uint16_t>(std::stoi(config_.value("port")));
    if (start()) {
      ready_ = true;
      return;
    }
    // Another program took the free port before the service did: try another one.
    bool taken = status_ && err().find("Address already in use") != std::string::npos;
    if (!ownPort || !taken) break;
  }
  ADD_FAILURE() << "trov did not become ready\n" << report();
}

TrovProcess::~TrovProcess() {
  if (status_ || pid_ <= 0) return;
  if (currentTestFailed()) {
    ::kill(pid_, SIGKILL);
    // Collected before the report, so that the output files have reached their final state.
    reap(true);
    fmt::print(stderr, "{}\n", report());
    return;
  }
  stop();
}

bool TrovProcess::start() {
  // Cleared so that reap() waits for the new child instead of returning the last one's status.
  status_.reset();
  folder_.write("trov.yaml", config_.yaml());
  std::vector<std::string> args = {"-conf", "trov.yaml"};
  args.insert(args.end(), args_.begin(), args_.end());
  pid_ = spawn(dir(), args, dir() / "stdout", dir() / "stderr", config_.openFileLimit(), config_.environment());
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that ended early is noticed here, without waiting out the 120 s.
    if (reap(false)) return false;
    try {
      if (call("GET", "/api/version", {}, {}, 2s).status == 200) return true;
    } catch (const std::exception&) {
      // Not listening yet.
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  reap(true);
  return false;
}

std::optional<int> TrovProcess::reap(bool block) {
  // A child can be collected just once, so its status is kept and given again to later callers.
  // Even a blocking call gives up after 60 s.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  status_ = waitFor(pid_, block ? std::chrono::milliseconds(60s) : std::chrono::milliseconds(0));
  return status_;
}

std::string TrovProcess::report() const {
  return fmt::format("folder {}\n--- stdout\n{}\n--- stderr\n{}\n--- end of the log\n{}", dir().string(), tail(out()),
                     tail(err()), tail(log()));
}

fs::path TrovProcess::logDir() const { return dir() / "logs"; }
fs::path TrovProcess::store() const { return dir() / "upload" / "store"; }

std::string TrovProcess::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

platform::httpc::Response TrovProcess::call(const std::string& method, const std::string& target,
                                            const std::string& body, const platform::httpc::Headers& headers,
                                            std::chrono::milliseconds timeout) const {
  return platform::httpc::call(method, url(target), timeout, headers, body);
}

platform::httpc::Response TrovProcess::get(const std::string& target, const platform::httpc::Headers& headers) const {
  return call("GET", target, {}, headers);
}

std::string TrovProcess::signIn(std::uint64_t login, std::uint64_t roles, const std::string& name) const {
  constexpr std::uint64_t kSessionBits = (std::uint64_t{1} << 40) - 1;
  rowkit::Pool& db = Database::get().pool();
  // An account that exists keeps its stored role and name, while the token still carries `roles`.
  db.Exec("INSERT IGNORE INTO client (ident,login,role,name) VALUES (?,?,?,?)", kestlib::createIdent(255), login,
          roles & ~kSessionBits, name);
  // A session id of 40 random bits, as the service draws them (never 0).
  std::uint64_t session = 0;
  while (session == 0) {
    std::string bytes = kestlib::uuid(5);
    // Each byte moves the earlier ones up by eight bits: 0x01 then 0x02 gives 0x0102, and five
    // bytes fill the 40 bits.
    for (unsigned char c : bytes) session = session << 8 | c;
  }
  // Cut to whole seconds, so the row and the token hold the same expiry.
  auto expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(24 * 30);
  db.Exec("INSERT INTO tokens (id,app,login,name,valid) VALUES (?,?,?,?,?)", session, "", login, name.substr(0, 16),
          expiry.time_since_epoch().count());
  std::string seed = config_.value("token_seed");
  // The configuration holds YAML text, so a seed given in quotes still has them here and would not
  // decode.
  if (seed.size() >= 2 && (seed.front() == '"' || seed.front() == '\'')) seed = seed.substr(1, seed.size() - 2);
  auto key = platform::encoding::hexDecode(seed);
  if (!key) throw std::runtime_error("signIn: token_seed is not hexadecimal");
  token::Issuer issuer;
  issuer.Init(*key);
  // Role bits above and session bits below share one number. Clearing the low 40 bits of `roles`
  // first keeps a stray bit there from changing the session id, which has to match the row just
  // inserted.
  return issuer.New((roles & ~kSessionBits) | session, expiry);
}


std::string TrovProcess::log(const std::string& basename) const {
  // A running service writes its records in the background: wait until the file has stopped
  // growing for a moment, so that what was logged before the call is most likely in it.
  std::string text = slurp(logDir() / basename);
  if (status_ || pid_ <= 0) return text;
  // Two equal reads 50 ms apart end the wait; a log that keeps growing is returned after 40
  // rounds, about 2 s.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string again = slurp(logDir() / basename);
    if (again == text) break;
    text = std::move(again);
  }
  return text;
}

std::string TrovProcess::logWith(const std::string& needle, const std::string& basename) const {
  std::string text = slurp(logDir() / basename);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = slurp(logDir() / basename);
  }
  return text;
}
bool TrovProcess::startupLogged() const {
  return logWith("a2s/progress").find("callstack") != std::string::npos;
}
std::string TrovProcess::out() const { return slurp(dir() / "stdout"); }
std::string TrovProcess::err() const { return slurp(dir() / "stderr"); }

void TrovProcess::signal(int sig) const {
  // Besides sparing a reused pid, the check matters because kill with a pid of -1 would signal
  // every process the user may signal.
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> TrovProcess::wait(std::chrono::milliseconds bound) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  status_ = waitFor(pid_, bound);
  return status_;
}

// Fails the test when the service logged that a thread holding a transaction asked the pool
// for another connection: the service goes on past the pool's limit, so the request itself
// does not show the fault.
void TrovProcess::requireNoNestedUse() const {
  std::error_code ec;
  // With an error code a missing log folder gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(logDir(), ec)) {
    if (!entry.is_regular_file()) continue;
    std::string text = slurp(entry.path());
    auto at = text.find(rowkit::kNestedUse);
    if (at == std::string::npos) continue;
    ADD_FAILURE() << entry.path().filename().string() << " logs a nested use of the database pool:\n"
                  << text.substr(at > 200 ? at - 200 : 0, 4000);
  }
}

int TrovProcess::stop(std::chrono::milliseconds bound) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  if (auto status = wait(bound)) {
    // Checked after the process has ended, when its logs are no longer growing.
    requireNoNestedUse();
    return *status;
  }
  ADD_FAILURE() << "trov did not stop within " << bound.count() << " ms of SIGTERM; killed\n" << report();
  ::kill(pid_, SIGKILL);
  // Usually 137, for SIGKILL; -1 when the process could not be collected in time.
  return reap(true).value_or(-1);
}

}  // namespace trov::blackbox
