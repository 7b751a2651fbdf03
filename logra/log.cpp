#include "logra/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <cerrno>
#include <vector>

namespace logra {
namespace internal {
namespace {

// Process-wide state, created on first use and never destroyed, so that records logged while
// other static objects are built or torn down still find it.
struct State {
  std::mutex mutex;                 // guards `output`
  std::shared_ptr<Handler> output;  // null: standard error
  // Bumped by every SetOutput, so that a thread reloads the output only after a change.
  std::atomic<std::uint64_t> generation{1};
  std::atomic<bool> debug{false};
};

State& state() {
  static State* instance = new State();
  return *instance;
}

// The output as this thread last saw it: logging takes no lock and touches no shared counter
// unless the output changed since. A replaced handler lives on until each thread that held it
// logs again or ends.
struct CachedOutput {
  std::uint64_t generation = 0;
  std::shared_ptr<Handler> output;
};

Handler* currentOutput() {
  thread_local CachedOutput cached;
  State& s = state();
  if (cached.generation != s.generation.load(std::memory_order_acquire)) {
    std::lock_guard lock(s.mutex);
    cached.output = s.output;
    cached.generation = s.generation.load(std::memory_order_relaxed);
  }
  return cached.output.get();
}

// A reused message buffer grown past this by a long record is given back.
constexpr std::size_t kReusedCapacity = 64 << 10;

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The names of the {{name}} placeholders of `message`, left to right.
std::vector<std::string> placeholderNames(std::string_view message) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i + 1 < message.size()) {
    if (message.compare(i, 2, "{{") != 0) {
      ++i;
      continue;
    }
    std::size_t end = i + 2;
    while (end < message.size() && isWordChar(message[end])) ++end;
    if (end > i + 2 && message.compare(end, 2, "}}") == 0) {
      names.emplace_back(message.substr(i + 2, end - i - 2));
      i = end + 2;
    } else {
      ++i;
    }
  }
  return names;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t start = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

}  // namespace

std::string fillPlaceholders(std::string_view message, Attrs& attrs) {
  std::string filled(message);
  for (const auto& name : placeholderNames(message)) {
    auto found = attrs.find(name);
    if (found == attrs.end()) continue;
    const Value& value = found->second;
    std::string placeholder = "{{" + name + "}}";
    if (const auto* text = value.text()) {
      replaceAll(filled, placeholder, *text);
    } else if (const auto* bytes = value.bytes()) {
      replaceAll(filled, placeholder, hexBytes(bytes->data));
    } else if (const auto* lines = value.lines()) {
      std::string joined;
      for (std::size_t k = 0; k < lines->size(); ++k) {
        if (k > 0) joined += '\n';
        joined += (*lines)[k];
      }
      replaceAll(filled, placeholder, joined);
    }
    attrs.erase(found);
  }
  return filled;
}

void output(LogItem& item) {
  try {
    if (Handler* handler = currentOutput()) {
      handler->Emit(item);
    } else {
      writeAll(STDERR_FILENO, render(item));
    }
  } catch (...) {
    // A failing output never fails the code that logs.
  }
}

void log(std::string_view message, Attrs attrs) {
  // A record without attributes has no placeholder to fill: it is built in this thread's own
  // item, whose message buffer serves record after record. An output that logs in turn gets a
  // fresh item.
  thread_local LogItem reused;
  thread_local bool reusedBusy = false;
  if (attrs.empty() && !reusedBusy) {
    reusedBusy = true;
    reused.When = std::chrono::system_clock::now();
    reused.Attr.clear();
    try {
      reused.Mesg.assign(message);
      output(reused);
    } catch (...) {
      // Out of memory for the message: logging never fails its caller.
    }
    if (reused.Mesg.capacity() > kReusedCapacity) std::string().swap(reused.Mesg);
    reusedBusy = false;
    return;
  }
  LogItem item;
  item.When = std::chrono::system_clock::now();
  item.Mesg = fillPlaceholders(message, attrs);
  item.Attr = std::move(attrs);
  output(item);
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void writeStderr(const std::string& text) { writeAll(STDERR_FILENO, text); }

bool debugEnabled() { return state().debug.load(std::memory_order_relaxed); }

}  // namespace internal

std::shared_ptr<Handler> SetOutput(std::shared_ptr<Handler> handler) {
  internal::State& s = internal::state();
  std::lock_guard lock(s.mutex);
  std::swap(s.output, handler);
  s.generation.fetch_add(1, std::memory_order_release);
  return handler;
}

void Sync() {
  std::shared_ptr<Handler> output;
  {
    internal::State& s = internal::state();
    std::lock_guard lock(s.mutex);
    output = s.output;
  }
  if (output) output->Sync();
}

}  // namespace logra
