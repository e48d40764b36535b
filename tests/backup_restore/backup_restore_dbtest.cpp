// Backup and restore against real tar and the private database: a round
// trip of every kind of state, a version 1 archive made by hand, hostile
// archives refused before anything changes, the update lock, a backup of a
// fresh system, and the kivozeb-backup program as a user runs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "backup_restore/backup_restore_manager.h"
#include "device/device.h"
#include "device/device_manager.h"
#include "platform/net.h"
#include "platform/platform_testing.h"
#include "platform/upstart.h"
#include "sensor/sensor_factory.h"
#include "signature/signature_config.h"
#include "signature/signature_manager.h"
#include "tests/sensor/sensor_scene.h"
#include "tests/support/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/updater/policy_carriage.h"
#include "tests/updater/update_scene.h"
#include "tests/webapi/host_run.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"
#include "utils/sleep_utils.h"

namespace {

using namespace KIVO::IPS;
using Backup::BackupRestoreManager;
using kivozeb::test::LogCapture;
using kivozeb::test::queryValue;
using kivozeb::test::readBytes;
using kivozeb::test::runProgram;
using kivozeb::test::SensorScene;
using kivozeb::test::snapshotTree;
using kivozeb::test::TempDir;
using kivozeb::test::writeBytes;
namespace fs = std::filesystem;
namespace upstart = kivo::platform::upstart;

using Values = std::map<std::string, std::string>;

const char kApostrophe[] = "the owner's choice";

// Lines of a text.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

// One hostile archive: how it is made from the members of a good backup
// (extracted into `dir`), and what the refusal says.
struct Hostile {
  const char* name;
  std::function<void(const std::string& dir, const std::string& archive)> make;
  std::string says;
};

class BackupRestoreTest : public ::testing::Test {
 protected:
  BackupRestoreTest() {
    root().writeFile(Paths::kOldRulesTarball, kivozeb::test::previousTarball());
    root().writeFile(Paths::kShippedSignatureConf, readBytes(kivozeb::test::sourceDir() + "/signature/signature.conf"));
    // Two rules of one classtype carry the policies.
    for (const auto& [classtype, sids] : scene.world.activeSids()) {
      if (sids.size() >= 2 && classtype != "others") {
        policyClass = classtype;
        sidA = sids[0];
        sidB = sids[1];
        break;
      }
    }
    for (const auto& [classtype, sids] : scene.world.activeSids()) {
      if (classtype != policyClass && !sids.empty()) {
        otherClass = classtype;
      }
    }
  }

  kivozeb::test::ScratchRoot& root() { return scene.root(); }

  void writeSettings() {
    root().writeFile(Paths::kSensorConf,
                     "enable_sensor=no\nenable_prevention=yes\ndefault_detect=no\n"
                     "enable_auto_export_events_during_postupgrade=yes\nnetwork_security_mode=security\n"
                     "interface_list=wan\n");
    root().writeFile(Paths::kUpdaterConf,
                     "use_code=etPro\ncode=ABC\nauto_update=yes\nweekday=1\nhour=3\nminute=30\n");
    root().writeFile(Paths::kNotificationConf,
                     "enable_notification=yes\nsubject_prefix=[Home]\nmin_interval_mail=5\n"
                     "min_interval_sms=6\nmin_interval_push=7\n");
    root().writeFile(Paths::kNotificationFilterConf,
                     "[" + policyClass + "]\nenable_mail=yes\nenable_sms=no\nenable_push=yes\n");
    root().writeFile(Paths::kDbSizeConf, "db_size=1024\n");
  }

  // A class policy, a signature policy and a filter policy, each with a
  // comment holding an apostrophe, and one device.
  void writePolicies() {
    Signature::SignatureManager manager;
    Signature::ClassPolicy classPolicy;
    classPolicy.class_name = otherClass;
    classPolicy.action = "disabled";
    classPolicy.comment = kApostrophe;
    manager.addClassPolicy(classPolicy);
    Signature::SignaturePolicy signaturePolicy;
    signaturePolicy.sid = sidA;
    signaturePolicy.action = "drop";
    signaturePolicy.comment = kApostrophe;
    manager.addSignaturePolicy(signaturePolicy);
    Signature::FilterPolicy filter;
    filter.sid = sidB;
    filter.action = "disabled";
    filter.ip_src = "10.0.0.5";
    filter.comment = kApostrophe;
    manager.addFilterPolicy(filter);

    std::string mac = "aa:bb:cc:dd:ee:ff";
    std::string name = "laptop";
    Device::DeviceManager().addDevice(Device::Device(mac, name, false, 42));
  }

  Values live(const char* path) { return Utils::FileUtils::ReadValues(root().path(path)); }

  // The policy list as a sorted set of its entries' texts.
  std::multiset<std::string> policyList() {
    Signature::SignatureManager manager;
    std::multiset<std::string> entries;
    for (const Json::Value& entry : manager.listPolicy()) {
      entries.insert(entry.toStyledString());
    }
    return entries;
  }

  // The generated copies in the policy class's companion files, with their
  // own sids and revisions masked (a restore makes new ones), and the raw
  // rule file's lines of the two policy sids.
  std::vector<std::string> ruleCopies() {
    static const std::regex ownSid(R"(sid:\d+; rev:\d+;)");
    std::vector<std::string> out;
    for (const char* suffix : {"_modified", "_filter", "_addition"}) {
      for (const std::string& line : scene.world.signatureLines(policyClass, suffix)) {
        out.push_back(std::string(suffix) + " " + std::regex_replace(line, ownSid, "sid:N; rev:N;"));
      }
    }
    for (const std::string& line : scene.world.signatureLines(policyClass)) {
      if (line.find("sid:" + std::to_string(sidA) + ";") != std::string::npos ||
          line.find("sid:" + std::to_string(sidB) + ";") != std::string::npos) {
        out.push_back(line);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string deviceRows() {
    return queryValue(
        "SELECT string_agg(mac || '|' || device_name || '|' || detect || '|' || loading_score, ';' ORDER BY mac) "
        "FROM device");
  }

  // Everything a refused restore must leave as it was.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> all;
    for (const auto& [name, content] : snapshotTree(root().path(Paths::kEtcDir))) {
      all["etc/" + name] = content;
    }
    for (const auto& [name, content] : snapshotTree(root().path(Paths::kRulesTopDir))) {
      all["rules/" + name] = content;
    }
    all["policy_class"] = queryValue(
        "SELECT string_agg(sig_class_id || action || comment, ';' ORDER BY sig_class_id) FROM policy_class");
    all["policy_signature"] =
        queryValue("SELECT string_agg(raw_sid || action || comment, ';' ORDER BY raw_sid) FROM policy_signature");
    all["policy_filter"] = queryValue(
        "SELECT string_agg(raw_sid || ':' || filter_sid || action || ip_src || comment, ';' ORDER BY raw_sid) "
        "FROM policy_filter");
    all["modified_signature"] = queryValue("SELECT count(*) FROM modified_signature");
    all["signature"] = queryValue(
        "SELECT md5(string_agg(sig_sid || ':' || sig_rev || sig_action, ',' ORDER BY sig_sid, sig_rev)) "
        "FROM signature");
    all["device"] = deviceRows();
    return all;
  }

  // Work folders left in the temporary folder.
  std::vector<std::string> workFolders() {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root().path("/tmp"))) {
      if (entry.path().filename().string().rfind("Ormsgard_", 0) == 0) {
        left.push_back(entry.path().string());
      }
    }
    return left;
  }

  // The members of a fresh backup extracted into `dir`.
  void extractBackup(const std::string& dir) {
    const std::string archive = BackupRestoreManager().Backup();
    ASSERT_EQ(runProgram({"tar", "-xf", archive, "-C", dir}), 0);
  }

  // A backup's members unpacked in `made`, changed and packed by `make`
  // into an archive there; gives the archive's path.
  std::string remadeArchive(const TempDir& made, const decltype(Hostile::make)& make,
                            const std::string& name = "hostile.vkb") {
    const std::string dir = made.path() + "/members";
    fs::create_directories(dir);
    extractBackup(dir);
    const std::string archive = made.path() + "/" + name;
    make(dir, archive);
    return archive;
  }

  // Each archive is refused before the restore changes anything: with its
  // message, and with settings, rule files, tables, work folders and jobs
  // as they were.
  void expectEachRefusedWithoutChange(const std::vector<Hostile>& cases) {
    const std::map<std::string, std::string> before = snapshot();
    for (const Hostile& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir made;
      const std::string archive = remadeArchive(made, c.make);
      upstart::clearCalls();
      try {
        BackupRestoreManager().Restore(archive);
        ADD_FAILURE() << "restored";
      } catch (const IPSParamException& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "refused with another kind of error: " << e.what();
      }
      EXPECT_TRUE(log.contains(c.says)) << "the log does not say why";
      EXPECT_EQ(snapshot(), before);
      EXPECT_TRUE(workFolders().empty());
      EXPECT_TRUE(upstart::calls().empty());
    }
  }

  // ---- Two whole states, for restores that are interrupted or fail ----------
  //
  // The router as a restore of `archive` leaves it ("restored") and as the
  // changes away from that leave it ("changed"): its policies, the rule
  // copies the tables call for (those of a rebuild), the copies as the
  // policy writes made them, and the settings files a restore writes.
  struct WholeState {
    std::multiset<std::string> policies;
    std::vector<std::string> copies;
    std::vector<std::string> copiesAsWritten;
    std::map<std::string, Values> files;
  };
  // Takes the backup and both states; the router is left changed.
  void prepareTwoStates();
  // Other policies and settings than the archive's (enable_prevention
  // stays, so that the copies depend only on the policies).
  void changeEverything();
  // The copies a rebuild of the rule files from the ruleset on disk makes
  // with every stored policy patched in.
  std::vector<std::string> copiesOfTheTables();
  // A restore of the archive in a child killed (SIGKILL) right after `step`.
  void killRestoreAfter(const std::string& step);
  // The engine start's worker, as after a reboot (the sensor is disabled:
  // it prepares the signatures, then leaves the engine off); expects its
  // preparation to succeed.
  void runStart();
  // Expects the router whole in one of the two states: the policies, the
  // copies in the rule files and every settings file all of one state, no
  // work folder and no restore marker left. True for the restored state.
  bool expectOneWholeState();

  std::string archive;
  WholeState restored;
  WholeState changed;

