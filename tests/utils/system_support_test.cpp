/*
 * Checks how support for the paid ruleset is decided from two files of key=value lines. The model
 * list is read first, and "pass_check=yes" in it settles the answer without the router
 * information. Otherwise the "unique" value of the router information must be listed with "yes".
 * Each case writes its files into a scratch root of its own.
 */
#include "utils/system_support.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"

namespace {

using namespace KIVO::IPS;
using KIVO::IPS::Utils::SystemSupport;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;

constexpr char kModelList[] = "/var/packages/Ormsgard/etc/support_etpro_model.conf";
constexpr char kRouterInfo[] = "/etc.defaults/kivoinfo.conf";

// The two failures are kept apart because each has its own exception type and message.
enum class Outcome { Yes, No, ModelListMissing, ModelUnknown };

// A model that is not listed is a plain no, but a model that cannot be determined is an error. An
// empty identifier counts as undetermined, so the list line "=yes" must not match it. The value
// "Yes" does not count as "yes".
TEST(SystemSupportTest, PaidRulesetFollowsModelList) {
  const struct {
    const char* name;
    const char* modelList;   // nullptr: no file
    const char* routerInfo;  // nullptr: no file
    Outcome outcome;
  } cases[] = {
      {"pass_check without router info", "pass_check=yes\n", nullptr, Outcome::Yes},
      {"pass_check with unlisted model", "pass_check=yes\nRT2600=no\n", "unique=\"kivo_x_rt9\"\n", Outcome::Yes},
      {"listed model", "pass_check=no\nkivo_rt2600=yes\n", "unique=kivo_rt2600\n", Outcome::Yes},
      {"listed with no", "kivo_rt2600=no\n", "unique=kivo_rt2600\n", Outcome::No},
      {"unlisted model", "kivo_rt1900=yes\n", "unique=kivo_rt2600\n", Outcome::No},
      {"pass_check in capitals", "pass_check=Yes\n", "unique=kivo_rt2600\n", Outcome::No},
      {"empty model list", "", "unique=kivo_rt2600\n", Outcome::No},
      {"no model list", nullptr, "unique=kivo_rt2600\n", Outcome::ModelListMissing},
      {"no router info", "kivo_rt2600=yes\n", nullptr, Outcome::ModelUnknown},
      {"router info without model", "kivo_rt2600=yes\n", "model=RT2600\n", Outcome::ModelUnknown},
      {"empty model identifier", "=yes\n", "unique=\n", Outcome::ModelUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    // A null pointer leaves the file out, while an empty string writes an empty file. For the
    // model list the first throws and the second means no.
    if (c.modelList != nullptr) {
      root.writeFile(kModelList, c.modelList);
    }
    if (c.routerInfo != nullptr) {
      root.writeFile(kRouterInfo, c.routerInfo);
    }
    switch (c.outcome) {
      case Outcome::Yes:
      case Outcome::No:
        EXPECT_EQ(SystemSupport::isSupportEtPro(), c.outcome == Outcome::Yes);
        break;
      case Outcome::ModelListMissing:
        try {
          (void)SystemSupport::isSupportEtPro();
          ADD_FAILURE() << "no exception";
        } catch (const IPSFileNotFoundException& e) {
          // The message carries the path inside the scratch root, so the expected text is built
          // through the root as well.
          EXPECT_EQ(std::string(e.what()), root.path(kModelList) + " is not found");
        }
        break;
      case Outcome::ModelUnknown:
        try {
          (void)SystemSupport::isSupportEtPro();
          ADD_FAILURE() << "no exception";
        } catch (const IPSFileException& e) {
          EXPECT_EQ(std::string(e.what()), "key unique is not found in " + root.path(kRouterInfo));
        }
        break;
    }
  }
}

// No router information is written, so the answer can rest on pass_check alone. The single debug
// line is the trace that the model was not consulted.
TEST(SystemSupportTest, PassCheckIsLoggedAtDebugLevel) {
  ScratchRoot root;
  root.writeFile(kModelList, "pass_check=yes\n");
  LogCapture log;
  EXPECT_TRUE(SystemSupport::isSupportEtPro());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].priority, LOG_DEBUG);
  EXPECT_NE(log.lines()[0].text.find("pass_check is set"), std::string::npos);
}

}  // namespace
