// The topology stand-in: its state file and forced failures.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "platform/platform_testing.h"
#include "platform/topology.h"
#include "tests/support/scratch_root.h"

namespace {

using kivo::net::DI;
using kivo::net::Topology;

// Goes through Make on every call and passes a null FileIO pointer, so the answer must come from
// the state file, and a rewritten file shows in the next call.
bool bridgeMode() { return DI<Topology>::Make(std::shared_ptr<kivo::net::FileIO>())->IsBridgeMode(); }

TEST(TopologyTest, BridgeModeFromTheStateFile) {
  kivozeb::test::ScratchRoot root;
  EXPECT_FALSE(bridgeMode());  // no state: the router routes
  // An object without the key reads as false, the same as no file at all.
  const struct {
    const char* text;
    bool expected;
  } cases[] = {{R"({"bridge_mode": true})", true}, {R"({"bridge_mode": false})", false}, {"{}", false}};
  for (const auto& c : cases) {
    root.writeFile("/var/run/kivo-platform/topology.json", c.text);
    EXPECT_EQ(bridgeMode(), c.expected) << c.text;
  }
  // A file that is present but unusable throws instead of reading as false: broken JSON, a value
  // that is not a boolean, and a top level that is not an object.
  for (const char* bad : {"{not json", R"({"bridge_mode": "yes"})", "[]"}) {
    root.writeFile("/var/run/kivo-platform/topology.json", bad);
    EXPECT_THROW(bridgeMode(), std::runtime_error) << bad;
  }
}

TEST(TopologyTest, QueryIsRecordedAndCanBeFailed) {
  kivozeb::test::ScratchRoot root;
  kivo::platform::testing::clearRecordedCalls();
  kivo::platform::testing::failCall("Topology::IsBridgeMode");
  EXPECT_THROW(bridgeMode(), std::runtime_error);
  // The forced failure is used up by one call; with no state file the next one answers false.
  EXPECT_FALSE(bridgeMode());
  EXPECT_EQ(kivo::platform::testing::recordedCalls("Topology::IsBridgeMode").size(), 2u);
}

}  // namespace
