/*
 * Fills the process-wide cfg from a YAML file and brings the parts that depend on it into service.
 * The readers copy the values of the file into the structure, then loadSteps checks them, derives
 * keys, networks and absolute paths, and calls the hooks given by the caller. The order matters:
 * relative paths need the location of the file, and the log is set up before the database and
 * storage hooks run. An exception in a step ends the load, and loadConfig hands it back to the
 * caller instead of throwing.
 */
#include "trov/conf.h"

#include "logra/catch.h"
#include "platform/encoding/hex.h"
#include "platform/stack/stack.h"
#include "trov/yaml_strict.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace trov {

// A load assigns new content to this same object, so an address taken earlier, such as that of
// cfg.cidrs in the manifest handler, stays valid.
config cfg;

namespace {

using platform::stack::TracedError;

// Smallest value that upload_cfg.limit can end up with: 1000 is raised to 1048576, while 2000000
// stays.
constexpr std::int64_t kMinUploadLimit = 1048576;


// Reading the file: every field is read strictly; a key holding null leaves its default.

void readUpload(const YAML::Node& node, UploadConfig& upload) {
  // A key that matches no branch changes nothing. A missing key keeps what the structure already
  // holds, because the reader writes into it instead of building a new one.
  for (const auto& e : yaml::entries(node, "upload_cfg")) {
    if (e.value.IsNull()) continue;
    std::string path = "upload_cfg." + e.key;
    if (e.key == "cors") upload.CORS = yaml::boolean(e.value, path);
    else if (e.key == "limit") upload.Limit = yaml::integer<std::int64_t>(e.value, path);
    else if (e.key == "queue") upload.Queue = yaml::text(e.value, path);
    else if (e.key == "store") upload.Store = yaml::text(e.value, path);
  }
}

void readLogging(const YAML::Node& node, LoggingConfig& logging) {
  for (const auto& e : yaml::entries(node, "logging")) {
    if (e.value.IsNull()) continue;
    std::string path = "logging." + e.key;
    if (e.key == "debug") logging.Debug = yaml::boolean(e.value, path);
    else if (e.key == "trace") logging.Trace = yaml::boolean(e.value, path);
    else if (e.key == "path") logging.Path = yaml::text(e.value, path);
    else if (e.key == "split") logging.Split = yaml::integer<std::int64_t>(e.value, path);
    else if (e.key == "keep") logging.Keep = yaml::integer<int>(e.value, path);
  }
}

void readS3(const YAML::Node& node, S3Config& s3) {
  for (const auto& e : yaml::entries(node, "s3_store")) {
    if (e.value.IsNull()) continue;
    std::string path = "s3_store." + e.key;
    if (e.key == "key") s3.Key = yaml::text(e.value, path);
    else if (e.key == "secret") s3.Secret = yaml::text(e.value, path);
    else if (e.key == "end_point") s3.EndPoint = yaml::text(e.value, path);
    else if (e.key == "region") s3.Region = yaml::text(e.value, path);
    else if (e.key == "bucket") s3.Bucket = yaml::text(e.value, path);
    else if (e.key == "crypt_key") s3.CryptKey = yaml::text(e.value, path);
  }
}

std::vector<GUIConfig> readGUI(const YAML::Node& node) {
  std::vector<GUIConfig> guis;
  for (const auto& element : yaml::elements(node, "gui")) {
    // Elements are appended after they are read, so the current size is the index of this one: the
    // second is reported as "gui[1]".
    std::string at = "gui[" + std::to_string(guis.size()) + "]";
    GUIConfig gui;
    for (const auto& e : yaml::entries(element, at)) {
      if (e.value.IsNull()) continue;
      if (e.key == "lib_path") {
        gui.Lib = yaml::text(e.value, at + ".lib_path");
      } else if (e.key == "hosts") {
        for (const auto& host : yaml::elements(e.value, at + ".hosts")) gui.Hosts.push_back(yaml::text(host, at + ".hosts"));
      }
    }
    guis.push_back(std::move(gui));
  }
  return guis;
}

kestlib::IDManager readIDMgr(const YAML::Node& node) {
  kestlib::IDManager slots;
  for (const auto& e : yaml::entries(node, "id_mgr")) {
    // The key itself is read as a number that fits in 8 bits, so slots run from 0 to 255.
    auto slot = yaml::integer<std::uint8_t>(e.keyNode, "id_mgr");
    // A null value does not drop the slot here; it is kept with an empty text.
    std::string key = e.value.IsNull() ? std::string() : yaml::text(e.value, "id_mgr." + e.key);
    // "3" and "0x3" are different texts but the same slot.
    if (!slots.emplace(slot, key).second) yaml::fail(e.keyNode, "id_mgr", "slot " + std::to_string(slot) + " is given twice");
  }
  return slots;
}

std::map<std::string, std::vector<KestRange>> readKestAlloc(const YAML::Node& node) {
  std::map<std::string, std::vector<KestRange>> alloc;
  for (const auto& e : yaml::entries(node, "kest_alloc")) {
    std::string at = "kest_alloc." + e.key;
    std::vector<KestRange> ranges;
    for (const auto& range : yaml::elements(e.value, at)) {
      // The shape is checked before the two elements are read. Whether lo and hi are in order is
      // left to checkKestAlloc.
      if (!range.IsSequence() || range.size() != 2) yaml::fail(range, at, "a range [lo, hi] of two integers is expected");
      ranges.push_back(KestRange{yaml::integer<std::int64_t>(range[0], at), yaml::integer<std::int64_t>(range[1], at)});
    }
    alloc[e.key] = std::move(ranges);
  }
  return alloc;
}

std::map<std::string, std::string> readTextMap(const YAML::Node& node, const std::string& name) {
  std::map<std::string, std::string> texts;
  for (const auto& e : yaml::entries(node, name)) {
    // Unlike the fields of the sections above, a key holding null is kept, with an empty text.
    texts[e.key] = e.value.IsNull() ? std::string() : yaml::text(e.value, name + "." + e.key);
  }
  return texts;
}

// `read` gets the name of the list for every element, so the name it can report is that of the
// list, without a position.
template <class T, class Read>
std::vector<T> readList(const YAML::Node& node, const std::string& name, Read read) {
  std::vector<T> list;
  for (const auto& element : yaml::elements(node, name)) list.push_back(read(element, name));
  return list;
}

void readConfig(const YAML::Node& root, config& c) {
  for (const auto& e : yaml::entries(root, "top level")) {
    // Skips a whole section as well: "logging:" with nothing after it leaves all logging defaults
    // in place.
    if (e.value.IsNull()) continue;
    const std::string& k = e.key;
    const YAML::Node& v = e.value;
    if (k == "port") c.Port = yaml::integer<std::uint16_t>(v, k);
    else if (k == "db_host") c.DBHost = yaml::text(v, k);
    else if (k == "db_pass") c.DBPass = yaml::text(v, k);
    else if (k == "id_mgr") c.IDMgr = readIDMgr(v);
    else if (k == "cidr") c.CIDR = readList<std::string>(v, k, yaml::text);
    else if (k == "kest_alloc") c.KestAlloc = readKestAlloc(v);
    else if (k == "upload_cfg") readUpload(v, c.Upload);
    else if (k == "dnload_pfx") c.Dnload = yaml::text(v, k);
    else if (k == "cache_path") c.CachePath = yaml::text(v, k);
    else if (k == "logging") readLogging(v, c.Logging);
    else if (k == "gui") c.GUICfgs = readGUI(v);
    else if (k == "msg_url") c.MsgUrl = yaml::text(v, k);
    else if (k == "msg_key") c.MsgKey = yaml::text(v, k);
    else if (k == "msg_sign") c.MsgSign = yaml::text(v, k);
    else if (k == "dev_auth") c.DevAuth = yaml::text(v, k);
    else if (k == "wx_oauth") c.WxOAuth = readTextMap(v, k);
    else if (k == "wx_url") c.WxUrl = yaml::text(v, k);
    else if (k == "mob_appkey") c.MobAppKey = yaml::text(v, k);
    else if (k == "mob_secret") c.MobSecret = yaml::text(v, k);
    else if (k == "mob_url") c.MobUrl = yaml::text(v, k);
    else if (k == "mob_iv") c.MobIV = yaml::text(v, k);
    else if (k == "demo_users") c.DemoUsers = readList<std::uint64_t>(v, k, yaml::integer<std::uint64_t>);
    else if (k == "avatar_allow_loopback") c.AvatarAllowLoopback = yaml::boolean(v, k);
    else if (k == "s3_store") readS3(v, c.S3Storage);
    else if (k == "token_seed") c.TokenSeed = yaml::text(v, k);
  }
}

std::string fileContent(const std::string& path) {
  // Closes the descriptor on every way out, including the exceptions below.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw TracedError("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buffer[65536];
  // Reads until the end is reported instead of asking for a size first, so a short read is simply
  // followed by another one.
  for (;;) {
    ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got == 0) return content;
    if (got < 0) {
      // A signal interrupted the call before it delivered data; it is repeated.
      if (errno == EINTR) continue;
      throw TracedError("read " + path + ": " + std::strerror(errno));
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

void readFile(const std::string& path, config& c) {
  std::string content = fileContent(path);
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(content);
  } catch (const YAML::Exception& e) {
    // Turns the parser's exception into the error type that the rest of the loading uses.
    throw TracedError(e.what());
  }
  if (documents.empty()) throw TracedError("end of input: no YAML document in " + path);
  // Only the first document counts. Later ones are still parsed, so a syntax error in them fails
  // the load.
  readConfig(documents.front(), c);
  // absPath resolves against this path. Making it absolute keeps the results right if the working
  // directory changes later.
  c.file = std::filesystem::absolute(path).lexically_normal().string();
}

void checkKestAlloc(std::map<std::string, std::vector<KestRange>>& alloc) {
  for (auto& [type, ranges] : alloc) {
    // Once sorted by lo, comparing neighbours is enough to find an overlap. The sorted order stays
    // in the configuration.
    std::sort(ranges.begin(), ranges.end(), [](const KestRange& a, const KestRange& b) { return a.lo < b.lo; });
    for (const auto& range : ranges) {
      // Has to come before the neighbour test, which relies on hi being the upper end of each
      // range.
      if (range.hi < range.lo) throw TracedError("invalid kest_alloc: " + type);
    }
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      // Both ends belong to a range: [1, 10] and [10, 20] overlap, [1, 10] and [11, 20] do not.
      // Ranges of different types are not compared.
      if (ranges[i - 1].hi >= ranges[i].lo) throw TracedError("overlapped kest_alloc: " + type);
    }
  }
}

// The bytes of `text` when it is exactly `digits` hexadecimal digits.
std::optional<std::string> hexOfLength(const std::string& text, std::size_t digits) {
  if (text.size() != digits) return std::nullopt;
  return platform::encoding::hexDecode(text);
}

// Creates `dir` with its parents (mode 0777 before the umask).
void makeDirectory(const std::string& dir) {
  // A directory that already exists is no error, so a restart passes here.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw TracedError("mkdir " + dir + ": " + ec.message());
}

void loadSteps(const std::string& path, const LoadHooks& hooks) {
  // Starts from a clean state, so a second load keeps nothing of the first. The defaults below are
  // set before the file is read so that it can override them.
  cfg = config{};
  cfg.Port = 6482;
  cfg.CachePath = "cache";

  if (!path.empty()) readFile(path, cfg);

  // Loopback is added whatever the file says; its "cidr" list can only widen the access.
  cfg.cidrs.add(platform::net::Network::parse("127.0.0.0/8"));
  cfg.cidrs.add(platform::net::Network::parse("::1/128"));
  for (const auto& entry : cfg.CIDR) cfg.cidrs.add(platform::net::Network::parse(entry));

  checkKestAlloc(cfg.KestAlloc);

  // 32 digits decode to 16 bytes, which is what tokenKey holds. The copy below relies on this
  // length.
  auto seed = hexOfLength(cfg.TokenSeed, 32);
  if (!seed) throw TracedError("missing or invalid 'token_seed'");
  std::array<std::uint8_t, 16> tokenKey{};
  std::copy(seed->begin(), seed->end(), tokenKey.begin());
  if (hooks.initTokenKey) hooks.initTokenKey(tokenKey);

  // Any length decodes here; a key that is not 16 bytes makes the cipher refuse each object.
  auto cryptKey = platform::encoding::hexDecode(cfg.S3Storage.CryptKey);
  if (!cryptKey) throw TracedError("invalid 's3_store.crypt_key'");
  cfg.cryptKey = *cryptKey;
  // May be left empty, unlike the token seed. Otherwise it must be 16 digits, that is 8 bytes; the
  // decoded bytes are dropped and the setting stays text.
  if (!cfg.MobIV.empty() && !hexOfLength(cfg.MobIV, 16)) throw TracedError("invalid 'mob_iv'");

  if (cfg.Logging.Path.empty()) cfg.Logging.Path = "logs";
  // Must be done before the hook below, which receives the finished path.
  cfg.Logging.Path = cfg.absPath(cfg.Logging.Path);
  if (hooks.setupLogging) {
    // Logs stay on standard error; the reason is worth one record there.
    logra::Catch([&] { hooks.setupLogging(cfg.Logging.Path, cfg.Logging.Split, cfg.Logging.Keep); });
  }
  // Runs even when the logging set-up failed, since that exception is caught above. One thrown
  // here ends the load.
  if (hooks.createLoggers) hooks.createLoggers();

  while (cfg.Dnload.ends_with('/')) cfg.Dnload.pop_back();

  cfg.Upload.CORS = true;
  cfg.Upload.Limit = std::max(cfg.Upload.Limit, kMinUploadLimit);
  // Both directories are required. They are created now, so a path that cannot be created stops
  // the load and not a later upload.
  for (std::string* dir : {&cfg.Upload.Queue, &cfg.Upload.Store}) {
    if (dir->empty()) throw TracedError("invalid upload_cfg");
    *dir = cfg.absPath(*dir);
    makeDirectory(*dir);
  }

  // Only made absolute; unlike the upload directories, it is not created here.
  cfg.CachePath = cfg.absPath(cfg.CachePath);

  // These hooks come last, when the settings have been checked and the log is set up. An empty
  // hook is skipped, and one that throws keeps the later ones from running.
  if (hooks.initDB) hooks.initDB(cfg.DBHost, cfg.DBPass);
  if (hooks.initSNCache) hooks.initSNCache();
  if (hooks.initCryptKey) hooks.initCryptKey(cfg.cryptKey);
  if (hooks.makeS3) {
    cfg.s3 = hooks.makeS3(cfg.S3Storage.Key, cfg.S3Storage.Secret, cfg.S3Storage.EndPoint, cfg.S3Storage.Region);
  }
}

}  // namespace

// With the file "/etc/trov/service.yaml", "logs" becomes "/etc/trov/logs" and "../data/" becomes
// "/etc/data". A path that is already absolute is returned unchanged, even with a slash at its
// end. If no file was read, the result stays relative, and an empty path gives ".".
std::string config::absPath(const std::string& path) const {
  if (path.starts_with('/')) return path;
  std::string joined = (std::filesystem::path(file).parent_path() / path).lexically_normal().string();
  if (joined.size() > 1 && joined.ends_with('/')) joined.pop_back();
  return joined.empty() ? "." : joined;
}

// The caller has to look at the result, because a failed load does not throw. Nothing is rolled
// back: cfg then holds whatever the steps before the failure stored.
std::exception_ptr loadConfig(const std::string& path, const LoadHooks& hooks) {
  // Before the log writer exists the record goes to standard error, afterwards to the file.
  std::exception_ptr error;
  logra::Catch([&] { loadSteps(path, hooks); }, error);
  return error;
}

}  // namespace trov
