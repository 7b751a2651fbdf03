// Texts that try to change a statement, written and read through the helpers: each must come
// back unchanged and touch no other row. Invalid UTF-8 as text in a utf8mb4 column is refused
// by the server with a clear error and stores nothing; as a byte string it is stored as given.
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using rowkit::Record;
using rowkit::Value;

rowkit::Pool& db() { return rowkit::testing::database().pool(); }

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

struct Case {
  const char* name;
  std::string text;
};

const std::vector<Case>& validTexts() {
  static const std::vector<Case> cases = {
      {"quote", "'"},
      {"doubled quotes", "''"},
      {"double quote", "\""},
      {"back-quote", "`"},
      {"backslash", "\\"},
      {"trailing backslash", "abc\\"},
      {"escaped quote", "\\'"},
      {"NUL byte", std::string("a\0b", 3)},
      {"lone NUL", std::string(1, '\0')},
      {"ctrl-Z, CR, LF, tab", "\x1a\r\n\t"},
      {"or 1=1", "' OR 1=1 -- "},
      {"or 1=1 double-quoted", "\" OR \"\"=\""},
      {"hash comment", "x' OR 1=1 #"},
      {"stacked statement", "'; DROP TABLE hostile; --"},
      {"placeholder", "?"},
      {"quoted placeholder", "'?'"},
      {"like wildcards", "%_"},
      {"characters whose legacy encodings end in 0x5c", "表ソ十能"},
      {"U+005C after a multi-byte character", "表\\' OR 1=1 -- "},
      {"four-byte character", "\xf0\x9f\x98\x80"},
      {"U+2028", "\xe2\x80\xa8"},
      {"long", std::string(255, '\'')},
  };
  return cases;
}

// Bytes that are not UTF-8, some shaped like the classic attacks on multi-byte escaping.
const std::vector<Case>& invalidTexts() {
  static const std::vector<Case> cases = {
      {"GBK lead before backslash", "\x95\x5c' OR 1=1 -- "},
      {"GBK lead before quote", "\xbf' OR 1=1 -- "},
      {"overlong lead before quote", "\xc0' OR 1=1 -- "},
      {"truncated three-byte before backslash", "\xe0\x5c\x27 OR 1=1 -- "},
      {"lone continuation bytes", "\x80\xbf"},
      {"0xff", "\xff"},
  };
  return cases;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    db().Exec("DROP TABLE IF EXISTS hostile");
    db().Exec(
        "CREATE TABLE hostile (id INT PRIMARY KEY, v VARCHAR(255) NULL, b BLOB NULL, touched INT NOT NULL DEFAULT 0)"
        " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
    rowkit::InsertRows(db(), "hostile", {{{"id", 1}, {"v", "sentinel"}}, {{"id", 2}, {"v", ""}}, {{"id", 3}, {"v", Value()}}});
  }

  // The three sentinel rows are as they were.
  void expectSentinels(const std::string& name) {
    rowkit::Records rows = rowkit::FetchRows(db().Query("SELECT id,v,touched FROM hostile WHERE id<=3 ORDER BY id"));
    EXPECT_EQ(rows, (rowkit::Records{{{"id", "1"}, {"v", "sentinel"}, {"touched", "0"}},
                                     {{"id", "2"}, {"v", ""}, {"touched", "0"}},
                                     {{"id", "3"}, {"v", Value()}, {"touched", "0"}}}))
        << name;
  }
};

TEST_F(Hostile, TextsRoundTripUnchanged) {
  int id = 100;
  for (const auto& c : validTexts()) {
    ++id;
    rowkit::InsertRow(db(), "hostile", {{"id", id}, {"v", c.text}, {"b", rowkit::Bytes{c.text}}});
    // Read back by id, and found by the text itself.
    rowkit::Record row = rowkit::FetchRows(db().Query("SELECT v,b FROM hostile WHERE id=?", id)).at(0);
    EXPECT_EQ(hex(row.Str("v")), hex(c.text)) << c.name;
    EXPECT_EQ(hex(row.Str("b")), hex(c.text)) << c.name;
    std::int64_t found = 0;
    EXPECT_TRUE(rowkit::Scan(db().QueryRow("SELECT id FROM hostile WHERE v=? AND b=?", c.text, rowkit::Bytes{c.text}), found))
        << c.name;
    EXPECT_EQ(found, id) << c.name;
    // Updates through both writers touch only that row.
    EXPECT_EQ(db().Exec("UPDATE hostile SET touched=touched+1 WHERE id=? AND v=?", id, c.text).RowsAffected(), 1) << c.name;
    std::vector<Record> change{{{"b", rowkit::Bytes{c.text}}, {"touched", 2}}};
    EXPECT_EQ(rowkit::UpdateRows(db(), "hostile", change, {"b"}), 1) << c.name;
    expectSentinels(c.name);
  }
  std::int64_t rows = 0;
  rowkit::Scan(db().QueryRow("SELECT COUNT(*) FROM hostile"), rows);
  EXPECT_EQ(rows, 3 + static_cast<std::int64_t>(validTexts().size()));
}

TEST_F(Hostile, WhereArgumentsChangeNothingElse) {
  for (const auto& c : validTexts()) {
    // Compared byte for byte: the table's collation ignores control characters.
    EXPECT_EQ(db().Exec("UPDATE hostile SET touched=1 WHERE v COLLATE utf8mb4_bin=?", c.text).RowsAffected(), 0)
        << c.name;
    EXPECT_EQ(db().Exec("DELETE FROM hostile WHERE v COLLATE utf8mb4_bin=?", c.text).RowsAffected(), 0) << c.name;
    expectSentinels(c.name);
  }
}

TEST_F(Hostile, InvalidUtf8TextIsRefusedAndStoresNothing) {
  int id = 200;
  for (const auto& c : invalidTexts()) {
    ++id;
    try {
      rowkit::InsertRow(db(), "hostile", {{"id", id}, {"v", c.text}});
      ADD_FAILURE() << c.name << ": stored";
    } catch (const rowkit::DbError& e) {
      EXPECT_EQ(e.number(), 1366u) << c.name << ": " << e.what();  // Incorrect string value
    }
    std::int64_t n = -1;
    rowkit::Scan(db().QueryRow("SELECT COUNT(*) FROM hostile WHERE id=?", id), n);
    EXPECT_EQ(n, 0) << c.name;
    // As a condition it matches nothing and changes nothing.
    try {
      EXPECT_EQ(db().Exec("UPDATE hostile SET touched=1 WHERE v=?", c.text).RowsAffected(), 0) << c.name;
    } catch (const rowkit::DbError&) {
      // refusing the comparison is as good
    }
    expectSentinels(c.name);
  }
}

TEST_F(Hostile, InvalidUtf8BytesAreStoredAsGiven) {
  int id = 300;
  for (const auto& c : invalidTexts()) {
    ++id;
    rowkit::InsertRow(db(), "hostile", {{"id", id}, {"b", rowkit::Bytes{c.text}}});
    rowkit::Record row = rowkit::FetchRows(db().Query("SELECT b FROM hostile WHERE id=?", id)).at(0);
    EXPECT_EQ(hex(row.Str("b")), hex(c.text)) << c.name;
    EXPECT_EQ(db().Exec("UPDATE hostile SET touched=1 WHERE b=?", rowkit::Bytes{c.text}).RowsAffected(), 1) << c.name;
    expectSentinels(c.name);
  }
}

}  // namespace
