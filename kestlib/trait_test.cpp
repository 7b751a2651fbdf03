// Property traits: the two built-in lists, the refusals of invalid lists, and the valuers.
#include "kestlib/trait.h"
#include "kestlib/traits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(Traits, BothListsCompileAndRegisterWithTheirHelpTexts) {
  // Fills the registry read below. The count of 2 holds only as long as no other list is
  // registered, as a later test does with Broken; GoogleTest runs tests in the order of definition
  // unless told to shuffle.
  kestlib::registerTraits();
  const auto& registry = kestlib::traitRegistry();
  ASSERT_EQ(registry.size(), 2u);
  struct Case {
    const char* name;
    std::string_view spec;
    const char* help;
    std::size_t keys;
  } cases[] = {{"NetaDeviceTrait", kestlib::NetaDeviceTrait, "A网设备属性", 44},
               {"NetbNodeTrait", kestlib::NetbNodeTrait, "B网节点属性", 30}};
  for (const auto& c : cases) {
    const auto& info = registry.at(c.name);
    EXPECT_EQ(info.Name, c.name);
    EXPECT_EQ(info.Help, c.help);
    EXPECT_EQ(info.Spec, c.spec);
    // Compiles the text again to get at the keys. The count leaves out the entry without a key,
    // which supplies only the help.
    kestlib::trait t;
    EXPECT_FALSE(t.init(c.spec)) << c.name;
    ASSERT_TRUE(t.getters()) << c.name;
    EXPECT_EQ(t.getters()->size(), c.keys) << c.name;
  }
  kestlib::trait a;
  ASSERT_FALSE(a.init(kestlib::NetaDeviceTrait));
  const auto& getters = *a.getters();
  // A key can be in the map and still have no getter, as fileLeft shows: at() would throw for a
  // missing key, so the false there means present but empty.
  ASSERT_TRUE(getters.at("usersn"));
  EXPECT_EQ(getters.at("usersn")->name, "user_sn");
  EXPECT_TRUE(getters.at("usersn")->set);
  EXPECT_FALSE(getters.at("fileLeft"));
  EXPECT_EQ(getters.at("diskCap")->name, "disk_capacity");
  // std::get throws when the value holds another alternative, so these lines check the type of the
  // property as well as the value. 0x10 is read as hexadecimal and gives 16.
  EXPECT_EQ(std::get<std::int64_t>(getters.at("diskCap")->exec("0x10").value), 16);
  EXPECT_EQ(std::get<std::string>(getters.at("appVer")->exec("V1.2").value), "V1.2");
  EXPECT_EQ(std::get<bool>(getters.at("online")->exec("T").value), true);
  kestlib::trait b;
  ASSERT_FALSE(b.init(kestlib::NetbNodeTrait));
  EXPECT_TRUE(b.getters()->at("worktime_sum")->set);
  EXPECT_FALSE(b.getters()->at("node_name")->set);
}

TEST(Traits, InvalidListsFailWithTheirReason) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string ref;
    std::size_t keptKeys;
    std::string help;
  } cases[] = {
      {"two help entries", "- help: one\n- key: a\n- help: two\n", "trait help already defined", 1, "one"},
      {"a key defined twice", "- key: a\n- key: a\n", "key 'a' already defined", 1, ""},
      {"a key beginning with a digit", "- key: 1a\n", "key must match '^[A-Za-z]\\w{0,31}$' (1a)", 0, ""},
      {"a key of 33 characters", "- key: a" + std::string(32, 'b') + "\n",
       "key must match '^[A-Za-z]\\w{0,31}$' (a" + std::string(32, 'b') + ")", 0, ""},
      {"type int", "- key: a\n  type: int\n", "invalid property type 'int'", 0, ""},
      {"a getter with a capital", "- key: a\n  getter: getA\n",
       "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (getA)", 0, ""},
      {"a getter of one character", "- key: a\n  getter: g\n",
       "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (g)", 0, ""},
      {"a getter ending in an underscore", "- key: a\n  getter: get_\n",
       "getter must match '^[a-z][a-z0-9_]{0,30}[a-z0-9]$' (get_)", 0, ""},
  };
  // The last two columns are what init had filed when it failed. In the first case the help "one"
  // and the key a are in place before the second help entry raises; in the second, the first a
  // stays. Where the only entry is bad, the map exists but is empty.
  for (const auto& c : cases) {
    kestlib::trait t;
    auto error = t.init(c.yaml);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->Error(), "invalid trait definition") << c.name;
    EXPECT_STREQ(error->what(), "invalid trait definition") << c.name;
    EXPECT_EQ(error->Ref, c.ref) << c.name;
    EXPECT_EQ(error->Src, c.yaml) << c.name;
    ASSERT_TRUE(t.getters()) << c.name;
    EXPECT_EQ(t.getters()->size(), c.keptKeys) << c.name;
    EXPECT_EQ(t.help(), c.help) << c.name;
  }
  // A text that is no list of definitions fails before the trait counts as compiled.
  kestlib::trait broken;
  auto error = broken.init("key: [unclosed");
  ASSERT_TRUE(error);
  EXPECT_FALSE(broken.getters());
  // The text before did not parse, so the trait was not yet compiled, and this call does real work
  // instead of returning at once.
  EXPECT_FALSE(broken.init("- help: now\n"));
  EXPECT_EQ(broken.help(), "now");

  // An invalid list is registered with what it compiled before failing.
  kestlib::registerTrait("Broken", "- key: 1a\n- help: late\n");
  // The bad key comes first, so compilation stops before it reaches the help entry, and the help
  // stays empty. The spec is kept whole all the same.
  EXPECT_EQ(kestlib::traitRegistry().at("Broken").Help, "");
  EXPECT_EQ(kestlib::traitRegistry().at("Broken").Spec, "- key: 1a\n- help: late\n");
}

