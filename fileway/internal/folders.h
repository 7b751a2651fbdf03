// The chunk folders that requests of one handler are writing in. A folder is removed only
// while no request is inside it: a request that finished an upload marks its folder, and the
// last request to leave a marked folder removes it. A request that arrives while its folder is
// being removed waits until the removal is over, then creates the folder afresh.
//
//   ChunkFolders::Use use = folders.enter(folder);   // before the folder is created
//   ...                                              // chunks written, files assembled
//   std::error_code ec = use.leave(true);            // the upload is done: the folder goes
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

namespace fileway::internal {

class ChunkFolders {
 public:
  // One request's stay in one folder; leaves it (keeping it) when destroyed without `leave`.
  class Use {
   public:
    Use(Use&& other) noexcept;
    Use& operator=(Use&&) = delete;
    ~Use();

    // Leaves the folder. With `remove`, the folder is removed once no request is inside it:
    // at once when this was the last one, else by the last to leave. Gives the error of the
    // removal when this call made it.
    std::error_code leave(bool remove);

   private:
    friend class ChunkFolders;
    Use(ChunkFolders& folders, std::string folder) : folders_(&folders), folder_(std::move(folder)) {}
    ChunkFolders* folders_;
    std::string folder_;
  };

  // Enters `folder`, after a removal under way has ended. No disk access happens here.
  Use enter(const std::string& folder);

 private:
  struct Entry {
    int inside = 0;
    bool marked = false;    // to be removed when the last request leaves
    bool removing = false;  // being removed now: entries wait
  };

  std::error_code leave(const std::string& folder, bool remove);

  std::mutex mutex_;
  std::condition_variable removed_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace fileway::internal
