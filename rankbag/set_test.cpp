// The operations of ranked ID sets and their round trip through the set file.
#include "rankbag/set.h"

#include "rankbag/internal/archive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using rankbag::Item;

std::string saved(rankbag::Set& set) {
  std::ostringstream out;
  set.Save(out);
  return out.str();
}

// The entries of a set file by name, in order.
std::vector<std::pair<std::string, std::string>> entries(const std::string& file) {
  std::istringstream in(file);
  rankbag::internal::ArchiveReader archive(in);
  std::vector<std::pair<std::string, std::string>> out;
  while (auto name = archive.next()) out.emplace_back(*name, archive.content());
  return out;
}

// The bytes an "lst" entry should hold: eight per item, the ID and then the score's bit pattern,
// low byte first. Built apart from the code under test; {1, 0.25f} gives 01 00 00 00 00 00 80 3E.
std::string lstBytes(const std::vector<Item>& list) {
  std::string out;
  for (const Item& item : list) {
    std::uint32_t score;
    std::memcpy(&score, &item.Score, 4);
    for (std::uint32_t v : {item.ID, score}) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
  }
  return out;
}

// Sees the scored list through a save, so the result is in file order, not in the order the set
// holds at that moment. Without an "lst" entry it is empty.
std::vector<Item> listOf(rankbag::Set& set) {
  auto found = entries(saved(set));
  for (const auto& [name, content] : found) {
    if (name != "lst") continue;
    rankbag::items list;
    list.load(content);
    return list.data;
  }
  return {};
}

std::vector<std::uint32_t> walk(rankbag::Set& set, bool byScore) {
  std::vector<std::uint32_t> ids;
  set.Iterate(byScore, [&](std::uint32_t id) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

// A set with the IDs `ids` and the scored list `list` (in ID order, as files hold it), made the
// only way this program gets a list: by loading a file that holds one.
rankbag::SetPtr withList(const std::vector<std::uint32_t>& ids, const std::vector<Item>& list) {
  auto plain = rankbag::New();
  plain->Add(std::span<const std::uint32_t>(ids));
  // Borrows valid bitmap bytes from a real save; at(0) relies on "rbm" being the first entry and
  // throws if the file has none.
  std::string rbm = entries(saved(*plain)).at(0).second;
  std::ostringstream file;
  std::string lst = lstBytes(list);
  rankbag::internal::writeArchive(file, {{"rbm", rbm}, {"lst", lst}});
  auto set = rankbag::New();
  std::istringstream in(file.str());
  set->Load(in);
  return set;
}

TEST(Set, RoundTripsThroughTheSetFile) {
  std::vector<std::uint32_t> dense, sparse;
  for (std::uint32_t i = 0; i < 100000; ++i) dense.push_back(i);
  // The largest product, 999 * 4294967 = 4290672033, still fits 32 bits, so nothing wraps and the
  // IDs stay ascending, as the comparison with walk() needs. The top ID is then appended behind
  // them.
  for (std::uint32_t i = 0; i < 1000; ++i) sparse.push_back(i * 4294967u);
  sparse.push_back(4294967295u);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> ids;
    std::vector<Item> list;
  } cases[] = {
      {"empty", {}, {}},
      {"both ends of the range", {0, 4294967295u}, {}},
      {"dense", dense, {}},
      {"sparse", sparse, {}},
      {"with a list, walked in score order before the save", {1, 5, 9}, {{1, 0.25f}, {5, 3.0f}, {9, -1.5f}}},
  };
  for (const auto& c : cases) {
    auto set = c.list.empty() ? rankbag::New() : withList(c.ids, c.list);
    if (c.list.empty()) set->Add(std::span<const std::uint32_t>(c.ids));
    // A walk by score visits listed IDs alone, hence the list's size and not the number of IDs. In
    // the last case it goes 9, 1, 5, so the save that follows has to put the list back in ID
    // order.
    EXPECT_EQ(walk(*set, true).size(), c.list.size()) << c.name;  // the list now in score order
    std::string file = saved(*set);
    auto found = entries(file);
    ASSERT_EQ(found.size(), c.list.empty() ? 1u : 2u) << c.name;
    EXPECT_EQ(found[0].first, "rbm") << c.name;
    if (!c.list.empty()) {
      // In ID order, whatever order the list was in.
      EXPECT_EQ(found[1].first, "lst") << c.name;
      EXPECT_EQ(found[1].second, lstBytes({{1, 0.25f}, {5, 3.0f}, {9, -1.5f}})) << c.name;
    }
    auto back = rankbag::New();
    std::istringstream in(file);
    back->Load(in);
    EXPECT_EQ(back->Count(), c.ids.size()) << c.name;
    EXPECT_EQ(walk(*back, false), c.ids) << c.name;
    EXPECT_EQ(listOf(*back), listOf(*set)) << c.name;
  }
}

TEST(Set, AddRemoveHasAndCount) {
  auto set = rankbag::New();
  EXPECT_EQ(set->Count(), 0u);
  set->Add({3, 3, 7});
  set->Add(3);
  EXPECT_EQ(set->Count(), 2u);
  set->Remove(8);
  EXPECT_EQ(set->Count(), 2u);
  set->Remove(3);
  EXPECT_FALSE(set->Has(3));
  EXPECT_TRUE(set->Has(7));
  EXPECT_EQ(set->Count(), 1u);

  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 0; i < 5000; ++i) many.push_back(i * 3);
  set->Add(std::span<const std::uint32_t>(many));
  // The 5000 multiples of 3 include the 3 removed above, which comes back; the 7 still present
  // makes 5001.
  EXPECT_EQ(set->Count(), 5001u);  // 7 is not a multiple of 3

  // Remove takes a listed ID out of the list too; Add gives an ID no entry.
  auto listed = withList({1, 2, 3}, {{2, 1.0f}, {3, 2.0f}});
  listed->Remove(2);
  listed->Add(10);
  EXPECT_EQ(listOf(*listed), (std::vector<Item>{{3, 2.0f}}));
  EXPECT_EQ(walk(*listed, false), (std::vector<std::uint32_t>{1, 3, 10}));
}

