// The BOM check on workbooks written by libxlsxwriter, against the seeded camera configuration
// and part SKUs of the private server.
#include "trov/manufacturing/xl_parse.h"

#include "trov/manufacturing/catalogue_test_support.h"

#include "logra/catch.h"
#include "platform/json/encode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace trov {
namespace {

using trov_test::Sheet;

// The catalogue is seeded once for the whole suite and only read by the tests, while the directory
// and the file counter are new for each test.
class BOM : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trov_test::openCatalogue();
    trov_test::clearCatalogue();
    struct Part {
      const char* cls;
      const char* material;
      int code;
      int status;
    };
    // Materials 11 to 16 are one active SKU per type. Two extra rows serve the failure case: a
    // second ruod with status 1, which the lookup must not find, and a second pir, which is as
    // valid as the first. No SKU is seeded for "4g".
    const Part parts[] = {{"lens", "100000011", 11, 0}, {"pir", "100000012", 12, 0},  {"vuod", "100000013", 13, 0},
                          {"ruod", "100000014", 14, 0}, {"gps", "100000015", 15, 0},  {"solar", "100000016", 16, 0},
                          {"ruod", "100000017", 17, 1},  // disabled
                          {"pir", "100000018", 18, 0}};  // registered as a pir
    for (const Part& p : parts) {
      // The model is derived from the material, so expected results can be read off directly:
      // 100000011 must come back with model M-100000011.
      trov_test::prod(p.code, fmt::format("M-{}", p.material), p.cls);
      trov_test::sku(p.cls, p.code, p.material, std::nullopt, 0, 0, p.status);
    }
  }

  std::string write(const std::vector<Sheet>& sheets) {
    // The counter gives each workbook its own file, since one test writes many of them.
    auto path = (dir_ / fmt::format("bom{}.xlsx", n_++)).string();
    trov_test::bomWorkbook(path, sheets);
    return path;
  }
  platform::xlsx::testing::TempDir dir_;
  int n_ = 0;
};

using Rows = std::vector<std::vector<std::string>>;

// The material sits at index 1 and the tag at index 3, so a data row needs four cells to be read
// at all.
const Rows kHeader = {{"序号", "物料编码", "名称", "部件标识"}};

// The header and one row per tag, with the material in the second column and the tag in the fourth.
Rows withParts(Rows rows, const std::vector<std::pair<std::string, std::string>>& parts) {
  // The rows come in by value, so kHeader itself stays a bare header. The pairs hold material
  // first and tag second, the reverse of the map that the parser builds.
  for (const auto& [material, tag] : parts) rows.push_back({"1", material, "零件", tag});
  return rows;
}

// Names the four version-controlled types and the optional gps. The optional "4g" and "solar" are
// left out, so a valid check must accept their absence.
const std::vector<std::pair<std::string, std::string>> kCamera = {
    {"100000011", "lens"}, {"100000012", "pir"}, {"100000013", "vuod"}, {"100000014", "ruod"}, {"100000015", "gps"}};

// "class=material/model!error" per entry.
std::vector<std::string> summary(const PartSpecs& specs) {
  // An optional part that the BOM leaves out has neither material, model nor error and reads
  // "4g=/".
  std::vector<std::string> out;
  for (const auto& s : specs) {
    std::string line = s.Class + "=" + s.Material + "/" + s.Model;
    if (!s.Error.empty()) line += "!" + s.Error;
    out.push_back(line);
  }
  return out;
}

