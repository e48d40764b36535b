// The bounds on a whole request, measured against the JSON writer's own
// compact text and against the largest request a real ruleset gives.

#include "webapi/request_bounds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/scratch_root.h"

namespace {

using KIVO::RequestBounds::kMaxRequestBytes;
using KIVO::RequestBounds::kMaxRequestDepth;
using KIVO::RequestBounds::withinRequestBounds;

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// {"policy": [[[...{"sid":1}...]]]}: the parameters nested `depth` deep.
Json::Value nestedParams(size_t depth) {
  Json::Value inner(Json::objectValue);
  inner["sid"] = 1;
  for (size_t level = 2; level < depth; ++level) {
    Json::Value outer(Json::arrayValue);
    outer.append(std::move(inner));
    inner = std::move(outer);
  }
  Json::Value params(Json::objectValue);
  params["policy"] = std::move(inner);
  return params;
}

// Parameters of a mixed shape whose compact text is exactly `bytes` long:
// numbers, booleans, null, nested members and a string that fills the rest.
Json::Value paramsOfSize(size_t bytes) {
  Json::Value params(Json::objectValue);
  params["sid"] = -2017918;
  params["big"] = Json::UInt64(18446744073709551615ULL);
  params["force"] = false;
  params["none"] = Json::Value();
  params["list"][0]["action"] = "drop";
  params["list"][1] = true;
  params["list"][2] = Json::Value(Json::arrayValue);
  params["list"][3] = Json::Value(Json::objectValue);
  params["fill"] = "";
  const size_t base = compact(params).size();
  params["fill"] = std::string(bytes - base, 'x');
  EXPECT_EQ(compact(params).size(), bytes);
  return params;
}

TEST(RequestBoundsTest, SizeIsTheCompactTextAndDepthTheNesting) {
  const struct {
    const char* name;
    Json::Value params;
    bool within;
    const char* why;
  } cases[] = {
      {"no parameters", Json::Value(Json::objectValue), true, ""},
      {"null parameters", Json::Value(), true, ""},
      {"a set of five levels", nestedParams(5), true, ""},
      {"deepest allowed", nestedParams(kMaxRequestDepth), true, ""},
      {"one level deeper", nestedParams(kMaxRequestDepth + 1), false, "nested deeper than"},
      {"900 levels", nestedParams(900), false, "nested deeper than"},
      {"exactly the size bound", paramsOfSize(kMaxRequestBytes), true, ""},
      {"one byte over", paramsOfSize(kMaxRequestBytes + 1), false, "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(withinRequestBounds(c.params, why), c.within);
    if (c.within) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

// Many small elements count as their text does: a list of numbers one byte
// over the bound is refused like one long string.
TEST(RequestBoundsTest, ManySmallElementsCountAsTheirText) {
  Json::Value params(Json::objectValue);
  Json::Value& list = params["policy"];
  list = Json::Value(Json::arrayValue);
  // {"policy":[1,1,...,1]}: 13 bytes around n elements of 2 bytes, less one.
  const size_t elements = (kMaxRequestBytes - 12) / 2;
  for (size_t i = 0; i < elements; ++i) {
    list.append(1);
  }
  std::string why;
  ASSERT_LE(compact(params).size(), kMaxRequestBytes);
  EXPECT_TRUE(withinRequestBounds(params, why)) << why;
  while (compact(params).size() <= kMaxRequestBytes) {
    list.append(1);
  }
  EXPECT_FALSE(withinRequestBounds(params, why));
}

// The largest real request, a "set" that lists a policy for every rule of a
// real ruleset grouped by classtype, is far within the bound.
TEST(RequestBoundsTest, EverySignatureOfARealRulesetFitsFourTimesOver) {
  bool excerpt = true;
  const std::string dir = kivozeb::test::realRulesetDir("et-open-2025", &excerpt);
  std::map<std::string, std::vector<int>> sidsByClass;
  size_t rules = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".rules") {
      continue;
    }
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const size_t sid = line.find(" sid:");
      const size_t classtype = line.find(" classtype:");
      if (sid == std::string::npos || classtype == std::string::npos) {
        continue;
      }
      const size_t nameStart = classtype + 11;
      sidsByClass[line.substr(nameStart, line.find(';', nameStart) - nameStart)].push_back(
          std::stoi(line.substr(sid + 5)));
      ++rules;
    }
  }
  ASSERT_GT(rules, 0u) << dir;
  Json::Value params(Json::objectValue);
  params["policy"] = Json::Value(Json::arrayValue);
  for (const auto& [name, sids] : sidsByClass) {
    Json::Value selection(Json::objectValue);
    selection["class_name"] = name;
    selection["action"] = "enabled";
    selection["signatures"] = Json::Value(Json::arrayValue);
    for (const int sid : sids) {
      Json::Value signature(Json::objectValue);
      signature["sid"] = sid;
      signature["action"] = "disabled";
      selection["signatures"].append(std::move(signature));
    }
    params["policy"].append(std::move(selection));
  }
  std::string why;
  EXPECT_TRUE(withinRequestBounds(params, why)) << why;
  const size_t size = compact(params).size();
  std::cout << rules << " rules give a request of " << size << " bytes\n";
  if (!excerpt) {
    EXPECT_GT(rules, 20000u);
    EXPECT_LE(4 * size, kMaxRequestBytes);
  }
}

}  // namespace
