// The attack map's merge per (signature, address): counts add up, the
// order of first appearance stays, and every row reaches at most one
// stored entry, so the work grows linearly with the groups.

#include "db/location_merger.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <stdexcept>
#include <string>

namespace {

using KIVO::IPS::detail::LocationMerger;

// The output array, counting every read of a stored entry; a read beyond
// `budget` throws, so that a merge that scans fails at once instead of
// running for hours.
class CountingList {
 public:
  explicit CountingList(unsigned long long budget = ~0ULL) : budget_(budget) {}
  Json::ArrayIndex size() const { return list_.size(); }
  Json::Value& operator[](Json::ArrayIndex index) {
    if (++reads_ > budget_) {
      throw std::runtime_error("more entry reads than merged rows");
    }
    return list_[index];
  }
  void append(const Json::Value& entry) { list_.append(entry); }
  unsigned long long reads() const { return reads_; }
  const Json::Value& value() const { return list_; }

 private:
  Json::Value list_{Json::arrayValue};
  unsigned long long budget_;
  unsigned long long reads_ = 0;
};

Json::Value entryFor(const std::string& signature, const std::string& ip, int count) {
  Json::Value entry(Json::objectValue);
  entry["signature"] = signature;
  entry["ip_src"] = ip;
  entry["count"] = count;
  return entry;
}

// The rows of one call: `rows` merges or appends, as the map does.
void place(LocationMerger<CountingList>& merger, const std::string& signature, const std::string& ip, int count) {
  if (!merger.merge(signature, ip, Json::Value(count))) {
    merger.append(signature, ip, entryFor(signature, ip, count));
  }
}

TEST(LocationMergerTest, SamePairAddsUpAndOtherPairsKeepTheirOrder) {
  CountingList list;
  LocationMerger<CountingList> merger(list);
  place(merger, "A", "1.1.1.1", 2);
  place(merger, "B", "1.1.1.1", 3);
  place(merger, "A", "8.8.8.8", 4);
  place(merger, "A", "1.1.1.1", 5);
  // A name and an address that would join to the same text stay apart.
  place(merger, "A1", ".1.1.1", 7);
  place(merger, "A", "11.1.1.1", 9);
  const Json::Value& out = list.value();
  ASSERT_EQ(out.size(), 5u);
  const struct {
    const char* signature;
    const char* ip;
    long long count;
  } expected[] = {{"A", "1.1.1.1", 7}, {"B", "1.1.1.1", 3}, {"A", "8.8.8.8", 4}, {"A1", ".1.1.1", 7},
                  {"A", "11.1.1.1", 9}};
  for (Json::ArrayIndex i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i]["signature"].asString(), expected[i].signature) << i;
    EXPECT_EQ(out[i]["ip_src"].asString(), expected[i].ip) << i;
    EXPECT_EQ(out[i]["count"].asInt64(), expected[i].count) << i;
  }
}

// 10^5 groups, each met three times: a row reaches its entry through the
// index, so the stored entries are read once per merged row. A scan of the
// output for every row would read about 10^10 of them.
TEST(LocationMergerTest, MergingGroupsReadsOneEntryPerMergedRow) {
  constexpr int kGroups = 100000;
  CountingList list(2ULL * kGroups);
  LocationMerger<CountingList> merger(list);
  EXPECT_NO_THROW({
    for (int round = 0; round < 3; ++round) {
      for (int group = 0; group < kGroups; ++group) {
        place(merger, "sig " + std::to_string(group % 300), "10." + std::to_string(group / 300) + ".0.1", 1);
      }
    }
  });
  ASSERT_EQ(list.value().size(), static_cast<Json::ArrayIndex>(kGroups));
  EXPECT_EQ(list.reads(), 2ULL * kGroups);
  for (const Json::Value& entry : list.value()) {
    ASSERT_EQ(entry["count"].asInt64(), 3);
  }
}

}  // namespace
