// The whole ruleset update over a database that holds policies: the new
// release is downloaded by the machine's wget from a loopback server,
// converted, loaded and re-patched, so that every policy is carried by
// copies in the new rule files; an update that fails at any phase leaves
// files, tarball, record and tables as they were, and one whose rebuild
// completed keeps the new release even when its record cannot be written.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db_policy.h"
#include "db/policy.h"
#include "platform/platform_testing.h"
#include "ruleset/rule_parser.h"
#include "signature/signature_manager.h"
#include "tests/support/database.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/log_capture.h"
#include "tests/support/output_capture.h"
#include "tests/support/signature_world.h"
#include "tests/support/upstart_jobs.h"
#include "tests/updater/policy_carriage.h"
#include "tests/updater/update_scene.h"
#include "updater/ruleset_updater.h"
#include "utils/paths.h"
#include "utils/rule_info.h"
#include "utils/signature_utils.h"
#include "utils/time_utils.h"

namespace kivozeb::test {
namespace {

using KIVO::IPS::RulesetUpdater;
using KIVO::IPS::_rule_info;
using KIVO::IPS::Signature::FilterPolicy;
using KIVO::IPS::Signature::SignaturePolicy;
using namespace KIVO::IPS::Paths;
namespace platform = kivo::platform::testing;

// Rules of attempted-recon that carry the policies. kRevisedSid changes in
// the next release, kNewSid comes with it.

// The policies as the user set them, without their copies' sids.
std::string policyChoices() {
  return queryValue("SELECT string_agg(raw_sid || ':' || action, ',' ORDER BY raw_sid) FROM policy_signature") +
         "\n" +
         queryValue("SELECT string_agg(raw_sid || ':' || ip_src || ':' || ip_dst || ':' || action, ',' ORDER BY "
                    "raw_sid, ip_src, ip_dst) FROM policy_filter");
}

// The policy tables as text, copies' sids included.
std::string policyRows() {
  return queryValue("SELECT string_agg(t::text, '|' ORDER BY t::text) FROM policy_signature t") + "\n" +
         queryValue("SELECT string_agg(t::text, '|' ORDER BY t::text) FROM policy_filter t");
}

// Everything the database build and the re-patching change.
std::string databaseState() {
  std::string state = policyRows() + "\n";
  for (const char* query :
       {"SELECT string_agg(t::text, '|' ORDER BY t::text) FROM modified_signature t",
        "SELECT string_agg(sig_sid || ':' || sig_rev || ':' || sig_action, '|' ORDER BY sig_sid, sig_rev) FROM "
        "signature",
        "SELECT string_agg(sig_class_name || ':' || sig_total_count || ':' || sig_enabled_count, '|' ORDER BY "
        "sig_class_name) FROM sig_class"}) {
    state += queryValue(query) + "\n";
  }
  return state;
}

class RulesetUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clearRecordedCalls();
    platform::resetFailures();
    useLoopbackServer(world.root(), server);
    installPreviousRelease(world.root(), previousTarball());
    server.serve(kFreeTarballPath, servedTarball());
    server.serve(kFreeVersionPath, std::string(kServedVersion) + "\n");

    KIVO::IPS::Signature::SignatureManager manager;
    storeUpdatePolicies(manager);
  }

  void TearDown() override {
    platform::resetFailures();
    if (HasFailure()) {
      log.dump();
    }
  }

  // The package tree without the build marker and the per-classtype
  // settings, which every rebuild replaces by the shipped ones (a failed
  // rebuild too, and the sensor's next rebuild copies them again).
  std::map<std::string, std::string> packageTree() const {
    return snapshotTree(world.root().path(kPackageDir),
                        {"etc/build_signature_database.conf", "etc/signature.conf"});
  }