TEST(Set, IterateWalksInOrderAndStopsAtFalse) {
  // 2147483648 has no score, so the walk by ID meets it and the walk by score does not. IDs from
  // 2^31 up also show that the order is unsigned.
  auto set = withList({4294967295u, 0, 17, 2147483648u}, {{0, 5.0f}, {17, 5.0f}, {4294967295u, -1.0f}});
  EXPECT_EQ(walk(*set, false), (std::vector<std::uint32_t>{0, 17, 2147483648u, 4294967295u}));
  // Equal scores in ID order.
  EXPECT_EQ(walk(*set, true), (std::vector<std::uint32_t>{4294967295u, 0, 17}));
  std::vector<std::uint32_t> firstTwo;
  set->Iterate(false, [&](std::uint32_t id) {
    firstTwo.push_back(id);
    // True after the first ID, false after the second: the ID that gets false has already been
    // delivered, so two are recorded.
    return firstTwo.size() < 2;
  });
  EXPECT_EQ(firstTwo, (std::vector<std::uint32_t>{0, 17}));
  // A walk past one batch of the bitmap's reader.
  auto big = rankbag::New();
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 1000; ++i) ids.push_back(i * 7);
  big->Add(std::span<const std::uint32_t>(ids));
  EXPECT_EQ(walk(*big, false), ids);
  // No list: the walk by score calls nothing.
  auto plain = rankbag::New();
  plain->Add({1, 2});
  EXPECT_TRUE(walk(*plain, true).empty());
}

