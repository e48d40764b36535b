// The reset of the signature set to the ruleset tarball on disk: a tarball in
// the vendor's layout replaces the ruleset, the settings and the signature
// folder; a tarball that is damaged or could write outside its folder is
// refused with everything left as it was.

#include "signature/signature_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform_testing.h"
#include "tests/support/crafted_archive.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "tests/support/signature_world.h"
#include "utils/ips_exception.h"
#include "utils/paths.h"

namespace fs = std::filesystem;

namespace {

using namespace KIVO::IPS;
using kivozeb::test::GzipWriter;
using kivozeb::test::LogCapture;
using kivozeb::test::sampleRulesetDir;
using kivozeb::test::ScratchRoot;
using kivozeb::test::tarEnd;
using kivozeb::test::TarMember;
using kivozeb::test::tarMember;

// Runs signature resets against a scratch root and judges them by the return value, the stored
// error, the captured log and the files left behind. A test first places a tarball and settings
// under the root, then calls a fresh SignatureConfig. Tarballs come either from the system's tar,
// packing the sample ruleset, or from writeTarGz, which builds the members by hand. Refusal tests
// take a snapshot before the reset and compare it with one taken after, so their whole setup has
// to be finished before the first snapshot. Table tests give each case its own scratch root, so no
// case sees the files of another.
const std::string kShippedSettings = "[misc-activity]\nenabled=yes\ndefault_action=alert\n";

// A sample rule, kept only in the withdrawn-rule lists of the test tarball.
std::string withdrawnRule(const std::string& sid) {
  // Class misc-activity and severity Major are what the reset writes out as an active rule. When
  // such a sid is absent from the misc-activity file, the cause is therefore the list it came
  // from, not the rule's own fields.
  return "alert tcp any any -> any any (msg:\"ET TEST withdrawn " + sid +
         "\"; classtype:misc-activity; sid:" + sid + "; rev:1; metadata:signature_severity Major;)\n";
}

// Reads in binary mode, so CR LF pairs and odd bytes survive unchanged. A file that cannot be
// opened yields an empty string, not a test failure.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Goes through the shell, hence the single quotes callers put around paths. ASSERT_EQ needs a
// function returning void, and a failure here leaves only this helper: the caller carries on with
// its next statement.
void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// ---- Tarballs -----------------------------------------------------------------

// One member of a hand-made tarball: type as in the ustar header ('0' file,
// '1' hard link, '2' symlink, '3' character device, '5' folder, '6' fifo).
struct Member {
  std::string name;
  char type = '0';
  // Written only for type '0'; writeTarGz gives members of other types an empty body.
  std::string content;
  // Target of a hard link or symlink, stored exactly as given; empty for other types.
  std::string link;
  unsigned mode = 0;  // 0: 0755 for a folder, 0644 otherwise
};

// Writes the members as a gzip-compressed ustar archive, names exactly as
// given (tar itself would strip "/" and refuse "..").
void writeTarGz(const std::string& path, const std::vector<Member>& members) {
  std::string archive;
  for (const Member& member : members) {
    // An explicit mode wins over the defaults, which is how the set-uid case gets 04755 into the
    // header. With mode 0, type '5' becomes 0755 and the rest 0644.
    TarMember written(member.name, member.type, member.type == '0' ? member.content : "",
                      member.mode != 0 ? member.mode : member.type == '5' ? 0755 : 0644);
    written.link = member.link;
    archive += tarMember(written);
  }
  // With no members this end mark is the whole archive, which is what the "empty archive" case
  // feeds in.
  archive += tarEnd();
  // The stream is a temporary, closed at the end of this statement, so the file is complete on
  // disk when the function returns.
  std::ofstream(path, std::ios::binary) << GzipWriter().add(archive).bytes();
}

// The members of a complete, minimal ruleset.
std::vector<Member> minimalRuleset() {
  // Tests reach into this list by position: index 2 is the reference list, and index 3, also the
  // last, is the only rule file. Inserting or reordering members changes what those tests modify
  // or remove.
  const std::string sample = sampleRulesetDir();
  return {
      {"rules/", '5', "", ""},
      {"rules/classification.config", '0', readWhole(sample + "/classification.config"), ""},
      {"rules/reference.config", '0', readWhole(sample + "/reference.config"), ""},
      {"rules/emerging-dos.rules", '0', readWhole(sample + "/emerging-dos.rules"), ""},
  };
}

// The extra member goes last, so it is met only after a complete and valid ruleset. A refusal then
// has to be caused by the extra member, and has to hold even though everything before it was
// acceptable.
std::vector<Member> minimalRulesetWith(const Member& extra) {
  std::vector<Member> members = minimalRuleset();
  members.push_back(extra);
  return members;
}

std::string tarballOf(const ScratchRoot& root) { return root.path(Paths::kOldRulesTarball); }

// A ruleset whose rule file "rules/huge.rules" is a sparse file of `bytes`
// (packed with holes, so the tarball stays small).
void writeSparseMemberTarball(const std::string& path, unsigned long long bytes) {
  // The work folder sits beside the tarball, thus inside the scratch root during a refusal test,
  // and has to be gone before the second snapshot is taken.
  const std::string work = path + ".work";
  fs::create_directories(work + "/rules");
  for (const Member& member : minimalRuleset()) {
    // The folder member is skipped because create_directories has already made "rules".
    if (member.type == '0') {
      std::ofstream(work + "/" + member.name, std::ios::binary) << member.content;
    }
  }
  std::ofstream(work + "/rules/huge.rules") << "alert tcp any any -> any any (sid:1; rev:1;)\n";
  // Growing the file adds a hole that reads as zero bytes, so it takes the full length without
  // that much data being written. The -S option below makes tar record the hole instead of the
  // zeros.
  fs::resize_file(work + "/rules/huge.rules", bytes);
  run("tar -S -czf '" + path + "' -C '" + work + "' rules");
  // Left in place, this folder would show up in differences() as paths added by the reset.
  fs::remove_all(work);
}

// The sample ruleset, plus both withdrawn-rule lists, packed as the vendor
// packs it: one top folder "rules/".
void writeSampleTarball(const ScratchRoot& root) {
  const std::string work = root.root() + "/work";
  fs::create_directories(work + "/rules");
  // Copies entry by entry and expects a flat sample folder: copy_file throws on a subfolder.
  for (const auto& entry : fs::directory_iterator(sampleRulesetDir())) {
    fs::copy_file(entry.path(), work + "/rules/" + entry.path().filename().string(),
                  fs::copy_options::overwrite_existing);
  }
  // The two lists carry different sids, so a leaked rule tells which list it came from.
  std::ofstream(work + "/rules/deleted.rules") << withdrawnRule("2999901");
  std::ofstream(work + "/rules/emerging-deleted.rules") << withdrawnRule("2999902");
  run("tar -czf '" + tarballOf(root) + "' -C '" + work + "' rules");
  fs::remove_all(work);
}

void writeShippedSettings(const ScratchRoot& root) { root.writeFile(Paths::kShippedSignatureConf, kShippedSettings); }

// Type and content of every entry under the scratch root, except the program
// log and the tarball, keyed by path.
std::map<std::string, std::string> snapshot(const ScratchRoot& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root.root())) {
    const std::string path = entry.path().string();
    // Tests replace the tarball themselves between two snapshots, and the program log grows with
    // each program run, so neither says anything about what a reset changed.
    if (path == root.root() + "/program.log" || path == tarballOf(root)) {
      continue;
    }
    // symlink_status looks at the link itself. Following it would record the target's content and
    // hide that a file had been swapped for a link.
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      entries[path] = "link " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      entries[path] = "file " + readWhole(path);
    } else {
      // Folders, fifos and devices are recorded by presence alone. Modes and times are not
      // recorded for any entry.
      entries[path] = "other";
    }
  }
  return entries;
}