  // Every stored policy is in force through the rule files (two signature
  // policies, three filter policies); `revisedMsg` is the message the main
  // copy of kRevisedSid must carry.
  void expectEveryPolicyCarried(const std::string& revisedMsg, bool rewritten = true) {
    KIVO::IPS::Signature::DBPolicy policies;
    ASSERT_TRUE(policies.connect());
    ASSERT_EQ(policies.listSignaturePolicy().size(), 2u);
    ASSERT_EQ(policies.listFilterPolicy().size(), 3u);
    std::map<int, _rule_info> mainCopies;
    kivozeb::test::expectEveryPolicyCarried(rewritten, &mainCopies);
    ASSERT_EQ(mainCopies.count(kRevisedSid), 1u);
    EXPECT_EQ(mainCopies[kRevisedSid].msg, revisedMsg);
  }

  // Starts again from a freshly converted and loaded ruleset with the same
  // policies, for tables of cases that each need the router as it was.
  void startOver() {
    TearDown();
    heldWorld.reset();  // the old scratch root goes before the new one is made
    heldWorld.emplace();
    SetUp();
  }

  LogCapture log;
  std::optional<SignatureWorld> heldWorld{std::in_place};
  SignatureWorld& world = *heldWorld;  // the same storage across startOver()
  HttpServer server;
};

TEST_F(RulesetUpdateTest, UpdateCarriesEveryPolicyIntoTheNewRuleFiles) {
  // Job control in place, so that a run of it would be seen.
  kivozeb::test::installUpstart(world.root());
  platform::clearRecordedCalls();
  const std::string policiesBefore = policyChoices();
  ASSERT_EQ(policiesBefore.substr(0, policiesBefore.find('\n')), "2100465:drop,2100474:disabled");
  const std::string vacuumCount = "SELECT vacuum_count FROM pg_stat_user_tables WHERE relname = 'signature'";
  const std::string vacuumsBefore = queryValue(vacuumCount);
  RulesetUpdater updater;
  std::string printed;
  {
    // wget reports its progress; that goes to the log, not the terminal.
    kivozeb::test::OutputCapture stdoutText(STDOUT_FILENO);
    kivozeb::test::OutputCapture stderrText(STDERR_FILENO);
    ASSERT_TRUE(updater.update());
    printed = stdoutText.text() + stderrText.text();
  }
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(log.contains("wget: "));
  EXPECT_FALSE(log.contains("Failed to vacuum database"));
  // The database is vacuumed once the rebuild is kept (the figure reaches
  // other sessions when the update's session has ended).
  std::string vacuumsAfter = queryValue(vacuumCount);
  for (int attempt = 0; attempt < 50 && vacuumsAfter == vacuumsBefore; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vacuumsAfter = queryValue(vacuumCount);
  }
  EXPECT_EQ(std::stoi(vacuumsAfter), std::stoi(vacuumsBefore) + 1);

  EXPECT_EQ(updater.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_NONE);

  // The release is installed and recorded, the marker is back, nothing of
  // the attempt is left.
  ScratchRoot& root = world.root();
  EXPECT_EQ(root.readFile(kOldRulesTarball), servedTarball());
  EXPECT_EQ(root.readFile(kEtOpenVersionFile), std::string(kServedVersion) + "\n");
  Json::Value info;
  ASSERT_TRUE(updater.getInfo(info));
  EXPECT_EQ(info["last_updated"].asString(), updater.getTime());
  EXPECT_EQ(info["last_source"].asString(), "etOpen");
  EXPECT_TRUE(root.exists(kBuildSignatureDatabaseMarker));
  EXPECT_TRUE(updateLeftovers(root).empty());

  // The database follows the new release.
  EXPECT_EQ(queryValue("SELECT count(*) FROM signature WHERE sig_sid = " + std::to_string(kNewSid)), "1");
  EXPECT_EQ(queryValue("SELECT max(sig_rev) FROM signature WHERE sig_sid = " + std::to_string(kRevisedSid)), "5");
  EXPECT_EQ(linesWithSid("attempted-recon", {kNewSid}).size(), 1u);

  // The policies are the user's as before; only their copies are new.
  EXPECT_EQ(policyChoices(), policiesBefore);
  expectEveryPolicyCarried(kRevisedMsg);
  expectCopiesMatchTheTable();

  // An update neither notifies, nor schedules, nor touches the engine job.
  EXPECT_TRUE(platform::recordedCalls("KIVOSysNotifySendNotificationCustomized").empty());
  EXPECT_TRUE(platform::recordedCalls("KIVOScheduleSet").empty());
  EXPECT_TRUE(platform::recordedCalls("KIVOScheduleRemove").empty());
  for (const char* function : {"KLIBCExec", "KLIBCExecl"}) {
    for (const platform::Call& call : platform::recordedCalls(function)) {
      ASSERT_FALSE(call.args.empty());
      EXPECT_EQ(call.args[0].find("/sbin/"), std::string::npos) << call.args[0];
    }
  }
  for (const std::string& run : root.programRuns()) {
    EXPECT_NE(run.rfind("/sbin/", 0), 0u) << run;
  }
  EXPECT_EQ(platform::recordedCalls("KLIBServicectlIsJobRunning").size(), 0u);
}

