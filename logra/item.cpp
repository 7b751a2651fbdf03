#include "logra/item.h"

#include "logra/convert.h"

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

}  // namespace

std::string recordTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(when);
  auto millis = duration_cast<milliseconds>(when - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  std::string out = buf;
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  long minutes = std::labs(offset) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + buf;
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
    out += "- " + recordTime(item.When) + ": ";
    Value::Lines message = strs(item.Mesg);
    if (message.size() == 1) {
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
