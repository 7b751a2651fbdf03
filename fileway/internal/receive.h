// Receiving the files of one request into the chunk folder and assembling finished files in
// the store.
#pragma once

#include "fileway/handler.h"
#include "fileway/internal/args.h"

#include <string>
#include <vector>

namespace fileway::internal {

// What the receiving step gives: a code of the envelope table and its text.
struct Received {
  int code = 200;
  std::string text;
  std::vector<std::string> results;  // the per-file results ("0" for a finished file)
};

// Receives the files of `args` in `folder` (the token's chunk folder, created when missing),
// or answers the status query when there are none. Internal failures raise; `lastResult` then
// holds the result of the last file finished before.
Received receive(const Config& cfg, const uploadArgs& args, const std::string& folder, std::string& lastResult);

}  // namespace fileway::internal
