// The generated engine configuration and rule files loaded into the real
// inspection engine (suricata -T). Skips with a message where the engine
// is not on the machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sensor/suricata_conf.h"
#include "tests/sensor/engine_config_fixture.h"
#include "tests/support/engine.h"
#include "tests/support/signature_world.h"
#include "utils/paths.h"

namespace {

using namespace KIVO::IPS;
using kivozeb::test::engineBinary;
using kivozeb::test::engineTestConfig;
using kivozeb::test::engineTestRules;
using kivozeb::test::SignatureWorld;

class EngineLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (engineBinary(&why).empty()) GTEST_SKIP() << why;
    kivozeb::test::installShippedTemplate(world.root());
    std::filesystem::copy_file(kivozeb::test::sampleRulesetDir() + "/reference.config",
                               world.root().path(Paths::kReferenceConfig),
                               std::filesystem::copy_options::overwrite_existing);
    SuricataConf conf;
    ASSERT_TRUE(conf.apply()) << "error " << conf.getError();
  }

  SignatureWorld world;
};

TEST_F(EngineLoadTest, ConfigurationWithTheSampleRulesetLoads) {
  const auto run = engineTestConfig(world.root());
  EXPECT_TRUE(run.accepted()) << run.output;
}

// The engine refuses an address group with nothing left; generated lines
// must never hold one. This pins that the check can tell.
TEST_F(EngineLoadTest, EngineRefusesAnEmptyAddressGroup) {
  const auto good = engineTestRules(
      world.root(), {"alert ip $HOME_NET any -> 192.0.2.1 any (msg:\"one address\"; sid:1; rev:1;)"});
  EXPECT_TRUE(good.accepted()) << good.output;
  const auto empty = engineTestRules(
      world.root(), {"alert ip $HOME_NET any -> [192.0.2.1,!192.0.2.1] any (msg:\"nothing left\"; sid:1; rev:1;)"});
  EXPECT_FALSE(empty.accepted()) << empty.output;
}

}  // namespace