// A failed update, whatever phase it failed in, leaves the router as it was:
// the package tree (engine folder, tarball, version, record, settings), the
// tables of signatures, copies and policies, and rule files that carry every
// policy through the copies the tables name.
TEST_F(RulesetUpdateTest, FailedUpdateLeavesEverythingAsItWas) {
  // A release whose misc-activity rule file outgrows `kFileLimit` while no
  // file the update writes before the conversion does.
  constexpr size_t kFileLimit = 60000;
  const auto serveLargeClasstype = [this] {
    TarballRecipe recipe;
    recipe.edit = [](const std::string& rulesDir) {
      for (int file = 0; file < 2; ++file) {
        std::string text;
        for (int i = 0; text.size() < 40000; ++i) {
          text += "alert tcp $HOME_NET any -> $EXTERNAL_NET any (msg:\"ET TEST filler " + std::to_string(i) +
                  "\"; flow:established,to_server; classtype:misc-activity; sid:" +
                  std::to_string(2990000 + file * 1000 + i) +
                  "; rev:1; metadata:created_at 2026_01_01, signature_severity Major, updated_at 2026_01_01;)\n";
        }
        writeBytes(rulesDir + "/emerging-filler" + std::to_string(file) + ".rules", text);
      }
    };
    server.serve(kFreeTarballPath, makeRulesetTarball(recipe));
  };
  // A statement of the database build or of the re-patching that the
  // server refuses.
  const auto refuseInsert = [](const std::string& table, const std::string& condition) {
    queryValue("CREATE FUNCTION kivo_test_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
               "'refused by the test'; END $$");
    queryValue("CREATE TRIGGER kivo_test_refuse BEFORE INSERT ON " + table + " FOR EACH ROW WHEN (" + condition +
               ") EXECUTE FUNCTION kivo_test_refuse()");
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* logged;
    KIVO::IPS::Utils::WEBAPI_ERR_IPS code;
    size_t fileLimit;  // 0: none
  };
  const Case cases[] = {
      {"tarball missing", [this] { server.remove(kFreeTarballPath); }, "Failed to get remote rules",
       KIVO::IPS::Utils::WEBAPI_ERR_IPS_NONE, 0},
      {"release without classification list",
       [this] {
         TarballRecipe recipe;
         recipe.edit = [](const std::string& rulesDir) { std::filesystem::remove(rulesDir + "/classification.config"); };
         server.serve(kFreeTarballPath, makeRulesetTarball(recipe));
       },
       "Failed to extract tarball", KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL, 0},
      {"release whose rule file is empty",
       [this] { server.serve(kFreeTarballPath, makeRulesetTarball(onlyRuleFile(""))); },
       "Failed to check downloaded rules", KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL, 0},
      {"release whose rule file holds only comments",
       [this] { server.serve(kFreeTarballPath, makeRulesetTarball(onlyRuleFile(kCommentOnlyRules))); },
       "Failed to check downloaded rules", KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL, 0},
      {"release whose only rule has its sid inside a content",
       [this] { server.serve(kFreeTarballPath, makeRulesetTarball(onlyRuleFile(kSidInContentRule))); },
       "holds no rule line", KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL, 0},
      {"release whose only rule has rev:x",
       [this] { server.serve(kFreeTarballPath, makeRulesetTarball(onlyRuleFile(kRevNotANumberRule))); },
       "holds no rule line", KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL, 0},
      {"disk full while converting", serveLargeClasstype, "Failed to convert ruleset to classtype",
       KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL, kFileLimit},
      {"copy of the tables refused",
       [] {
         queryValue("CREATE FUNCTION kivo_test_refuse() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
                    "EXCEPTION 'refused by the test'; END $$");
         queryValue("CREATE EVENT TRIGGER kivo_test_refuse ON ddl_command_start WHEN TAG IN ('CREATE TABLE AS') "
                    "EXECUTE FUNCTION kivo_test_refuse()");
       },
       "Failed to copy the signature tables", KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL, 0},
      {"database build fails",
       [&] { refuseInsert("signature", "NEW.sig_sid = " + std::to_string(kNewSid)); },
       "Fail to update signatures with exception", KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL, 0},
      {"sensor settings unreadable", [this] { world.root().makeDir(kSensorConf); },
       "Failed to get current sensor config", KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL, 0},
      {"policy copies cannot be recorded",
       [&] { refuseInsert("modified_signature", "NEW.raw_sid = " + std::to_string(kRevisedSid) + " AND NEW.raw_rev = 5"); },
       "Fail to update signatures with exception", KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      startOver();
    }
    c.arrange();
    // Settings of the user's that differ from the shipped ones, which every
    // reset copies.
    world.root().writeFile(kSignatureConf, "[misc-activity]\nenabled=no\n");
    const auto treeBefore = packageTree();
    const std::string databaseBefore = databaseState();

    RulesetUpdater updater;
    {
      std::optional<FileSizeLimit> limit;
      if (c.fileLimit != 0) {
        limit.emplace(c.fileLimit);
      }
      EXPECT_FALSE(updater.update());
    }
    EXPECT_EQ(updater.getError(), c.code);
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_EQ(packageTree(), treeBefore);
    EXPECT_EQ(world.root().readFile(kSignatureConf), "[misc-activity]\nenabled=no\n");
    EXPECT_EQ(world.root().readFile(kOldRulesTarball), previousTarball());
    EXPECT_EQ(databaseState(), databaseBefore);
    EXPECT_FALSE(world.root().exists(kBuildSignatureDatabaseMarker));
    EXPECT_TRUE(updateLeftovers(world.root()).empty());
    expectEveryPolicyCarried(kPreviousMsg, false);
    expectCopiesMatchTheTable();
  }
}