TEST(Traits, ASecondInitKeepsTheFirstCompilation) {
  kestlib::trait t;
  ASSERT_FALSE(t.init("- help: first\n- key: a\n  type: bool\n  getter: get_a\n"));
  // No error here does not mean that the list was taken: a compiled trait ignores the new text, as
  // the checks below show.
  EXPECT_FALSE(t.init("- help: second\n- key: b\n"));
  EXPECT_EQ(t.help(), "first");
  EXPECT_EQ(t.getters()->size(), 1u);
  EXPECT_TRUE(t.getters()->contains("a"));
}

TEST(Traits, Valuers) {
  using V = kestlib::TraitValue;
  // The value is given for refused texts too, where it must be the zero of the type. The int64
  // rows test both ends: 9223372036854775808 is 2^63, one too many, yet allowed with a minus sign.
  // 0x_1F passes because the prefix counts as a digit, while _1, 1_ and 1__0 have an underscore
  // without a digit on both sides.
  struct Case {
    const char* type;
    const char* text;
    V value;
    bool refused;
  } cases[] = {
      {"int64", "42", std::int64_t{42}, false},
      {"int64", "+42", std::int64_t{42}, false},
      {"int64", "-42", std::int64_t{-42}, false},
      {"int64", "0x10", std::int64_t{16}, false},
      {"int64", "0X1f", std::int64_t{31}, false},
      {"int64", "0o17", std::int64_t{15}, false},
      {"int64", "0b101", std::int64_t{5}, false},
      {"int64", "017", std::int64_t{15}, false},
      {"int64", "0", std::int64_t{0}, false},
      {"int64", "1_000", std::int64_t{1000}, false},
      {"int64", "0x_1F", std::int64_t{31}, false},
      {"int64", "-9223372036854775808", std::numeric_limits<std::int64_t>::min(), false},
      {"int64", "9223372036854775807", std::numeric_limits<std::int64_t>::max(), false},
      {"int64", "9223372036854775808", std::int64_t{0}, true},
      {"int64", "_1", std::int64_t{0}, true},
      {"int64", "1__0", std::int64_t{0}, true},
      {"int64", "1_", std::int64_t{0}, true},
      {"int64", "08", std::int64_t{0}, true},
      {"int64", "0x", std::int64_t{0}, true},
      {"int64", "", std::int64_t{0}, true},
      {"int64", " 1", std::int64_t{0}, true},
      {"int64", "1.0", std::int64_t{0}, true},
      {"float64", "1.5", 1.5, false},
      {"float64", "-2e3", -2000.0, false},
      {"float64", "+.5", 0.5, false},
      {"float64", "5.", 5.0, false},
      {"float64", "1E-3", 0.001, false},
      {"float64", "1e-400", 0.0, false},
      {"float64", "1e400", 0.0, true},
      {"float64", "0x1p3", 0.0, true},
      {"float64", "inf", 0.0, true},
      {"float64", "NaN", 0.0, true},
      {"float64", "1_0", 0.0, true},
      {"float64", ".", 0.0, true},
      {"bool", "1", true, false},
      {"bool", "True", true, false},
      {"bool", "TRUE", true, false},
      {"bool", "t", true, false},
      {"bool", "F", false, false},
      {"bool", "false", false, false},
      {"bool", "yes", false, true},
      {"bool", "", false, true},
      {"string", "any <text>", std::string("any <text>"), false},
      {"", "", std::string(""), false},
  };
  for (const auto& c : cases) {
    auto exec = kestlib::valuerOf(c.type, "diskCap");
    // Stops before the call below, since an empty optional must not be dereferenced.
    ASSERT_TRUE(exec) << c.type;
    kestlib::Valued got = (*exec)(c.text);
    std::string name = std::string(c.type) + " '" + c.text + "'";
    // Variants are equal only if they hold the same alternative, so an integer 0 would not match
    // 0.0 or false.
    EXPECT_EQ(got.value, c.value) << name;
    if (c.refused) {
      ASSERT_TRUE(got.error) << name;
      // The text is quoted unchanged at the end, so for an empty text the message ends in a blank.
      EXPECT_EQ(*got.error, "value of 'diskCap' (" + std::string(c.type) + ") is not " + c.text) << name;
    } else {
      EXPECT_FALSE(got.error) << name << ": " << got.error.value_or("");
    }
  }
  // An unknown type gives no valuer at all, instead of one that refuses everything; init relies on
  // this to report an invalid property type.
  EXPECT_FALSE(kestlib::valuerOf("int", "k"));
}

}  // namespace
