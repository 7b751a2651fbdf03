/*
 * Streams bytes between memory, descriptors and an encrypted framing of IV, ciphertext and tag.
 * EncryptReader and DecryptReader wrap another Reader and pull from it on demand, so they chain
 * with Copy and ReadFull; the source is kept by pointer and must outlive them. Init must come
 * before Read, and sets up the cipher and a MAC keyed with the MD5 of the key. Both sides run the
 * MAC over the plaintext. Decryption releases plaintext before the tag is checked, so a caller
 * must read to the end before relying on it.
 */
#include "kestlib/creader.h"

#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/stack/stack.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestlib {
namespace {

using platform::crypto::Hash;

// The AES block size, which is also the length of the IV at the front of the body.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kCopyBuffer = 32 << 10;

// Reads `source`, giving its failure the text "<who>: <reason>".
std::size_t readFrom(Reader& source, std::span<char> buffer, const char* who) {
  try {
    return source.Read(buffer);
  } catch (const std::exception& e) {
    throw platform::stack::TracedError(std::string(who) + ": " + e.what(), 1);
  }
}

}  // namespace

std::size_t MemoryReader::Read(std::span<char> buffer) {
  std::size_t n = std::min(buffer.size(), data_.size());
  std::memcpy(buffer.data(), data_.data(), n);
  // Dropping what was given out moves the position; once the view is empty, reads give 0.
  data_.remove_prefix(n);
  return n;
}

std::size_t FdReader::Read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR means a signal came before any data, so the read is repeated; other errors raise.
    if (errno != EINTR) throw platform::stack::TracedError("read: " + std::generic_category().message(errno));
  }
}

void FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes for non-empty data sets no errno, so it is reported as a full device;
    // treating it as progress would loop forever.
    if (n <= 0) throw platform::stack::TracedError("write: " + std::generic_category().message(n < 0 ? errno : ENOSPC));
    // The system may take part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t ReadFull(Reader& source, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    std::size_t n = source.Read(buffer.subspan(got));
    // A short read is not the end, so the loop asks again until it gets 0. A result below the
    // buffer size therefore means that the data ended.
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::size_t Copy(Reader& source, Writer& destination) {
  std::array<char, kCopyBuffer> buffer;
  std::size_t total = 0;
  while (std::size_t n = source.Read(buffer)) {
    destination.Write(std::string_view(buffer.data(), n));
    total += n;
  }
  return total;
}

void EncryptReader::Init(Reader& source, std::string_view key) {
  std::string iv;
  try {
    iv = platform::crypto::randomBytes(kBlock);
  } catch (const std::exception& e) {
    throw platform::stack::TracedError(std::string("EncryptReader: failed to init iv (") + e.what() + ")");
  }
  Init(source, key, iv);
}

void EncryptReader::Init(Reader& source, std::string_view key, std::string_view iv) {
  // Built first, so a refused key raises before the source and the queued bytes of an earlier
  // stream are replaced.
  s_.emplace(key, iv);  // refuses a key of another length
  // The MAC key is the MD5 of the key, not the key itself; DecryptReader::Init must derive it the
  // same way or no tag would match.
  hm_.emplace(Hash::MD5, platform::crypto::md5(key));
  r_ = &source;
  eof_ = false;
  iv_ = std::string(iv);
  mac_.clear();
}

std::size_t EncryptReader::Read(std::span<char> buffer) {
  std::size_t n = 0;
  if (!eof_) {
    n = std::min(iv_.size(), buffer.size());
    std::memcpy(buffer.data(), iv_.data(), n);
    iv_.erase(0, n);
    // Also keeps an empty `rest` from reaching the source, whose 0 would be taken for the end of
    // the data. A 16-byte buffer thus gets exactly the IV first.
    if (n == buffer.size()) return n;
    auto rest = buffer.subspan(n);
    std::size_t got = readFrom(*r_, rest, "EncryptReader");
    if (got > 0) {
      auto plain = rest.first(got);
      // The MAC must take the bytes before apply, which encrypts them in place.
      hm_->update(std::string_view(plain.data(), plain.size()));
      s_->apply(plain);
      return n + got;
    }
    // Set once, so the source is not read again while the tag goes out over several reads. An
    // empty source gives 16 bytes of IV and 16 of tag, 32 in all.
    eof_ = true;
    mac_ = hm_->finish();
  }
  std::size_t take = std::min(mac_.size(), buffer.size() - n);
  std::memcpy(buffer.data() + n, mac_.data(), take);
  mac_.erase(0, take);
  return n + take;
}

