/*
 * Works out the model and batch that a plan receives when it starts. GenModel reads the plan's
 * SKU, hardware type and product code in one joined query, counts the class's batches of the month
 * and feeds the results to an SN. A part takes its model from its own two versions; a whole device
 * decodes its component list, looks up the parts' current versions through partsQry and places
 * them by the class's configuration rows. Nothing is written here, so the caller must store the
 * batch before another start counts, or both get the same number.
 */
#include "trov/manufacturing/model.h"

#include "trov/manufacturing/serial.h"
#include "trov/manufacturing/sn.h"
#include "trov/manufacturing/split.h"

#include "platform/stack/stack.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace trov {
namespace {

// The text of member `key` of a component object: absent and null are empty.
std::string textMember(const boost::json::object& object, std::string_view key) {
  const boost::json::value* v = object.if_contains(key);
  if (!v || v->is_null()) return {};
  // A number such as 5 is refused, not converted to text.
  if (!v->is_string()) {
    throw platform::stack::TracedError(fmt::format("json: cannot read '{}' of a component as a text", key));
  }
  return std::string(v->get_string());
}

}  // namespace

std::vector<component> decodeComponents(const std::optional<std::string>& comp) {
  if (!comp) return {};
  boost::json::value value;
  try {
    value = boost::json::parse(*comp);
  } catch (const std::exception& e) {
    throw platform::stack::TracedError(fmt::format("json: {}", e.what()));
  }
  if (value.is_null()) return {};
  if (!value.is_array()) throw platform::stack::TracedError("json: the component list is no array");
  std::vector<component> out;
  for (const auto& item : value.get_array()) {
    component c;
    if (item.is_object()) {
      c.Class = textMember(item.get_object(), "class");
      c.Material = textMember(item.get_object(), "material");
    } else if (!item.is_null()) {
      throw platform::stack::TracedError("json: a component is no object");
    }
    // A null element is kept as an empty component, which partsQry files under the empty class
    // name.
    out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, component> partsQry(Queryer& q, const std::vector<component>& components) {
  std::map<std::string, component> out;
  std::vector<rowkit::Value> materials;
  std::vector<std::string> withoutMaterial;
  for (const auto& c : components) {
    if (c.Material.empty()) {
      withoutMaterial.push_back(c.Class);
      continue;
    }
    // The class is the key, so a later component of the same class replaces an earlier one.
    out[c.Class] = component{.Material = c.Material};
    materials.emplace_back(c.Material);
  }
  // An empty IN list is not valid SQL, so no query runs without materials.
  if (!materials.empty()) {
    rowkit::Rows rows = q.Query(
        "SELECT material_id,hw_ver,sw_ver FROM sku WHERE material_id IN (" + rowkit::placeholderList(materials.size()) + ")",
        materials);
    for (const auto& row : rowkit::FetchRows(std::move(rows))) {
      // Several classes may name the same material, so one row can fill more than one entry.
      // Entries whose material has no SKU keep versions 0.
      for (auto& [cls, entry] : out) {
        if (entry.Material == row.Str("material_id")) {
          entry.HVer = row.Int("hw_ver");
          entry.SVer = row.Int("sw_ver");
        }
      }
    }
  }
  // Done last, so a component without a material also clears an entry of the same class that has
  // one.
  for (const auto& cls : withoutMaterial) out[cls] = component{};
  return out;
}

ModelText GenModel(Queryer& q, std::int64_t plan) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return GenModel(q, plan, std::chrono::year(local.tm_year + 1900) / std::chrono::month(local.tm_mon + 1));
}

ModelText GenModel(Queryer& q, std::int64_t plan, std::chrono::year_month month) {
  std::int64_t kind = 0, prodCode = 0, hver = 0, sver = 0;
  std::string cls, mtpl, oem;
  std::optional<std::string> comp;
  // These are inner joins, so one absent row among the four tables yields no result and the same
  // error.
  bool found = rowkit::Scan(
      q.QueryRow("SELECT h.kind,s.class,s.prod_code,p.mtpl,s.comp,s.hw_ver,s.sw_ver,s.oem FROM mfg_plan m "
                 "JOIN sku s ON s.id=m.sku JOIN def_hw h ON h.prod=s.class JOIN def_prod p ON p.code=s.prod_code "
                 "WHERE m.id=?",
                 plan),
      kind, cls, prodCode, mtpl, comp, hver, sver, oem);
  if (!found) throw platform::stack::TracedError(fmt::format("生产单'{}'不存在", plan));

  const int year = static_cast<int>(month.year());
  const int monthNumber = static_cast<int>(static_cast<unsigned>(month.month()));
  std::int64_t started = 0;
  // Pending plans have an empty batch and fall outside the pattern. For August 2023 it is "238%",
  // and one match gives the new plan number 2.
  rowkit::Scan(q.QueryRow("SELECT COUNT(*) FROM mfg_plan WHERE class=? AND batch LIKE ?", cls,
                          encodeBatch(year, monthNumber, 0) + "%"),
               started);
  SN sn;
  // The count is not narrowed: the 129th plan of a month is refused, never wrapped to batch 1.
  sn.WithBatch(year, monthNumber, started >= 128 ? 129 : static_cast<int>(started) + 1);
  sn.WithOEM(oem.empty() ? '\0' : oem.front());
  sn.WithProduct(prodCode);

  if (kind == 0) {
    const std::int64_t versions[] = {hver, sver};
    sn.WithParts(versions);
    // The fields are product, versions, features, batch and sequence. A part has no use for the
    // features, so field 2 is skipped: product 17 with versions 2 and 1 gives "17-21" and "2381".
    std::vector<std::string> f = splitAt(sn.String(), '-');
    return {f[0] + "-" + f[1], f[3]};
  }

  std::map<std::string, component> parts = partsQry(q, decodeComponents(comp));
  compSpecs versionEntries;
  std::vector<std::int64_t> features;
  for (const auto& row : rowkit::FetchRows(q.Query("SELECT part,pos,ver FROM def_hw_config WHERE prod=?", cls))) {
    const std::string part = row.Str("part");
    const std::int64_t pos = row.Int("pos");
    const std::int64_t ver = row.Int("ver");
    auto it = parts.find(part);
    // A configured part that the SKU lacks still enters its versions as 0.
    const component entry = it == parts.end() ? component{} : it->second;
    // With ver 0 the part only marks its position as present, and only if it has a material. Ver 1
    // adds the hardware version, and 2 or more adds the software version at the next position too.
    if (ver != 0) {
      versionEntries.push_back({part + ".hver", pos, entry.HVer});
      if (ver >= 2) versionEntries.push_back({part + ".sver", pos + 1, entry.SVer});
    } else if (!entry.Material.empty()) {
      features.push_back(pos);
    }
  }
  // Positions only order the entries; equal positions (a configuration fault) fall back to the
  // entry names, so that the result does not depend on the order the rows come in.
  std::sort(versionEntries.begin(), versionEntries.end(),
            [](const compSpec& a, const compSpec& b) { return a.Seq != b.Seq ? a.Seq < b.Seq : a.Cls < b.Cls; });
  std::vector<std::int64_t> versions;
  for (const auto& e : versionEntries) versions.push_back(e.Ver);
  sn.WithParts(versions);
  sn.WithFeatures(features);

  std::string text = mtpl.empty() ? sn.String() : sn.Format(mtpl);
  // A template may put dashes into the model, so the batch is found from the right end, as the
  // field before the sequence.
  std::optional<SerialText> split = splitSerial(text);
  if (!split) throw platform::stack::TracedError(fmt::format("model text '{}' has no batch", text));
  return {split->model, split->batch};
}

}  // namespace trov