  SensorScene scene;
  LogCapture log;
  std::string policyClass;
  std::string otherClass;
  int sidA = 0;
  int sidB = 0;
};

TEST_F(BackupRestoreTest, RoundTripBringsBackSettingsPoliciesCopiesAndDevices) {
  writeSettings();
  writePolicies();
  const std::multiset<std::string> policies = policyList();
  const std::vector<std::string> copies = ruleCopies();
  const std::string devices = deviceRows();
  ASSERT_EQ(policies.size(), 3u);
  ASSERT_FALSE(copies.empty());

  const std::string archive = BackupRestoreManager().Backup();
  EXPECT_EQ(archive, root().path("/tmp//Ormsgard.vkb"));
  TempDir listed;
  ASSERT_EQ(runProgram({"sh", "-c", "tar -tf '" + archive + "' > '" + listed.path() + "/list'"}), 0);
  const std::vector<std::string> members = linesOf(readBytes(listed.path() + "/list"));
  EXPECT_EQ(std::set<std::string>(members.begin(), members.end()),
            (std::set<std::string>{"./", "./backup.info", "./sensor.conf", "./updater.conf", "./notification.conf",
                                   "./notification_filter.conf", "./classPolicy.conf", "./signaturePolicy.conf",
                                   "./filterPolicy.conf", "./db_size.conf", "./device.conf"}));
  ASSERT_EQ(runProgram({"tar", "-xf", archive, "-C", listed.path(), "./backup.info"}), 0);
  EXPECT_EQ(readBytes(listed.path() + "/backup.info"), "VERSION=2\n");
  struct stat status {};
  ASSERT_EQ(stat(archive.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(workFolders().empty());

  // Everything changes.
  {
    Signature::SignatureManager manager;
    Signature::SignaturePolicy dropped;
    dropped.sid = sidA;
    manager.deleteSignaturePolicy(dropped);
    Signature::FilterPolicy filter;
    filter.sid = sidB;
    filter.ip_src = "10.0.0.5";
    manager.deleteFilterPolicy(filter);
    Signature::SignaturePolicy added;
    added.sid = sidB;
    added.action = "alert";
    manager.addSignaturePolicy(added);
    std::string mac = "aa:bb:cc:dd:ee:ff";
    std::string name = "renamed";
    Device::DeviceManager().updateDevice(Device::Device(mac, name, true, 7));
  }
  root().writeFile(Paths::kSensorConf, "enable_sensor=no\nenable_prevention=no\ndefault_detect=yes\n");
  root().writeFile(Paths::kUpdaterConf, "use_code=etOpen\ncode=\nkeep=me\n");
  root().writeFile(Paths::kNotificationFilterConf,
                   "[" + policyClass + "]\nenable_mail=no\nenable_sms=yes\nenable_push=no\n");
  root().writeFile(Paths::kDbSizeConf, "db_size=10\n");
  ASSERT_NE(policyList(), policies);
  ASSERT_EQ(upstart::runCommand("start", {"kivosuricata", "MODE=ips"}), 0);
  upstart::clearCalls();

  BackupRestoreManager().Restore(archive);

  EXPECT_EQ(policyList(), policies);
  EXPECT_EQ(ruleCopies(), copies);
  EXPECT_EQ(deviceRows(), devices);
  EXPECT_EQ(live(Paths::kSensorConf),
            (Values{{"enable_sensor", "no"},
                    {"enable_prevention", "yes"},
                    {"default_detect", "no"},
                    {"enable_auto_export_events_during_postupgrade", "yes"},
                    {"network_security_mode", "security"},
                    {"interface_list", "wan"}}));
  EXPECT_EQ(live(Paths::kUpdaterConf), (Values{{"use_code", "etPro"},
                                               {"code", "ABC"},
                                               {"auto_update", "yes"},
                                               {"weekday", "1"},
                                               {"hour", "3"},
                                               {"minute", "30"},
                                               {"keep", "me"}}));
  EXPECT_EQ(live(Paths::kNotificationConf)["subject_prefix"], "[Home]");
  const auto filters = Utils::FileUtils::ReadSectionAsMaps(root().path(Paths::kNotificationFilterConf));
  EXPECT_EQ(filters.at(policyClass),
            (Values{{"enable_mail", "yes"}, {"enable_sms", "no"}, {"enable_push", "yes"}}));
  EXPECT_EQ(live(Paths::kDbSizeConf)["db_size"], "1024");
  // The sensor is disabled: the engine was stopped, not started.
  bool stopped = false;
  for (const upstart::Call& call : upstart::calls()) {
    EXPECT_NE(call.command, "start") << call.args[0];
    stopped = stopped || (call.command == "stop" && call.args[0] == "kivosuricata");
  }
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(upstart::isRunning("kivosuricata"));
  EXPECT_TRUE(workFolders().empty());
  EXPECT_EQ(queryValue("SELECT count(*) FROM policy_filter WHERE filter_sid < 4000000"), "0");
}

TEST_F(BackupRestoreTest, EnabledSensorIsRestartedAfterTheRestore) {
  writeSettings();
  root().writeFile(Paths::kSensorConf, "enable_sensor=yes\ninterface_list=wan\n");
  const std::string archive = BackupRestoreManager().Backup();
  ASSERT_EQ(upstart::runCommand("start", {"kivosuricata", "MODE=ips"}), 0);
  ASSERT_EQ(upstart::runCommand("start", {"kivozebd"}), 0);
  upstart::clearCalls();
  BackupRestoreManager().Restore(archive);
  std::vector<std::string> commands;
  for (const upstart::Call& call : upstart::calls()) {
    commands.push_back(call.command + " " + call.args[0]);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"stop kivosuricata", "start kivosuricata", "reload kivozebd"}));
  EXPECT_TRUE(upstart::isRunning("kivosuricata"));
}

TEST_F(BackupRestoreTest, VersionOneArchiveMadeByHand) {
  writeSettings();
  std::string mac = "11:22:33:44:55:66";
  std::string name = "tv";
  Device::DeviceManager().addDevice(Device::Device(mac, name, true, 3));
  TempDir made;
  const std::string dir = made.path() + "/v1";
  fs::create_directories(dir);
  writeBytes(dir + "/backup.info", "VERSION=1\n");
  writeBytes(dir + "/sensor.conf", "enable_sensor=no\nenable_prevention=no\ndefault_detect=no\ninterface_list=wan,bogus\n");
  writeBytes(dir + "/updater.conf", "use_code=etOpen\ncode=OLD\n");
  writeBytes(dir + "/notification_filter.conf", "[" + policyClass + "]\nenable_mail=yes\nenable_sms=yes\nenable_push=no\n");
  writeBytes(dir + "/classPolicy.conf", "");
  writeBytes(dir + "/signaturePolicy.conf", "[0]\naction=alert\ncomment=old\nsid=" + std::to_string(sidA) + "\n");
  writeBytes(dir + "/filterPolicy.conf", "[0]\naction=drop\ncomment=\nip_dst=\nip_src=10.1.1.1\nsid=2999999\n");
  writeBytes(dir + "/db_size.conf", "# no size set\n");
  writeBytes(dir + "/device.conf", "[0]\ndetect=false\ndevice_name=ignored\nloading_score=0\nmac=99:99:99:99:99:99\n");
  const std::string archive = made.path() + "/v1.tar";
  ASSERT_EQ(runProgram({"tar", "-cf", archive, "-C", dir, "backup.info", "sensor.conf", "updater.conf",
                        "notification_filter.conf", "classPolicy.conf", "signaturePolicy.conf",
                        "filterPolicy.conf", "db_size.conf", "device.conf"}),
            0);
  const std::string devices = deviceRows();

  BackupRestoreManager().Restore(archive);

  const Values sensor = live(Paths::kSensorConf);
  EXPECT_EQ(sensor.at("default_detect"), "yes");
  EXPECT_EQ(sensor.at("enable_prevention"), "no");
  EXPECT_EQ(sensor.at("interface_list"), "wan");
  EXPECT_EQ(sensor.at("network_security_mode"), "security");  // not a version 1 key
  EXPECT_EQ(live(Paths::kUpdaterConf).at("code"), "OLD");
  EXPECT_FALSE(root().exists(Paths::kNotificationConf));
  EXPECT_EQ(live(Paths::kDbSizeConf).at("db_size"), "500");
  EXPECT_EQ(deviceRows(), devices);
  EXPECT_TRUE(log.contains("device restore do not support version 1"));
  EXPECT_TRUE(log.contains("Failed to add filter: 2999999, it may have been removed."));
  EXPECT_EQ(queryValue("SELECT raw_sid || action || comment FROM policy_signature"),
            std::to_string(sidA) + "alertold");
  EXPECT_EQ(queryValue("SELECT count(*) FROM policy_filter"), "0");
  EXPECT_TRUE(workFolders().empty());
}

void packAll(const std::string& dir, const std::string& archive, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"tar", "-P", "-cf", archive, "-C", dir, "."};
  args.insert(args.end(), extra.begin(), extra.end());
  if (runProgram(args) != 0) {
    throw std::runtime_error("cannot pack the hostile archive");
  }
}

void setMember(const std::string& dir, const std::string& member, const std::string& content) {
  writeBytes(dir + "/" + member, content);
}

std::function<void(const std::string&, const std::string&)> withMember(const std::string& member,
                                                                       const std::string& content) {
  return [member, content](const std::string& dir, const std::string& archive) {
    setMember(dir, member, content);
    packAll(dir, archive);
  };
}

