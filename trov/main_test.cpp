// Runs the real trov binary and checks what it prints and its exit status.
#include "trov/binary_test_support.h"
#include "trov/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using trov_test::Outcome;

// Starts the built program once per case and compares its exit status, standard output and
// standard error. Each test has its own directory in dir_, writes there the configuration files it
// needs and passes their bare names to run. The expected statuses follow main: 0 for help and
// version, 2 for a bad command line, 1 when the configuration fails to load. No case gets as far
// as the services or the HTTP server.
class Binary : public ::testing::Test {
 protected:
  Outcome run(const std::vector<std::string>& args) { return trov_test::runTrov(dir_.path(), args); }

  trov_test::TempDir dir_;
};

constexpr const char* kUsageStart = "Usage of trov:\n";

TEST_F(Binary, VersionPrintsOneLineAndEndsWithZero) {
  std::string line = "V" + std::string(trov::kVersion) + "." + std::string(trov::kRevision) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"alone", {"-version"}},
      {"two dashes", {"--version"}},
      {"before a missing configuration", {"-version", "-conf", "missing.yaml"}},
      {"after a missing configuration", {"-conf=missing.yaml", "-version"}},
  };
  for (const auto& c : cases) {
    // missing.yaml is not created, so status 0 in the last two cases shows that -version is
    // answered before the configuration is loaded.
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, line) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  // Checks the length of the constants: V, the dot and the line end take 3 of the 14 characters,
  // so kVersion and kRevision together must have 11.
  EXPECT_EQ(line.size(), std::string("V1120.abcdef0\n").size());
}

TEST_F(Binary, MalformedCommandLineShowsUsageAndEndsWithTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"unknown flag", {"-port", "80"}, "flag provided but not defined: -port\n"},
      {"missing value", {"-conf"}, "flag needs an argument: -conf\n"},
      {"stray argument", {"service.yaml"}, "unexpected argument 'service.yaml'\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The error comes first, with the usage right behind it.
    EXPECT_TRUE(r.err.starts_with(std::string(c.error) + kUsageStart)) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("configuration file"), std::string::npos) << c.name;
  }
}

TEST_F(Binary, HelpShowsUsageAndEndsWithZero) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    Outcome r = run({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_TRUE(r.out.starts_with(kUsageStart)) << flag << ": " << r.out;
    for (const char* part : {"-conf", "-version", "-init", "show version info"}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << flag << " " << part;
    }
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST_F(Binary, BadConfigurationEndsWithOneAndSaysWhy) {
  std::ofstream(dir_.path() / "bad.yaml") << "port: \"6482\"\n";
  // A seed that is present but short gets the same message as none at all.
  std::ofstream(dir_.path() / "seed.yaml") << "token_seed: 0011\nupload_cfg: {queue: q, store: s}\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"no -conf", {}, ": missing or invalid 'token_seed'\n"},
      {"file missing", {"-conf", "absent.yaml"}, ": open absent.yaml: No such file or directory\n"},
      {"wrong YAML type", {"-conf=bad.yaml"}, ": yaml: line 1, column 7: port: an integer is expected"},
      {"short token seed", {"--conf", "seed.yaml"}, ": missing or invalid 'token_seed'\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(r.err.starts_with("- ")) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("\n  callstack:\n  - ("), std::string::npos) << c.name << ": " << r.err;
  }
}

}  // namespace
