/*
 * Feeds parameter tables to Parser::Init and compares what comes out: the refusal text, the help
 * URI, the JSON of the help reply and the routes. Init runs before Spec or Routes are asked, since
 * both describe the route and table it was given. Expected texts are spelled out in full, so a
 * change in key order, letter case or spacing fails a test.
 */
#include "restle/parser.h"

#include "restle/exception.h"

#include "platform/json/encode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace restle {
namespace {

std::string compact(const boost::json::value& v) { return platform::json::encode(v, {.indent = 0, .newline = false}); }

TEST(Init, RefusesBadTablesWithTheFirstFault) {
  struct Case {
    const char* what;
    std::vector<Param> table;
    std::string text;
  };
  // A default is named by its own kind in the message, as int64, float64 or []byte, not by its C++
  // type. Rows count in table order: in the last case the bad type of row one is reported before
  // the duplicate name in row two.
  const std::vector<Case> cases = {
      {"duplicate name", {{.Name = "a"}, {.Name = "b"}, {.Name = "a"}}, "arg name 'a' duplicated"},
      {"two purpose rows", {{.Memo = "one"}, {.Memo = "two"}}, "arg name '' duplicated"},
      {"unknown method", {{.Name = "a", .Methods = "GET, fetch"}}, "invalid HTTP method \"fetch\" (arg:a)"},
      {"method with a quote", {{.Name = "a", .Methods = "G\"T"}}, "invalid HTTP method \"G\\\"T\" (arg:a)"},
      {"unknown type", {{.Name = "a", .Type = "Number"}}, "invalid param type 'Number'"},
      {"int from text", {{.Name = "a", .Type = "int", .Default = "5"}},
       "default value of 'a' must be int or int64 (given: string)"},
      {"int from double", {{.Name = "a", .Type = "INT", .Default = 1.5}},
       "default value of 'a' must be int or int64 (given: float64)"},
      {"float from int", {{.Name = "a", .Type = "float", .Default = 1}},
       "default value of 'a' must be float (given: int)"},
      {"bool from int", {{.Name = "a", .Type = "bool", .Default = 0}}, "default value of 'a' must be bool (given: int)"},
      {"blob from text", {{.Name = "a", .Type = "blob", .Default = "x"}},
       "default value of 'a' must be []byte (given: string)"},
      {"string from bool", {{.Name = "a", .Default = true}}, "default value of 'a' must be string (given: bool)"},
      {"string from int64", {{.Name = "a", .Type = "String", .Default = std::int64_t{1}}},
       "default value of 'a' must be string (given: int64)"},
      {"string from bytes", {{.Name = "a", .Default = Bytes{1}}}, "default value of 'a' must be string (given: []byte)"},
      {"same position", {{.Name = "x", .Position = 1}, {.Name = "b", .Position = 2}, {.Name = "a", .Position = 2}},
       "same position ('b', 'a')"},
      {"first fault wins", {{.Name = "a", .Type = "bad"}, {.Name = "a"}}, "invalid param type 'bad'"},
  };
  for (const auto& c : cases) {
    Parser parser;
    try {
      parser.Init("/x", c.table);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.what;
    }
    EXPECT_FALSE(parser.Ready()) << c.what;
  }

  // A failed second Init leaves the parser not ready.
  Parser parser;
  parser.Init("/x", {{.Name = "a"}});
  EXPECT_TRUE(parser.Ready());
  // The first table was accepted, and the refused one must still take that readiness away: a
  // handler with a bad table is not to be mounted.
  EXPECT_THROW(parser.Init("/x", {{.Name = "a"}, {.Name = "a"}}), exception);
  EXPECT_FALSE(parser.Ready());
}

TEST(Init, AcceptsDefaultsOfTheAllowedKinds) {
  Parser parser;
  // An int parameter takes int or int64, a float one float or double. Without a default the value
  // follows the type: z becomes 0 and m an empty text. Blanks, empty parts and lower case in the
  // method list are accepted.
  parser.Init("/x", {{.Name = "i", .Type = "int", .Default = 5},
                     {.Name = "j", .Type = "int", .Default = std::int64_t{1} << 40},
                     {.Name = "f", .Type = "Float", .Default = 0.25f},
                     {.Name = "g", .Type = "float", .Default = 0.1},
                     {.Name = "b", .Type = "BOOL", .Default = true},
                     {.Name = "y", .Type = "blob", .Default = Bytes{0xff, 0}},
                     {.Name = "s", .Default = "text"},
                     {.Name = "z", .Type = "int"},
                     {.Name = "m", .Methods = " get ,, POST, "}});
  ASSERT_TRUE(parser.Ready());
  std::string defaults;
  for (const auto& arg : parser.Spec().Args) {
    // Args come sorted by name and with the type in lower case, so "BOOL" reads b:bool. 1 << 40
    // must print as 1099511627776, past 32 bits, and the bytes ff 00 as base64.
    defaults += std::string(arg.at("name").as_string()) + ":" + std::string(arg.at("type").as_string()) + "=" +
                compact(arg.at("default")) + " ";
  }
  EXPECT_EQ(defaults,
            "b:bool=true f:float=0.25 g:float=0.1 i:int=5 j:int=1099511627776 m:string=\"\" s:string=\"text\" "
            "y:blob=\"/wA=\" z:int=0 ");
}

TEST(Spec, UriOfPositionalAndNamedParameters) {
  // Position 0 means a named parameter, shown behind the question mark; higher ones go into the
  // path.
  auto required = [](std::string name, unsigned position = 0) {
    return Param{.Name = std::move(name), .Required = true, .Position = position};
  };
  struct Case {
    const char* route;
    std::vector<Param> table;
    std::string uri;
  };
  // Path parts follow Position, so ident (1) comes before item (2) although the table lists item
  // first. Named ones follow by name: help, token, updated, wait. Positions need not start at 1: p
  // at 3 alone is the first part.
  const std::vector<Case> cases = {
      {"/api/syscfg",
       {{.Name = "wait", .Type = "int"},
        required("item", 2),
        {.Name = "help", .Type = "bool"},
        required("token"),
        required("ident", 1),
        {.Name = "updated", .Type = "int"}},
       "/api/syscfg/<ident>/<item>?[help]&<token>&[updated]&[wait]"},
      {"/api/version", {{.Name = "help", .Type = "bool"}}, "/api/version?[help]"},
      {"/api/x/", {}, "/api/x"},
      {"/api/x", {{.Name = "p", .Position = 3}}, "/api/x/[p]"},
      {"/", {{.Name = "p", .Position = 1}, {.Name = "q"}}, "/[p]?[q]"},
      {"/", {}, "/"},
  };
  for (const auto& c : cases) {
    Parser parser;
    parser.Init(c.route, c.table);
    EXPECT_EQ(parser.Spec().Uri, c.uri) << c.route;
  }
}

TEST(Spec, VersionHelpOnly) {
  Parser parser;
  // The row without a name supplies the purpose and is no parameter, so one argument map remains.
  parser.Init("/api/version", {{.Memo = "获取系统版本号"}, {.Name = "help", .Type = "bool"}});
  EXPECT_EQ(parser.Purpose(), "获取系统版本号");
  EXPECT_EQ(compact(parser.Spec().Mapify()),
            R"({"arg":[{"default":false,"memo":"","name":"help","position":0,"required":false,"type":"bool"}],)"
            R"("for":"获取系统版本号","uri":"/api/version?[help]"})");
}

TEST(Spec, ArgumentMapsAndErrors) {
  // Answers two questions: without a value it gives the rule's text, which Spec shows as "check";
  // with one it gives an error text or nothing. std::get throws if the value is not held as int64.
  Validator positive = [](const std::optional<Value>& v) -> std::optional<std::string> {
    if (!v) return "最小为1的整数";
    if (std::get<std::int64_t>(*v) < 1) return "too small";
    return std::nullopt;
  };
  // Has no rule text, so the map of kind carries no "check" key.
  Validator silent = [](const std::optional<Value>&) -> std::optional<std::string> { return std::nullopt; };
  Parser parser;
  parser.Init("/api/list/", {{.Name = "page", .Type = "int", .Default = 1, .Check = positive, .Memo = "页码"},
                             {.Name = "t", .Required = true, .Methods = "get, Post"},
                             {.Name = "kind", .Check = silent, .Position = 1},
                             {.Memo = "列表"}});
  Error help = parser.Spec({"first", "second"});
  EXPECT_EQ(help.Uri, "/api/list/[kind]?[page]&<t>");
  EXPECT_EQ(compact(help.Mapify()),
            R"({"arg":[)"
            R"({"default":"","memo":"","name":"kind","position":1,"required":false,"type":"string"},)"
            R"({"check":"最小为1的整数","default":1,"memo":"页码","name":"page","position":0,"required":false,"type":"int"},)"
            R"({"memo":"","methods":"GET,POST","name":"t","position":0,"required":true,"type":"string"}],)"
            R"("err":["first","second"],"for":"列表","uri":"/api/list/[kind]?[page]&<t>"})");
}

TEST(Parser, Routes) {
  struct Case {
    const char* route;
    std::vector<std::string> routes;
  };
  // A route is mounted with and without the closing slash; the root, given as "/" or as empty
  // text, has one form.
  const Case cases[] = {
      {"/api/x", {"/api/x", "/api/x/"}},
      {"/api/x/", {"/api/x", "/api/x/"}},
      {"/", {"/"}},
      {"", {"/"}},
  };
  for (const auto& c : cases) {
    Parser parser;
    parser.Init(c.route, {});
    EXPECT_EQ(parser.Routes(), c.routes) << c.route;
  }
}

}  // namespace
}  // namespace restle