// The paths whose entry differs between two snapshots.
std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  // The first loop finds paths that vanished or changed, the second those that are new, so no path
  // is named twice. For example {a:1, b:2} against {a:1, b:3, c:4} gives " b c"; equal snapshots
  // give an empty string.
  std::string paths;
  for (const auto& [path, entry] : before) {
    const auto now = after.find(path);
    if (now == after.end() || now->second != entry) {
      paths += " " + path;
    }
  }
  for (const auto& [path, entry] : after) {
    if (before.count(path) == 0) {
      paths += " " + path;
    }
  }
  return paths;
}

// Lists one level only, by bare name, files and folders alike. A missing folder makes the iterator
// throw, so an absent folder is not mistaken for an empty one.
std::set<std::string> entriesOf(const ScratchRoot& root, const std::string& systemDir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root.path(systemDir))) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Whether tar ran at all.
bool ranTar(const ScratchRoot& root) {
  for (const std::string& line : root.programRuns()) {
    // rfind with position 0 is a prefix test. Including the tab makes the whole first field match,
    // so a program whose path merely begins with kTar does not count.
    if (line.rfind(std::string(Paths::kTar) + "\t", 0) == 0) {
      return true;
    }
  }
  return false;
}

// GoogleTest builds a new fixture object for each test, so root starts afresh every time.
class SignatureConfigResetTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test body early, so no failure state of the platform layer
  // carries over into the next test.
  void TearDown() override { kivo::platform::testing::resetFailures(); }

  ScratchRoot root;
};

