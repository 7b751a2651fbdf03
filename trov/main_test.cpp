// Runs the real trov binary and checks what it prints and its exit status.
#include "trov/version.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trov-main-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs trov with `args` in the test directory; output goes through files, so neither pipe can
  // fill up and block the child.
  Outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TROV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& arg : argv) cargs.push_back(arg.data());
    cargs.push_back(nullptr);

    std::string outPath = (dir_ / "stdout").string();
    std::string errPath = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = 0;
    Outcome result;
    int spawned = posix_spawn(&pid, TROV_BINARY, &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << TROV_BINARY << ": " << std::strerror(spawned);
      return result;
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
  }

  fs::path dir_;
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
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, line) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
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
  std::ofstream(dir_ / "bad.yaml") << "port: \"6482\"\n";
  std::ofstream(dir_ / "seed.yaml") << "token_seed: 0011\nupload_cfg: {queue: q, store: s}\n";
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