// Every case is checked for material 200000001, so only a sheet named BOM200000001 can get past
// the sheet selection.
TEST_F(BOM, Checks) {
  struct Case {
    const char* name;
    std::vector<Sheet> sheets;
    std::string cls;
    std::string error;                 // an error that stopped the check, else empty
    std::vector<std::string> parts;    // the part list when the check ran
  };
  // The order is that of the class's configuration, not of the workbook's rows, and absent
  // optional types are still listed.
  const std::vector<std::string> validCamera = {
      "lens=100000011/M-100000011", "pir=100000012/M-100000012", "vuod=100000013/M-100000013",
      "ruod=100000014/M-100000014", "gps=100000015/M-100000015", "4g=/", "solar=/"};
  // Cases for class "lens" expect an empty list because that class has no part types: the sheet is
  // still parsed, which isolates the header and duplicate rules from the SKU lookup. Row counts
  // matter in the header cases: four rows without a header pass, while the tab case has six rows
  // and so reaches the fifth, where the search is refused.
  const std::vector<Case> cases = {
      {"the BOM sheet after another", {{"Sheet1", {{"x"}}}, {"BOM200000001", withParts(kHeader, kCamera)}}, "camera", "",
       validCamera},
      {"a further candidate",
       {{"Sheet1", {}}, {"BOM200000001", withParts(kHeader, kCamera)}, {"BOM1", {}}}, "camera", "文件中存在多个BOM清单"},
      {"BOM alone is no candidate", {{"BOM", withParts(kHeader, kCamera)}}, "camera", "文件中未定义BOM清单"},
      {"BOMx is no candidate", {{"BOMx1", withParts(kHeader, kCamera)}}, "camera", "文件中未定义BOM清单"},
      {"another material's sheet", {{"BOM200000009", withParts(kHeader, kCamera)}}, "camera", "BOM清单与指定的物料号不符"},
      {"spaces and ideographic spaces in the header",
       {{"BOM200000001", withParts({{"物料 编码", "", "部件\u3000标识 "}}, {}) }}, "camera", "",
       {"lens=/!BOM清单中未定义部件标识'lens'", "pir=/!BOM清单中未定义部件标识'pir'", "vuod=/!BOM清单中未定义部件标识'vuod'",
        "ruod=/!BOM清单中未定义部件标识'ruod'", "gps=/", "4g=/", "solar=/"}},
      {"headers in two rows",
       {{"BOM200000001", withParts({{"", "物料编码"}, {"", "", "", "部件标识"}}, kCamera)}}, "camera", "", validCamera},
      {"the header in the fifth row", {{"BOM200000001", withParts({{}, {}, {}, {"x"}, kHeader[0]}, kCamera)}}, "camera",
       "未找到BOM清单表头"},
      {"a tab is no space",
       {{"BOM200000001", withParts({{"", "物料\t编码", "", "部件标识"}}, kCamera)}}, "camera", "未找到BOM清单表头"},
      {"four rows without a header", {{"BOM200000001", {{"a"}, {}, {"b"}, {"c", "d"}}}}, "lens", "", {}},
      {"the same tag twice with one material",
       {{"BOM200000001", withParts(kHeader, {{"100000013", "vuod"}, {"100000013", "vuod"}})}}, "lens", "", {}},
      {"the same tag with two materials",
       {{"BOM200000001", withParts(kHeader, {{"100000013", "vuod"}, {"100000014", "vuod"}})}}, "camera",
       "BOM清单中的部件标识'vuod'重复定义"},
      {"an empty material later",
       {{"BOM200000001", withParts(kHeader, {{"100000013", "vuod"}, {"", "vuod"}})}}, "camera",
       "BOM清单中的部件标识'vuod'重复定义"},
      {"a material filled in later",
       {{"BOM200000001", withParts(kHeader, {{"", "vuod"}, {"100000013", "vuod"}})}}, "lens", "", {}},
      {"untagged rows with two materials (a memo after the empty tag)",
       {{"BOM200000001", {kHeader[0], {"1", "100000091", "", "", "memo"}, {"1", "100000092", "", "", "memo"}}}}, "camera",
       "BOM清单中的部件标识''重复定义"},
      {"rows that stop before the tag column are skipped",
       {{"BOM200000001",
         [] {
           Rows rows = withParts(kHeader, kCamera);
           // This row has two cells and the next has one, so neither reaches the tag at index 3.
           // The result must equal that of the plain camera sheet.
           rows.push_back({"1", "100000099"});
           rows.push_back({"1"});
           return rows;
         }()}},
       "camera", "", validCamera},
      {"no gps, no vuod, a disabled and a misregistered part",
       {{"BOM200000001", withParts(kHeader, {{"100000011", "lens"}, {"100000018", "pir"}, {"100000017", "ruod"},
                                             {"100000016", "solar"}, {"100000099", "4g"}})}},
       "camera", "",
       {"lens=100000011/M-100000011", "pir=100000018/M-100000018", "vuod=/!BOM清单中未定义部件标识'vuod'",
        "ruod=100000017/!物料编码'100000017'未在SKU表中定义", "gps=/", "4g=100000099/!物料编码'100000099'未在SKU表中定义",
        "solar=100000016/M-100000016"}},
      {"a part registered for another type",
       {{"BOM200000001", withParts(kHeader, {{"100000011", "lens"}, {"100000012", "pir"}, {"100000013", "vuod"},
                                             {"100000011", "ruod"}})}},
       "camera", "",
       {"lens=100000011/M-100000011", "pir=100000012/M-100000012", "vuod=100000013/M-100000013",
        "ruod=100000011/M-100000011!物料编码'100000011'登记的类别与SKU表中的设定不符", "gps=/", "4g=/", "solar=/"}},
      {"a part's own BOM: tags not looked up", {{"BOM200000001", withParts(kHeader, {{"x", "y"}})}}, "lens", "", {}},
  };
  for (const Case& c : cases) {
    std::string path = write(c.sheets);
    // The pool is passed instead of a transaction, as the check only reads.
    BOMCheck check = ParseBOM(*db, path, "200000001", c.cls);
    if (!c.error.empty()) {
      // A failed assertion ends the whole test, so later cases do not run; the case name in the
      // message tells which one stopped it.
      ASSERT_TRUE(check.error) << c.name;
      EXPECT_EQ(logra::ErrorText(check.error), c.error) << c.name;
      // A stopped check has no list to compare, which is why such cases leave their parts out.
      continue;
    }
    // The message is built only when the assertion fails, so ErrorText is not called on a null
    // error here.
    ASSERT_FALSE(check.error) << c.name << ": " << logra::ErrorText(check.error);
    EXPECT_EQ(summary(check.parts), c.parts) << c.name;
  }
}

