#include "logra/item.h"

#include "logra/convert.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace logra {
namespace internal {
namespace {

void writeBlock(std::string& out, const Value::Lines& lines, std::string_view indent) {
  out += "|\n";
  for (const auto& line : lines) {
    out += indent;
    out += line;
    out += '\n';
  }
}

void writeValue(std::string& out, const Value& value) {
  if (const auto* text = value.text()) {
    out += *text;
    out += '\n';
  } else if (const auto* lines = value.lines()) {
    writeBlock(out, *lines, "    ");
  } else if (const auto* bytes = value.bytes()) {
    std::string dump = hexDump(bytes->data);
    Value::Lines lines;
    if (!dump.empty()) {
      for (std::size_t start = 0;;) {
        auto end = dump.find('\n', start);
        lines.push_back(dump.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    writeBlock(out, lines, "    ");
  } else if (const auto* pointer = value.pointer()) {
    if (pointer->target) {
      writeValue(out, *pointer->target);
    } else {
      out += "<nil>\n";
    }
  } else {
    out += '\n';
  }
}

// True when `text` is one line that strs() would keep as it is: printable ASCII only, no
// trailing blank. Most messages are, and need not be split and copied.
bool plainLine(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return text.empty() || text.back() != ' ';
}

}  // namespace

namespace {

// Appends recordTime(`when`) to `out`.
void appendRecordTime(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(when);
  auto millis = duration_cast<milliseconds>(when - seconds).count();
  // The local date, time and offset of the second: glibc converts under a process-wide lock,
  // parsing the zone's rule each time, so each thread converts once per second it logs in. An
  // offset changes only at a whole second, so the cache is exact; a change of TZ starts anew.
  struct Second {
    std::int64_t at = INT64_MIN;
    std::string zone;
    char stamp[32] = {};  // yyyyMMdd_HHmmss
    char offset[40] = {};  // ±hhmm or Z
  };
  thread_local Second cached;
  const char* zone = std::getenv("TZ");
  if (cached.at != seconds.time_since_epoch().count() || cached.zone != (zone ? zone : "")) {
    cached.zone = zone ? zone : "";
    std::time_t t = system_clock::to_time_t(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    std::snprintf(cached.stamp, sizeof cached.stamp, "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    long offset = local.tm_gmtoff;
    long minutes = std::labs(offset) / 60;
    if (offset == 0) {
      std::snprintf(cached.offset, sizeof cached.offset, "Z");
    } else {
      std::snprintf(cached.offset, sizeof cached.offset, "%c%02ld%02ld", offset < 0 ? '-' : '+', minutes / 60,
                    minutes % 60);
    }
    cached.at = seconds.time_since_epoch().count();
  }
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%s.%03d%s", cached.stamp, static_cast<int>(millis), cached.offset);
  out.append(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

}  // namespace

std::string recordTime(std::chrono::system_clock::time_point when) {
  std::string out;
  appendRecordTime(out, when);
  return out;
}

std::string hexDump(std::string_view bytes) {
  std::string out;
  char buf[32];
  for (std::size_t offset = 0; offset < bytes.size(); offset += 16) {
    if (offset > 0) out += '\n';
    std::snprintf(buf, sizeof buf, "%08zx  ", offset);
    out += buf;
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
      if (offset + i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[offset + i]);
        std::snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
        text += (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
      } else {
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |" + text + "|";
  }
  return out;
}

std::string render(const LogItem& item) {
  std::string out;
  try {
    out.reserve(item.Mesg.size() + 64);
    out += "- ";
    appendRecordTime(out, item.When);
    out += ": ";
    if (plainLine(item.Mesg)) {
      out += item.Mesg;
      out += '\n';
    } else if (Value::Lines message = strs(item.Mesg); message.size() == 1) {
      out += message.front();
      out += '\n';
    } else {
      writeBlock(out, message, "  ");
    }
    for (const auto& [name, value] : item.Attr) {
      if (name == "callstack") continue;
      out += "  " + name + ": ";
      writeValue(out, value);
    }
    auto stack = item.Attr.find("callstack");
    if (stack != item.Attr.end() && stack->second.lines()) {
      out += "  callstack:\n";
      for (const auto& frame : *stack->second.lines()) out += "  - " + frame + "\n";
    }
  } catch (...) {
    // The record ends where the fault stopped it; logging never fails its caller.
  }
  return out;
}

}  // namespace internal

bool Flush(const LogItem& item, std::ostream& out) {
  std::string text = internal::render(item);
  try {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
  } catch (...) {
    return false;
  }
  return static_cast<bool>(out);
}

}  // namespace logra
