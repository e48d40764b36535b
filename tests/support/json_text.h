#ifndef KIVOZEB_TESTS_SUPPORT_JSON_TEXT_H
#define KIVOZEB_TESTS_SUPPORT_JSON_TEXT_H

// Header only and for the tests (it reports through GoogleTest); the
// support library and the benchmarks do not use it.

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>

namespace kivozeb::test {

/// The JSON value of `text`; a test failure (and a null value) when the
/// text is not JSON.
inline Json::Value parseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text << ": " << errors;
  return value;
}

}  // namespace kivozeb::test

#endif