TEST_F(BackupRestoreTest, HostileArchivesAreRefusedBeforeAnythingChanges) {
  writeSettings();
  writePolicies();
  root().writeFile(std::string(Paths::kSignatureDir) + "/marker", "a rebuild of the folder removes me\n");
  const std::string signatureSection = "[0]\naction=drop\ncomment=c\nsid=" + std::to_string(sidA) + "\n";
  const std::vector<Hostile> cases = {
      {"version 0", withMember("backup.info", "VERSION=0\n"), "Unsupported backup version [0]"},
      {"version 3", withMember("backup.info", "VERSION=3\n"), "Unsupported backup version [3]"},
      {"version -1", withMember("backup.info", "VERSION=-1\n"), "Unsupported backup version [-1]"},
      {"no version key", withMember("backup.info", "# VERSION=2\n"), "Backup file has no version"},
      {"no version file",
       [](const std::string& dir, const std::string& archive) {
         fs::remove(dir + "/backup.info");
         packAll(dir, archive);
       },
       "Backup file has no version"},
      {"symlink member",
       [](const std::string& dir, const std::string& archive) {
         fs::remove(dir + "/notification.conf");
         fs::create_symlink("/etc/hostname", dir + "/notification.conf");
         packAll(dir, archive);
       },
       "member [./notification.conf] is not a plain file"},
      {"hard link member",
       [](const std::string& dir, const std::string& archive) {
         fs::remove(dir + "/notification.conf");
         fs::create_hard_link(dir + "/sensor.conf", dir + "/notification.conf");
         packAll(dir, archive);
       },
       "is not a plain file"},
      {"FIFO member",
       [](const std::string& dir, const std::string& archive) {
         mkfifo((dir + "/fifo").c_str(), 0644);
         packAll(dir, archive);
       },
       "member [./fifo] is not a plain file"},
      {"device member",
       [](const std::string& dir, const std::string& archive) {
         if (mknod((dir + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) {
           throw std::runtime_error("cannot make a device node");
         }
         packAll(dir, archive);
       },
       "member [./null] is not a plain file"},
      {"absolute name",
       [](const std::string& dir, const std::string& archive) {
         writeBytes(dir + "/../abs", "x\n");
         packAll(dir, archive, {fs::canonical(dir + "/../abs").string()});
       },
       "has a name with a folder"},
      {"climbing name",
       [](const std::string& dir, const std::string& archive) {
         writeBytes(dir + "/../x", "x\n");
         packAll(dir, archive, {"../x"});
       },
       "member [../x] has a name with a folder"},
      {"truncated archive",
       [](const std::string& dir, const std::string& archive) {
         packAll(dir, archive);
         // Cut inside a member's data.
         const std::string bytes = readBytes(archive);
         const size_t inside = bytes.find("enable_prevention=");
         if (inside == std::string::npos) {
           throw std::runtime_error("sensor.conf not found in the archive");
         }
         writeBytes(archive, bytes.substr(0, inside + 5));
       },
       "cannot be read as an archive"},
      {"garbage", [](const std::string&, const std::string& archive) { writeBytes(archive, "not a tar file\n"); },
       "cannot be read as an archive"},
      {"non-numeric sid", withMember("signaturePolicy.conf", "[0]\naction=drop\ncomment=\nsid=12ab\n"),
       "Invalid sid [12ab] in signaturePolicy.conf section [0]"},
      {"generated sid", withMember("signaturePolicy.conf", "[0]\naction=drop\ncomment=\nsid=4000001\n"),
       "Invalid sid [4000001]"},
      {"unknown action", withMember("filterPolicy.conf",
                                    "[0]\naction=explode\ncomment=\nip_dst=\nip_src=\nsid=" +
                                        std::to_string(sidB) + "\n"),
       "Invalid action [explode] in filterPolicy.conf section [0]"},
      {"unknown class action", withMember("classPolicy.conf", "[0]\naction=drop\nclass_name=" + policyClass + "\ncomment=\n"),
       "Invalid action [drop] in classPolicy.conf"},
      {"bad address", withMember("filterPolicy.conf",
                                 "[0]\naction=drop\ncomment=\nip_dst=\nip_src=10.0.0.300\nsid=" +
                                     std::to_string(sidB) + "\n"),
       "Invalid address [10.0.0.300]"},
      {"address with a rule's syntax", withMember("filterPolicy.conf",
                                                  "[0]\naction=drop\ncomment=\nip_dst=any\nip_src=\nsid=" +
                                                      std::to_string(sidB) + "\n"),
       "Invalid address [any]"},
      {"MAC of the wrong shape",
       withMember("device.conf", "[0]\ndetect=true\ndevice_name=x\nloading_score=0\nmac=aa:bb:cc:dd:ee\n"),
       "Invalid mac [aa:bb:cc:dd:ee] in device.conf section [0]"},
      {"MAC with SQL", withMember("device.conf",
                                  "[0]\ndetect=true\ndevice_name=x\nloading_score=0\nmac=aa:bb:cc:dd:ee:ff'--\n"),
       "Invalid mac"},
      {"line end in a comment",
       withMember("signaturePolicy.conf",
                  "[0]\naction=drop\ncomment=a\r\nsid=" + std::to_string(sidA) + "\n"),
       "Line end in comment of signaturePolicy.conf section [0]"},
      {"line end in a device name",
       withMember("device.conf", "[0]\ndetect=true\ndevice_name=x\r\nloading_score=0\nmac=aa:bb:cc:dd:ee:ff\n"),
       "Line end in device_name"},
      {"missing boolean key",
       withMember("notification_filter.conf", "[" + policyClass + "]\nenable_mail=yes\nenable_sms=no\n"),
       "Missing key [enable_push] in notification_filter.conf section [" + policyClass + "]"},
      {"detect that is no boolean",
       withMember("device.conf", "[0]\ndetect=maybe\ndevice_name=x\nloading_score=0\nmac=aa:bb:cc:dd:ee:ff\n"),
       "Invalid detect [maybe]"},
      {"score that is no number",
       withMember("device.conf", "[0]\ndetect=true\ndevice_name=x\nloading_score=x\nmac=aa:bb:cc:dd:ee:ff\n"),
       "Invalid loading_score [x]"},
      {"negative score",
       withMember("device.conf", "[0]\ndetect=true\ndevice_name=x\nloading_score=-1\nmac=aa:bb:cc:dd:ee:ff\n"),
       "Invalid loading_score [-1]"},
      {"missing policy member",
       [](const std::string& dir, const std::string& archive) {
         fs::remove(dir + "/filterPolicy.conf");
         packAll(dir, archive);
       },
       "Backup file lacks filterPolicy.conf"},
      {"line end in a settings value", withMember("updater.conf", "code=A\rB\n"),
       "Line end in updater.conf key [code]"},
      {"classtype that would be a path",
       withMember("notification_filter.conf", "[../x]\nenable_mail=yes\nenable_sms=no\nenable_push=no\n"),
       "Invalid classtype in notification_filter.conf section [../x]"},
  };
  ASSERT_TRUE(snapshot().count("rules/signatures/marker"));
  expectEachRefusedWithoutChange(cases);
}

// Every policy value of the archive is held to the rules the policy engine
// and the tables apply, before the restore changes anything: an archive
// that only the last step (writing the policies) would refuse is refused
// with the settings, the rule files and the tables as they were.
TEST_F(BackupRestoreTest, PolicyValuesTheTablesWouldRefuseAreRefusedBeforeAnythingChanges) {
  writeSettings();
  writePolicies();
  const std::string a = std::to_string(sidA);
  const std::string b = std::to_string(sidB);
  const auto signature = [&](const std::string& action, const std::string& comment) {
    return withMember("signaturePolicy.conf", "[0]\naction=" + action + "\ncomment=" + comment + "\nsid=" + a + "\n");
  };
  const auto filter = [&](const std::string& src, const std::string& dst, const std::string& comment) {
    return withMember("filterPolicy.conf", "[0]\naction=drop\ncomment=" + comment + "\nip_dst=" + dst +
                                               "\nip_src=" + src + "\nsid=" + b + "\n");
  };
  const std::vector<Hostile> cases = {
      {"Latin-1 comment", signature("drop", "caf\xe9"), "Invalid comment in signaturePolicy.conf section [0]"},
      {"cut UTF-8 comment", signature("drop", "cut \xc3"), "Invalid comment in signaturePolicy.conf section [0]"},
      {"over-long UTF-8 comment", signature("drop", "\xc0\xaf"), "Invalid comment"},
      {"tab in a comment", signature("drop", "a\tb"), "Invalid comment"},
      {"escape in a comment", signature("drop", "\x1b[1m"), "Invalid comment"},
      {"C1 control in a comment", signature("drop", "next \xc2\x85"), "Invalid comment"},
      {"comment of 201 characters", signature("drop", std::string(201, 'c')), "Invalid comment"},
      {"class comment not UTF-8",
       withMember("classPolicy.conf", "[0]\naction=enabled\nclass_name=" + policyClass + "\ncomment=\xff\n"),
       "Invalid comment in classPolicy.conf section [0]"},
      {"filter comment not UTF-8", filter("10.0.0.1", "", "\xfe"), "Invalid comment in filterPolicy.conf section [0]"},
      {"source 0.0.0.0", filter("0.0.0.0", "", ""), "Invalid address [0.0.0.0]"},
      {"destination 0.0.0.0", filter("", "0.0.0.0", ""), "Invalid address [0.0.0.0]"},
      {"address with a leading zero", filter("10.0.0.01", "", ""), "Invalid address [10.0.0.01]"},
      {"action of another vocabulary", signature("pass", ""), "Invalid action [pass]"},
      {"sid 0", withMember("signaturePolicy.conf", "[0]\naction=drop\ncomment=\nsid=0\n"), "Invalid sid [0]"},
  };
  expectEachRefusedWithoutChange(cases);
}

// Every member a restore reads is read strictly before anything changes: a
// line that is neither a section header, key=value, a comment nor blank, an
// unknown key, a boolean other than "yes" or "no", or a value out of its
// bounds is refused with the member's name and the line's number.
TEST_F(BackupRestoreTest, DamagedMembersAreRefusedWithTheirLineBeforeAnythingChanges) {
  writeSettings();
  writePolicies();
  const std::string cls = policyClass;
  const std::string a = std::to_string(sidA);
  const std::string b = std::to_string(sidB);
  const std::string sensor = "enable_sensor=no\nenable_prevention=yes\n";
  const std::string updater = "use_code=etOpen\ncode=\nauto_update=yes\n";
  const std::string notification = "enable_notification=yes\nsubject_prefix=[Home]\n";
  const std::string filterSection = "[" + cls + "]\nenable_mail=yes\nenable_sms=no\nenable_push=yes\n";
  const std::string classSection = "[0]\naction=disabled\nclass_name=" + otherClass + "\ncomment=c\n";
  const std::string signatureSection = "[0]\naction=drop\ncomment=c\nsid=" + a + "\n";
  const std::string filterPolicySection = "[0]\naction=drop\ncomment=c\nip_dst=\nip_src=10.0.0.5\nsid=" + b + "\n";
  const std::string deviceSection = "[0]\ndetect=true\ndevice_name=x\nloading_score=0\nmac=aa:bb:cc:dd:ee:ff\n";
  const std::vector<Hostile> cases = {
      {"version: a line of no form", withMember("backup.info", "VERSION=2\nnot a setting\n"),
       "Unreadable line in backup.info (line 2)"},
      {"version: an unknown key", withMember("backup.info", "# made by hand\nVERSION=2\nEXTRA=1\n"),
       "Unknown key [EXTRA] in backup.info (line 3)"},
      {"sensor: a boolean that is neither", withMember("sensor.conf", "enable_sensor=maybe\n"),
       "Invalid enable_sensor [maybe] in sensor.conf (line 1)"},
      {"sensor: a boolean with a tail", withMember("sensor.conf", "enable_sensor=no\n\nenable_prevention=yesplease\n"),
       "Invalid enable_prevention [yesplease] in sensor.conf (line 3)"},
      {"sensor: an unknown mode", withMember("sensor.conf", sensor + "network_security_mode=strict\n"),
       "Invalid network_security_mode [strict] in sensor.conf (line 3)"},
      {"sensor: an interface list with a blank", withMember("sensor.conf", sensor + "interface_list=wan lan\n"),
       "Invalid interface_list [wan lan] in sensor.conf (line 3)"},
      {"sensor: an unknown key", withMember("sensor.conf", sensor + "enable_sensors=no\n"),
       "Unknown key [enable_sensors] in sensor.conf (line 3)"},
      {"sensor: a section header", withMember("sensor.conf", "[main]\n" + sensor),
       "Section header in sensor.conf (line 1)"},
      {"sensor: a line of no form", withMember("sensor.conf", sensor + "enable_sensor no\n"),
       "Unreadable line in sensor.conf (line 3)"},
      {"updater: a boolean that is neither", withMember("updater.conf", "use_code=etOpen\nauto_update=1\n"),
       "Invalid auto_update [1] in updater.conf (line 2)"},
      {"updater: a source that is no word", withMember("updater.conf", "use_code=et/../Pro\n"),
       "Invalid use_code [et/../Pro] in updater.conf (line 1)"},
      {"updater: a code with a path", withMember("updater.conf", "use_code=etPro\ncode=../x\n"),
       "Invalid code [../x] in updater.conf (line 2)"},
      {"updater: a line of no form", withMember("updater.conf", updater + "weekday\n"),
       "Unreadable line in updater.conf (line 4)"},
      {"notification: a boolean that is neither", withMember("notification.conf", "enable_notification=on\n"),
       "Invalid enable_notification [on] in notification.conf (line 1)"},
      {"notification: a negative interval", withMember("notification.conf", notification + "min_interval_mail=-5\n"),
       "Invalid min_interval_mail [-5] in notification.conf (line 3)"},
      {"notification: an interval that is no number",
       withMember("notification.conf", notification + "min_interval_sms=ten\n"),
       "Invalid min_interval_sms [ten] in notification.conf (line 3)"},
      {"notification: an unknown key", withMember("notification.conf", notification + "enable_fax=yes\n"),
       "Unknown key [enable_fax] in notification.conf (line 3)"},
      {"notification filter: a boolean that is neither",
       withMember("notification_filter.conf", "[" + cls + "]\nenable_mail=maybe\nenable_sms=no\nenable_push=no\n"),
       "Invalid enable_mail [maybe] in notification_filter.conf section [" + cls + "] (line 2)"},
      {"notification filter: a key before the first section",
       withMember("notification_filter.conf", "enable_mail=yes\n" + filterSection),
       "Key outside a section in notification_filter.conf (line 1)"},
      {"notification filter: an unknown key", withMember("notification_filter.conf", filterSection + "enable_fax=no\n"),
       "Unknown key [enable_fax] in notification_filter.conf section [" + cls + "] (line 5)"},
      {"log setting: an unknown key", withMember("db_size.conf", "db_size=1024\nsize=2048\n"),
       "Unknown key [size] in db_size.conf (line 2)"},
      {"log setting: a line of no form", withMember("db_size.conf", "1024\n"), "Unreadable line in db_size.conf (line 1)"},
      {"class policies: a line of no form", withMember("classPolicy.conf", classSection + "this is no policy\n"),
       "Unreadable line in classPolicy.conf (line 5)"},
      {"class policies: an unknown key",
       withMember("classPolicy.conf", "[0]\naction=disabled\nclass_name=" + otherClass + "\ncolour=red\n"),
       "Unknown key [colour] in classPolicy.conf section [0] (line 4)"},
      {"class policies: a key before the first section",
       withMember("classPolicy.conf", "action=disabled\n" + classSection), "Key outside a section in classPolicy.conf (line 1)"},
      {"signature policies: a line of no form", withMember("signaturePolicy.conf", "junk\n" + signatureSection),
       "Unreadable line in signaturePolicy.conf (line 1)"},
      {"signature policies: a repeated section",
       withMember("signaturePolicy.conf", signatureSection + "[0]\naction=alert\ncomment=\nsid=" + b + "\n"),
       "Repeated section [0] in signaturePolicy.conf (line 5)"},
      {"signature policies: a repeated key", withMember("signaturePolicy.conf", signatureSection + "sid=" + b + "\n"),
       "Repeated key [sid] in signaturePolicy.conf section [0] (line 5)"},
      {"signature policies: a value out of bounds",
       withMember("signaturePolicy.conf", "[0]\naction=drop\ncomment=\nsid=12ab\n"),
       "Invalid sid [12ab] in signaturePolicy.conf section [0] (line 4)"},
      {"filter policies: a line of no form", withMember("filterPolicy.conf", filterPolicySection + "[1\n"),
       "Unreadable line in filterPolicy.conf (line 7)"},
      {"filter policies: an unknown key", withMember("filterPolicy.conf", filterPolicySection + "port=80\n"),
       "Unknown key [port] in filterPolicy.conf section [0] (line 7)"},
      {"devices: a line of no form", withMember("device.conf", deviceSection + "mac\n"),
       "Unreadable line in device.conf (line 6)"},
      {"devices: an unknown key", withMember("device.conf", deviceSection + "owner=me\n"),
       "Unknown key [owner] in device.conf section [0] (line 6)"},
      {"devices: a value that is too long for the readers",
       withMember("device.conf", "[0]\ndetect=true\ndevice_name=" + std::string(1024, 'n') +
                                     "\nloading_score=0\nmac=aa:bb:cc:dd:ee:ff\n"),
       "Too long a value of [device_name] in device.conf section [0] (line 3)"},
  };
  expectEachRefusedWithoutChange(cases);
}

// An empty member is a valid "none": no policies, no devices, no settings
// (the live ones kept).
TEST_F(BackupRestoreTest, EmptyMembersAreRestoredAsNone) {
  writeSettings();
  writePolicies();
  const std::string devices = deviceRows();
  const Values updater = live(Paths::kUpdaterConf);
  TempDir made;
  const std::string archive = remadeArchive(made, [](const std::string& dir, const std::string& archive) {
    for (const char* member : {"sensor.conf", "updater.conf", "notification.conf", "notification_filter.conf",
                               "db_size.conf", "classPolicy.conf", "signaturePolicy.conf", "filterPolicy.conf",
                               "device.conf"}) {
      setMember(dir, member, "");
    }
    packAll(dir, archive);
  });
  BackupRestoreManager().Restore(archive);
  EXPECT_TRUE(policyList().empty());
  EXPECT_EQ(deviceRows(), devices);
  EXPECT_EQ(live(Paths::kUpdaterConf), updater);
}

TEST_F(BackupRestoreTest, MissingArchiveIsRefused) {
  try {
    BackupRestoreManager().Restore(root().path("/nothing.vkb"));
    ADD_FAILURE() << "restored";
  } catch (const IPSParamException& e) {
    EXPECT_STREQ(e.what(), "Restore file is not exist");
  }
  EXPECT_TRUE(log.contains("File " + root().path("/nothing.vkb") + " not exist"));
}

TEST_F(BackupRestoreTest, RestoreWaitsForTheUpdateLockOrFailsWithoutChange) {
  writeSettings();
  writePolicies();
  const std::string archive = BackupRestoreManager().Backup();
  root().writeFile(std::string(Paths::kSignatureDir) + "/marker", "a rebuild of the folder removes me\n");
  const std::map<std::string, std::string> before = snapshot();

  auto holder = std::make_unique<kivo::net::utils::FileLock>(root().path(Paths::kUpdateLock), true);
  ASSERT_TRUE(holder->Lock());
  unsigned waits = 0;
  Utils::setSleeper([&waits](unsigned) { ++waits; });
  try {
    BackupRestoreManager().Restore(archive);
    ADD_FAILURE() << "restored while the lock was held";
  } catch (const IPSSystemException& e) {
    EXPECT_STREQ(e.what(), "Failed to lock");
  }
  EXPECT_EQ(waits, 60u);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(workFolders().empty());

  // The holder lets go while the restore waits: the restore goes on.
  waits = 0;
  Utils::setSleeper([&waits, &holder](unsigned) {
    if (++waits == 3) {
      holder.reset();
    }
  });
  BackupRestoreManager().Restore(archive);
  EXPECT_EQ(waits, 3u);
  EXPECT_FALSE(root().exists(std::string(Paths::kSignatureDir) + "/marker"));
  kivo::net::utils::FileLock after(root().path(Paths::kUpdateLock), true);
  EXPECT_TRUE(after.Lock());  // released by the restore
}

// A lock file that cannot be opened (here a folder stands at its name, as
// a file another user owns would for a user that is not root) fails a
// restore or a backup at once, naming the file and the system's reason,
// with nothing changed.
TEST_F(BackupRestoreTest, LockFileThatCannotBeOpenedFailsAtOnce) {
  writeSettings();
  writePolicies();
  const std::string archive = root().path("/kept.vkb");
  ASSERT_EQ(rename(BackupRestoreManager().Backup().c_str(), archive.c_str()), 0);
  const std::string lockFile = root().path(Paths::kUpdateLock);
  fs::remove(lockFile);
  fs::create_directories(lockFile);
  const std::map<std::string, std::string> before = snapshot();
  unsigned waits = 0;
  Utils::setSleeper([&waits](unsigned) { ++waits; });
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"restore", [&archive] { BackupRestoreManager().Restore(archive); }},
      {"backup", [] { BackupRestoreManager().Backup(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    try {
      operation();
      ADD_FAILURE() << "went through";
    } catch (const IPSSystemException& e) {
      EXPECT_NE(std::string(e.what()).find(lockFile), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(log.contains("Refused lock file [" + lockFile + "]: Is a directory"));
    EXPECT_EQ(waits, 0u);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(workFolders().empty());
  }
  Utils::setSleeper({});
}

// A backup waits for the holder of the update lock like a restore, and
// takes nothing while it is held.
TEST_F(BackupRestoreTest, BackupWaitsForTheUpdateLock) {
  writeSettings();
  kivo::net::utils::FileLock holder(root().path(Paths::kUpdateLock), true);
  ASSERT_TRUE(holder.Lock());
  unsigned waits = 0;
  Utils::setSleeper([&waits](unsigned) { ++waits; });
  try {
    BackupRestoreManager().Backup();
    ADD_FAILURE() << "backed up while the lock was held";
  } catch (const IPSSystemException& e) {
    EXPECT_STREQ(e.what(), "Failed to lock");
  }
  Utils::setSleeper({});
  EXPECT_EQ(waits, 60u);
  EXPECT_FALSE(root().exists("/tmp/" + std::string(Backup::kArchiveName)));
  EXPECT_TRUE(workFolders().empty());
}

// An update lock file another user made (anyone may create files in /tmp)
// could be held by that user for ever: the restore refuses it at once,
// naming the file, and changes nothing.
TEST_F(BackupRestoreTest, RestoreRefusesAnUpdateLockFileOfAnotherUser) {
  writeSettings();
  writePolicies();
  const std::string archive = BackupRestoreManager().Backup();
  const std::map<std::string, std::string> before = snapshot();
  std::remove(root().path(Paths::kUpdateLock).c_str());
  ASSERT_TRUE(kivozeb::test::plantFile(root().path(Paths::kUpdateLock), "", 0666));
  unsigned waits = 0;
  Utils::setSleeper([&waits](unsigned) { ++waits; });
  try {
    BackupRestoreManager().Restore(archive);
    ADD_FAILURE() << "restored";
  } catch (const IPSSystemException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Lock file is not the system's own: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(waits, 0u);
  EXPECT_TRUE(log.contains("Refused lock file [" + root().path(Paths::kUpdateLock) + "]: owned by uid"));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(workFolders().empty());
}

TEST_F(BackupRestoreTest, BackupOfAFreshSystem) {
  const std::string archive = BackupRestoreManager().Backup();
  TempDir listed;
  ASSERT_EQ(runProgram({"tar", "-xf", archive, "-C", listed.path()}), 0);
  std::set<std::string> members;
  for (const auto& entry : fs::directory_iterator(listed.path())) {
    members.insert(entry.path().filename().string());
  }
  EXPECT_EQ(members, (std::set<std::string>{"backup.info", "classPolicy.conf", "signaturePolicy.conf",
                                            "filterPolicy.conf", "device.conf"}));
  // And it restores.
  BackupRestoreManager().Restore(archive);
  EXPECT_EQ(live(Paths::kDbSizeConf).at("db_size"), "500");
}

TEST_F(BackupRestoreTest, FailedBackupLeavesNoArchive) {
  writeSettings();
  writePolicies();
  const std::string archive = root().path("/tmp//Ormsgard.vkb");
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a comment with a line end would add a section",
       [] { queryValue("UPDATE policy_signature SET comment = E'a\\n[9]\\nsid=1'"); },
       [this] { queryValue("UPDATE policy_signature SET comment = '" + std::string("the owner''s choice") + "'"); },
       "Failed to backup policy"},
      {"tar fails", [this] { root().installProgram(Paths::kTar, "exit 2"); },
       [this] { root().installPassThrough(Paths::kTar); }, "Failed to tar -cvf work foler into backup file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(archive, "an earlier archive\n");
    c.breakIt();
    try {
      BackupRestoreManager().Backup();
      ADD_FAILURE() << "backed up";
    } catch (const IPSSystemException& e) {
      EXPECT_STREQ(e.what(), c.says);
    }
    c.mendIt();
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(workFolders().empty());
  }
}

TEST_F(BackupRestoreTest, ProgramTakesAndRestoresBackupsAsAUserWould) {
  writeSettings();
  writePolicies();
  TempDir out;
  const std::string stdoutFile = out.path() + "/out";
  const std::string stderrFile = out.path() + "/err";
  auto run = [&](const std::string& args) {
    return runProgram({"sh", "-c", std::string("'") + KIVOZEB_BACKUP_PROGRAM + "' " + args + " >'" + stdoutFile +
                                       "' 2>'" + stderrFile + "'"});
  };
  ASSERT_EQ(run("backup"), 0) << readBytes(stderrFile);
  const std::string archive = root().path("/tmp//Ormsgard.vkb");
  EXPECT_EQ(readBytes(stdoutFile), archive + "\n");
  // What the archiver lists goes to the log, not to the user's terminal.
  EXPECT_EQ(readBytes(stderrFile), "");

  writeBytes(out.path() + "/garbage.vkb", "garbage\n");
  EXPECT_EQ(run("restore '" + out.path() + "/garbage.vkb'"), 1);
  EXPECT_EQ(readBytes(stdoutFile), "");
  EXPECT_NE(readBytes(stderrFile).find("error: Backup file cannot be read as an archive"), std::string::npos)
      << readBytes(stderrFile);

  root().writeFile(Paths::kUpdaterConf, "code=CHANGED\n");
  EXPECT_EQ(run("restore '" + archive + "'"), 0) << readBytes(stderrFile);
  EXPECT_EQ(readBytes(stdoutFile), "restored " + archive + "\n");
  EXPECT_EQ(readBytes(stderrFile).find("./backup.info"), std::string::npos)
      << readBytes(stderrFile);
  EXPECT_EQ(live(Paths::kUpdaterConf).at("code"), "ABC");

  EXPECT_EQ(run("restore"), 2);
}

// ---- Interrupted restores, bounds, the archive's own file, schedules ----------

// Runs `body` in a forked child and waits at most `seconds` for it; the
// child's wait status, or -1 when it had to be killed.
int runChild(const std::function<int()>& body, int seconds = 120) {
  const pid_t child = fork();
  if (child < 0) {
    return -2;
  }
  if (child == 0) {
    int code = 3;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  for (int waited = 0; waited < seconds * 10; ++waited) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      return status;
    }
    usleep(100000);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return -1;
}

// The settings files a restore writes, each as its key/value map (the
// sections of notification_filter.conf as "section.key"; "absent" when the
// file is not there).
std::map<std::string, Values> settingsFiles(kivozeb::test::ScratchRoot& root) {
  std::map<std::string, Values> files;
  for (const char* path : {Paths::kSensorConf, Paths::kUpdaterConf, Paths::kNotificationConf, Paths::kDbSizeConf}) {
    files[path] = root.exists(path) ? Utils::FileUtils::ReadValues(root.path(path)) : Values{{"absent", ""}};
  }
  Values& filters = files[Paths::kNotificationFilterConf];
  if (!root.exists(Paths::kNotificationFilterConf)) {
    filters = {{"absent", ""}};
  } else {
    for (const auto& [section, values] :
         Utils::FileUtils::ReadSectionAsMaps(root.path(Paths::kNotificationFilterConf))) {
      for (const auto& [key, value] : values) {
        filters[section + "." + key] = value;
      }
    }
  }
  return files;
}

void BackupRestoreTest::changeEverything() {
  Signature::SignatureManager manager;
  Signature::SignaturePolicy dropped;
  dropped.sid = sidA;
  manager.deleteSignaturePolicy(dropped);
  Signature::SignaturePolicy added;
  added.sid = sidB;
  added.action = "alert";
  manager.addSignaturePolicy(added);
  root().writeFile(Paths::kSensorConf, "enable_sensor=no\nenable_prevention=yes\ndefault_detect=yes\n");
  root().writeFile(Paths::kUpdaterConf, "use_code=etOpen\ncode=\nkeep=me\n");
  root().writeFile(Paths::kNotificationConf, "enable_notification=no\n");
  root().writeFile(Paths::kNotificationFilterConf,
                   "[" + policyClass + "]\nenable_mail=no\nenable_sms=yes\nenable_push=no\n");
  root().writeFile(Paths::kDbSizeConf, "db_size=10\n");
}

std::vector<std::string> BackupRestoreTest::copiesOfTheTables() {
  SignatureConfig config;
  EXPECT_TRUE(config.resetRules());
  Signature::SignatureManager().buildSignatureDatabase();
  Backup::BackupRestorePolicy::RepatchStoredPolicies();
  return ruleCopies();
}

void BackupRestoreTest::prepareTwoStates() {
  writeSettings();
  writePolicies();
  for (const char* program : {Paths::kMv, Paths::kCp, Paths::kTar, Paths::kMkdir}) {
    root().installPassThrough(program);
  }
  root().installProgram(Paths::kWget, "exit 4");  // no ruleset server: the start builds from disk
  // Kept under a name of its own: a later backup replaces the archive.
  archive = root().path("/restored.vkb");
  ASSERT_EQ(rename(BackupRestoreManager().Backup().c_str(), archive.c_str()), 0);
  changeEverything();
  BackupRestoreManager().Restore(archive);
  restored.policies = policyList();
  restored.copiesAsWritten = ruleCopies();
  restored.copies = copiesOfTheTables();
  restored.files = settingsFiles(root());
  changeEverything();
  changed.policies = policyList();
  // A start that had nothing to repair keeps the copies the policy writes
  // made; a rebuild writes the same policies' copies in its own way.
  changed.copiesAsWritten = ruleCopies();
  changed.copies = copiesOfTheTables();
  changed.files = settingsFiles(root());
  ASSERT_NE(changed.policies, restored.policies);
  ASSERT_NE(changed.copies, restored.copies);
  for (const auto& [path, values] : changed.files) {
    ASSERT_NE(values, restored.files.at(path)) << path;
  }
}

void BackupRestoreTest::killRestoreAfter(const std::string& step) {
  const std::string& restoring = archive;
  const int status = runChild([&restoring, &step] {
    BackupRestoreManager::setStepHook([&step](const std::string& done) {
      if (done == step) {
        raise(SIGKILL);
      }
    });
    BackupRestoreManager().Restore(restoring);
    return 0;
  });
  ASSERT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

void BackupRestoreTest::runStart() {
  const size_t preparationFailures = log.count("Failed to execute pre-start");
  SensorFactory factory;
  SensorBase* sensor = factory.createSensor();
  ASSERT_NE(sensor, nullptr);
  sensor->runStartWorker();
  factory.deleteSensor(sensor);
  EXPECT_TRUE(log.contains("Start migrate"));
  EXPECT_EQ(log.count("Failed to execute pre-start"), preparationFailures);
}

bool BackupRestoreTest::expectOneWholeState() {
  const bool isRestored = policyList() == restored.policies;
  const WholeState& state = isRestored ? restored : changed;
  EXPECT_EQ(policyList(), state.policies);
  const std::vector<std::string> copies = ruleCopies();
  EXPECT_TRUE(copies == state.copies || copies == state.copiesAsWritten)
      << "the rule files carry other copies than the " << (isRestored ? "restored" : "changed") << " policies";
  EXPECT_EQ(settingsFiles(root()), state.files) << "settings files of both states, with the "
                                                << (isRestored ? "restored" : "changed") << " policies";
  EXPECT_TRUE(workFolders().empty());
  EXPECT_FALSE(root().exists(Paths::kRestoreMarker));
  return isRestored;
}

// A restore killed after any of its steps is repaired by what comes next,
// before anything else: the next engine start, or another restore, which
// may be refused (at any of its checks after it took the lock) or go
// through. Then the policies, the rule copies and the settings files are
// all those before the killed restore or all those it restores, and its
// work folder (with the subscription code) is gone.
TEST_F(BackupRestoreTest, RestoreKilledAtAnyStepIsRepairedBeforeAnythingElse) {
  prepareTwoStates();
  TempDir made;
  const std::string garbage = made.path() + "/garbage.vkb";
  writeBytes(garbage, "garbage\n");
  const std::string invalid = remadeArchive(
      made, withMember("updater.conf", "use_code=etOpen\ncode=\nauto_update=yes\nweekday=1\nhour=99\nminute=0\n"),
      "invalid.vkb");
  struct Case {
    const char* killedAfter;
    std::string retry;    // "": the start comes next
    const char* refusal;  // of the retry; null: the retry restores
  };
  const std::vector<Case> cases = {
      {"validated", "", nullptr},
      {"validated", archive, nullptr},
      {"rules reset", "", nullptr},
      {"database built", garbage, "Backup file cannot be read as an archive"},
      {"database built", "", nullptr},
      {"task sensor", "", nullptr},
      {"task signature", "", nullptr},
      {"task notification", invalid, "Invalid hour [99]"},
      {"task notification", "", nullptr},
      {"task policy", "", nullptr},
      {"task log setting", "", nullptr},
      {"task device", "", nullptr},
      {"committed", "", nullptr},
  };
  bool sawRestored = false;
  bool sawChanged = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("killed after ") + c.killedAfter + (c.retry.empty() ? "" : ", then a restore"));
    BackupRestoreManager().Restore(archive);
    changeEverything();
    root().writeFile(Paths::kBuildSignatureDatabaseMarker, "");
    killRestoreAfter(c.killedAfter);
    if (!c.retry.empty()) {
      try {
        BackupRestoreManager().Restore(c.retry);
        EXPECT_EQ(c.refusal, nullptr) << "restored";
      } catch (const IPSParamException& e) {
        ASSERT_NE(c.refusal, nullptr) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      }
      EXPECT_EQ(expectOneWholeState(), c.refusal == nullptr);
    }
    runStart();
    (expectOneWholeState() ? sawRestored : sawChanged) = true;
    EXPECT_TRUE(root().exists(Paths::kBuildSignatureDatabaseMarker));
  }
  EXPECT_TRUE(sawRestored);
  EXPECT_TRUE(sawChanged);
  // A start after a restore that completed rebuilds nothing.
  BackupRestoreManager().Restore(archive);
  const size_t rebuilds = log.count("Failed to update signature, use old rules");
  runStart();
  EXPECT_EQ(log.count("Failed to update signature, use old rules"), rebuilds);
  EXPECT_EQ(ruleCopies(), restored.copies);
}

// A restore that fails part-way answers the failure with the router as it
// was before it: settings files, policies and, at once or from the next
// start on, the rule copies.
TEST_F(BackupRestoreTest, FailedRestoreLeavesEverythingAsItWas) {
  prepareTwoStates();
  const std::string port = std::getenv("PGPORT") != nullptr ? std::getenv("PGPORT") : "";
  const auto mendPort = [&port] {
    if (port.empty()) {
      unsetenv("PGPORT");
    } else {
      setenv("PGPORT", port.c_str(), 1);
    }
  };
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
    bool rulesWholeAtOnce;  // false: the database is needed to rebuild them
  };
  const std::vector<Case> cases = {
      {"the database stops after the notification settings",
       [] {
         BackupRestoreManager::setStepHook([](const std::string& step) {
           if (step == "task notification") {
             setenv("PGPORT", "1", 1);  // nobody listens there
           }
         });
       },
       mendPort, false},
      {"the per-classtype notification settings cannot be written",
       [] {
         kivo::platform::testing::failCall("KLIBCFileSetSection", 1000);
         kivo::platform::testing::failCall("KLIBCFileAddSection", 1000);
       },
       [] { kivo::platform::testing::resetFailures(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root().writeFile(Paths::kBuildSignatureDatabaseMarker, "");
    c.breakIt();
    EXPECT_ANY_THROW(BackupRestoreManager().Restore(archive));
    BackupRestoreManager::setStepHook({});
    c.mendIt();
    EXPECT_EQ(settingsFiles(root()), changed.files);
    EXPECT_EQ(policyList(), changed.policies);
    EXPECT_TRUE(workFolders().empty());
    if (c.rulesWholeAtOnce) {
      EXPECT_FALSE(expectOneWholeState());
    }
    runStart();
    EXPECT_FALSE(expectOneWholeState());
  }
}

// A backup taken after a killed restore holds one whole state: the
// interrupted restore is repaired first, so that the archive never packs
// that restore's settings with the other state's policies.
TEST_F(BackupRestoreTest, BackupAfterAKilledRestoreHoldsOneWholeState) {
  prepareTwoStates();
  for (const char* step : {"task sensor", "task device", "committed"}) {
    SCOPED_TRACE(std::string("killed after ") + step);
    BackupRestoreManager().Restore(archive);
    changeEverything();
    killRestoreAfter(step);
    const std::string taken = BackupRestoreManager().Backup();
    expectOneWholeState();
    TempDir unpacked;
    ASSERT_EQ(runProgram({"tar", "-xf", taken, "-C", unpacked.path()}), 0);
    for (const char* member : {Paths::kSensorConf, Paths::kUpdaterConf, Paths::kNotificationConf}) {
      const std::string name = fs::path(member).filename().string();
      EXPECT_EQ(readBytes(unpacked.path() + "/" + name), readBytes(root().path(member))) << name;
    }
    std::set<std::string> archived;
    for (const auto& [section, values] :
         Utils::FileUtils::ReadSectionAsMaps(unpacked.path() + "/signaturePolicy.conf")) {
      archived.insert(values.at("sid") + values.at("action"));
    }
    std::set<std::string> stored;
    for (const std::string& row : linesOf(queryValue(
             "SELECT string_agg(raw_sid || action, E'\\n' ORDER BY raw_sid) FROM policy_signature"))) {
      stored.insert(row);
    }
    EXPECT_EQ(archived, stored);
  }
}

// A failure after the restore's tables were committed (here a rule copy
// that cannot be written) is repaired at once: the router is whole in the
// restored state, the engine step runs and the restore succeeds, with a
// log line that says what was repaired.
TEST_F(BackupRestoreTest, FailureAfterTheCommitIsRepairedAndTheRestoreSucceeds) {
  prepareTwoStates();
  const std::string copy = root().path(std::string(Paths::kSignatureDir) + "/" + policyClass + "_modified");
  bool blocking = false;
  BackupRestoreManager::setStepHook([&copy, &blocking](const std::string& step) {
    if (blocking && step == "committed") {
      fs::remove_all(copy);
      fs::create_directories(copy + "/in the way");
    }
  });
  // The engine step's programs and jobs: those a restore runs besides the
  // file tools its own steps and a rebuild use.
  const auto engineStep = [this](const std::function<void()>& restore) {
    const size_t earlier = root().programRuns().size();
    upstart::clearCalls();
    restore();
    std::vector<std::string> runs;
    const std::vector<std::string> all = root().programRuns();
    for (size_t i = earlier; i < all.size(); ++i) {
      const std::string program = all[i].substr(0, all[i].find('\t'));
      if (program != Paths::kTar && program != Paths::kMv && program != Paths::kCp && program != Paths::kMkdir &&
          program != Paths::kWget && program != Paths::kTouch && program != Paths::kRm) {
        runs.push_back(all[i]);
      }
    }
    for (const upstart::Call& call : upstart::calls()) {
      runs.push_back(call.command + " " + call.args[0]);
    }
    return runs;
  };
  const std::vector<std::string> whole = engineStep([this] { BackupRestoreManager().Restore(archive); });
  ASSERT_FALSE(whole.empty());
  changeEverything();
  blocking = true;
  const std::vector<std::string> repaired = engineStep([this] {
    EXPECT_NO_THROW(BackupRestoreManager().Restore(archive));
  });
  BackupRestoreManager::setStepHook({});
  EXPECT_TRUE(log.contains("Failed to write the rule copies of the committed restore"));
  EXPECT_TRUE(log.contains("Repaired the committed restore"));
  EXPECT_TRUE(expectOneWholeState());
  EXPECT_EQ(repaired, whole) << "the engine step was skipped";
}

// Archives whose members are too large or too many are refused from the
// listing, quickly, before anything is extracted or changed.
TEST_F(BackupRestoreTest, OversizedArchivesAreRefusedQuicklyWithoutChange) {
  writeSettings();
  writePolicies();
  const std::vector<Hostile> cases = {
      {"sparse 2 GiB member",
       [](const std::string& dir, const std::string& archive) {
         ASSERT_EQ(truncate((dir + "/sensor.conf").c_str(), 2LL << 30), 0);
         if (runProgram({"tar", "-S", "-cf", archive, "-C", dir, "."}) != 0) {
           throw std::runtime_error("cannot pack the sparse archive");
         }
       },
       "member [./sensor.conf] is too large"},
      {"dense 64 MiB member",
       [](const std::string& dir, const std::string& archive) {
         writeBytes(dir + "/sensor.conf", std::string(64 << 20, 'a'));
         packAll(dir, archive);
       },
       "too large"},
      {"dense member just over the bound",
       [](const std::string& dir, const std::string& archive) {
         writeBytes(dir + "/device.conf", std::string((16 << 20) + 1, '\n'));
         packAll(dir, archive);
       },
       "member [./device.conf] is too large"},
      {"too many members",
       [](const std::string& dir, const std::string& archive) {
         for (int i = 0; i < 100; ++i) {
           writeBytes(dir + "/extra" + std::to_string(i), "x=1\n");
         }
         packAll(dir, archive);
       },
       "holds too many members"},
  };
  const std::map<std::string, std::string> before = snapshot();
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir made;
    const std::string archive = remadeArchive(made, c.make);
    upstart::clearCalls();
    // The library and the program alike, each within seconds.
    const int status = runChild(
        [&archive, &c] {
          try {
            BackupRestoreManager().Restore(archive);
          } catch (const IPSParamException& e) {
            return std::string(e.what()).find(c.says) != std::string::npos ? 0 : 1;
          }
          return 2;
        },
        20);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    TempDir out;
    const int program = runChild(
        [&archive, &out] {
          return runProgram({"sh", "-c", std::string("'") + KIVOZEB_BACKUP_PROGRAM + "' restore '" + archive +
                                             "' >/dev/null 2>'" + out.path() + "/err'"});
        },
        20);
    EXPECT_TRUE(program >= 0 && WIFEXITED(program) && WEXITSTATUS(program) == 1) << program;
    EXPECT_NE(readBytes(out.path() + "/err").find(c.says), std::string::npos) << readBytes(out.path() + "/err");
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(workFolders().empty());
    EXPECT_TRUE(upstart::calls().empty());
  }
}

// Only a regular file is opened as an archive: a FIFO is refused at once
// (no reader blocks on it and no tar is left waiting).
TEST_F(BackupRestoreTest, ArchivePathThatIsNoRegularFileIsRefused) {
  writeSettings();
  TempDir made;
  const std::string fifo = made.path() + "/backup.vkb";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::map<std::string, std::string> before = snapshot();
  const int status = runChild(
      [&fifo] {
        try {
          BackupRestoreManager().Restore(fifo);
        } catch (const IPSParamException& e) {
          return std::string(e.what()) == "Backup file is not a regular file" ? 0 : 1;
        }
        return 2;
      },
      20);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Nobody waits on the FIFO any more: opening its write end finds no reader.
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_LT(writer, 0);
  if (writer >= 0) {
    close(writer);
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(workFolders().empty());
}

// The archive is made afresh: a link planted at its path is replaced, never
// written through, whether it dangles or points at a file.
TEST_F(BackupRestoreTest, BackupNeverWritesThroughALinkAtTheArchivePath) {
  writeSettings();
  const std::string archive = root().path("/tmp//Ormsgard.vkb");
  const std::string victim = root().path("/victim");
  for (const bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    fs::remove(victim);
    if (!dangling) {
      writeBytes(victim, "keep me\n");
    }
    fs::remove(archive);
    fs::create_symlink(victim, archive);
    EXPECT_EQ(BackupRestoreManager().Backup(), archive);
    if (dangling) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    } else {
      EXPECT_EQ(readBytes(victim), "keep me\n");
    }
    struct stat status {};
    ASSERT_EQ(lstat(archive.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    TempDir listed;
    EXPECT_EQ(runProgram({"tar", "-xf", archive, "-C", listed.path(), "./updater.conf"}), 0);
    EXPECT_EQ(readBytes(listed.path() + "/updater.conf"), readBytes(root().path(Paths::kUpdaterConf)));
  }
}

// Restores in a row leave the settings files byte for byte as the first
// one wrote them.
TEST_F(BackupRestoreTest, RepeatedRestoresLeaveTheSettingsFilesAsTheyWere) {
  writeSettings();
  writePolicies();
  const std::string archive = BackupRestoreManager().Backup();
  BackupRestoreManager().Restore(archive);
  std::map<std::string, std::string> first;
  for (const char* path : {Paths::kSensorConf, Paths::kNotificationConf, Paths::kUpdaterConf}) {
    first[path] = root().readFile(path);
  }
  for (int round = 0; round < 3; ++round) {
    BackupRestoreManager().Restore(archive);
    for (const auto& [path, content] : first) {
      EXPECT_EQ(root().readFile(path), content) << path << " after restore " << round + 2;
    }
  }
  EXPECT_EQ(first[Paths::kSensorConf].find("\n\n"), std::string::npos) << first[Paths::kSensorConf];
}

// Schedule values are checked with the rest of the archive; a good schedule
// is installed again by the restore.
TEST_F(BackupRestoreTest, RestoredScheduleIsCheckedThenInstalled) {
  writeSettings();
  writePolicies();
  const std::string updater = "use_code=etOpen\ncode=\nauto_update=yes\n";
  const std::vector<Hostile> cases = {
      {"weekday with a letter", withMember("updater.conf", updater + "weekday=1,a\nhour=3\nminute=0\n"),
       "Invalid weekday [1,a] in updater.conf"},
      {"weekday with a semicolon", withMember("updater.conf", updater + "weekday=1;3\nhour=3\nminute=0\n"),
       "Invalid weekday [1;3]"},
      {"weekday 7", withMember("updater.conf", updater + "weekday=7\nhour=3\nminute=0\n"), "Invalid weekday [7]"},
      {"hour 99", withMember("updater.conf", updater + "weekday=1\nhour=99\nminute=0\n"),
       "Invalid hour [99] in updater.conf"},
      {"hour that is no number", withMember("updater.conf", updater + "weekday=1\nhour=x\nminute=0\n"),
       "Invalid hour [x]"},
      {"negative hour", withMember("updater.conf", updater + "weekday=1\nhour=-1\nminute=0\n"), "Invalid hour [-1]"},
      {"empty hour", withMember("updater.conf", updater + "weekday=1\nhour=\nminute=0\n"), "Invalid hour []"},
      {"minute 60", withMember("updater.conf", updater + "weekday=1\nhour=3\nminute=60\n"), "Invalid minute [60]"},
      {"minute with a tail", withMember("updater.conf", updater + "weekday=1\nhour=3\nminute=5x\n"),
       "Invalid minute [5x]"},
  };
  const std::map<std::string, std::string> before = snapshot();
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir made;
    const std::string archive = remadeArchive(made, c.make);
    kivo::platform::testing::clearRecordedCalls();
    try {
      BackupRestoreManager().Restore(archive);
      ADD_FAILURE() << "restored";
    } catch (const IPSParamException& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(kivo::platform::testing::recordedCalls("KIVOScheduleSet").empty());
    EXPECT_TRUE(kivo::platform::testing::recordedCalls("KIVOScheduleRemove").empty());
  }

  // Good schedules: installed as restored, or removed when automatic
  // updates are off.
  struct Good {
    std::string member;
    const char* function;
    std::vector<std::string> args;
  };
  const std::vector<Good> good = {
      {updater + "weekday=1,3\nhour=23\nminute=59\n", "KIVOScheduleSet",
       {"10", "23", "0", "23", "59", "kivowebapi --exec api=KIVO.ZEB.Settings.Update version=1 method=start_update"}},
      {"use_code=etOpen\ncode=\nauto_update=no\nweekday=\nhour=0\nminute=0\n", "KIVOScheduleRemove",
       {"kivowebapi --exec api=KIVO.ZEB.Settings.Update version=1 method=start_update"}},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.member);
    TempDir made;
    const std::string archive = remadeArchive(made, withMember("updater.conf", g.member), "good.vkb");
    kivo::platform::testing::clearRecordedCalls();
    BackupRestoreManager().Restore(archive);
    const auto calls = kivo::platform::testing::recordedCalls(g.function);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, g.args);
  }
}

TEST_F(BackupRestoreTest, RestoreWithTheDatabaseDownChangesNothing) {
  writeSettings();
  writePolicies();
  const std::string archive = BackupRestoreManager().Backup();
  const std::map<std::string, std::string> before = snapshot();
  const std::string port = std::getenv("PGPORT") != nullptr ? std::getenv("PGPORT") : "";
  setenv("PGPORT", "1", 1);  // nobody listens there
  bool refused = false;
  try {
    BackupRestoreManager().Restore(archive);
  } catch (const IPSDataBaseException&) {
    refused = true;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "failed with another kind of error: " << e.what();
  }
  if (port.empty()) {
    unsetenv("PGPORT");
  } else {
    setenv("PGPORT", port.c_str(), 1);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(workFolders().empty());
}

// The sensor cannot be built once everything was restored: the restore
// reports it, and what it restored stays restored and in force.
TEST_F(BackupRestoreTest, SensorThatCannotBeBuiltIsReported) {
  writeSettings();
  writePolicies();
  const std::vector<std::string> copies = ruleCopies();
  const std::string archive = BackupRestoreManager().Backup();
  root().writeFile(Paths::kDbSizeConf, "db_size=10\n");
  BackupRestoreManager::setStepHook([](const std::string& step) {
    if (step == "finished") {
      kivo::platform::testing::failCall("KLIBCFileGetKeys", 1);  // sensor.conf cannot be read
    }
  });
  try {
    BackupRestoreManager().Restore(archive);
    ADD_FAILURE() << "restored";
  } catch (const IPSSystemException& e) {
    EXPECT_STREQ(e.what(), "Failed to create sensor");
  }
  BackupRestoreManager::setStepHook({});
  kivo::platform::testing::resetFailures();
  EXPECT_TRUE(log.contains("Failed to get sensor config"));
  EXPECT_EQ(live(Paths::kDbSizeConf).at("db_size"), "1024");
  EXPECT_EQ(ruleCopies(), copies);
  EXPECT_TRUE(workFolders().empty());
  EXPECT_FALSE(root().exists(Paths::kRestoreMarker));
}

// ---- Repairs before the engine reads the rule files ------------------------

// The undo state files of policy changes left in the signature folder.
std::vector<std::string> undoLeftovers(kivozeb::test::ScratchRoot& root) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root.path(Paths::kSignatureDir))) {
    if (entry.path().filename().string().rfind(".undo", 0) == 0) {
      left.push_back(entry.path().filename().string());
    }
  }
  return left;
}

// Kills (SIGKILL) a policy change in a child just before its commit: the
// rule files are changed, the tables are not.
void killPolicyChangeBeforeCommit(int sid, const std::string& action) {
  const int status = runChild([sid, &action] {
    Signature::SignatureManager::setChangeStepHook([](const char* step) {
      if (std::string(step) == "before commit") {
        raise(SIGKILL);
      }
    });
    Signature::SignaturePolicy policy;
    policy.sid = sid;
    policy.action = action;
    Signature::SignatureManager().updateSignaturePolicy(policy);
    return 0;
  });
  ASSERT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Every way by which rule files reach the engine first deals, under the
// update lock, with what a killed restore or a killed policy change left: a
// web API write (one that rewrites no rule file itself: a class policy) and
// a restart of the running engine (the way of restart() and of the
// package's daemon). Then the rule files carry every stored policy and
// nothing is left to repair.
TEST_F(BackupRestoreTest, EveryWayToTheEngineRepairsFirst) {
  writeSettings();
  writePolicies();
  root().writeFile(Paths::kSensorConf, "enable_sensor=yes\nenable_prevention=yes\ninterface_list=wan\n");
  root().writeFile(Paths::kSignatureConf, root().readFile(Paths::kShippedSignatureConf));
  root().writeFile(Paths::kBuildSignatureDatabaseMarker, "");
  archive = BackupRestoreManager().Backup();
  struct Leftover {
    const char* name;
    std::function<void()> leave;
  };
  const std::vector<Leftover> leftovers = {
      {"a restore killed after the database was built", [this] { killRestoreAfter("database built"); }},
      {"a policy change killed before its commit", [this] { killPolicyChangeBeforeCommit(sidA, "alert"); }},
  };
  bool disabled = false;
  struct Way {
    const char* name;
    std::function<void()> go;
  };
  const std::vector<Way> ways = {
      {"a web API write",
       [this, &disabled] {
         disabled = !disabled;
         Json::Value params(Json::objectValue);
         params["old_class_name"] = otherClass;
         params["class_name"] = otherClass;
         params["action"] = disabled ? "disabled" : "enabled";
         params["comment"] = "changed";
         const kivozeb::test::HostRun run =
             kivozeb::test::callSignatureApi("KIVO.ZEB.Signature.Policy", 1, "update", params);
         EXPECT_TRUE(run.success()) << run.out << run.err;
       }},
      {"a restart of the running engine",
       [] {
         SensorFactory factory;
         SensorBase* sensor = factory.createSensor();
         ASSERT_NE(sensor, nullptr);
         EXPECT_TRUE(sensor->restartSensor());
         factory.deleteSensor(sensor);
       }},
  };
  for (const Leftover& leftover : leftovers) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(leftover.name) + ", then " + way.name);
      ASSERT_EQ(upstart::runCommand("start", {"kivosuricata", "MODE=ips"}), 0);
      leftover.leave();
      way.go();
      EXPECT_FALSE(root().exists(Paths::kRestoreMarker));
      EXPECT_EQ(undoLeftovers(root()), std::vector<std::string>());
      EXPECT_TRUE(root().exists(Paths::kBuildSignatureDatabaseMarker));
      kivozeb::test::expectEveryPolicyCarried(false);
      kivozeb::test::expectCopiesMatchTheTable();
      EXPECT_EQ(upstart::runCommand("stop", {"kivosuricata"}), 0);
    }
  }
}

// Lines of the rule files in the signature folder whose action is "drop".
size_t dropLines(kivozeb::test::ScratchRoot& root) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(root.path(Paths::kSignatureDir))) {
    if (!entry.is_regular_file()) {
      continue;
    }
    for (const std::string& line : linesOf(readBytes(entry.path().string()))) {
      count += line.rfind("drop ", 0) == 0 ? 1 : 0;
    }
  }
  return count;
}