TEST_F(SignatureConfigResetTest, ResetReplacesRulesetSettingsAndSignatures) {
  writeSampleTarball(root);
  writeShippedSettings(root);
  // The old state differs from the release in each place: "no" against the shipped "yes", a rule
  // file the tarball lacks, and a signature file no classtype produces. Whatever the reset fails
  // to replace shows up below.
  root.writeFile(Paths::kSignatureConf, "[misc-activity]\nenabled=no\n");
  root.writeFile(std::string(Paths::kRulesetDir) + "/stale.rules", withdrawnRule("2999903"));
  root.writeFile(std::string(Paths::kSignatureDir) + "/stale", "old");

  LogCapture log;
  SignatureConfig config;
  ASSERT_TRUE(config.resetRules());
  EXPECT_FALSE(config.isError());

  // The ruleset folder is the tarball's, with the withdrawn lists set aside.
  std::set<std::string> expected;
  // Builds the expected name set from the sample folder while comparing contents, so adding a
  // sample file needs no change here.
  for (const auto& entry : fs::directory_iterator(sampleRulesetDir())) {
    const std::string name = entry.path().filename().string();
    expected.insert(name);
    EXPECT_EQ(root.readFile(std::string(Paths::kRulesetDir) + "/" + name), readWhole(entry.path())) << name;
  }
  // The lists stay on disk under a .bak name. Comparing the full set also proves that stale.rules
  // is gone and that neither list remains under its original name.
  expected.insert({"deleted.rules.bak", "emerging-deleted.rules.bak"});
  EXPECT_EQ(entriesOf(root, Paths::kRulesetDir), expected);
  EXPECT_FALSE(log.contains("Failed to rename"));

  EXPECT_EQ(root.readFile(Paths::kClassificationConfig), readWhole(sampleRulesetDir() + "/classification.config"));
  EXPECT_EQ(root.readFile(Paths::kReferenceConfig), readWhole(sampleRulesetDir() + "/reference.config"));
  EXPECT_EQ(root.readFile(Paths::kSignatureConf), kShippedSettings);

  // The signature folder is rebuilt: old entries gone, every classtype with
  // its companions, Major rules active, Informational ones commented out,
  // withdrawn rules nowhere.
  const std::set<std::string> signatures = entriesOf(root, Paths::kSignatureDir);
  EXPECT_EQ(signatures.count("stale"), 0u);
  for (const char* name : {"others", "others_modified", "others_filter", "others_addition", "misc-activity",
                           "misc-activity_modified", "misc-activity_filter", "misc-activity_addition"}) {
    EXPECT_EQ(signatures.count(name), 1u) << name;
  }
  const std::string misc = root.readFile(std::string(Paths::kSignatureDir) + "/misc-activity");
  // The leading newline demands a rule that starts its line; a commented "#alert tcp" cannot
  // satisfy it.
  EXPECT_NE(misc.find("\nalert tcp"), std::string::npos);
  EXPECT_NE(misc.find("sid:2001195;"), std::string::npos);
  EXPECT_NE(misc.find("#alert"), std::string::npos);
  EXPECT_EQ(misc.find("sid:2999901;"), std::string::npos);
  EXPECT_EQ(misc.find("sid:2999902;"), std::string::npos);

  // Only the ruleset's tarball, settings and engine folder remain in the
  // rules folder: the staging folder is gone.
  EXPECT_EQ(entriesOf(root, Paths::kRulesDir), (std::set<std::string>{"old.rules.tar.gz", "signature.conf", "suricata"}));

  // The tarball is read once, in this process: no tar runs.
  EXPECT_FALSE(ranTar(root)) << root.programLog();
}

