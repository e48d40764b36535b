// The release reader against crafted archives: every form of a well-formed
// release that GNU tar reads is unpacked as it reads it, hostile archives
// are refused, and what an archive can cost is bounded in counted bytes:
// header records count against the size bounds and nothing is read more
// than a bounded distance after the end blocks.

#include "ruleset/ruleset_tarball.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ruleset/rule_convertor.h"
#include "ruleset/rule_parser.h"
#include "ruleset/ruleset_config.h"
#include "tests/support/crafted_archive.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch_root.h"
#include "utils/paths.h"

namespace kivozeb::test {
namespace {

namespace fs = std::filesystem;
using KIVO::IPS::Utils::kRulesetEndSlackBytes;
using KIVO::IPS::Utils::RulesetBounds;
using KIVO::IPS::Utils::UnpackedRuleset;

const std::string kRule =
    "alert tcp $EXTERNAL_NET any -> $HOME_NET 22 (msg:\"ET TEST probe\"; flags:S; classtype:attempted-recon; "
    "sid:2999010; rev:1; metadata:signature_severity Major, updated_at 2026_01_01;)\n";
const std::string kClassification = "config classification: attempted-recon,Attempted Information Leak,2\n";

// Relative path below the staging folder to content, "<dir>" for a folder.
using Tree = std::map<std::string, std::string>;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Tree treeOf(const std::string& dir) {
  Tree tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    const std::string relative = fs::relative(entry.path(), dir).string();
    tree[relative] = entry.is_directory() ? "<dir>" : readWhole(entry.path().string());
  }
  return tree;
}

// The members of a small release: the top folder, the classification list
// and one rule file.
std::vector<TarMember> releaseMembers(TarLayout layout = TarLayout::kUstar) {
  std::vector<TarMember> members = {{"rules/", '5', "", 0755},
                                    {"rules/classification.config", '0', kClassification},
                                    {"rules/emerging-scan.rules", '0', kRule}};
  for (TarMember& member : members) {
    member.layout = layout;
  }
  return members;
}

// What releaseMembers() unpacks to.
Tree releaseTree() {
  return {{"rules", "<dir>"},
          {"rules/classification.config", kClassification},
          {"rules/emerging-scan.rules", kRule}};
}

std::string releaseTar() { return tarOf(releaseMembers()); }

std::vector<TarMember> with(std::vector<TarMember> members, const TarMember& extra) {
  members.push_back(extra);
  return members;
}

// One reading of an archive.
struct Reading {
  bool unpacked = false;
  Tree tree;  // the staging folder while the reading lived
  std::uint64_t bytesRead = 0;
  std::string log;
  bool stagingLeft = false;  // the staging folder outlived the object
};

class RulesetTarballTest : public ::testing::Test {
 protected:
  // The staging folder is removed with rm: the machine's own, unrecorded.
  void SetUp() override { root.linkMachineProgram(KIVO::IPS::Paths::kRm); }

  Reading read(const std::string& bytes, const RulesetBounds& bounds = RulesetBounds()) {
    const std::string path = root.path("/tmp/release.tar.gz");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    Reading reading;
    std::string staging;
    {
      LogCapture log;
      UnpackedRuleset release(bounds);
      reading.unpacked = release.unpack(path);
      reading.bytesRead = release.bytesRead();
      staging = release.staging();
      if (reading.unpacked) {
        reading.tree = treeOf(staging);
      }
      for (const LogCapture::Line& line : log.lines()) {
        reading.log += line.text + "\n";
      }
    }
    reading.stagingLeft = !staging.empty() && fs::exists(staging);
    return reading;
  }

  // A release packed by the machine's tar from a folder holding `rules/`
  // (the release's files), with `args` naming what to pack.
  std::string packedByTar(const std::vector<std::string>& options, const std::string& member,
                          const std::function<void(const std::string&)>& edit = nullptr) {
    const std::string work = root.path("/tmp/pack");
    fs::remove_all(work);
    fs::create_directories(work + "/rules");
    std::ofstream(work + "/rules/classification.config", std::ios::binary) << kClassification;
    std::ofstream(work + "/rules/emerging-scan.rules", std::ios::binary) << kRule;
    if (edit) {
      edit(work);
    }
    const std::string out = root.path("/tmp/packed.tar.gz");
    std::string command = "cd '" + work + "' && tar";
    for (const std::string& option : options) {
      command += " " + option;
    }
    command += " -czf '" + out + "' " + member;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return readWhole(out);
  }

