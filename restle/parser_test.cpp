/*
 * Sends tables of requests through Parser::Parse and compares the values and error texts with
 * literal expectations. A test hands its route, parameter table and cases to runCases, which
 * builds one parser, makes a request from each Req and renders the Result with listing. Where Has,
 * Args, the calls of a check or a reader's exception matter, the test builds a parser of its own.
 * Errors are compared word for word and in order, so a changed message or a changed sort of the
 * table breaks tests here.
 */
#include "restle/parser.h"

#include "restle/exception.h"
#include "restle/test_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace restle {
namespace {

using testing::listing;
using testing::make;
using testing::Req;

// One request and what it must give. A row that ended without a value, because a text failed to
// convert or a required one was missing, does not appear in `values`; "" means no row has a value.
struct Case {
  const char* name;
  Req req;
  std::string values;               // listing() of the result
  std::vector<std::string> errs;    // Errs() in order
};

// Init takes its table by value, so `table` keeps its written order for listing while the parser's
// copy is split and sorted. One parser serves all the cases, so a parse must leave nothing behind
// for the next.
void runCases(const std::string& route, const std::vector<Param>& table, const std::vector<Case>& cases) {
  Parser parser;
  parser.Init(route, table);
  for (const auto& c : cases) {
    Result r = parser.Parse(make(c.req));
    EXPECT_EQ(listing(r, table), c.values) << c.name;
    EXPECT_EQ(r.Errs(), c.errs) << c.name;
  }
}

// Joins the parts with CRLF line ends and closes with the boundary plus two dashes. The
// disposition is written as given, so the caller decides about quotes and a file name.
std::string multipartBody(const std::string& boundary,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [disposition, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + value + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// Precedence is settled name by name. With a=1 in the cookie, a=2 in the body and a=3 in the
// query, a is [3]; b is not in the query and takes the body's 2; c is in the cookie alone and
// takes its 1.
TEST(Parse, SourcesAndPrecedence) {
  std::vector<Param> table = {{.Name = "a"}, {.Name = "b"}, {.Name = "c"}};
  const std::string form = "application/x-www-form-urlencoded";
  const std::string json = "application/json";
  // A stronger source replaces the whole list of a weaker one: form a=1&a=2 with query a=q gives
  // [q]. Repeats inside the query or a multipart body stay in order, while among cookies the last
  // wins. The body's method test is case-sensitive: `post` still matches the table's rows, but its
  // form is ignored.
  std::vector<Case> cases = {
      {"cookie only", {.target = "/x", .cookie = "a=1; b=2"}, "a=[1] b=[2] c=[\"\"]", {}},
      {"later cookie wins", {.target = "/x", .cookie = "a=1; a=2"}, "a=[2] b=[\"\"] c=[\"\"]", {}},
      {"quoted cookie value", {.target = "/x", .cookie = "a=\"q v\""}, "a=[q v] b=[\"\"] c=[\"\"]", {}},
      {"form body over cookie",
       {.method = "POST", .target = "/x", .contentType = form, .body = "a=2&c=3", .cookie = "a=1; b=1"},
       "a=[2] b=[1] c=[3]",
       {}},
      {"query over body over cookie",
       {.method = "POST", .target = "/x?a=3", .contentType = form, .body = "a=2&b=2", .cookie = "a=1;b=1;c=1"},
       "a=[3] b=[2] c=[1]",
       {}},
      {"query replaces every body value",
       {.method = "PUT", .target = "/x?a=q", .contentType = form, .body = "a=1&a=2"},
       "a=[q] b=[\"\"] c=[\"\"]",
       {}},
      {"twice in the query keeps both in order", {.target = "/x?a=2&a=1&a=3"}, "a=[2 1 3] b=[\"\"] c=[\"\"]", {}},
      {"json body over cookie, query over json",
       {.method = "PATCH", .target = "/x?c=q", .contentType = json, .body = R"({"a":"j","c":"j"})", .cookie = "a=k"},
       "a=[j] b=[\"\"] c=[q]",
       {}},
      {"multipart body, file part skipped",
       {.method = "POST",
        .target = "/x",
        .contentType = "multipart/form-data; boundary=XyZ",
        .body = multipartBody("XyZ", {{"name=\"a\"", "m1"},
                                      {"name=\"b\"; filename=\"b.txt\"", "file bytes"},
                                      {"name=\"a\"", "m2"}}),
        .cookie = "b=k"},
       "a=[m1 m2] b=[k] c=[\"\"]",
       {}},
      {"GET leaves the body unread",
       {.method = "GET", .target = "/x", .contentType = form, .body = "a=2", .cookie = "a=1"},
       "a=[1] b=[\"\"] c=[\"\"]",
       {}},
      {"DELETE leaves the body unread",
       {.method = "DELETE", .target = "/x", .contentType = form, .body = "a=2"},
       "a=[\"\"] b=[\"\"] c=[\"\"]",
       {}},
      {"lower-case post reads no body", {.method = "post", .target = "/x?b=q", .contentType = form, .body = "a=2"},
       "a=[\"\"] b=[q] c=[\"\"]",
       {}},
      {"plus and escapes in query", {.target = "/x?a=x+y%2Bz&b=%E4%B8%AD"}, "a=[x y+z] b=[中] c=[\"\"]", {}},
  };
  runCases("/x", table, cases);
}

// A refused type drops the query's values too: the first case sends a=q, yet only id remains,
// since Parse reads the path before the named sources. No "missing 'r'" follows, so the caller
// sees one error.
TEST(Parse, ContentTypes) {
  // Required `r` and defaulted `d` show that a failed body reads no named parameter at all.
  std::vector<Param> table = {{.Name = "a"},
                              {.Name = "d", .Type = "int", .Default = 7},
                              {.Name = "r", .Required = true},
                              {.Name = "id", .Position = 1}};
  // Bodies are read, refused or left alone. A refusal names the type in lower case without its
  // parameters. A header that cannot be parsed counts as no header, so `text/plain; charset`,
  // lacking a value, leaves the query readable where `text/plain; charset=utf-8` is an error.
  std::vector<Case> cases = {
      {"text/plain", {.method = "POST", .target = "/x/p?a=q", .contentType = "text/plain", .body = "a=1&r=1"},
       "id=[p]",
       {"invalid content-type 'text/plain'"}},
      {"text/plain with parameters and capitals",
       {.method = "PUT", .target = "/x?r=1", .contentType = "Text/Plain; charset=utf-8", .body = "x"},
       "id=[\"\"]",
       {"invalid content-type 'text/plain'"}},
      {"multipart/mixed", {.method = "POST", .target = "/x?r=1", .contentType = "multipart/mixed; boundary=b"},
       "id=[\"\"]",
       {"invalid content-type 'multipart/mixed'"}},
      {"octet-stream leaves the body",
       {.method = "POST", .target = "/x?r=1", .contentType = "application/octet-stream", .body = "a=1"},
       "a=[\"\"] d=[7] r=[1] id=[\"\"]",
       {}},
      {"no content type leaves the body", {.method = "POST", .target = "/x?r=1", .body = "a=1&r=2"},
       "a=[\"\"] d=[7] r=[1] id=[\"\"]",
       {}},
      {"unreadable media type leaves the body",
       {.method = "POST", .target = "/x?r=1", .contentType = "text/", .body = "a=1"},
       "a=[\"\"] d=[7] r=[1] id=[\"\"]",
       {}},
      {"unreadable parameter leaves the body",
       {.method = "POST", .target = "/x?r=1", .contentType = "text/plain; charset", .body = "a=1"},
       "a=[\"\"] d=[7] r=[1] id=[\"\"]",
       {}},
      {"json with charset and capitals",
       {.method = "POST", .target = "/x", .contentType = "Application/JSON; charset=UTF-8", .body = R"({"r":"1"})"},
       "a=[\"\"] d=[7] r=[1] id=[\"\"]",
       {}},
      {"empty json body is an empty object",
       {.method = "POST", .target = "/x?r=1", .contentType = "application/json", .body = ""},
       "a=[\"\"] d=[7] r=[1] id=[\"\"]",
       {}},
      {"multipart with quoted boundary",
       {.method = "POST",
        .target = "/x",
        .contentType = "multipart/form-data; boundary=\"a b\"",
        .body = multipartBody("a b", {{"name=r", "1"}})},
       "a=[\"\"] d=[7] r=[1] id=[\"\"]",
       {}},
      {"multipart without boundary", {.method = "POST", .target = "/x?r=1", .contentType = "multipart/form-data"},
       "id=[\"\"]",
       {"multipart: no boundary parameter in Content-Type"}},
  };
  runCases("/x", table, cases);

  // Nothing named is left behind: no Has, no value, no default.
  Parser parser;
  parser.Init("/x", table);
  // The query has a=1, but Parse returns before it records any named row, so Has is false and d
  // lacks even its default 7.
  Result r = parser.Parse(make({.method = "POST", .target = "/x?a=1", .contentType = "text/plain"}));
  for (const char* name : {"a", "d", "r"}) EXPECT_FALSE(r.Has(name)) << name;
  EXPECT_TRUE(r.Integers("d").empty());
}

// A fault in the query or body ends the named parameters as a whole, so the listing is empty and
// the required r adds no error. An escape fault shows at most three characters from the percent
// sign on, and it counts in undeclared names too, as %g1 shows.
TEST(Parse, MalformedBodiesAndQueries) {
  std::vector<Param> table = {{.Name = "a"}, {.Name = "r", .Required = true}};
  const std::string form = "application/x-www-form-urlencoded";
  const std::string json = "application/json";
  const std::string mp = "multipart/form-data; boundary=b";
  // The size cases sit on the limit of 10 << 20 = 10485760 bytes. "r=1" takes 3, so 10485757
  // ampersands fill it exactly, and the empty pairs add no parameter. The JSON object takes 9, so
  // padding of the limit minus 9 fits and minus 8 is one byte too long.
  std::vector<Case> cases = {
      {"bad escape in query", {.target = "/x?a=%zz&r=1"}, "", {"invalid URL escape \"%zz\""}},
      {"short escape at the end of the query", {.target = "/x?r=1&a=%4"}, "", {"invalid URL escape \"%4\""}},
      {"bad escape in a name", {.target = "/x?%g1=1"}, "", {"invalid URL escape \"%g1\""}},
      {"bad escape in a form", {.method = "POST", .target = "/x", .contentType = form, .body = "r=%"}, "",
       {"invalid URL escape \"%\""}},
      {"json syntax", {.method = "POST", .target = "/x", .contentType = json, .body = "{\"a\":}"}, "",
       {"invalid JSON body: syntax error"}},
      {"json truncated", {.method = "POST", .target = "/x", .contentType = json, .body = "{\"a\":\"1\""}, "",
       {"invalid JSON body: incomplete JSON"}},
      {"json trailing data", {.method = "POST", .target = "/x", .contentType = json, .body = "{} {}"}, "",
       {"invalid JSON body: extra data"}},
      {"json array", {.method = "POST", .target = "/x", .contentType = json, .body = "[1]"}, "",
       {"invalid JSON body: want an object, got array"}},
      {"json number beyond double", {.method = "POST", .target = "/x", .contentType = json, .body = "{\"a\":1e999}"},
       "",
       {"invalid JSON body: number out of range"}},
      {"multipart truncated in content",
       {.method = "POST", .target = "/x", .contentType = mp,
        .body = "--b\r\nContent-Disposition: form-data; name=\"r\"\r\n\r\n1"},
       "",
       {"multipart: unexpected end of body (no closing boundary)"}},
      {"multipart truncated in headers",
       {.method = "POST", .target = "/x", .contentType = mp, .body = "--b\r\nContent-Disposition: form-da"},
       "",
       {"multipart: unexpected end of part headers"}},
      {"multipart without any boundary line", {.method = "POST", .target = "/x", .contentType = mp, .body = "r=1"},
       "",
       {"multipart: no opening boundary line"}},
      {"multipart empty body", {.method = "POST", .target = "/x", .contentType = mp, .body = ""}, "",
       {"multipart: no opening boundary line"}},
      {"form over 10 MiB", {.method = "POST", .target = "/x", .contentType = form, .body = std::string((10 << 20) + 1, '&')},
       "",
       {"http: POST too large"}},
      {"form of 10 MiB", {.method = "POST", .target = "/x", .contentType = form, .body = "r=1" + std::string((10 << 20) - 3, '&')},
       "a=[\"\"] r=[1]",
       {}},
      {"json over 10 MiB", {.method = "POST", .target = "/x", .contentType = json, .body = "{\"r\":\"1\"}" + std::string((10 << 20) - 8, ' ')},
       "",
       {"http: POST too large"}},
      {"json of 10 MiB", {.method = "POST", .target = "/x", .contentType = json, .body = "{\"r\":\"1\"}" + std::string((10 << 20) - 9, ' ')},
       "a=[\"\"] r=[1]",
       {}},
      {"multipart bad header line",
       {.method = "POST", .target = "/x", .contentType = mp, .body = "--b\r\nno colon here\r\n\r\nv\r\n--b--\r\n"},
       "",
       {"multipart: malformed MIME header line: no colon here"}},
  };
  runCases("/x", table, cases);
}

// The prefix sets the base: 010 is octal 8, 0x1f is 31, and 08 fails because 8 is no octal digit.
// A sign goes before the prefix, so -0x1f is -31.
TEST(Parse, Integers) {
  std::vector<Param> table = {{.Name = "page", .Type = "int", .Default = 1}};
  // A plus sign has to be sent as %2B, since a bare + in a query stands for a space and page=+1
  // arrives as ' 1'. One past the 64-bit top is an error, not a clamp. One bad text empties the
  // row: 1, abc, 2 leaves neither the good numbers nor the default.
  std::vector<Case> cases = {
      {"absent gives the default", {.target = "/x"}, "page=[1]", {}},
      {"empty gives the default", {.target = "/x?page="}, "page=[1]", {}},
      {"decimal", {.target = "/x?page=42"}, "page=[42]", {}},
      {"signs", {.target = "/x?page=%2B5&page=-5"}, "page=[5 -5]", {}},
      {"octal", {.target = "/x?page=010"}, "page=[8]", {}},
      {"zero and double zero", {.target = "/x?page=0&page=00"}, "page=[0 0]", {}},
      {"hexadecimal", {.target = "/x?page=0x10&page=0x1f&page=0X1F&page=-0x1f"}, "page=[16 31 31 -31]", {}},
      {"64-bit limits", {.target = "/x?page=9223372036854775807&page=-9223372036854775808"},
       "page=[9223372036854775807 -9223372036854775808]",
       {}},
      {"08 is no octal", {.target = "/x?page=08"}, "", {"'08' is not an integer (arg:page)"}},
      {"beyond 64 bits", {.target = "/x?page=9223372036854775808"}, "",
       {"'9223372036854775808' is not an integer (arg:page)"}},
      {"0b prefix", {.target = "/x?page=0b1"}, "", {"'0b1' is not an integer (arg:page)"}},
      {"0o prefix", {.target = "/x?page=0o7"}, "", {"'0o7' is not an integer (arg:page)"}},
      {"separator", {.target = "/x?page=1_000"}, "", {"'1_000' is not an integer (arg:page)"}},
      {"space", {.target = "/x?page=+1"}, "", {"' 1' is not an integer (arg:page)"}},
      {"bare prefix", {.target = "/x?page=0x"}, "", {"'0x' is not an integer (arg:page)"}},
      {"bare sign", {.target = "/x?page=-"}, "", {"'-' is not an integer (arg:page)"}},
      {"two signs", {.target = "/x?page=--1"}, "", {"'--1' is not an integer (arg:page)"}},
      {"exponent", {.target = "/x?page=1e3"}, "", {"'1e3' is not an integer (arg:page)"}},
      {"one bad value drops the good ones", {.target = "/x?page=1&page=abc&page=2"}, "",
       {"'abc' is not an integer (arg:page)"}},
  };
  runCases("/x", table, cases);
}

// A JSON value is turned into text first and then converted like a query text, so its text form
// decides. The number 999999 keeps its digits and reads as an int, while 1000000 becomes 1e+06,
// which the integer reader refuses; sent in quotes it keeps its digits.
TEST(Parse, JsonBodyValues) {
  std::vector<Param> table = {{.Name = "page", .Type = "int"},
                              {.Name = "name"},
                              {.Name = "ratio", .Type = "float"},
                              {.Name = "on", .Type = "bool"}};
  auto post = [](std::string body) {
    return Req{.method = "POST", .target = "/x", .contentType = "application/json", .body = std::move(body)};
  };
  // A null is not an absent parameter but the text <nil>. Arrays show their items between
  // brackets, and objects show sorted keys, so {"b":1,"a":"x"} gives map[a:x b:1]. No double holds
  // 9007199254740993, so it falls to the neighbour ending in 2.
  std::vector<Case> cases = {
      {"one million arrives in exponent form", post(R"({"page":1000000})"), "name=[\"\"] ratio=[0] on=[false]",
       {"'1e+06' is not an integer (arg:page)"}},
      {"one less is read as it is", post(R"({"page":999999})"), "page=[999999] name=[\"\"] ratio=[0] on=[false]", {}},
      {"one million as a JSON text", post(R"({"page":"1000000"})"), "page=[1000000] name=[\"\"] ratio=[0] on=[false]",
       {}},
      {"negative number", post(R"({"page":-12})"), "page=[-12] name=[\"\"] ratio=[0] on=[false]", {}},
      {"fraction fails an int", post(R"({"page":1.5})"), "name=[\"\"] ratio=[0] on=[false]",
       {"'1.5' is not an integer (arg:page)"}},
      {"null is <nil>", post(R"({"name":null})"), "page=[0] name=[<nil>] ratio=[0] on=[false]", {}},
      {"array and object text forms", post(R"({"name":[1,"a",true],"page":"2"})"),
       "page=[2] name=[[1 a true]] ratio=[0] on=[false]",
       {}},
      {"object in key order", post(R"({"name":{"b":1,"a":"x"}})"),
       "page=[0] name=[map[a:x b:1]] ratio=[0] on=[false]",
       {}},
      {"small float in exponent form", post(R"({"ratio":0.00001,"on":true})"),
       "page=[0] name=[\"\"] ratio=[1e-05] on=[true]",
       {}},
      {"number as a name's text", post(R"({"name":123456789})"), "page=[0] name=[1.23456789e+08] ratio=[0] on=[false]",
       {}},
      {"last duplicate key wins", post(R"({"name":"a","name":"b"})"), "page=[0] name=[b] ratio=[0] on=[false]", {}},
      // Numbers are read exactly: each text form reads back as the double the client wrote.
      {"16 digits", post(R"({"name":192.37756155686634})"), "page=[0] name=[192.37756155686634] ratio=[0] on=[false]",
       {}},
      {"17 digits", post(R"({"name":31.230416666666666})"), "page=[0] name=[31.230416666666667] ratio=[0] on=[false]",
       {}},
      {"the least double", post(R"({"name":5e-324})"), "page=[0] name=[5e-324] ratio=[0] on=[false]", {}},
      {"the largest double", post(R"({"name":1.7976931348623157e308})"),
       "page=[0] name=[1.7976931348623157e+308] ratio=[0] on=[false]",
       {}},
      {"minus zero", post(R"({"name":-0})"), "page=[0] name=[-0] ratio=[0] on=[false]", {}},
      {"2^53 + 1 takes its double's form", post(R"({"name":9007199254740993})"),
       "page=[0] name=[9.007199254740992e+15] ratio=[0] on=[false]",
       {}},
  };
  runCases("/x", table, cases);
}

// An empty text means true here, where an int, float or blob would take its default, so a bare
// `?help` works as a switch. Absence gives false. Besides the six words for each side nothing else
// passes, not even tRUE.
TEST(Parse, Booleans) {
  std::vector<Param> table = {{.Name = "help", .Type = "bool"}};
  std::vector<Case> cases = {
      {"absent", {.target = "/x"}, "help=[false]", {}},
      {"named without a value", {.target = "/x?help"}, "help=[true]", {}},
      {"empty value", {.target = "/x?help="}, "help=[true]", {}},
      {"help=0", {.target = "/x?help=0"}, "help=[false]", {}},
      {"true words", {.target = "/x?help=1&help=t&help=T&help=TRUE&help=true&help=True"},
       "help=[true true true true true true]",
       {}},
      {"false words", {.target = "/x?help=0&help=f&help=F&help=FALSE&help=false&help=False"},
       "help=[false false false false false false]",
       {}},
      {"help=maybe", {.target = "/x?help=maybe"}, "", {"'maybe' is not a bool (arg:help)"}},
      {"yes is not a bool", {.target = "/x?help=yes"}, "", {"'yes' is not a bool (arg:help)"}},
      {"tRUE is not a bool", {.target = "/x?help=tRUE"}, "", {"'tRUE' is not a bool (arg:help)"}},
  };
  runCases("/x", table, cases);

  Parser parser;
  parser.Init("/x", table);
  // A false from Bool can mean absent, given as 0, or unreadable like `maybe`. Has separates the
  // first from the other two, and the last also leaves an error.
  struct Reading {
    const char* target;
    bool value;
    bool has;
  };
  for (const auto& c : std::vector<Reading>{{"/x", false, false},
                                            {"/x?help", true, true},
                                            {"/x?help=0", false, true},
                                            {"/x?help=maybe", false, true}}) {
    Result r = parser.Parse(make({.target = c.target}));
    EXPECT_EQ(r.Bool("help"), c.value) << c.target;
    EXPECT_EQ(r.Has("help"), c.has) << c.target;
  }
}

// The listing writes blobs in BASE64, so the default bytes 'd' and 'f' show as ZGY=. The queries
// send +, / and = as %2B, %2F and %3D; a bare + would arrive as a space.
TEST(Parse, FloatsAndBlobs) {
  std::vector<Param> table = {{.Name = "f", .Type = "float", .Default = 2.5},
                              {.Name = "b", .Type = "blob", .Default = Bytes{'d', 'f'}}};
  // Overflow and underflow differ: 1e999 is an error, while 1e-999 reads as 0 and -1e-999 as -0,
  // sign kept. Blob errors count values from 0, so a bad second value is #1. Padding is required:
  // aGk fails where aGk= is read.
  std::vector<Case> cases = {
      {"defaults", {.target = "/x"}, "f=[2.5] b=[ZGY=]", {}},
      {"empty values give the defaults", {.target = "/x?f=&b="}, "f=[2.5] b=[ZGY=]", {}},
      {"floats", {.target = "/x?f=1.5&f=-2.5e-3&f=%2B3&f=7"}, "f=[1.5 -0.0025 3 7] b=[ZGY=]", {}},
      {"base64", {.target = "/x?b=aGVsbG8%3D&b=%2B%2F8%3D"}, "f=[2.5] b=[aGVsbG8= +/8=]", {}},
      {"not a float", {.target = "/x?f=abc"}, "b=[ZGY=]", {"'abc' is not a float (arg:f)"}},
      {"infinity and nan are refused", {.target = "/x?f=inf"}, "b=[ZGY=]", {"'inf' is not a float (arg:f)"}},
      {"nan", {.target = "/x?f=nan"}, "b=[ZGY=]", {"'nan' is not a float (arg:f)"}},
      {"overflow", {.target = "/x?f=1e999"}, "b=[ZGY=]", {"'1e999' is not a float (arg:f)"}},
      {"underflow reads as zero", {.target = "/x?f=1e-999&f=-1e-999"}, "f=[0 -0] b=[ZGY=]", {}},
      {"subnormal", {.target = "/x?f=5e-324"}, "f=[5e-324] b=[ZGY=]", {}},
      {"hexadecimal float", {.target = "/x?f=0x1p3"}, "b=[ZGY=]", {"'0x1p3' is not a float (arg:f)"}},
      {"bad base64 counts from 0", {.target = "/x?b=aGk%3D&b=%21%21"}, "f=[2.5]",
       {"value #1 for b is not a valid BASE64 string"}},
      {"base64 without padding", {.target = "/x?b=aGk"}, "f=[2.5]", {"value #0 for b is not a valid BASE64 string"}},
  };
  runCases("/x", table, cases);

  Parser parser;
  parser.Init("/x", table);
  Result r = parser.Parse(make({.target = "/x?f=0.5&b=aGk%3D"}));
  EXPECT_EQ(r.Float("f"), 0.5);
  EXPECT_EQ(r.Blob("b"), (Bytes{'h', 'i'}));
}

// The table lists item, position 2, before ident, position 1. Segments and errors follow the
// position, while the listing keeps the table's order.
TEST(Parse, PositionalParameters) {
  std::vector<Param> table = {{.Name = "item", .Required = true, .Position = 2},
                              {.Name = "ident", .Required = true, .Position = 1},
                              {.Name = "token", .Required = true}};
  // A trailing slash matters: /api/syscfg/abc/ has the segments "abc" and "", so the required item
  // is present though empty, while without the slash it is missing. Parse skips 12 characters, the
  // route's 11 and a slash, without comparing them, so /other/path/a/b gives a and b too.
  std::vector<Case> cases = {
      {"route/abc/ gives an empty item", {.target = "/api/syscfg/abc/?token=t"}, "item=[\"\"] ident=[abc] token=[t]",
       {}},
      {"route/abc lacks item", {.target = "/api/syscfg/abc?token=t"}, "ident=[abc] token=[t]", {"missing 'item'"}},
      {"route/a/b/c ignores the third", {.target = "/api/syscfg/a/b/c?token=t"}, "item=[b] ident=[a] token=[t]", {}},
      {"the route alone", {.target = "/api/syscfg?token=t"}, "token=[t]", {"missing 'ident'", "missing 'item'"}},
      {"the route and a slash", {.target = "/api/syscfg/"}, "",
       {"missing 'ident'", "missing 'item'", "missing 'token'"}},
      {"empty segments stay", {.target = "/api/syscfg//x?token=t"}, "item=[x] ident=[\"\"] token=[t]", {}},
      {"only the length of the route counts", {.target = "/other/path/a/b?token=t"}, "item=[b] ident=[a] token=[t]",
       {}},
  };
  runCases("/api/syscfg/", table, cases);

  Parser parser;
  parser.Init("/api/syscfg", table);
  Result r = parser.Parse(make({.target = "/api/syscfg/a/b/c"}));
  // Args keeps every segment, even the third, which no row declares.
  EXPECT_EQ(r.Args(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(r.Has("ident"));  // positional parameters get no Has entry

  // On the root route every segment of the path counts.
  std::vector<Param> root = {{.Name = "first", .Position = 1}, {.Name = "n", .Type = "int", .Position = 2}};
  // The root's stored path is empty, so only the leading slash is skipped: /x/0x10 gives x and
  // 0x10, read as 16. The path "/" has no segment, and the rows fall back to "" and 0.
  runCases("/", root,
           {{"two segments", {.target = "/x/0x10"}, "first=[x] n=[16]", {}},
            {"bad int segment", {.target = "/x/y"}, "first=[x]", {"'y' is not an integer (arg:n)"}},
            {"none", {.target = "/"}, "first=[\"\"] n=[0]", {}}});
}

// A row for another method is ignored entirely: not listed, not required, no error. A skipped
// positional row still holds its place, so GET /x/a/b reads seg as b although id, at position 1,
// is for PUT alone.
TEST(Parse, Methods) {
  std::vector<Param> table = {{.Name = "id", .Required = true, .Position = 1, .Methods = "PUT"},
                              {.Name = "seg", .Position = 2},
                              {.Name = "p", .Required = true, .Methods = "POST"},
                              {.Name = "q", .Required = true, .Methods = " get , DELETE "},
                              {.Name = "any"}};
  // FETCH and the empty method have value 0, which shares no bit even with the row `any`, so
  // neither values nor errors come out.
  std::vector<Case> cases = {
      {"GET skips POST and PUT parameters", {.method = "GET", .target = "/x/a/b?q=1&p=2"}, "seg=[b] q=[1] any=[\"\"]",
       {}},
      {"POST misses its own", {.method = "POST", .target = "/x?q=1"}, "seg=[\"\"] any=[\"\"]", {"missing 'p'"}},
      {"PUT reads the positional id", {.method = "PUT", .target = "/x/a/b"}, "id=[a] seg=[b] any=[\"\"]", {}},
      {"PUT misses the positional id", {.method = "PUT", .target = "/x"}, "seg=[\"\"] any=[\"\"]", {"missing 'id'"}},
      {"method names in any case", {.method = "delete", .target = "/x?q=1"}, "seg=[\"\"] q=[1] any=[\"\"]", {}},
      {"unknown method reads nothing", {.method = "FETCH", .target = "/x/a/b?q=1&p=1&any=1"}, "", {}},
      {"empty method reads nothing", {.method = "", .target = "/x/a?any=1"}, "", {}},
  };
  runCases("/x", table, cases);

  Parser parser;
  parser.Init("/x", table);
  Result r = parser.Parse(make({.method = "FETCH", .target = "/x?any=1"}));
  // The row is skipped before Parse records whether its name was given, so Has is false despite
  // any=1 in the query.
  EXPECT_FALSE(r.Has("any"));
}

// Records every value a check receives and refuses "bad" and 0.
struct Recorder {
  // Filled in call order by all rows that use check(), so it shows the order between rows as well.
  std::vector<std::string> seen;
  // The returned function holds `this`, so the Recorder must outlive the parser that keeps it and
  // stay at the same address. A call without a value gives the rule and records nothing.
  Validator check() {
    return [this](const std::optional<Value>& v) -> std::optional<std::string> {
      if (!v) return "rule";
      if (const auto* i = std::get_if<std::int64_t>(&*v)) {
        seen.push_back(std::to_string(*i));
        if (*i == 0) return "zero page";
      } else if (const auto* s = std::get_if<std::string>(&*v)) {
        seen.push_back("'" + *s + "'");
        if (*s == "bad") return "bad text";
      } else if (const auto* d = std::get_if<double>(&*v)) {
        seen.push_back(fmt::format("{}", *d));
      } else if (const auto* b = std::get_if<Bytes>(&*v)) {
        seen.push_back("blob" + std::to_string(b->size()));
      } else {
        // No expected list holds "other", so a bool that reached the check would fail the test.
        seen.push_back("other");
      }
      return std::nullopt;
    };
  }
};

// A failed conversion and a refusal leave different results. With page=zz the row loses its value
// and the check is not called; with page=0 the check's text joins the errors but 0 stays in the
// list, so values alone do not tell whether a request passed.
TEST(Parse, ChecksRunOnConvertedValuesAndDefaults) {
  Recorder rec;
  std::vector<Param> table = {{.Name = "page", .Type = "int", .Default = 1, .Check = rec.check()},
                              {.Name = "s", .Default = "dflt", .Check = rec.check()},
                              {.Name = "f", .Type = "float", .Default = 0.5, .Check = rec.check()},
                              {.Name = "b", .Type = "blob", .Check = rec.check()},
                              {.Name = "on", .Type = "bool", .Check = rec.check()}};
  Parser parser;
  parser.Init("/x", table);
  struct Check {
    const char* target;
    std::vector<std::string> seen;
    std::vector<std::string> errs;
    std::string values;
  };
  // A default is checked when it replaces an empty text, not when the name is absent: `?page=`
  // records 1, plain /x nothing. An empty string is a value of its own, so `?s=` records ''
  // instead of dflt. For `?f=&b=&on=` the blob comes first because named rows run in name order.
  std::vector<Check> cases = {
      {"/x", {}, {}, "page=[1] s=[dflt] f=[0.5] b=[] on=[false]"},
      {"/x?page=", {"1"}, {}, "page=[1] s=[dflt] f=[0.5] b=[] on=[false]"},
      {"/x?page=&page=5&page=0", {"1", "5", "0"}, {"zero page"}, "page=[1 5 0] s=[dflt] f=[0.5] b=[] on=[false]"},
      {"/x?page=zz", {}, {"'zz' is not an integer (arg:page)"}, "s=[dflt] f=[0.5] b=[] on=[false]"},
      {"/x?s=", {"''"}, {}, "page=[1] s=[\"\"] f=[0.5] b=[] on=[false]"},
      {"/x?s=bad&s=ok&s=bad", {"'bad'", "'ok'", "'bad'"}, {"bad text", "bad text"},
       "page=[1] s=[bad ok bad] f=[0.5] b=[] on=[false]"},
      {"/x?f=&b=&on=", {"blob0", "0.5"}, {}, "page=[1] s=[dflt] f=[0.5] b=[] on=[true]"},
      {"/x?on=1&on=0", {}, {}, "page=[1] s=[dflt] f=[0.5] b=[] on=[true false]"},
  };
  for (const auto& c : cases) {
    // The cases share one recorder, so the entries of the case before must go first.
    rec.seen.clear();
    Result r = parser.Parse(make({.target = c.target}));
    EXPECT_EQ(rec.seen, c.seen) << c.target;
    EXPECT_EQ(r.Errs(), c.errs) << c.target;
    EXPECT_EQ(listing(r, table), c.values) << c.target;
  }
}

// The table's order does not decide the order of errors. zeta is its first row, yet id reports
// first as a positional row, then alpha, beta and zeta by name. Parsing goes on after each fault,
// so the caller gets them all at once.
TEST(Parse, RequiredAndTheOrderOfErrors) {
  std::vector<Param> table = {{.Name = "zeta", .Check = [](const std::optional<Value>& v) -> std::optional<std::string> {
                                 // `v` is tested first because a check may be called without a
                                 // value; std::get then finds a text, as zeta is a string row.
                                 if (v && std::get<std::string>(*v) != "ok") return "zeta must be ok";
                                 return std::nullopt;
                               }},
                              {.Name = "id", .Type = "int", .Required = true, .Position = 1},
                              {.Name = "alpha", .Type = "int"},
                              {.Name = "beta", .Required = true},
                              {.Name = "name", .Required = true}};
  // Required means given, not filled: beta= passes with an empty text. In the first case the
  // refused zeta stays listed as [no], while id and alpha, which failed to convert, and the
  // missing beta are left out.
  std::vector<Case> cases = {
      {"positional first, then named by name",
       {.target = "/x/one?zeta=no&alpha=zz&name="},
       "zeta=[no] name=[\"\"]",
       {"'one' is not an integer (arg:id)", "'zz' is not an integer (arg:alpha)", "missing 'beta'", "zeta must be ok"}},
      {"a required text given empty is present", {.target = "/x/1?beta=&name=n"},
       "zeta=[\"\"] id=[1] alpha=[0] beta=[\"\"] name=[n]",
       {}},
      {"a check refuses a given empty text", {.target = "/x/1?beta=b&name=n&zeta="},
       "zeta=[\"\"] id=[1] alpha=[0] beta=[b] name=[n]",
       {"zeta must be ok"}},
      {"all good", {.target = "/x/1?beta=b&name=n&zeta=ok"}, "zeta=[ok] id=[1] alpha=[0] beta=[b] name=[n]", {}},
      {"undeclared names are ignored", {.target = "/x/1?beta=b&name=n&zeta=ok&other=%20"},
       "zeta=[ok] id=[1] alpha=[0] beta=[b] name=[n]",
       {}},
  };
  runCases("/x", table, cases);
}

// Readers raise on another kind instead of converting. f and b are not in the request, but their
// defaults are stored under their own type, so the wrong reader raises for them too.
TEST(Result, ReadersOfTheWrongKindRaise) {
  Parser parser;
  parser.Init("/x", {{.Name = "page", .Type = "int"},
                     {.Name = "name"},
                     {.Name = "on", .Type = "bool"},
                     {.Name = "f", .Type = "float"},
                     {.Name = "b", .Type = "blob"}});
  Result r = parser.Parse(make({.target = "/x?page=3&name=n&on"}));
  struct Misuse {
    const char* what;
    std::function<void()> read;
    std::string text;
  };
  std::vector<Misuse> cases = {
      {"Strings of int", [&] { r.Strings("page"); }, "parameter 'page' is []int64, not string"},
      {"String of bool", [&] { r.String("on"); }, "parameter 'on' is []bool, not string"},
      {"Integers of string", [&] { r.Integers("name"); }, "parameter 'name' is []string, not integer"},
      {"Integer of float", [&] { r.Integer("f"); }, "parameter 'f' is []float64, not integer"},
      {"Bools of int", [&] { r.Bools("page"); }, "parameter 'page' is []int64, not bool"},
      {"Bool of blob", [&] { r.Bool("b"); }, "parameter 'b' is [][]byte, not bool"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      // Without this line a reader that returned quietly would pass the case.
      ADD_FAILURE() << c.what << ": no raise";
    } catch (const exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.what;
      EXPECT_FALSE(e.Stack().empty()) << c.what;
    }
  }
  EXPECT_EQ(r.Integer("page"), 3);
  EXPECT_EQ(r.String("name"), "n");
  EXPECT_TRUE(r.Bool("on"));
  // Names without an entry read as empty, whatever the reader.
  EXPECT_TRUE(r.Strings("nope").empty());
  // A misspelt name therefore goes unnoticed, whereas a wrong kind raises.
  EXPECT_EQ(r.Integer("nope"), 0);
  EXPECT_FALSE(r.Bool("nope"));
  EXPECT_FALSE(r.Has("nope"));
}

// A Parser holds its table and path by value, so the copy needs no Init of its own, and the const
// Parse can run on a const copy. Through both, 0x20 is 2 * 16 = 32.
TEST(Parser, ACopyAndTheOriginalParseAlike) {
  Parser parser;
  parser.Init("/x", {{.Name = "page", .Type = "int", .Default = 1}});
  const Parser copy = parser;
  auto request = make({.target = "/x?page=0x20"});
  EXPECT_EQ(copy.Parse(request).Integer("page"), 32);
  EXPECT_EQ(parser.Parse(request).Integer("page"), 32);
}

}  // namespace
}  // namespace restle