void DecryptReader::Init(Reader& source, std::string_view key) {
  std::string iv(kBlock, '\0');
  // The key is checked before anything is read.
  platform::crypto::AesOfb check(key, iv);
  hm_.emplace(Hash::MD5, platform::crypto::md5(key));
  r_ = &source;
  eof_ = false;
  failed_ = false;
  std::size_t got;
  try {
    got = ReadFull(source, iv);
  } catch (const std::exception& e) {
    throw platform::stack::TracedError(std::string("DecryptReader: failed to init iv (") + e.what() + ")");
  }
  if (got < kBlock) {
    throw platform::stack::TracedError(std::string("DecryptReader: failed to init iv (") +
                                       (got == 0 ? "EOF" : "unexpected EOF") + ")");
  }
  // The cipher can start only now, since the IV comes from the source.
  s_.emplace(key, iv);
  pr_.clear();
  pr_.reserve(kTag + (32 << 10));
  pr_.resize(kTag);
  std::size_t held;
  try {
    held = ReadFull(source, pr_);
  } catch (const std::exception& e) {
    throw platform::stack::TracedError(std::string("DecryptReader: ") + e.what());
  }
  // Even an empty plaintext is followed by a whole tag, so fewer bytes mean a truncated body.
  if (held < kTag) throw platform::stack::TracedError("unexpected EOF");
}

// Moves the next bytes of the source into the front of `into` behind what is held back, and
// gives how many of them (and of the held-back ones) may be released: all but the last kTag.
std::size_t DecryptReader::fill(std::span<char> into) {
  // Bytes released here are still ciphertext; Read decrypts them. On return `pr_` again ends with
  // the last kTag bytes read, as any of them may belong to the tag.
  std::size_t held = pr_.size();
  if (into.size() > held) {
    // Straight into the caller's buffer: only the held-back tail is copied.
    std::memcpy(into.data(), pr_.data(), held);
    std::size_t got = eof_ ? 0 : readFrom(*r_, into.subspan(held), "DecryptReader");
    if (got == 0) eof_ = true;
    std::size_t total = held + got;
    // With 16 bytes held and 50 read, total is 66: the first 50 are released and the last 16 are
    // copied back, because the caller may overwrite its buffer before the next read.
    pr_.assign(into.data() + total - kTag, kTag);
    return total - kTag;
  }
  // A buffer no larger than what is held: read behind it, release from its front.
  if (!eof_) {
    pr_.resize(held + into.size());
    std::size_t got = readFrom(*r_, std::span<char>(pr_.data() + held, into.size()), "DecryptReader");
    pr_.resize(held + got);
    if (got == 0) eof_ = true;
  }
  // With 16 held, a 10-byte buffer and 10 bytes read, `pr_` has 26 bytes: 10 go out from the front
  // and 16 stay.
  std::size_t k = std::min(into.size(), pr_.size() - kTag);
  std::memcpy(into.data(), pr_.data(), k);
  pr_.erase(0, k);
  return k;
}

std::size_t DecryptReader::Read(std::span<char> buffer) {
  if (failed_) throw platform::stack::TracedError("DecryptReader: HMAC validation failed");
  // An empty buffer must not reach the source, where a count of 0 would look like the end.
  if (buffer.empty()) return 0;
  for (;;) {
    bool ended = eof_ && pr_.size() == kTag;
    std::size_t k = ended ? 0 : fill(buffer);
    if (k > 0) {
      auto plain = buffer.first(k);
      // Decrypts before the MAC update, the reverse of EncryptReader::Read, so that both sides
      // hash plaintext.
      s_->apply(plain);
      hm_->update(std::string_view(plain.data(), plain.size()));
    }
    if (!eof_ || pr_.size() > kTag) {
      if (k > 0) return k;
      continue;  // the source gave fewer bytes than the tag holds back
    }
    // Here `pr_` is exactly the tag. For 5 plaintext bytes the body has 37: Init takes 16 + 16,
    // the first large read gets the last 5 and releases 5, and the next gets 0 and compares. A
    // further Read compares again, so the MAC is asked for its current value. The comparison's
    // time does not depend on where the tags differ.
    if (!platform::crypto::constantTimeEqual(pr_, hm_->current())) {
      if (k == 0) throw platform::stack::TracedError("DecryptReader: HMAC validation failed");
      failed_ = true;
    }
    return k;
  }
}

}  // namespace kestlib
