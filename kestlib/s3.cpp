/*
 * Frames, encrypts and stores local files in an object store, and reverses this on download.
 * Upload goes from file through encrypt and a scratch file to put; Download goes from get through
 * a scratch file and decrypt to a pending file that is then committed. The encrypt and decrypt
 * helpers throw, while the operations on objects and streams catch and hand back an exception_ptr.
 * Both directions take their AES key from one process-wide table, which SetCryptKey has to fill
 * before the first of them runs.
 */
#include "kestlib/s3.h"

#include "logra/catch.h"
#include "platform/crypto/digest.h"
#include "platform/encoding/hex.h"
#include "platform/files/pending.h"
#include "platform/s3/client.h"
#include "platform/stack/stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <system_error>

namespace kestlib {
namespace {

// The key version every new object is written with.
constexpr int kCurrentVersion = 0;
// Length of "SO" plus two hex digits. Two digits hold versions 0 to 255; from 256 on, `{:02X}`
// would print three, and decrypt would read too short a prefix.
constexpr std::size_t kPrefix = 4;

// Version to AES key; written once at start, only read afterwards.
std::map<int, std::string>& keyTable() {
  static std::map<int, std::string> table{{kCurrentVersion, std::string()}};
  return table;
}

[[noreturn]] void failErrno(const std::string& what) {
  throw platform::stack::TracedError(what + ": " + std::generic_category().message(errno), 1);
}

// An open descriptor, closed with the object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "/a" gives "/", a bare "a" gives ".", and "/x/y/list.xlsx" gives "/x/y".
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file of this call only, in the folder of `beside`: unnamed, or named and unlinked at once
// where the file system has no unnamed files. It is gone when its descriptor closes.
int scratchFile(const std::string& beside) {
  std::string folder = folderOf(beside);
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errno values are how a kernel or file system without O_TMPFILE answers. Other errors,
  // such as a missing folder, go straight to failErrno without a second try.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string pattern = beside + "~s3.XXXXXX";
    // mkostemp writes the chosen name into `pattern`, so the unlink below hits the real file; the
    // open descriptor keeps its contents reachable.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  if (fd < 0) failErrno("create a temporary file in " + folder);
  return fd;
}

// A scratch file is filled and then read through the same descriptor, whose offset stands at the
// end after writing. Without this step reading would start there.
void rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) failErrno("rewind a temporary file");
}

// Writes to a descriptor and hashes what it wrote.
class HashingWriter final : public Writer {
 public:
  explicit HashingWriter(int fd) : out_(fd) {}
  void Write(std::string_view data) override {
    out_.Write(data);
    sha_.update(data);
    size_ += data.size();
  }
  // Finishes the digest, so it is called once, after the last Write.
  std::string hex() { return platform::encoding::hexEncode(sha_.finish()); }
  std::uint64_t size() const { return size_; }

 private:
  FdWriter out_;
  platform::crypto::Digest sha_{platform::crypto::Hash::SHA256};
  std::uint64_t size_ = 0;
};

void encrypt(Reader& source, Writer& destination) {
  std::string key = cryptKey("");
  EncryptReader reader;
  reader.Init(source, key);
  // Init runs before this write, so if it throws, the destination has received nothing. The reader
  // supplies what follows the prefix: IV, ciphertext and tag.
  destination.Write(fmt::format("SO{:02X}", kCurrentVersion));
  Copy(reader, destination);
}

void decrypt(Reader& source, Writer& destination) {
  char prefix[kPrefix];
  std::size_t got = ReadFull(source, prefix);
  // An empty object reports "EOF", one of 1 to 3 bytes "unexpected EOF"; both end before a key is
  // looked up.
  if (got < kPrefix) throw platform::stack::TracedError(got == 0 ? "EOF" : "unexpected EOF");
  std::string key = cryptKey(std::string_view(prefix, kPrefix));
  DecryptReader reader;
  reader.Init(source, key);
  Copy(reader, destination);
}

// The raise being handled, logged with its call stack and the attributes `args`.
template <class... Args>
std::exception_ptr logged(const Args&... args) {
  std::exception_ptr error;
  logra::Catch(std::current_exception(), error, args...);
  return error;
}

}  // namespace

void SetCryptKey(std::string key) { keyTable()[kCurrentVersion] = std::move(key); }

