// The cover images of networks: "cover.jpg" in the folder res/<network name> of the upload
// store, which "/dl/" serves. A cover comes from a file uploaded into the store's root and is
// moved into place; it stays until it is replaced or removed here.
//
//   if (trov::uploadResources("B:100001", "a1b2.jpg")) ...;   // served as /dl/res/B:100001/cover.jpg
//   trov::deleteResources("B:100001");
#pragma once

#include <string>

namespace trov {

// Creates the folder res/`network` of the upload store (mode 0777), then, when `file` is a
// plain file name of a regular file lying in the store's root, moves it there as "cover.jpg",
// replacing an earlier cover; true when a cover was placed. Any other `file` (a folder, a link,
// a missing file) places nothing and gives false. Raises platform::stack::TracedError when
// `network` is not a plain name or a file operation fails, naming files by their place in the
// store.
bool uploadResources(const std::string& network, const std::string& file);

// Removes res/`network`/cover.jpg of the upload store (with anything below it, should it be a
// folder); nothing happens when there is none. The folder stays. Raises
// platform::stack::TracedError when `network` is not a plain name or the removal fails.
void deleteResources(const std::string& network);

}  // namespace trov
