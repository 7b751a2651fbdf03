#include "trov/manufacturing/objects.h"

#include "trov/conf.h"
#include "trov/upload_store.h"

#include "kestlib/peer_turn.h"
#include "kestlib/s3.h"
#include "platform/stack/stack.h"

#include <exception>

namespace trov {
namespace {

// The client for one operation; refuses a caller that holds a transaction without a peer turn.
const kestlib::S3Client& client() {
  kestlib::requirePeerTurn("object store");
  if (!cfg.s3) throw platform::stack::TracedError("object store not configured", 1);
  return *cfg.s3;
}

void check(const std::exception_ptr& error) {
  if (error) std::rethrow_exception(error);
}

// The transfers of local files: their failures name files of the upload store as the store
// does, not by the local path.
void checkTransfer(const std::exception_ptr& error) {
  if (error) raiseStoreNamed(error);
}

}  // namespace

std::vector<std::string> listObjects(const std::string& prefix, int most) {
  kestlib::S3Listing listing = client().List(cfg.S3Storage.Bucket, prefix, "", most);
  check(listing.error);
  std::vector<std::string> keys;
  keys.reserve(listing.objects.size());
  for (const auto& object : listing.objects) keys.push_back(object.Key);
  return keys;
}

void putObject(const std::string& path, const std::string& key) {
  checkTransfer(client().Upload(path, cfg.S3Storage.Bucket, key));
}

void getObject(const std::string& key, const std::string& path) {
  checkTransfer(client().Download(cfg.S3Storage.Bucket, key, path));
}

void deleteObject(const std::string& key) { check(client().Delete(cfg.S3Storage.Bucket, key)); }

}  // namespace trov