// A restore killed once it wrote the archive's sensor settings leaves them
// on disk until the next start (or restart of the running engine) puts the
// router's back: it works with the settings put back, never with those its
// sensor read before the repair.
// Switched off, the engine is not started and no rule is patched to drop;
// in security mode the generated configuration and the firewall are those
// of security mode.
TEST_F(BackupRestoreTest, StartAfterAKilledRestoreUsesTheSettingsItsRepairPutBack) {
  writeSettings();
  writePolicies();
  // One classtype whose rules drop with prevention on, alert with it off.
  root().writeFile(Paths::kShippedSignatureConf, root().readFile(Paths::kShippedSignatureConf) + "\n[" + otherClass +
                                                     "]\ndefault_action=drop\n");
  root().writeFile(Paths::kSignatureConf, root().readFile(Paths::kShippedSignatureConf));
  for (const char* program : {Paths::kMv, Paths::kCp, Paths::kTar, Paths::kMkdir}) {
    root().installPassThrough(program);
  }
  root().installProgram(Paths::kWget, "exit 4");  // no ruleset server: the start builds from disk
  struct Case {
    const char* name;
    const char* archived;  // sensor.conf in the archive
    const char* router;    // sensor.conf of the router, put back by the repair
    bool restart;          // a restart of the running engine; else a start
    bool engineStarts;
  };
  const char* const on = "enable_sensor=yes\nenable_prevention=yes\ninterface_list=wan\n";
  const char* const off = "enable_sensor=no\nenable_prevention=no\ninterface_list=wan\n";
  const char* const availability =
      "enable_sensor=yes\nenable_prevention=yes\nnetwork_security_mode=availability\ninterface_list=wan\n";
  const char* const security =
      "enable_sensor=yes\nenable_prevention=yes\nnetwork_security_mode=security\ninterface_list=wan\n";
  const std::vector<Case> cases = {
      {"switched off, a start", on, off, false, false},
      {"security mode, a start", availability, security, false, true},
      {"switched off, a restart", on, off, true, false},
      {"security mode, a restart", availability, security, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root().writeFile(Paths::kSensorConf, c.archived);
    archive = root().path("/restored.vkb");
    ASSERT_EQ(rename(BackupRestoreManager().Backup().c_str(), archive.c_str()), 0);
    root().writeFile(Paths::kSensorConf, c.router);
    root().writeFile(Paths::kBuildSignatureDatabaseMarker, "");
    killRestoreAfter("task sensor");
    ASSERT_EQ(root().readFile(Paths::kSensorConf), c.archived) << "the killed restore left the archive's settings";
    root().writeFile("/program.log", "");
    root().writeFile("/iptables-restore.input", "");
    if (c.restart) {
      ASSERT_EQ(upstart::runCommand("start", {"kivosuricata", "MODE=ips"}), 0);
      upstart::clearCalls();
      SensorFactory factory;
      SensorBase* sensor = factory.createSensor();
      ASSERT_NE(sensor, nullptr);
      EXPECT_EQ(sensor->restartSensor(), c.engineStarts);
      factory.deleteSensor(sensor);
    } else {
      upstart::clearCalls();
      runStart();
    }

    EXPECT_EQ(root().readFile(Paths::kSensorConf), c.router);
    bool engineStarted = false;
    for (const upstart::Call& call : upstart::calls()) {
      engineStarted = engineStarted || (call.command == "start" && call.args.at(0) == "kivosuricata");
    }
    EXPECT_EQ(engineStarted, c.engineStarts);
    if (c.engineStarts) {
      const std::string conf = root().readFile(Paths::kSuricataConf);
      EXPECT_NE(conf.find("fail-open: \"no\""), std::string::npos);
      EXPECT_EQ(conf.find("fail-open: \"yes\""), std::string::npos);
      // Security mode programs the firewall in one transaction, and no rule
      // lets a packet pass while no engine reads the queue.
      const std::string transaction = root().readFile("/iptables-restore.input");
      EXPECT_NE(transaction.find("COMMIT"), std::string::npos) << transaction;
      EXPECT_EQ(transaction.find("--queue-bypass"), std::string::npos) << transaction;
      for (const std::string& run : scene.runs(Paths::kIptables)) {
        EXPECT_EQ(run.find("--queue-bypass"), std::string::npos) << run;
      }
    }
    const auto stopJobs = [] {
      for (const char* job : {"kivosuricata", "kivozebd"}) {
        if (upstart::isRunning(job)) {
          EXPECT_EQ(upstart::runCommand("stop", {job}), 0);
        }
      }
    };
    stopJobs();
    // The rule files carry as many drop lines as a build from the settings
    // on disk gives.
    const size_t drops = dropLines(root());
    std::remove(root().path(Paths::kBuildSignatureDatabaseMarker).c_str());
    runStart();
    EXPECT_EQ(drops, dropLines(root()));
    stopJobs();
  }
}

// State left behind that cannot be used to repair never blocks: an undo
// state that cannot be read, one whose transaction the database server
// does not know (as after the cluster was made afresh), a restore marker
// whose work folder cannot be removed (its volume became read-only). The
// next policy write and the next start go through, the state goes (the
// folder stays, with a log line), and the rule files are rebuilt from the
// tables.
TEST_F(BackupRestoreTest, LeftOverStateThatCannotBeUsedLeadsToARebuild) {
  writeSettings();
  writePolicies();
  root().writeFile(Paths::kSensorConf, "enable_sensor=yes\nenable_prevention=yes\ninterface_list=wan\n");
  for (const char* program : {Paths::kMv, Paths::kCp, Paths::kTar, Paths::kMkdir}) {
    root().installPassThrough(program);
  }
  root().installProgram(Paths::kWget, "exit 4");  // no ruleset server: the start builds from disk
  const std::string signatures = root().path(Paths::kSignatureDir);
  const std::string work = root().path("/tmp/Ormsgard_Left01");
  struct Case {
    const char* name;
    std::function<void()> leave;
    bool readOnlyWork;
    std::vector<std::string> logged;  // by the start
  };
  const std::vector<Case> cases = {
      {"an undo state with an empty body", [&] { writeBytes(signatures + "/.undo.4000001", ""); }, false,
       {"Failed to update signature, use old rules"}},
      {"an undo state of a transaction the server never had",
       [&] {
         writeBytes(signatures + "/.undo.4000002", "transaction 999999999999\nfile 1 1 10 " + policyClass + "\n");
         writeBytes(signatures + "/.undo.4000002." + policyClass, "alert tcp any any -> any any (sid:1;)\n");
       },
       false, {"Failed to update signature, use old rules"}},
      {"a restore marker whose work folder cannot be removed",
       [&] {
         fs::create_directories(work);
         writeBytes(work + "/updater.conf", "code=ABC\n");
         root().writeFile(Paths::kRestoreMarker, "work=" + work + "\nchanging=yes\n");
       },
       true, {"Failed to remove folder " + work, "Failed to update signature, use old rules"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root().writeFile(Paths::kBuildSignatureDatabaseMarker, "");
    c.leave();
    if (!c.readOnlyWork) {
      Signature::SignaturePolicy policy;
      policy.sid = sidA;
      policy.action = "alert";
      EXPECT_NO_THROW(Signature::SignatureManager().updateSignaturePolicy(policy));
      EXPECT_EQ(undoLeftovers(root()), std::vector<std::string>());
    }
    // The start, in a child of its own, with the work folder read-only in
    // a mount namespace of the child's.
    const int status = runChild([&] {
      if (c.readOnlyWork &&
          (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           mount(work.c_str(), work.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
           mount(nullptr, work.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)) {
        return 10;
      }
      std::map<std::string, size_t> before;
      for (const std::string& line : c.logged) {
        before[line] = log.count(line);
      }
      SensorFactory factory;
      SensorBase* sensor = factory.createSensor();
      const int started = sensor != nullptr ? sensor->runStartWorker() : -1;
      factory.deleteSensor(sensor);
      if (started != 0) {
        return 11;
      }
      for (const std::string& line : c.logged) {
        if (log.count(line) == before[line]) {
          return 12;
        }
      }
      return 0;
    });
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "10: no read-only folder, 11: the start failed, 12: a line was not logged; " << status;
    EXPECT_EQ(undoLeftovers(root()), std::vector<std::string>());
    EXPECT_FALSE(root().exists(Paths::kRestoreMarker));
    EXPECT_TRUE(root().exists(Paths::kBuildSignatureDatabaseMarker));
    kivozeb::test::expectEveryPolicyCarried(true);
    kivozeb::test::expectCopiesMatchTheTable();
    EXPECT_TRUE(upstart::isRunning("kivosuricata"));
    EXPECT_EQ(upstart::runCommand("stop", {"kivosuricata"}), 0);
    fs::remove_all(work);
  }
}

}  // namespace
