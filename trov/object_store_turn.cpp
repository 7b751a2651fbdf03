/*
 * Binds the general peer-turn calls to the object store, adding no state of its own.
 */
#include "trov/object_store_turn.h"

namespace trov {

ObjectStoreTurn::ObjectStoreTurn() : PeerTurn(Peer::ObjectStore) {}

void requireObjectStoreTurn() { kestlib::requirePeerTurn("object store"); }

ObjectStoreTransaction BeginWithObjectStore() { return BeginWithPeer(Peer::ObjectStore); }

}  // namespace trov
