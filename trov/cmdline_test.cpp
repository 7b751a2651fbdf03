/*
 * Checks the command line parser with two tables of cases, one of accepted lines with the options
 * they give and one of refused lines with the exact error text. Two more tests check the usage
 * text and the version line. No state is shared, since parsing works on its arguments alone.
 */
#include "trov/cmdline.h"

#include "trov/version.h"

#include <gtest/gtest.h>

namespace trov {
namespace {

TEST(CommandLine, ReadsFlagsInEveryForm) {
  // Fields left out of `want` keep the defaults of Options, so each case also shows that the other
  // options stay untouched.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Options want;
  } cases[] = {
      {"nothing", {}, {}},
      {"one dash, separate value", {"-conf", "a.yaml"}, {.conf = "a.yaml"}},
      {"two dashes, separate value", {"--conf", "a.yaml"}, {.conf = "a.yaml"}},
      {"one dash, joined value", {"-conf=a.yaml"}, {.conf = "a.yaml"}},
      {"two dashes, joined value", {"--conf=a=b.yaml"}, {.conf = "a=b.yaml"}},
      {"value that looks like a flag", {"-conf", "-version"}, {.conf = "-version"}},
      {"empty joined value", {"-conf="}, {.conf = ""}},
      {"the last of a repeated flag wins", {"-conf", "a", "-conf", "b"}, {.conf = "b"}},
      {"boolean alone", {"-version"}, {.version = true}},
      {"boolean with two dashes", {"--version"}, {.version = true}},
      {"boolean set false", {"-version=false"}, {.version = false}},
      {"boolean set by T", {"-version=T"}, {.version = true}},
      {"any order", {"-init", "root:1:password", "-version", "--conf=c.yaml"},
       {.conf = "c.yaml", .version = true, .init = "root:1:password"}},
      {"help", {"-h"}, {.help = true}},
      {"help with two dashes", {"--help"}, {.help = true}},
      {"help after another flag", {"-conf", "x", "-help"}, {.conf = "x", .help = true}},
      {"end of flags", {"-conf", "x", "--"}, {.conf = "x"}},
  };
  for (const auto& c : cases) {
    Options got = parseCommandLine(c.args);
    // The fields are compared one by one, so a new option needs its own line here or the table
    // will not notice it.
    EXPECT_EQ(got.conf, c.want.conf) << c.name;
    EXPECT_EQ(got.version, c.want.version) << c.name;
    EXPECT_EQ(got.init, c.want.init) << c.name;
    EXPECT_EQ(got.help, c.want.help) << c.name;
  }
}

TEST(CommandLine, RefusesMalformedLines) {
  // The messages name a flag with one dash even if it was typed with two, as the "--verbose" case
  // shows.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"unknown flag", {"-port", "80"}, "flag provided but not defined: -port"},
      {"unknown flag with two dashes", {"--verbose"}, "flag provided but not defined: -verbose"},
      {"flag names are case-sensitive", {"-Conf", "x"}, "flag provided but not defined: -Conf"},
      {"missing value", {"-conf"}, "flag needs an argument: -conf"},
      {"missing value after others", {"-version", "-init"}, "flag needs an argument: -init"},
      {"bad boolean", {"-version=yes"}, "invalid boolean value \"yes\" for -version"},
      {"empty boolean", {"-version="}, "invalid boolean value \"\" for -version"},
      {"three dashes", {"---conf", "x"}, "bad flag syntax: ---conf"},
      {"equals without a name", {"-=x"}, "bad flag syntax: -=x"},
      {"a lone dash", {"-"}, "unexpected argument '-'"},
      {"a positional argument", {"service.yaml"}, "unexpected argument 'service.yaml'"},
      {"an argument after the flags", {"-conf", "a", "b"}, "unexpected argument 'b'"},
      {"an argument after the end mark", {"--", "x"}, "unexpected argument 'x'"},
  };
  for (const auto& c : cases) {
    try {
      parseCommandLine(c.args);
      // Reached only if the line was accepted. The failure is recorded and the loop goes on with
      // the next case.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const CommandLineError& e) {
      // The whole text must match. An exception of another type is not caught here and fails the
      // test.
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(CommandLine, UsageNamesEveryFlagWithItsHelp) {
  std::string text = usage();
  for (const char* part : {"-conf", "configuration file", "-version", "show version info", "-init",
                           "add/update user (format: <name>:<login>:<pass>)"}) {
    // Looks for the parts anywhere in the text, so the layout and the order of the flags may
    // change freely.
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

TEST(CommandLine, VersionLineIsReleaseAndSevenDigitRevision) {
  std::string line = versionLine();
  ASSERT_EQ(line, "V" + std::string(kVersion) + "." + std::string(kRevision) + "\n");
  // Fixes the release number, so a new release needs an edit here.
  EXPECT_EQ(kVersion, "1120");
  ASSERT_EQ(kRevision.size(), 7u);
  // Finding no character outside the set means that all seven are digits or lower-case letters
  // from a to f.
  EXPECT_EQ(kRevision.find_first_not_of("0123456789abcdef"), std::string_view::npos) << kRevision;
}

}  // namespace
}  // namespace trov