TEST(Set, AndKeepsTheScoresOfSurvivorsAndOrDropsEveryScore) {
  auto other = rankbag::New();
  other->Add({2, 3, 4});

  auto anded = withList({1, 2, 3}, {{1, 9.0f}, {2, 1.0f}, {3, 0.5f}});
  walk(*anded, true);  // the list now in score order
  // The list now runs 3, 2, 1 by score, while the other set has no scores. Survivors must be
  // matched by ID, and the saved list must be back in ID order.
  anded->And(*other);
  EXPECT_EQ(walk(*anded, false), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(listOf(*anded), (std::vector<Item>{{2, 1.0f}, {3, 0.5f}}));
  EXPECT_EQ(anded->Count(), 2u);

  auto ored = withList({1, 2, 3}, {{2, 1.0f}, {3, 0.5f}});
  ored->Or(*other);
  EXPECT_EQ(walk(*ored, false), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // 2 and 3 are in both sets and still lose their scores.
  EXPECT_TRUE(listOf(*ored).empty());
  EXPECT_EQ(ored->Count(), 4u);
  EXPECT_EQ(walk(*other, false), (std::vector<std::uint32_t>{2, 3, 4}));
}

TEST(Set, CloneIsIndependent) {
  auto set = withList({1, 2, 3}, {{2, 1.0f}});
  auto copy = set->Clone();
  // Both sides change after the copy; shared bitmap or list data would show up on the other side,
  // such as the score of 2 vanishing from the original.
  copy->Add(4);
  copy->Remove(2);
  set->Remove(1);
  EXPECT_EQ(walk(*set, false), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(listOf(*set), (std::vector<Item>{{2, 1.0f}}));
  EXPECT_EQ(walk(*copy, false), (std::vector<std::uint32_t>{1, 3, 4}));
  EXPECT_TRUE(listOf(*copy).empty());
  EXPECT_EQ(copy->Count(), 3u);
}

TEST(Set, ItemsKeepTheirOrderRules) {
  rankbag::items list;
  list.add(5, 2.0f);
  list.add(1, 3.0f);
  list.add(5, 1.0f);  // a new score, no second entry
  EXPECT_EQ(list.data, (std::vector<Item>{{1, 3.0f}, {5, 1.0f}}));
  list.sortByScore();
  EXPECT_EQ(list.data, (std::vector<Item>{{5, 1.0f}, {1, 3.0f}}));
  EXPECT_TRUE(list.remove(1));
  // Taking an entry out of a score-ordered list leaves rank false, and a second removal of the
  // same ID reports that nothing was found.
  EXPECT_FALSE(list.rank);
  EXPECT_FALSE(list.remove(1));
  std::string bytes;
  list.save(bytes);
  EXPECT_EQ(bytes, lstBytes({{5, 1.0f}}));
  rankbag::items kept = list;
  // Twelve bytes are not a whole number of eight-byte entries. The load throws, and the old data
  // must survive it.
  EXPECT_THROW(kept.load(bytes + "1234"), std::exception);
  EXPECT_EQ(kept.data, list.data);
}

// Readers, writers and savers of one set at once (the sanitizer build checks the locking).
TEST(Set, ConcurrentUseIsSafe) {
  auto set = rankbag::New();
  // Atomic because one thread sets it while three others poll it.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // An ID is added once, and i / 2 is never above i, so a removal hits an ID that is already in.
    // The 6667 multiples of 3 give distinct halves, so 13333 IDs remain.
    for (std::uint32_t i = 0; i < 20000; ++i) {
      set->Add(i);
      if (i % 3 == 0) set->Remove(i / 2);
    }
    stop = true;
  });
  threads.emplace_back([&] {
    while (!stop) (void)set->Has(17);
  });
  threads.emplace_back([&] {
    while (!stop) {
      auto copy = set->Clone();
      // Uses two sets in one call while the first thread writes to the argument. No ID reaches
      // 20000, which bounds the count.
      copy->And(*set);
      EXPECT_LE(copy->Count(), 20000u);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      std::string file = saved(*set);
      auto back = rankbag::New();
      std::istringstream in(file);
      back->Load(in);
    }
  });
  for (auto& t : threads) t.join();
  std::uint64_t walked = walk(*set, false).size();
  EXPECT_EQ(set->Count(), walked);
}

}  // namespace
