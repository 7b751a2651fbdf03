/*
 * Reads the arguments from left to right into an Options value and stops with CommandLineError at
 * the first one it cannot accept. One table of flags serves both the parser and the usage text.
 */
#include "trov/cmdline.h"

#include "trov/version.h"

#include <array>

namespace trov {
namespace {

struct Flag {
  std::string_view name;
  std::string_view valueName;  // empty for boolean flags
  std::string_view help;
};

// A new flag with a value also needs a branch in set(), which ignores names it does not know. A
// second boolean flag needs its own case in parseCommandLine, where booleans are stored in
// options.version.
constexpr std::array<Flag, 3> kFlags = {{
    {"conf", "path", "configuration file"},
    {"init", "name:login:pass", "add/update user (format: <name>:<login>:<pass>)"},
    {"version", "", "show version info"},
}};

// The pointer leads into the constant table and stays valid; null means that the name is unknown.
const Flag* findFlag(std::string_view name) {
  for (const auto& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

bool parseBool(const std::string& flag, std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == no) return false;
  }
  throw CommandLineError("invalid boolean value \"" + std::string(value) + "\" for -" + flag);
}

void set(Options& options, const Flag& flag, const std::string& value) {
  if (flag.name == "conf") options.conf = value;
  else if (flag.name == "init") options.init = value;
}

}  // namespace

Options parseCommandLine(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // No positional arguments exist, so "--" may only come last.
      if (i + 1 < args.size()) throw CommandLineError("unexpected argument '" + args[i + 1] + "'");
      break;
    }
    // A lone "-" is too short to be a flag and is refused here.
    if (arg.size() < 2 || arg[0] != '-') throw CommandLineError("unexpected argument '" + arg + "'");
    std::string_view body(arg);
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    // "---conf" leaves "-conf" and "-=x" leaves "=x", so neither has a usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') throw CommandLineError("bad flag syntax: " + arg);

    // Only the first "=" splits: "--conf=a=b.yaml" gives the value "a=b.yaml".
    auto equals = body.find('=');
    std::string name(body.substr(0, equals));
    bool hasValue = equals != std::string_view::npos;
    std::string value = hasValue ? std::string(body.substr(equals + 1)) : std::string();

    const Flag* flag = findFlag(name);
    if (!flag) {
      // Help ends the parsing at once, so values read earlier are kept and later arguments are not
      // checked.
      if (name == "h" || name == "help") {
        options.help = true;
        return options;
      }
      throw CommandLineError("flag provided but not defined: -" + name);
    }
    if (flag->valueName.empty()) {
      // A boolean does not take the next argument: in "-version false" the word "false" is refused
      // in the next round.
      options.version = hasValue ? parseBool(name, value) : true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) throw CommandLineError("flag needs an argument: -" + name);
      // The next argument is taken as it is, even when it starts with a dash.
      value = args[++i];
    }
    set(options, *flag, value);
  }
  return options;
}

std::string usage() {
  std::string text = "Usage of trov:\n";
  for (const auto& flag : kFlags) {
    text += "  -" + std::string(flag.name);
    if (!flag.valueName.empty()) text += " " + std::string(flag.valueName);
    text += "\n    \t" + std::string(flag.help) + "\n";
  }
  return text;
}

std::string versionLine() { return "V" + std::string(kVersion) + "." + std::string(kRevision) + "\n"; }

}  // namespace trov