// Only lens and pir are listed. The missing vuod and ruod are errors, while gps, 4g and solar are
// optional and stay silent, which gives two lines of text for seven parts.
TEST_F(BOM, TheListWithProblemsIsTheErrorAndItsJson) {
  std::string path = write({{"BOM200000001", withParts(kHeader, {{"100000011", "lens"}, {"100000012", "pir"}})}});
  BOMCheck check = ParseBOM(*db, path, "200000001", "camera");
  // The check ran to its end, so error is null although the list has problems; valid() has to look
  // at both.
  ASSERT_FALSE(check.error);
  EXPECT_FALSE(check.valid());
  EXPECT_EQ(check.parts.Error(), "BOM清单中未定义部件标识'vuod'\nBOM清单中未定义部件标识'ruod'");
  try {
    check.raise();
    // Reached only if raise() returns, which would otherwise let the test pass without testing the
    // exception.
    ADD_FAILURE() << "a list with problems raised nothing";
  } catch (const PartSpecsError& e) {
    EXPECT_STREQ(e.what(), "BOM清单中未定义部件标识'vuod'\nBOM清单中未定义部件标识'ruod'");
    // The exception carries the complete list, valid entries included, not just the two with
    // problems.
    EXPECT_EQ(e.parts().size(), 7u);
  }
  // Index 2 is vuod in configuration order. Empty material and model are still written as keys,
  // and the exact text comparison also pins the key order.
  EXPECT_EQ(platform::json::encode(boost::json::value_from(check.parts[2]), {.indent = 0, .newline = false}),
            R"({"class":"vuod","class_cn":"相机主板","ver_ctrl":2,"material":"","model":"","error":"BOM清单中未定义部件标识'vuod'"})");
  // A part without a problem has no "error" key at all.
  EXPECT_EQ(platform::json::encode(boost::json::value_from(check.parts[0]), {.indent = 0, .newline = false}),
            R"({"class":"lens","class_cn":"镜头模组","ver_ctrl":1,"material":"100000011","model":"M-100000011"})");
  EXPECT_EQ(PartSpecs{}.componentText(), "null");
}

TEST_F(BOM, UnreadableWorkbooks) {
  auto text = dir_ / "text.xlsx";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // check opens the file. The right header words do not help, since the content is no archive.
  std::ofstream(text) << "物料编码,部件标识\n";
  BOMCheck check = ParseBOM(*db, text.string(), "200000001", "camera");
  EXPECT_EQ(logra::ErrorText(check.error), "BOM不是一个合法的XLSX文件");

  auto missing = dir_ / "missing.xlsx";
  // A file that is absent takes the other path: the reader's own error is kept instead of the
  // fixed text for a bad archive.
  check = ParseBOM(*db, missing.string(), "200000001", "camera");
  ASSERT_TRUE(check.error);
  EXPECT_THAT(logra::ErrorText(check.error), ::testing::StartsWith("xlsx: "));  // returned as it is
}

}  // namespace
}  // namespace trov