// Once the rebuild completed, files, tarball and tables follow the new
// release together: a record that cannot be written afterwards fails the
// update but rolls nothing back.
TEST_F(RulesetUpdateTest, RecordFailureKeepsTheCompletedRebuild) {
  world.root().installProgram(kMv, "case \"$1\" in *zeb_new_version*) exit 1;; esac\nexec /bin/mv \"$@\"");
  RulesetUpdater updater;
  EXPECT_FALSE(updater.update());
  EXPECT_EQ(updater.getError(), KIVO::IPS::Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(log.contains("Failed to record update"));

  ScratchRoot& root = world.root();
  EXPECT_EQ(root.readFile(kOldRulesTarball), servedTarball());
  EXPECT_EQ(queryValue("SELECT count(*) FROM signature WHERE sig_sid = " + std::to_string(kNewSid)), "1");
  EXPECT_EQ(linesWithSid("attempted-recon", {kNewSid}).size(), 1u);
  expectEveryPolicyCarried(kRevisedMsg);
  expectCopiesMatchTheTable();
  EXPECT_TRUE(root.exists(kBuildSignatureDatabaseMarker));
  // The record is the previous one, whole: the release is offered again.
  EXPECT_EQ(root.readFile(kEtOpenVersionFile), std::string(kInstalledVersion) + "\n");
  EXPECT_EQ(root.readFile(kUpdaterInfo), kPreviousInfo);
  EXPECT_TRUE(updateLeftovers(root).empty());
}

}  // namespace
}  // namespace kivozeb::test