std::string cryptKey(std::string_view prefix) {
  if (prefix.empty()) return keyTable().at(kCurrentVersion);
  auto upperHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  // The digits are checked before std::stoi, which would also take lower case, a sign or leading
  // blanks. "SO1A" gives version 26 and goes on to the table lookup; "SO1a" is an invalid
  // signature.
  if (prefix.size() != kPrefix || !prefix.starts_with("SO") || !upperHex(prefix[2]) || !upperHex(prefix[3])) {
    throw platform::stack::TracedError("CRS3: invalid signature '" + platform::encoding::hexEncode(prefix) + "'");
  }
  int version = std::stoi(std::string(prefix.substr(2)), nullptr, 16);
  auto found = keyTable().find(version);
  if (found == keyTable().end()) throw platform::stack::TracedError(fmt::format("CRS3: undefined version '{}'", version));
  return found->second;
}

// Upload calls the throwing encrypt instead of this function, so that its failure is logged once,
// with the object's key. Download does the same with decrypt.
std::exception_ptr S3Encrypt(Reader& source, Writer& destination) {
  try {
    encrypt(source, destination);
    return nullptr;
  } catch (...) {
    return logged("op", "S3Encrypt");
  }
}

std::exception_ptr S3Decrypt(Reader& source, Writer& destination) {
  try {
    decrypt(source, destination);
    return nullptr;
  } catch (...) {
    return logged("op", "S3Decrypt");
  }
}

S3Client::S3Client(const std::string& key, const std::string& secret, const std::string& endpoint,
                   const std::string& region) {
  // Leaves cli_ null. Construction succeeds, and cli() raises when an operation is tried.
  if (endpoint.empty() || region.empty()) return;
  cli_ = std::make_unique<platform::s3::Client>(
      platform::s3::Config{.accessKey = key, .secret = secret, .endpoint = endpoint, .region = region});
}

// Defined here because the header just forward-declares platform::s3::Client, and the unique_ptr
// needs the complete type to delete it.
S3Client::~S3Client() = default;

const platform::s3::Client& S3Client::cli() const {
  if (!cli_) throw platform::stack::TracedError("object store not configured", 1);
  return *cli_;
}

std::exception_ptr S3Client::Upload(const std::string& path, const std::string& bucket, const std::string& key) const {
  try {
    // Fetched first, so that an unconfigured client fails before a file is opened or created.
    const auto& store = cli();
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) failErrno("open " + path);
    Fd framed(scratchFile(path));
    FdReader plain(in.get());
    HashingWriter out(framed.get());
    // put is given the size and SHA-256 of the framed bytes, which are known once encrypt has
    // written them to the end; hence the scratch file. A file of 1000 bytes is sent as 1036: 4 of
    // prefix, 16 of IV and 16 of tag are added.
    encrypt(plain, out);
    rewind(framed.get());
    store.put(bucket, key, framed.get(), out.size(), out.hex());
    return nullptr;
  } catch (...) {
    return logged("op", "S3 upload", "key", key);
  }
}

std::exception_ptr S3Client::Download(const std::string& bucket, const std::string& key, const std::string& path) const {
  try {
    const auto& store = cli();
    Fd framed(scratchFile(path));
    FdWriter raw(framed.get());
    // The framed object is fetched completely before decryption starts, so a transfer that breaks
    // off ends the call before a pending file for `path` exists.
    store.get(bucket, key, [&](std::string_view piece) { raw.Write(piece); });
    rewind(framed.get());
    // The plaintext reaches `path` only once the tag matched.
    platform::files::PendingFile out(path);
    FdReader source(framed.get());
    FdWriter plain(out.fd());
    decrypt(source, plain);
    // decrypt writes plaintext before it can check the tag and throws on a mismatch, which skips
    // this line.
    out.commit();
    return nullptr;
  } catch (...) {
    return logged("op", "S3 download", "key", key);
  }
}

S3Listing S3Client::List(const std::string& bucket, const std::string& prefix, const std::string& marker,
                         int maxKeys) const {
  S3Listing out;
  try {
    auto listing = cli().list(bucket, prefix, marker, maxKeys);
    for (auto& object : listing.objects) {
      out.objects.push_back({std::move(object.etag), std::move(object.key), object.lastModified, object.size});
    }
    if (listing.truncated) out.nextMarker = listing.nextMarker;
  } catch (...) {
    // A throw inside the loop can leave entries already moved into the list. A caller gets the
    // full page or an error, not a part of the page.
    out.objects.clear();
    out.error = logged("op", "S3 list", "prefix", prefix);
  }
  return out;
}

std::exception_ptr S3Client::Delete(const std::string& bucket, const std::string& key) const {
  try {
    cli().remove(bucket, key);
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

std::shared_ptr<S3Client> S3(const std::string& key, const std::string& secret, const std::string& endpoint,
                             const std::string& region) {
  return std::make_shared<S3Client>(key, secret, endpoint, region);
}

}  // namespace kestlib