  ScratchRoot root;
};

// ---- Well-formed releases -----------------------------------------------------

// Every form GNU tar extracts is unpacked as it extracts it, with plain files
// and folders only, and within the staging folder.
TEST_F(RulesetTarballTest, WellFormedReleasesInEveryFormUnpack) {
  std::vector<TarMember> dotted = releaseMembers();
  for (TarMember& member : dotted) {
    member.name = "./" + member.name;
  }
  dotted.insert(dotted.begin(), TarMember{"./", '5', "", 0755});
  std::vector<TarMember> setGroupId = releaseMembers();
  setGroupId[0].mode = 02775;
  std::vector<TarMember> contiguous = releaseMembers();
  contiguous[2].type = '7';
  std::vector<TarMember> nulTypedFolders = releaseMembers();
  nulTypedFolders[0].type = '\0';
  nulTypedFolders.push_back({"rules/sub/", '\0', "", 0755});
  Tree withSub = releaseTree();
  withSub["rules/sub"] = "<dir>";
  // Line ends as a release packed on Windows has them.
  const std::string crlfRule = kRule.substr(0, kRule.size() - 1) + "\r\n";
  std::vector<TarMember> crlf = releaseMembers();
  crlf[1].data = kClassification.substr(0, kClassification.size() - 1) + "\r\n";
  crlf[2].data = "# Emerging Threats\r\n\r\n" + crlfRule;
  Tree crlfTree = releaseTree();
  crlfTree["rules/classification.config"] = crlf[1].data;
  crlfTree["rules/emerging-scan.rules"] = crlf[2].data;
  // A name longer than the header holds, given by a pax record.
  const std::string longName = "rules/" + std::string(120, 'l') + ".rules";
  std::vector<TarMember> paxNamed = with(releaseMembers(), {"./PaxHeaders/x", 'x', paxRecord("path", longName)});
  paxNamed.push_back({"rules/truncated", '0', kRule});
  Tree paxTree = releaseTree();
  paxTree[longName] = kRule;
  // The tar stream split over two gzip members at an odd place.
  const std::string tar = releaseTar();
  GzipWriter split;
  split.add(tar.substr(0, 700)).member().add(tar.substr(700));
  GzipWriter padded;
  padded.add(tar).addZeros(9216);

  const struct {
    const char* name;
    std::string bytes;
    Tree tree;
  } cases[] = {
      {"ustar, as the vendor packs it", gzipOf(tar), releaseTree()},
      {"GNU layout", gzipOf(tarOf(releaseMembers(TarLayout::kGnu))), releaseTree()},
      {"v7 layout", gzipOf(tarOf(releaseMembers(TarLayout::kV7))), releaseTree()},
      {"names beginning with ./", gzipOf(tarOf(dotted)), releaseTree()},
      {"rules folder with the set-group-id bit", gzipOf(tarOf(setGroupId)), releaseTree()},
      {"no end blocks", gzipOf(tarOf(releaseMembers(), false)), releaseTree()},
      {"contiguous file (type 7)", gzipOf(tarOf(contiguous)), releaseTree()},
      {"NUL-typed folders named with a slash", gzipOf(tarOf(nulTypedFolders)), withSub},
      {"CRLF line ends", gzipOf(tarOf(crlf)), crlfTree},
      {"name from a pax record", gzipOf(tarOf(paxNamed)), paxTree},
      {"two gzip members", split.bytes(), releaseTree()},
      {"zero bytes after the gzip stream", gzipOf(tar) + std::string(300, '\0'), releaseTree()},
      {"a record of zeros after the end blocks", padded.bytes(), releaseTree()},
      {"a lone zero block, then anything", gzipOf(tarOf(releaseMembers(), false) + std::string(512, '\0') +
                                                  tarHeader({"evil", '2', ""}) + "junk"),
       releaseTree()},
      {"tar czf x ./rules", packedByTar({}, "./rules"), releaseTree()},
      {"tar -C dir czf x .", packedByTar({}, "."), releaseTree()},
      {"tar --format=v7", packedByTar({"--format=v7"}, "rules"), releaseTree()},
      {"tar --format=posix", packedByTar({"--format=posix"}, "rules"), releaseTree()},
      {"set-group-id folder packed by tar",
       packedByTar({}, "rules", [](const std::string& work) { fs::permissions(work + "/rules", fs::perms::set_gid, fs::perm_options::add); }),
       releaseTree()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading reading = read(c.bytes);
    EXPECT_TRUE(reading.unpacked) << reading.log;
    EXPECT_EQ(reading.tree, c.tree);
    EXPECT_FALSE(reading.stagingLeft);
  }
}

// ---- Refused archives -----------------------------------------------------------

TEST_F(RulesetTarballTest, HostileOrDamagedArchivesAreRefused) {
  const std::string tar = releaseTar();
  const std::string gz = gzipOf(tar);
  const std::string nulLine = "alert tcp any any -> any any (msg:\"ET TEST " + std::string(1, '\0') +
                              "\"; sid:2999003; rev:1; metadata:signature_severity Major;)\n";
  const std::string latin1Line =
      "alert tcp any any -> any any (msg:\"ET TEST caf\xe9\"; sid:2999002; rev:1; metadata:signature_severity Major;)\n";
  std::vector<TarMember> classificationNul = releaseMembers();
  classificationNul[1].data = "config classification: attempted-recon,A" + std::string(1, '\0') + "B,2\n";
  std::vector<TarMember> classificationLatin1 = releaseMembers();
  classificationLatin1[1].data = "config classification: attempted-recon,Caf\xe9,2\n";
  std::string secondCut = gzipOf(tar.substr(0, 1024));
  const std::string second = gzipOf(tar.substr(1024));
  secondCut += second.substr(0, second.size() / 2);
  std::string secondDamaged = gzipOf(tar.substr(0, 1024)) + second;
  secondDamaged[secondDamaged.size() - 6] ^= 0x55;  // the second member's checksum
  const std::string html = "<!DOCTYPE html>\n<html><body><p>Moved</p></body></html>\n";

  const struct {
    const char* name;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"an HTML page after the gzip stream", gz + html, "after the compressed stream"},
      {"random bytes after the gzip stream", gz + std::string("\x8e\x02\xf1\x33\x90", 5), "after the compressed stream"},
      {"zeros, then other bytes, after the gzip stream", gz + std::string(40, '\0') + "x",
       "after the compressed stream"},
      {"a second gzip member cut short", secondCut, "Failed to list tarball"},
      {"a second gzip member damaged", secondDamaged, "Failed to list tarball"},
      {"the gzip stream cut short", gz.substr(0, gz.size() - 4), "Failed to list tarball"},
      {"a part of a block at the end", gzipOf(tarOf(releaseMembers(), false) + std::string(100, 'x')),
       "Failed to list tarball"},
      {"a rule file named .rules with a NUL", gzipOf(tarOf(with(releaseMembers(), {"rules/.rules", '0', nulLine}))),
       "is not UTF-8 text"},
      {"a rule file named .rules in Latin-1",
       gzipOf(tarOf(with(releaseMembers(), {"rules/.rules", '0', latin1Line}))), "is not UTF-8 text"},
      {"a NUL in the classification list", gzipOf(tarOf(classificationNul)), "is not UTF-8 text"},
      {"Latin-1 in the classification list", gzipOf(tarOf(classificationLatin1)), "is not UTF-8 text"},
      {"a folder named like a rule file", gzipOf(tarOf(with(releaseMembers(), {"rules/x.rules/", '5', ""}))),
       "[rules/x.rules/]"},
      {"./ before a name that climbs", gzipOf(tarOf(with(releaseMembers(), {"./../evil", '0', "x\n"}))),
       "outside rules/"},
      {"a . component inside", gzipOf(tarOf(with(releaseMembers(), {"rules/./x", '0', "x\n"}))), "outside rules/"},
      {"the top . as a file", gzipOf(tarOf(with(releaseMembers(), {".", '0', "x\n"}))), "outside rules/"},
      {"a set-user-id file", gzipOf(tarOf(with(releaseMembers(), {"rules/tool", '0', "#!/bin/sh\n", 04755}))),
       "set-id bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading reading = read(c.bytes);
    EXPECT_FALSE(reading.unpacked);
    EXPECT_NE(reading.log.find(c.logged), std::string::npos) << reading.log;
    EXPECT_FALSE(reading.stagingLeft);
  }
}

// The reader checks the text of exactly the files that the conversion's
// lister takes for rule files: no name walks around the check.
TEST_F(RulesetTarballTest, ReaderChecksEveryFileTheListerTakes) {
  const std::string nulLine = "alert tcp any any -> any any (msg:\"ET TEST " + std::string(1, '\0') +
                              "\"; sid:2999003; rev:1; metadata:signature_severity Major;)\n";
  const std::vector<std::string> names = {"a.rules",  ".rules",        ".x.rules",       "x.rules.bak", "x.RULES",
                                          "rules",    "x.rulesx",      "deleted.rules",  "x..rules",   " .rules",
                                          "x.rules~", "emerging.rules", "x.rule"};
  // What the lister takes from a folder holding each name.
  for (const std::string& name : names) {
    root.writeFile(std::string(KIVO::IPS::Paths::kRulesetDir) + "/" + name, "");
  }
  std::set<std::string> listed;
  KIVO::IPS::RulesetConfig lister;
  ASSERT_TRUE(lister.listRulesetNames(listed));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Reading reading = read(gzipOf(tarOf(with(releaseMembers(), {"rules/" + name, '0', nulLine}))));
    const bool checked = !reading.unpacked && reading.log.find("is not UTF-8 text") != std::string::npos;
    EXPECT_EQ(checked, listed.count(name) == 1) << reading.log;
  }
}

// ---- The release holds a rule -------------------------------------------------------

// The release check takes a release only when its rule files hold a line
// the conversion turns into a rule: for a release whose only rule file holds
// one line, the check's answer is whether converting that file writes a
// rule line.
TEST_F(RulesetTarballTest, ReleaseHoldsARuleOnlyWhenTheConversionKeepsOne) {
  using KIVO::IPS::Utils::RuleParser;
  const std::string head = "alert tcp any any -> any 80 (msg:\"ET TEST ";
  const auto ofLength = [&head](size_t length) {
    const std::string tail = "\"; classtype:attempted-recon; sid:2999100; rev:1; metadata:signature_severity Major, x;)";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  const std::string severity = " metadata:signature_severity Major, updated_at 2026_01_01;)";
  const struct {
    const char* what;
    std::string text;
    bool kept;
  } cases[] = {
      {"a rule", kRule, true},
      {"a minor rule (kept disabled)", head + "minor\"; sid:2999101; rev:1; metadata:signature_severity Minor, x;)\n",
       true},
      {"its sid only inside a content", head + "content\"; content:\"sid:2999102;\"; rev:1;" + severity + "\n", false},
      {"its sid only inside the msg", head + "sid:2999103; x\"; rev:1;" + severity + "\n", false},
      {"a rev that is no number", head + "rev\"; sid:2999104; rev:x;" + severity + "\n", false},
      {"a rev too large for an int", head + "rev\"; sid:2999105; rev:99999999999;" + severity + "\n", false},
      {"a sid too large for an int", head + "sid\"; sid:99999999999; rev:1;" + severity + "\n", false},
      {"commented out", "#" + kRule, false},
      {"the longest line", ofLength(RuleParser::kLongestRulesetLine) + "\n", true},
      {"the longest line, CR LF", ofLength(RuleParser::kLongestRulesetLine) + "\r\n", true},
      {"one byte longer", ofLength(RuleParser::kLongestRulesetLine + 1) + "\n", false},
      {"one byte longer, last line", ofLength(RuleParser::kLongestRulesetLine + 1), false},
      {"1.5 MiB", ofLength(3 << 19) + "\n", false},
      {"1.5 MiB, then a rule", ofLength(3 << 19) + "\n" + kRule, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TarMember> members = releaseMembers();
    members[2].data = c.text;
    const Reading reading = read(gzipOf(tarOf(members)));
    EXPECT_EQ(reading.unpacked, c.kept) << reading.log;
    if (!c.kept) {
      // Lines too long to be rules are counted in the refusal.
      std::string line = c.text.substr(0, c.text.find('\n'));
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      const bool tooLong = line.size() > RuleParser::kLongestRulesetLine;
      EXPECT_NE(reading.log.find(tooLong ? "rule files (1 lines longer than the engine loads)"
                                         : "holds no rule line in its rule files\n"),
                std::string::npos)
          << reading.log;
    }

    // The conversion of the same file.
    fs::remove_all(root.path(KIVO::IPS::Paths::kSignatureDir));
    fs::create_directories(root.path(KIVO::IPS::Paths::kSignatureDir));
    root.writeFile(std::string(KIVO::IPS::Paths::kRulesetDir) + "/emerging-scan.rules", c.text);
    KIVO::IPS::RuleConvertor convertor;
    ASSERT_TRUE(convertor.convertRulesetToSignature());
    size_t written = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root.path(KIVO::IPS::Paths::kSignatureDir))) {
      written += fs::file_size(entry.path());
    }
    EXPECT_EQ(written != 0, c.kept);
  }
}

// ---- Bounds in counted bytes ---------------------------------------------------------

// Header records (long names, extended and global headers) count against the
// size bound as members do, header block included, so that no run of them
// is read without bound.
TEST_F(RulesetTarballTest, HeaderRecordsCountAgainstTheSizeBound) {
  RulesetBounds bounds;
  bounds.totalBytes = 256 << 10;
  const auto recordsBefore = [](char type, size_t count, size_t size) {
    std::vector<TarMember> members;
    for (size_t i = 0; i < count; ++i) {
      const std::string data = type == 'L' || type == 'K' ? "rules/" + std::string(size, '\0')
                                                          : paxRecord("comment", std::string(size, 'c'));
      members.push_back({"././@Record", type, data});
    }
    for (const TarMember& member : releaseMembers()) {
      members.push_back(member);
    }
    return gzipOf(tarOf(members));
  };
  const struct {
    const char* name;
    std::string bytes;
    bool unpacked;
  } cases[] = {
      {"global headers of 60 KiB", recordsBefore('g', 8, 60 << 10), false},
      {"small global headers", recordsBefore('g', 600, 0), false},
      {"extended headers", recordsBefore('x', 8, 60 << 10), false},
      {"long-name records", recordsBefore('L', 8, 60 << 10), false},
      {"long-link records", recordsBefore('K', 8, 60 << 10), false},
      {"records within the bound", recordsBefore('g', 3, 60 << 10), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading reading = read(c.bytes, bounds);
    EXPECT_EQ(reading.unpacked, c.unpacked) << reading.log;
    if (!c.unpacked) {
      EXPECT_NE(reading.log.find("holds more than 262144 bytes"), std::string::npos) << reading.log;
      EXPECT_LE(reading.bytesRead, bounds.totalBytes + 64 * 1024 + 512);
    }
  }
}

// After the end blocks the reading goes on for a bounded distance only: a
// small download of a huge run of zeros after the members costs that
// distance, whatever follows it (GNU tar, too, stops there; its gzip never
// reaches the end). Within the distance, the compressed stream must end
// cleanly.
TEST_F(RulesetTarballTest, ReadingStopsABoundedDistanceAfterTheEndBlocks) {
  const std::string tar = releaseTar();
  GzipWriter longTail(1);
  longTail.add(tar).addZeros(16 << 20);
  const std::string longTailBytes = longTail.bytes();
  GzipWriter shortTail;
  shortTail.add(tar).addZeros(kRulesetEndSlackBytes / 2);
  const std::string shortTailBytes = shortTail.bytes();
  const struct {
    const char* name;
    std::string bytes;
    bool unpacked;
    std::uint64_t mostRead;
  } cases[] = {
      {"16 MiB of zeros after the end blocks", longTailBytes, true, tar.size() - 1024 + 512 + kRulesetEndSlackBytes},
      {"16 MiB of zeros, then garbage", longTailBytes + "<html>", true,
       tar.size() - 1024 + 512 + kRulesetEndSlackBytes},
      {"16 MiB of zeros in a second gzip member", gzipOf(tar) + longTailBytes, true,
       tar.size() - 1024 + 512 + kRulesetEndSlackBytes},
      {"a short tail, then garbage", shortTailBytes + "<html>", false, tar.size() + kRulesetEndSlackBytes / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading reading = read(c.bytes);
    EXPECT_EQ(reading.unpacked, c.unpacked) << reading.log;
    EXPECT_LE(reading.bytesRead, c.mostRead);
    EXPECT_GE(reading.bytesRead, tar.size() - 1024 + 512);
  }
}

}  // namespace
}  // namespace kivozeb::test
