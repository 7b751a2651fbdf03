// The SKU catalogue against the private server.
#include "trov/manufacturing/sku.h"

#include "trov/manufacturing/catalogue_test_support.h"

#include <gtest/gtest.h>

namespace trov {
namespace {

class Skus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trov_test::openCatalogue(); }
  void SetUp() override { trov_test::clearCatalogue(); }
};

TEST_F(Skus, InUseByAPlanOrAnotherSkusComponents) {
  trov_test::prod(13, "MB-01", "vuod");
  trov_test::prod(3, "TC-01", "camera");
  auto board = trov_test::sku("vuod", 13, "100000013", "null");
  trov_test::sku("vuod", 13, "100000014", std::nullopt, 0, 0, 1);
  EXPECT_FALSE(skuIsUse("100000013", *db));
  trov_test::sku("camera", 3, "200000001",
                 R"([{"class":"vuod","class_cn":"相机主板","ver_ctrl":2,"material":"100000014","model":"MB-01"}])");
  EXPECT_TRUE(skuIsUse("100000014", *db));   // listed as a component, disabled or not
  EXPECT_FALSE(skuIsUse("10000001", *db));   // containment is of the whole number
  EXPECT_FALSE(skuIsUse("100000013", *db));
  trov_test::plan(board, "vuod");            // a pending plan uses it too
  EXPECT_TRUE(skuIsUse("100000013", *db));
  EXPECT_FALSE(skuIsUse("200000001", *db));
}

TEST(MaterialNumbers, NineDigits) {
  for (const char* ok : {"100000001", "000000000"}) EXPECT_TRUE(isMaterialNumber(ok)) << ok;
  for (const char* bad : {"10000000", "1000000011", "10000000a", "", "１00000001", "100000001/bom"}) {
    EXPECT_FALSE(isMaterialNumber(bad)) << bad;
  }
}

}  // namespace
}  // namespace trov