// The engine refuses every rule whose reference key it does not know: it
// gets the release's list when that names keys, else keeps its own when that
// does, else gets the list the package ships; a list with keys is never
// replaced by one without.
TEST_F(SignatureConfigResetTest, EngineGetsAReferenceListWithKeys) {
  // The texts differ from one another, so the content found after the reset identifies which
  // source supplied it.
  const std::string release = "config reference: url http://\nconfig reference: cve http://cve/\n";
  const std::string engine = "config reference: url http://engine/\n";
  const std::string shipped = "# shipped\nconfig reference: url http://shipped/\n";
  // Marks a file that does not exist, as opposed to "", which is a file that exists but is empty.
  // The cases need both.
  const std::string none = "<none>";
  const struct {
    const char* name;
    std::string inRelease;  // none: the release has no list
    std::string inEngine;   // none: the engine folder has no list yet
    std::string inPackage;  // none: the package's list is missing
    std::string expected;
  } cases[] = {
      {"release's list wins", release, engine, shipped, release},
      {"engine keeps its list", none, engine, shipped, engine},
      {"engine keeps its list, none shipped", none, engine, none, engine},
      {"engine without a list gets the shipped one", none, none, shipped, shipped},
      {"engine's empty list gives way to the shipped one", none, "", shipped, shipped},
      {"release's empty list never replaces the engine's", "", engine, shipped, engine},
      {"release's comment-only list never replaces the engine's", "# nothing\n\n", engine, shipped, engine},
      {"release's empty list, engine without: shipped", "", none, shipped, shipped},
      {"no list anywhere: an empty one", none, none, none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed per case, so an engine list left by one row cannot serve as the existing list of
    // the next.
    ScratchRoot local;
    std::vector<Member> members = minimalRuleset();
    // The edits below go by index; this stops the test if minimalRuleset is ever reordered, before
    // the wrong member is removed or overwritten.
    ASSERT_EQ(members[2].name, "rules/reference.config");
    if (c.inRelease == none) {
      members.erase(members.begin() + 2);
    } else {
      members[2].content = c.inRelease;
    }
    writeTarGz(tarballOf(local), members);
    writeShippedSettings(local);
    if (c.inEngine != none) {
      local.writeFile(Paths::kReferenceConfig, c.inEngine);
    }
    if (c.inPackage != none) {
      local.writeFile(Paths::kShippedReferenceConfig, c.inPackage);
    }
    LogCapture log;
    SignatureConfig config;
    ASSERT_TRUE(config.resetRules());
    EXPECT_FALSE(config.isError());
    // The last case expects empty content, so the file's existence is checked on its own.
    ASSERT_TRUE(local.exists(Paths::kReferenceConfig));
    EXPECT_EQ(local.readFile(Paths::kReferenceConfig), c.expected);
    // The package's list has to be copied, not moved: a later reset may need it again.
    if (c.inPackage != none) {
      EXPECT_EQ(local.readFile(Paths::kShippedReferenceConfig), c.inPackage);
    }
    // The expected text is empty only where no source names a key, and the message has to appear
    // in exactly that case.
    EXPECT_EQ(log.contains("No reference list names a key"), c.expected.empty());
    // Whatever became of the reference list, the rules themselves must still have been converted.
    EXPECT_NE(local.readFile(std::string(Paths::kSignatureDir) + "/attempted-dos").find("sid:"), std::string::npos);
  }
}

// A release packed on Windows (CR LF line ends in every text file) resets to
// exactly the signature files of the same release with LF line ends: the
// release check and the conversion read its lines as the engine does.
TEST_F(SignatureConfigResetTest, ReleaseWithCrLfLineEndsResetsAsWithLf) {
  // Uses EXPECT rather than ASSERT because the lambda returns a value, and ASSERT works only in
  // functions returning void. The log is dumped on error, since a failed run otherwise shows only
  // as a difference between maps.
  const auto signaturesOf = [](const std::vector<Member>& members) {
    ScratchRoot local;
    writeTarGz(tarballOf(local), members);
    writeShippedSettings(local);
    LogCapture log;
    SignatureConfig config;
    EXPECT_TRUE(config.resetRules());
    if (config.isError()) {
      log.dump();
    }
    std::map<std::string, std::string> files;
    for (const std::string& name : entriesOf(local, Paths::kSignatureDir)) {
      files[name] = local.readFile(std::string(Paths::kSignatureDir) + "/" + name);
    }
    return files;
  };
  std::vector<Member> crlf = minimalRuleset();
  for (Member& member : crlf) {
    std::string text;
    for (const char c : member.content) {
      // Each LF becomes CR LF and other bytes pass through, in the classification and reference
      // lists as well as in the rule file.
      text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    member.content = text;
  }
  // Index 3 is the rule file. Without a rule that really ends in CR LF, the test would compare two
  // identical inputs and prove nothing.
  ASSERT_NE(crlf[3].content.find(")\r\n"), std::string::npos);
  const std::map<std::string, std::string> expected = signaturesOf(minimalRuleset());
  // Rules out two equally empty results, which would also compare equal.
  ASSERT_NE(expected.at("attempted-dos").find("sid:"), std::string::npos);
  EXPECT_EQ(signaturesOf(crlf), expected);
}

// The minimal ruleset has neither list, so both renames fail; each logs its own message, yet the
// reset returns true and still converts the rules.
TEST_F(SignatureConfigResetTest, MissingWithdrawnListsOnlyWarn) {
  writeTarGz(tarballOf(root), minimalRuleset());
  writeShippedSettings(root);
  LogCapture log;
  SignatureConfig config;
  EXPECT_TRUE(config.resetRules());
  EXPECT_TRUE(log.contains("Failed to rename etpro deleted file"));
  EXPECT_TRUE(log.contains("Failed to rename etopen deleted file"));
  EXPECT_NE(root.readFile(std::string(Paths::kSignatureDir) + "/attempted-dos").find("sid:"), std::string::npos);
}

TEST_F(SignatureConfigResetTest, BadTarballIsRefusedAndChangesNothing) {
  const struct {
    const char* name;
    // Receives the tarball's path and the bytes of a valid tarball. It overwrites the file at that
    // path with the damaged one.
    std::function<void(const std::string& path, const std::string& good)> write;
  } cases[] = {
      {"not a tarball", [](const std::string& path, const std::string&) {
         std::ofstream(path) << "this is not a tarball\n";
       }},
      {"truncated", [](const std::string& path, const std::string& good) {
         // Keeps the first half, for example 500 of 1000 bytes, so the stream begins correctly and
         // then breaks off.
         std::ofstream(path, std::ios::binary) << good.substr(0, good.size() / 2);
       }},
      {"empty archive", [](const std::string& path, const std::string&) { writeTarGz(path, {}); }},
      {"no rules folder", [](const std::string& path, const std::string&) {
         writeTarGz(path, {{"ruleset/", '5', "", ""}, {"ruleset/classification.config", '0', "x\n", ""}});
       }},
      {"member beside rules", [](const std::string& path, const std::string&) {
         writeTarGz(path, minimalRulesetWith({"extra/x", '0', "x\n", ""}));
       }},
      {"parent member", [](const std::string& path, const std::string&) {
         writeTarGz(path, minimalRulesetWith({"../x", '0', "x\n", ""}));
       }},
      {"parent inside rules", [](const std::string& path, const std::string&) {
         writeTarGz(path, minimalRulesetWith({"rules/../../x", '0', "x\n", ""}));
       }},
      {"absolute member", [](const std::string& path, const std::string&) {
         writeTarGz(path, minimalRulesetWith({"/etc/x", '0', "x\n", ""}));
       }},
      {"symlink", [](const std::string& path, const std::string&) {
         writeTarGz(path, minimalRulesetWith({"rules/link", '2', "", "/etc/passwd"}));
       }},
      {"symlink then file through it", [](const std::string& path, const std::string&) {
         // The link has to come before the file. Unpacked in this order by a reader that follows
         // links, "escaped" would be written three levels above the folder holding the link.
         std::vector<Member> members = minimalRulesetWith({"rules/out", '2', "", "../../.."});
         members.push_back({"rules/out/escaped", '0', "x\n", ""});
         writeTarGz(path, members);
       }},
      {"hard link", [](const std::string& path, const std::string&) {
         // The link's target lies inside "rules" and is itself a member, so the refusal rests on
         // the type of the member and not on where it points.
         writeTarGz(path, minimalRulesetWith({"rules/hard", '1', "", "rules/reference.config"}));
       }},
      {"character device", [](const std::string& path, const std::string&) {
         writeTarGz(path, minimalRulesetWith({"rules/null", '3', "", ""}));
       }},
      {"fifo", [](const std::string& path, const std::string&) {
         writeTarGz(path, minimalRulesetWith({"rules/fifo", '6', "", ""}));
       }},
      {"set-uid file", [](const std::string& path, const std::string&) {
         writeTarGz(path, minimalRulesetWith({"rules/tool", '0', "#!/bin/sh\n", "", 04755}));
       }},
      {"rule file with a byte that is not UTF-8", [](const std::string& path, const std::string&) {
         // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a quote follows it here, so the
         // text is invalid.
         writeTarGz(path, minimalRulesetWith({"rules/latin.rules", '0',
                                              "alert tcp any any -> any any (msg:\"caf\xe9\"; sid:2999905; rev:1;)\n",
                                              ""}));
       }},
      {"rule file with a NUL", [](const std::string& path, const std::string&) {
         // The NUL is added as a one-character string because a NUL inside the literal would end
         // the text at that point.
         writeTarGz(path, minimalRulesetWith({"rules/nul.rules", '0',
                                              "alert tcp any any -> any any (msg:\"a" + std::string(1, '\0') + "b\"; sid:1;)\n",
                                              ""}));
       }},
      {"rules folder without a rule file", [](const std::string& path, const std::string&) {
         std::vector<Member> members = minimalRuleset();
         members.pop_back();  // the one rule file
         writeTarGz(path, members);
       }},
      {"only lists of withdrawn rules", [](const std::string& path, const std::string&) {
         std::vector<Member> members = minimalRuleset();
         // The content remains a good rule file and only the name changes, so this ruleset is
         // refused because a withdrawn list does not count as a rule file.
         members.back().name = "rules/emerging-deleted.rules";
         writeTarGz(path, members);
       }},
      {"huge sparse member", [](const std::string& path, const std::string&) {
         // 2ull << 30 is 2147483648 bytes of content, while the tarball has to stay under 1 << 20,
         // or 1048576 bytes. The refusal therefore cannot be based on the size of the tarball
         // itself.
         writeSparseMemberTarball(path, 2ull << 30);
         ASSERT_LT(fs::file_size(path), 1u << 20);
       }},
      {"ruleset without classification list", [](const std::string& path, const std::string&) {
         // A folder, a reference list and a rule file are all present, leaving the classification
         // list as the missing piece.
         writeTarGz(path, {{"rules/", '5', "", ""}, {"rules/reference.config", '0', "x\n", ""},
                           {"rules/a.rules", '0', withdrawnRule("2999904"), ""}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot local;
    writeSampleTarball(local);
    writeShippedSettings(local);
    // Starts from a successful reset, so each refusal is tested against a fully installed ruleset
    // and signature folder instead of an empty root.
    ASSERT_TRUE(SignatureConfig().resetRules());
    const std::string good = readWhole(tarballOf(local));
    // The first reset left the shipped settings in place. Without this edit, a refused reset that
    // still copied them again would change nothing and go unnoticed.
    local.writeFile(Paths::kSignatureConf, "[misc-activity]\nenabled=no\n");
    const std::map<std::string, std::string> before = snapshot(local);
    // Drops the runs logged by the first reset, so ranTar answers for the second one alone.
    fs::remove(local.root() + "/program.log");

    c.write(tarballOf(local), good);
    LogCapture log;
    SignatureConfig config;
    EXPECT_FALSE(config.resetRules());
    EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains("Failed to extract tarball"));
    // Also catches leftovers: a staging folder that was not removed would be listed as an added
    // path.
    EXPECT_EQ(differences(before, snapshot(local)), "");
    EXPECT_FALSE(ranTar(local)) << local.programLog();
  }
}

// Uses a full release where one is available and is skipped, not failed, elsewhere. The
// classification list is compared with the unpacked copy kept next to the tarball.
TEST_F(SignatureConfigResetTest, VendorTarballFromSharedDataResets) {
  const std::string data = kivozeb::test::sharedDataDir();
  if (data.empty() || !fs::exists(data + "/et-open-2025/emerging.rules.tar.gz")) {
    GTEST_SKIP() << "shared ruleset data not present";
  }
  fs::copy_file(data + "/et-open-2025/emerging.rules.tar.gz", tarballOf(root));
  writeShippedSettings(root);
  SignatureConfig config;
  ASSERT_TRUE(config.resetRules());
  EXPECT_EQ(root.readFile(Paths::kClassificationConfig), readWhole(data + "/et-open-2025/rules/classification.config"));
  // A rough lower bound in bytes, enough to tell a real conversion of many rules from a file with
  // little in it.
  EXPECT_GT(root.readFile(std::string(Paths::kSignatureDir) + "/trojan-activity").size(), 100000u);
}

// A failing step ends the reset with its message; the steps after it do not
// run.
TEST_F(SignatureConfigResetTest, FailingStepStopsTheReset) {
  const struct {
    const char* name;
    std::function<void(ScratchRoot&)> breakStep;
    // Logged by the step that failed; resetMessage is the one logged for the stage of the reset
    // that contains it. Both must appear.
    const char* stepMessage;
    const char* resetMessage;
    // Settings are copied after extraction and before the signatures are rebuilt, so this is true
    // only for a failure in the last stage.
    bool settingsReplaced;
    bool signaturesRebuilt;  // the last step began: the old signature folder is gone
  } cases[] = {
      {"tarball missing", [](ScratchRoot& r) { fs::remove(r.path(Paths::kOldRulesTarball)); },
       "Failed to list tarball", "Failed to extract tarball", false, false},
      {"tarball cut short",
       [](ScratchRoot& r) {
         const std::string bytes = r.readFile(Paths::kOldRulesTarball);
         // Multiplies before dividing: 900 bytes leave 600. The front of the archive is intact, so
         // the damage shows only once reading is under way.
         r.writeFile(Paths::kOldRulesTarball, bytes.substr(0, bytes.size() * 2 / 3));
       },
       "Failed to untar", "Failed to extract tarball", false, false},
      {"classification copy fails",
       [](ScratchRoot& r) { r.installProgram(Paths::kCp, "exit 1"); },
       "Failed to move classification file", "Failed to extract tarball", false, false},
      {"shipped settings missing", [](ScratchRoot& r) { fs::remove(r.path(Paths::kShippedSignatureConf)); },
       "Failed to copy signature conf file", "Failed to copy signature.conf", false, false},
      {"signature folder cannot be made", [](ScratchRoot& r) { r.installProgram(Paths::kMkdir, "exit 1"); },
       "Failed to create signature folder", "Failed to construct signatures", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot local;
    const std::string work = local.root() + "/work";
    fs::create_directories(work);
    // Packs the sample without the withdrawn lists; their absence only warns and does not stop a
    // reset.
    fs::copy(sampleRulesetDir(), work + "/rules");
    run("tar -czf '" + local.path(Paths::kOldRulesTarball) + "' -C '" + work + "' rules");
    local.writeFile(Paths::kShippedSignatureConf, kShippedSettings);
    local.writeFile(Paths::kSignatureConf, "[misc-activity]\nenabled=no\n");
    local.writeFile(std::string(Paths::kSignatureDir) + "/stale", "old");
    // Comes last, when all inputs are valid, so the one broken step is the sole reason for the
    // failure.
    c.breakStep(local);

    LogCapture log;
    SignatureConfig config;
    EXPECT_FALSE(config.resetRules());
    EXPECT_EQ(config.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
    EXPECT_TRUE(log.contains(c.stepMessage));
    EXPECT_TRUE(log.contains(c.resetMessage));
    EXPECT_EQ(local.readFile(Paths::kSignatureConf),
              c.settingsReplaced ? kShippedSettings : "[misc-activity]\nenabled=no\n");
    // The stale file disappears exactly when the rebuild has begun, even if that rebuild then
    // fails.
    EXPECT_EQ(local.exists(std::string(Paths::kSignatureDir) + "/stale"), !c.signaturesRebuilt);
    // No temporary copy of the settings is left behind.
    for (const auto& entry : fs::directory_iterator(local.path(Paths::kEtcDir))) {
      // The trailing dot matters: "signature.conf" itself passes, while a name such as
      // "signature.conf.tmp" begins with the prefix and fails the check.
      EXPECT_EQ(entry.path().filename().string().rfind("signature.conf.", 0), std::string::npos)
          << entry.path();
    }
  }
}

// A tarball whose compressed stream turns out damaged only after its last
// member (its check sum is wrong) is refused although every member was
// already unpacked: the installed ruleset, the settings and the signature
// folder stay as they were, and nothing of the unpacked copy is left.
TEST_F(SignatureConfigResetTest, DamageFoundAfterTheLastMemberChangesNothing) {
  writeSampleTarball(root);
  writeShippedSettings(root);
  std::string bytes = root.readFile(Paths::kOldRulesTarball);
  // The gzip trailer alone takes eight bytes, and the index below would wrap around on a shorter
  // file.
  ASSERT_GT(bytes.size(), 8u);
  // A gzip stream ends with a four-byte CRC and a four-byte length, so size - 8 is the first CRC
  // byte. XOR with a nonzero value always changes it, while the compressed data stays intact and
  // every member still unpacks.
  bytes[bytes.size() - 8] = static_cast<char>(bytes[bytes.size() - 8] ^ 0x5a);  // the stored CRC
  root.writeFile(Paths::kOldRulesTarball, bytes);
  // This name is not in the tarball, so it would vanish if the unpacked folder took the place of
  // the installed one.
  root.writeFile(std::string(Paths::kRulesetDir) + "/emerging-old.rules", "# the installed ruleset\n");
  root.writeFile(Paths::kSignatureConf, "[misc-activity]\nenabled=no\n");
  root.writeFile(std::string(Paths::kSignatureDir) + "/stale", "old");
  const auto before = snapshot(root);

  LogCapture log;
  SignatureConfig config;
  EXPECT_FALSE(config.resetRules());
  EXPECT_TRUE(log.contains("Failed to untar"));
  EXPECT_TRUE(log.contains("Failed to list tarball"));
  EXPECT_EQ(differences(before, snapshot(root)), "");
}

TEST_F(SignatureConfigResetTest, CopySignatureConfReplacesTheSettingsWhole) {
  writeShippedSettings(root);
  root.writeFile(Paths::kSignatureConf, "[old]\nenabled=no\n");
  SignatureConfig config;
  ASSERT_TRUE(config.copySignatureConf());
  EXPECT_EQ(root.readFile(Paths::kSignatureConf), kShippedSettings);
  struct stat info;
  ASSERT_EQ(stat(root.path(Paths::kSignatureConf).c_str(), &info), 0);
  // The mode is part of the result: the owner may write, everyone else may only read.
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // A copy that stops half-way leaves the previous settings.
  root.installProgram(Paths::kCp, "printf '[partial' > \"$2\"; exit 1");
  // With new shipped text, finding kShippedSettings at the end proves that the earlier settings
  // were kept, not that a second copy succeeded.
  root.writeFile(Paths::kShippedSignatureConf, "[new]\n");
  SignatureConfig failing;
  EXPECT_FALSE(failing.copySignatureConf());
  EXPECT_EQ(failing.getError(), Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_EQ(root.readFile(Paths::kSignatureConf), kShippedSettings);
}

TEST_F(SignatureConfigResetTest, RuleNameIsValidOnlyForEntriesOfTheSignatureFolder) {
  for (const char* name : {"misc-activity", "misc-activity_filter"}) {
    // Empty files are enough: what counts is that an entry of that name exists, not what it holds.
    root.writeFile(std::string(Paths::kSignatureDir) + "/" + name, "");
  }
  // Gives the "../outside" case a real file outside the signature folder.
  root.writeFile(std::string(Paths::kRulesTopDir) + "/outside", "");
  const struct {
    const char* name;
    // "misc-activity_addition" is false only because no such file was created: a known suffix does
    // not make a name valid. The empty name, "." and ".." are refused although they would resolve
    // to existing folders.
    bool valid;
  } cases[] = {
      {"misc-activity", true}, {"misc-activity_filter", true}, {"misc-activity_addition", false},
      {"../outside", false},   {"", false},                    {".", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    SignatureConfig config;
    EXPECT_EQ(config.isRuleNameValid(c.name), c.valid) << "[" << c.name << "]";
  }
  fs::remove_all(root.path(Paths::kSignatureDir));
  SignatureConfig config;
  // Without the signature folder the question cannot be answered, so the call throws instead of
  // reporting the name as invalid.
  EXPECT_THROW(config.isRuleNameValid("misc-activity"), IPSSystemException);
}

}  // namespace
