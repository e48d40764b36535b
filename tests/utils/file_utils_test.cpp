/*
 * Runs the file helpers against real files in a scratch folder: key/value and section files,
 * copies, removal, lock files and descriptors. The writers share one contract, which the tests
 * check again and again: the new content goes to a temporary file beside the target and is renamed
 * over it only when complete. A failure at any step must therefore leave the old target as it was
 * and no temporary file behind. The last tests cover the lower layer, where a fresh file replaces
 * whatever holds its name and data is moved whole through descriptors.
 */
#include "utils/file_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/file_size_limit.h"
#include "tests/support/json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/scratch_root.h"
#include "utils/ips_exception.h"

namespace fs = std::filesystem;
using KIVO::IPS::IPSFileException;
using KIVO::IPS::IPSSystemException;
using KIVO::IPS::Utils::AtomicFile;
using KIVO::IPS::Utils::FileDescriptor;
using KIVO::IPS::Utils::FileUtils;
using KIVO::IPS::Utils::FreshFileFailure;
using kivozeb::test::LogCapture;
using kivozeb::test::ScratchRoot;

namespace {

using kivozeb::test::parseJson;

using Values = std::map<std::string, std::string>;
using Sections = std::map<std::string, Values>;

// Folder of all the files here, as a system path; the scratch root turns it into a path of its
// own.
constexpr char kDir[] = "/var/packages/Ormsgard/etc";

using kivozeb::test::FileSizeLimit;

// The helpers take names relative to the settings folder. FileUtils itself is given full paths
// from path(), while the scratch root's own functions take the system path and convert it
// themselves.
class FileUtilsTest : public ::testing::Test {
 protected:
  // An empty name gives the folder itself, which the descriptor tests use as something that can be
  // opened.
  std::string path(const std::string& name) const { return root.path(std::string(kDir) + "/" + name); }
  void write(const std::string& name, const std::string& content) const {
    root.writeFile(std::string(kDir) + "/" + name, content);
  }
  std::string read(const std::string& name) const { return root.readFile(std::string(kDir) + "/" + name); }

  // Files of the settings folder other than `expected`: temporary files
  // that a writer left behind.
  std::vector<std::string> strayFiles(const std::vector<std::string>& expected) const {
    // Looks at this one folder only, which is enough because temporary files are made beside their
    // target. Subfolders are listed as well, so a test that has one must name it in `expected`.
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(root.path(kDir))) {
      const std::string name = entry.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
        stray.push_back(name);
      }
    }
    return stray;
  }

  ScratchRoot root;
};

// ---- Key/value files -------------------------------------------------------

TEST_F(FileUtilsTest, WritesKeyValueFilesInKeyOrderAndReadsThemBack) {
  // The order is that of std::map, by byte value: upper-case letters come before lower-case ones,
  // so B and VERSION stand before a. An empty map gives an empty file and not a missing one.
  const struct {
    Values values;
    std::string text;
  } cases[] = {
      {{{"b", "2"}, {"a", "1"}}, "a=1\nb=2\n"},
      {{}, ""},
      {{{"empty", ""}}, "empty=\n"},
      {{{"VERSION", "2"}, {"B", "x"}, {"a", "y"}}, "B=x\nVERSION=2\na=y\n"},
      // A value may hold blanks and "=" and still read back as written.
      {{{"query", "a=b c=d"}, {"eq", "=="}}, "eq===\nquery=a=b c=d\n"},
      {{{"bracket", "[x]"}}, "bracket=[x]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FileUtils::WriteValues(c.values, path("values.conf"));
    EXPECT_EQ(read("values.conf"), c.text);
    EXPECT_EQ(FileUtils::ReadValues(path("values.conf")), c.values);
    EXPECT_TRUE(strayFiles({"values.conf"}).empty());
  }
}

// A writer accepts only what the reader would give back unchanged, and one bad entry refuses the
// whole map.
TEST_F(FileUtilsTest, RefusesEntriesThatWouldNotReadBackAndKeepsTheTarget) {
  // Line ends would split an entry, and a blank, "=" or nothing in the key would make the line
  // unknown or move the split. The key "[s]" with the value "x]" makes the line "[s]=x]", which
  // starts and ends like a section header; a bracketed value alone does no harm.
  const Values refused[] = {
      {{"key", "two\nlines"}},  {{"key", "carriage\rreturn"}}, {{"key", "ends\n"}},
      {{"a b", "1"}},           {{"tab\tkey", "1"}},           {{"", "1"}},
      {{"a=b", "c"}},           {{"[s]", "x]"}},               {{"line\nkey", "1"}},
      {{"good", "1"}, {"bad", "x\ny"}},
  };
  const std::string old = "old=1\nkept=yes\n";
  for (const Values& values : refused) {
    SCOPED_TRACE(values.rbegin()->first + "=" + values.rbegin()->second);
    // Written anew for each case, so that damage by one case cannot hide in the next.
    write("values.conf", old);
    try {
      FileUtils::WriteValues(values, path("values.conf"));
      ADD_FAILURE() << "no exception";
    } catch (const IPSSystemException& e) {
      EXPECT_STREQ(e.what(), "Failed to write keys as line");
    }
    EXPECT_EQ(read("values.conf"), old);
    EXPECT_TRUE(strayFiles({"values.conf"}).empty());
  }
}

TEST_F(FileUtilsTest, ReadsKeyValueLines) {
  // Lines that are no entry are skipped with a log line and do not fail the read. In " k=v", "=v"
  // and "noequals" the key starts with a blank, is empty or has no "=" after it, which makes 3.
  // When a key is repeated, the last value stays.
  const struct {
    std::string text;
    Values values;
    size_t unknownLines;
  } cases[] = {
      // Empty lines are skipped silently; a comment and blanks around "="
      // are not entries.
      {"a=1\n\n#comment\nb = 2\n", {{"a", "1"}}, 2},
      {"key=\n", {{"key", ""}}, 0},
      // The key ends at the first "=".
      {"a=b=c\n", {{"a", "b=c"}}, 0},
      {"k=v w=x\n", {{"k", "v w=x"}}, 0},
      // Lines end at "\n" only.
      {"k=v\r\n", {{"k", "v\r"}}, 0},
      {"k=1\nk=2\n", {{"k", "2"}}, 0},
      {"last=no line end", {{"last", "no line end"}}, 0},
      {" k=v\n=v\nnoequals\n", {}, 3},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("read.conf", c.text);
    // Made inside the loop, so the count covers just the lines of this case.
    LogCapture log;
    EXPECT_EQ(FileUtils::ReadValues(path("read.conf")), c.values);
    EXPECT_EQ(log.count("Get unknown line"), c.unknownLines);
  }
}

// A folder is tried as well as a missing file, because on Linux a folder can be opened for reading
// and fails only at the read. Without a check there it would look like an empty file.
TEST_F(FileUtilsTest, ReadValuesFailsOnFilesItCannotRead) {
  root.makeDir(std::string(kDir) + "/folder.conf");
  for (const std::string& target : {path("missing.conf"), path("folder.conf")}) {
    SCOPED_TRACE(target);
    try {
      FileUtils::ReadValues(target);
      ADD_FAILURE() << "no exception";
    } catch (const IPSFileException& e) {
      EXPECT_STREQ(e.what(), "Failed to read line as keys");
    }
  }
}

// ---- Section files -----------------------------------------------------------

TEST_F(FileUtilsTest, ReadsSectionFiles) {
  // Entries before the first header belong to the section named "". A header runs to the last "]"
  // of its line, so "[a]b]" names the section "a]b", and a header without entries still gives an
  // empty section.
  const struct {
    std::string text;
    Sections sections;
    size_t unknownLines;
  } cases[] = {
      {"a=1\n[s]\nb=2\n", {{"", {{"a", "1"}}}, {"s", {{"b", "2"}}}}, 0},
      // A repeated header keeps only the entries after it.
      {"[s]\na=1\n[t]\nx=1\n[s]\nb=2\n", {{"s", {{"b", "2"}}}, {"t", {{"x", "1"}}}}, 0},
      {"[s]\n", {{"s", {}}}, 0},
      {"[s]\nk=a=b\n\n[u]\nk=\n", {{"s", {{"k", "a=b"}}}, {"u", {{"k", ""}}}}, 0},
      {"[a]b]\nk=v\n", {{"a]b", {{"k", "v"}}}}, 0},
      // A header with a blank is no header: its entries stay in the
      // section before it.
      {"[s t]\nk=v\n# note\n", {{"", {{"k", "v"}}}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("sections.conf", c.text);
    LogCapture log;
    EXPECT_EQ(FileUtils::ReadSectionAsMaps(path("sections.conf")), c.sections);
    EXPECT_EQ(log.count("Get unknown line"), c.unknownLines);
  }
}

// The message is that of ReadValues, but the exception is an IPSSystemException; a caller has to
// catch the right type for each of the two readers.
TEST_F(FileUtilsTest, ReadSectionAsMapsFailsWithSystemException) {
  root.makeDir(std::string(kDir) + "/folder.conf");
  for (const std::string& target : {path("missing.conf"), path("folder.conf")}) {
    SCOPED_TRACE(target);
    try {
      FileUtils::ReadSectionAsMaps(target);
      ADD_FAILURE() << "no exception";
    } catch (const IPSSystemException& e) {
      EXPECT_STREQ(e.what(), "Failed to read line as keys");
    }
  }
}

// The list gives one section for each element, named by position or by one of its members. Keys
// come out in the order of the set and not of the JSON, members that are not asked for are left
// out, and a missing one is written with an empty value.
TEST_F(FileUtilsTest, WritesSectionFilesFromCollections) {
  // The second value is a number, which has to be written as plain text: "value=2".
  const Json::Value policies = parseJson(
      R"([{"name":"x","value":"1","other":"skip"},{"name":"y","value":2}])");
  const struct {
    std::string label;
    Json::Value list;
    std::string sectionKey;  // "" for positions
    std::set<std::string> keys;
    std::string text;
  } cases[] = {
      {"positions", policies, "", {"name", "value"}, "[0]\nname=x\nvalue=1\n[1]\nname=y\nvalue=2\n"},
      {"section key", policies, "name", {"value"}, "[x]\nvalue=1\n[y]\nvalue=2\n"},
      {"missing member", policies, "", {"absent", "name"}, "[0]\nabsent=\nname=x\n[1]\nabsent=\nname=y\n"},
      {"object in name order", parseJson(R"({"b":{"v":"2"},"a":{"v":"1"}})"), "", {"v"},
       "[0]\nv=1\n[1]\nv=2\n"},
      {"value with = and blanks", parseJson(R"([{"mac":"00:11","note":"a=b c"}])"), "mac", {"note"},
       "[00:11]\nnote=a=b c\n"},
      {"null list", Json::Value(), "", {"v"}, ""},
      {"empty array", Json::Value(Json::arrayValue), "", {"v"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The two overloads differ in the section key: without one, sections are numbered from 0.
    if (c.sectionKey.empty()) {
      FileUtils::WriteKeysAsSection(c.list, c.keys, path("sections.conf"));
    } else {
      FileUtils::WriteKeysAsSection(c.list, c.sectionKey, c.keys, path("sections.conf"));
    }
    EXPECT_EQ(read("sections.conf"), c.text);
    EXPECT_TRUE(strayFiles({"sections.conf"}).empty());
  }
}

// The member that names the section is also among the keys, so it comes back twice, as name and as
// entry. "my laptop = work" survives because a line is split at its first "=", the one right after
// the key.
TEST_F(FileUtilsTest, SectionFilesReadBackAsWritten) {
  const Json::Value devices = parseJson(
      R"([{"mac":"aa:bb","device_name":"my laptop = work","detect":"true"},
          {"mac":"cc:dd","device_name":"","detect":"false"}])");
  FileUtils::WriteKeysAsSection(devices, "mac", {"mac", "device_name", "detect"}, path("device.conf"));
  const Sections expected = {
      {"aa:bb", {{"mac", "aa:bb"}, {"device_name", "my laptop = work"}, {"detect", "true"}}},
      {"cc:dd", {{"mac", "cc:dd"}, {"device_name", ""}, {"detect", "false"}}},
  };
  EXPECT_EQ(FileUtils::ReadSectionAsMaps(path("device.conf")), expected);
}

// A nested value has no form as one line, and a section name with a blank or line end, or an empty
// one, would not be read as a header. In "empty section name" the member is simply absent: that is
// fine for a value, but not for the name of a section.
TEST_F(FileUtilsTest, RefusedSectionWritesKeepTheTarget) {
  const struct {
    std::string label;
    std::string list;
    std::string sectionKey;
  } cases[] = {
      {"array member", R"([{"v":[1,2]}])", ""},
      {"object member", R"([{"v":{"a":1}}])", ""},
      {"element not an object", R"(["text"])", ""},
      {"list not a collection", R"("text")", ""},
      {"value with line end", R"([{"v":"a\nb"}])", ""},
      {"section name with blank", R"([{"name":"a b","v":"1"}])", "name"},
      {"empty section name", R"([{"v":"1"}])", "name"},
      {"section name with line end", R"([{"name":"a\nb","v":"1"}])", "name"},
  };
  const std::string old = "[0]\nv=old\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The old content is a valid section file, so a partial or an empty replacement would be
    // noticed.
    write("sections.conf", old);
    const Json::Value list = parseJson(c.list);
    try {
      if (c.sectionKey.empty()) {
        FileUtils::WriteKeysAsSection(list, {"v"}, path("sections.conf"));
      } else {
        FileUtils::WriteKeysAsSection(list, c.sectionKey, {"v"}, path("sections.conf"));
      }
      ADD_FAILURE() << "no exception";
    } catch (const IPSSystemException& e) {
      EXPECT_STREQ(e.what(), "Failed to write keys as line");
    }
    EXPECT_EQ(read("sections.conf"), old);
    EXPECT_TRUE(strayFiles({"sections.conf"}).empty());
  }
}

// ---- Failures shared by every writer --------------------------------------------

struct Writer {
  // Label for the trace, so that a failure in a shared test names the writer.
  std::string name;
  // The exact text of the exception, which differs between copying and writing keys.
  std::string failureText;
  // Does one whole write. Everything but the target is bound beforehand, so the tests below can
  // treat all the writers alike.
  std::function<void(const std::string& target)> write;
};

// Builds one entry for each way of replacing a file. The 40-character value makes each output
// longer than the 8 bytes that the mid-write test allows. The lambdas hold copies, since the local
// values are gone when they run.
std::vector<Writer> writers(const std::string& source) {
  const Json::Value list = parseJson(R"([{"v":"0123456789012345678901234567890123456789"}])");
  const Values values = {{"v", "0123456789012345678901234567890123456789"}};
  return {
      {"WriteValues", "Failed to write keys as line",
       [values](const std::string& target) { FileUtils::WriteValues(values, target); }},
      {"WriteKeysAsSection", "Failed to write keys as line",
       [list](const std::string& target) { FileUtils::WriteKeysAsSection(list, {"v"}, target); }},
      {"WriteKeysAsSection by key", "Failed to write keys as line",
       [list](const std::string& target) { FileUtils::WriteKeysAsSection(list, "v", {"v"}, target); }},
      {"CopyFile", "Failed to copy file",
       [source](const std::string& target) { FileUtils::CopyFile(source, target); }},
  };
}

// Catches just IPSSystemException; another type leaves the function and fails the test. The
// comparison with a std::string is one of text and not of pointers.
void expectFailure(const Writer& writer, const std::string& target) {
  try {
    writer.write(target);
    ADD_FAILURE() << "no exception";
  } catch (const IPSSystemException& e) {
    EXPECT_EQ(e.what(), writer.failureText);
  }
}

// The temporary file goes into the target's folder, so a missing folder already stops the write at
// mkstemp. The writers do not create the folder.
TEST_F(FileUtilsTest, WriterIntoMissingFolderFailsAndLeavesNothing) {
  write("source.conf", "a=0123456789012345678901234567890123456789\n");
  for (const Writer& writer : writers(path("source.conf"))) {
    SCOPED_TRACE(writer.name);
    LogCapture log;
    expectFailure(writer, path("missing/target.conf"));
    EXPECT_TRUE(log.contains("mkstemp() failed, errno=["));
    EXPECT_FALSE(fs::exists(path("missing")));
    EXPECT_TRUE(strayFiles({"source.conf"}).empty());
  }
}

// Here everything succeeds up to the last step: the content is written in full and only the rename
// fails. The finished temporary file must then be removed.
TEST_F(FileUtilsTest, WriterThatCannotRenameLeavesTargetAndNoTemporaryFile) {
  write("source.conf", "a=0123456789012345678901234567890123456789\n");
  // A non-empty folder cannot be replaced by a file.
  write("target.conf/inside", "kept\n");
  for (const Writer& writer : writers(path("source.conf"))) {
    SCOPED_TRACE(writer.name);
    expectFailure(writer, path("target.conf"));
    EXPECT_EQ(read("target.conf/inside"), "kept\n");
    EXPECT_TRUE(strayFiles({"source.conf", "target.conf"}).empty());
  }
}

// The old target is 6 bytes long and fits the limit; the new content does not, so the failure
// comes after writing has begun.
TEST_F(FileUtilsTest, WriterThatFailsMidWriteKeepsTargetByteForByte) {
  write("source.conf", "a=0123456789012345678901234567890123456789\n");
  const std::string old = "old=1\n";
  for (const Writer& writer : writers(path("source.conf"))) {
    SCOPED_TRACE(writer.name);
    write("target.conf", old);
    {
      // The limit applies to the process and not to one file, so it is held in a block of its own
      // and lifted before the checks and the next pass write again.
      FileSizeLimit limit(8);
      expectFailure(writer, path("target.conf"));
    }
    EXPECT_EQ(read("target.conf"), old);
    EXPECT_TRUE(strayFiles({"source.conf", "target.conf"}).empty());
  }
}

// mkstemp creates files with mode 0600, so without a step to set the mode each rewrite would lock
// other readers out. The new file takes the old one's 0640, or 0644 when there is no file to
// follow.
TEST_F(FileUtilsTest, WritersKeepTheTargetsPermissions) {
  write("source.conf", "a=1\n");
  for (const Writer& writer : writers(path("source.conf"))) {
    SCOPED_TRACE(writer.name);
    write("target.conf", "old=1\n");
    chmod(path("target.conf").c_str(), 0640);
    writer.write(path("target.conf"));
    EXPECT_EQ(fs::status(path("target.conf")).permissions(), fs::perms(0640));

    fs::remove(path("target.conf"));
    writer.write(path("target.conf"));
    EXPECT_EQ(fs::status(path("target.conf")).permissions(), fs::perms(0644));
  }
}

// A file another user put at the name (in a folder others can write) lends
// the new file neither its mode nor its owner, and is never written: the
// new file, and the temporary file before it, are this user's, writable by
// no one else.
TEST_F(FileUtilsTest, WritersTakeNothingFromAFileOfAnotherUser) {
  write("source.conf", "a=1\n");
  const std::string elsewhere = path("elsewhere.conf");
  for (const Writer& writer : writers(path("source.conf"))) {
    // Two ways to plant something: the file itself at the target's name, or a link there to a file
    // elsewhere. In the second case the link must be replaced and its goal left alone.
    for (const bool link : {false, true}) {
      SCOPED_TRACE(writer.name + (link ? ", a link of the other user" : ", a file of the other user"));
      // The pass before left a file of this user at the name, which has to go before the other
      // user can put one there.
      fs::remove(path("target.conf"));
      ASSERT_TRUE(kivozeb::test::plantFile(link ? elsewhere : path("target.conf"), "planted=1\n", 0666));
      if (link) {
        ASSERT_TRUE(kivozeb::test::plantLink(path("target.conf"), elsewhere));
      }
      writer.write(path("target.conf"));
      struct stat info;
      // lstat looks at the name itself. With stat, a link that was left in place would pass as a
      // regular file.
      ASSERT_EQ(lstat(path("target.conf").c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_uid, geteuid());
      // 0644 is the mode for a new target; 0666 would mean that it was copied from the planted
      // file.
      EXPECT_EQ(info.st_mode & 07777, 0644u);
      EXPECT_EQ(read("target.conf").find("planted"), std::string::npos);
      if (link) {
        EXPECT_EQ(read("elsewhere.conf"), "planted=1\n");
      }
    }
  }
  fs::remove(path("target.conf"));
  ASSERT_TRUE(kivozeb::test::plantFile(path("target.conf"), "planted=1\n", 0666));
  // Not committed, so path() is the temporary file while it still exists. The check of 022 shows
  // that neither the group nor others may write to it; at the end of the test the object removes
  // it.
  AtomicFile file(path("target.conf"));
  struct stat info;
  ASSERT_EQ(stat(file.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_mode & 022, 0u) << std::oct << info.st_mode;
}

// A flag or record counts only as a regular file of this user.
TEST_F(FileUtilsTest, IsOwnFileTrustsOnlyRegularFilesOfThisUser) {
  // An empty file is enough, since only its kind and owner count. The link to this user's own file
  // is still refused: the name is judged as it stands and not followed.
  write("own", "");
  ASSERT_TRUE(kivozeb::test::plantFile(path("other"), ""));
  ASSERT_EQ(symlink(path("own").c_str(), path("link-to-own").c_str()), 0);
  root.makeDir(std::string(kDir) + "/folder");
  const struct {
    const char* name;
    bool own;
  } cases[] = {{"own", true}, {"other", false}, {"link-to-own", false}, {"folder", false}, {"missing", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(FileUtils::IsOwnFile(path(c.name)), c.own) << c.name;
  }
}

// A lock file is made private when missing, kept when it is the system's,
// and refused (with the reason in the log) when another user made it or
// its folder, or when it is a link: no other user can then hold it.
TEST_F(FileUtilsTest, PrepareLockFileMakesItPrivateOrRefusesAnotherUsersFile) {
  const std::string lock = path("locks/the.lock");
  const kivozeb::test::OtherUser other = kivozeb::test::otherUser();
  struct Case {
    // Label for the trace.
    const char* name;
    // Brings the prepared folder into the state of the case. An ASSERT inside leaves only this
    // function, and the test goes on.
    std::function<void()> plant;
    const char* logged;  // null: the lock file is prepared
  };
  // The first case removes even the folder, so both folder and file have to be made. The second
  // has a file of this user with mode 0666, which is kept but tightened to 0600. The others each
  // break one rule about the owner or kind of the file, or about its folder.
  const std::vector<Case> cases = {
      {"nothing there", [&] { fs::remove_all(path("locks")); }, nullptr},
      {"its own file, readable by all",
       [&] {
         root.writeFile(std::string(kDir) + "/locks/the.lock", "");
         chmod(lock.c_str(), 0666);
       },
       nullptr},
      {"a file of another user", [&] { ASSERT_TRUE(kivozeb::test::plantFile(lock, "", 0666)); },
       "owned by uid"},
      {"a link of another user",
       [&] {
         root.writeFile(std::string(kDir) + "/target", "");
         ASSERT_TRUE(kivozeb::test::plantLink(lock, path("target")));
       },
       "no regular file"},
      {"a folder of another user",
       [&] {
         // Giving a folder to another user takes root rights, so the call is asserted and not
         // assumed to work.
         ASSERT_EQ(chown(path("locks").c_str(), other.uid, other.gid), 0);
       },
       "its folder is no folder of this system"},
      {"a folder anyone may change",
       [&] {
         chmod(path("locks").c_str(), 0777);
       },
       "its folder may be changed by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder of this user; the planting comes after that, so
    // nothing of the last case remains.
    fs::remove_all(path("locks"));
    fs::remove(path("target"));
    root.makeDir(std::string(kDir) + "/locks");
    c.plant();
    LogCapture log;
    if (c.logged == nullptr) {
      // The second argument allows a missing folder to be made. It is true for all the cases, so a
      // refusal never comes from a folder that is absent.
      FileUtils::PrepareLockFile(lock, true);
      struct stat info;
      ASSERT_EQ(lstat(lock.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_uid, geteuid());
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      continue;
    }
    try {
      FileUtils::PrepareLockFile(lock, true);
      ADD_FAILURE() << "prepared";
    } catch (const IPSSystemException& e) {
      // rfind with position 0 is a test for a prefix. The rest of the message is left open, and
      // the reason is looked for in the log.
      EXPECT_EQ(std::string(e.what()).rfind("Lock file is not the system's own: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(log.contains(lock));
    EXPECT_TRUE(log.contains(c.logged));
  }
  // A sticky folder anyone may write (as /tmp) is fine.
  fs::remove_all(path("locks"));
  root.makeDir(std::string(kDir) + "/locks");
  // The sticky bit keeps users from removing or renaming each other's files, so this folder is
  // accepted although 0777 without the bit was refused above.
  chmod(path("locks").c_str(), 01777);
  FileUtils::PrepareLockFile(lock);
  EXPECT_TRUE(FileUtils::IsOwnFile(lock));
  // Without leave to make folders, a missing one is refused.
  fs::remove_all(path("locks"));
  // The default for the second argument is not to make folders.
  EXPECT_THROW(FileUtils::PrepareLockFile(lock), IPSSystemException);
  EXPECT_FALSE(fs::exists(path("locks")));
}

// ---- Copy ---------------------------------------------------------------------------

TEST_F(FileUtilsTest, CopyWritesALineEndAfterEveryRead) {
  // The copy is not byte for byte: a source that already ends with a line end gets one more, and
  // an empty source gives a file with just a line end. Readers of key/value files skip the extra
  // empty line.
  const struct {
    std::string source;
    std::string copy;
  } cases[] = {
      {"a=1\nb=2\n", "a=1\nb=2\n\n"},
      {"", "\n"},
      {"no line end", "no line end\n"},
      {"a\n\nb", "a\n\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    write("source.conf", c.source);
    // The old target is put back for each case, so each copy has something to replace.
    write("target.conf", "old\n");
    FileUtils::CopyFile(path("source.conf"), path("target.conf"));
    EXPECT_EQ(read("target.conf"), c.copy);
    EXPECT_EQ(read("source.conf"), c.source);
    EXPECT_TRUE(strayFiles({"source.conf", "target.conf"}).empty());
  }
}

// As with the readers, the folder stands for a source that opens but cannot be read. The target
// may not be replaced by an empty or half-made copy.
TEST_F(FileUtilsTest, CopyOfUnreadableSourceKeepsTarget) {
  root.makeDir(std::string(kDir) + "/folder.conf");
  for (const std::string& source : {path("missing.conf"), path("folder.conf")}) {
    SCOPED_TRACE(source);
    write("target.conf", "old\n");
    LogCapture log;
    try {
      FileUtils::CopyFile(source, path("target.conf"));
      ADD_FAILURE() << "no exception";
    } catch (const IPSSystemException& e) {
      EXPECT_STREQ(e.what(), "Failed to copy file");
    }
    // The exception has a fixed text, so the log is the only place that names the two paths.
    EXPECT_TRUE(log.contains("Failed to copy file from " + source + " to " + path("target.conf")));
    EXPECT_EQ(read("target.conf"), "old\n");
    EXPECT_TRUE(strayFiles({"folder.conf", "target.conf"}).empty());
  }
}

// ---- Remove ---------------------------------------------------------------------------

TEST_F(FileUtilsTest, RemoveAllDeletesTrees) {
  // The tree has files at two depths and an empty folder, as a folder can be removed only once all
  // that is in it is gone.
  const std::string top = std::string(kDir) + "/work";
  root.writeFile(top + "/one/a.conf", "a\n");
  root.writeFile(top + "/one/deeper/b.conf", "b\n");
  root.writeFile(top + "/two/c.conf", "c\n");
  root.writeFile(top + "/file.conf", "d\n");
  root.makeDir(top + "/empty");

  EXPECT_TRUE(FileUtils::RemoveAll(root.path(top).c_str()));
  EXPECT_FALSE(root.exists(top));
  // Removal stops at the path given; the folder above it stays.
  EXPECT_TRUE(root.exists(kDir));
}

TEST_F(FileUtilsTest, RemoveAllOfSimplePaths) {
  write("single.conf", "x\n");
  EXPECT_TRUE(FileUtils::RemoveAll(path("single.conf").c_str()));
  EXPECT_FALSE(fs::exists(path("single.conf")));

  // A path that is already gone counts as success, so a cleanup can be repeated. A null pointer is
  // an error of the caller and is logged.
  EXPECT_TRUE(FileUtils::RemoveAll(path("missing").c_str()));

  LogCapture log;
  EXPECT_FALSE(FileUtils::RemoveAll(nullptr));
  EXPECT_TRUE(log.contains("Path can not be null"));
}

// A link is tried both inside the tree and as the path itself. Following either one would empty
// the folder it leads to.
TEST_F(FileUtilsTest, RemoveAllRemovesLinksWithoutFollowingThem) {
  const std::string outside = std::string(kDir) + "/outside";
  root.writeFile(outside + "/precious.conf", "keep\n");
  const std::string top = std::string(kDir) + "/work";
  root.makeDir(top);
  fs::create_directory_symlink(root.path(outside), root.path(top + "/inner-link"));
  fs::create_directory_symlink(root.path(outside), path("top-link"));

  EXPECT_TRUE(FileUtils::RemoveAll(root.path(top).c_str()));
  EXPECT_TRUE(FileUtils::RemoveAll(path("top-link").c_str()));

  EXPECT_FALSE(root.exists(top));
  // symlink_status looks at the link itself, so this is true only when the link is gone and not
  // just its goal.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("top-link"))));
  EXPECT_EQ(root.readFile(outside + "/precious.conf"), "keep\n");
}

// ---- AtomicFile and ReadContent -------------------------------------------------------

TEST_F(FileUtilsTest, AtomicFileReplacesTheTargetOnlyOnCommit) {
  write("target.conf", "old\n");
  {
    AtomicFile file(path("target.conf"));
    file.append("new\n");
    // The appended text is so far only in the temporary file.
    EXPECT_EQ(read("target.conf"), "old\n");
  }
  // The block ended without a commit, so the destructor dropped the new content. This is what lets
  // a writer leave by an exception at any point.
  EXPECT_EQ(read("target.conf"), "old\n");
  EXPECT_TRUE(strayFiles({"target.conf"}).empty());

  {
    AtomicFile file(path("target.conf"));
    file.append("new\n");
    file.commit();
  }
  EXPECT_EQ(read("target.conf"), "new\n");
  EXPECT_TRUE(strayFiles({"target.conf"}).empty());
}

TEST_F(FileUtilsTest, ReadContentReadsWholeFilesOnly) {
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  write("bytes.bin", std::string("a\0b\r\n", 5));
  root.makeDir(std::string(kDir) + "/folder");
  std::string content = "unchanged";
  EXPECT_FALSE(FileUtils::ReadContent(path("missing"), content));
  EXPECT_FALSE(FileUtils::ReadContent(path("folder"), content));
  // A failed read leaves the caller's string alone. A successful one replaces it, unlike ReadAll,
  // which appends.
  EXPECT_EQ(content, "unchanged");
  EXPECT_TRUE(FileUtils::ReadContent(path("bytes.bin"), content));
  EXPECT_EQ(content, std::string("a\0b\r\n", 5));
}

// ---- Descriptors and fresh files ------------------------------------------------

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST_F(FileUtilsTest, FileDescriptorClosesWhatItStillOwns) {
  int kept = -1;
  int moved = -1;
  {
    // The settings folder is opened here, as any open descriptor will do.
    FileDescriptor owner(open(path("").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(owner.valid());
    kept = owner.get();
    FileDescriptor other(open(path("").c_str(), O_RDONLY | O_CLOEXEC));
    moved = other.get();
    // After the move only `target` may close the number. If both objects did, the second close
    // could hit a descriptor that was opened in the meantime under the same number.
    FileDescriptor target(std::move(other));
    EXPECT_FALSE(other.valid());
    EXPECT_EQ(target.get(), moved);
    // release() gives the number away without closing it, so it must still be open after the
    // block.
    EXPECT_EQ(owner.release(), kept);
    EXPECT_FALSE(owner.valid());
    EXPECT_TRUE(isOpen(moved));
  }
  EXPECT_TRUE(isOpen(kept));  // released: the caller closes it
  EXPECT_FALSE(isOpen(moved));
  EXPECT_EQ(close(kept), 0);

  FileDescriptor closing(open(path("").c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = closing.get();
  EXPECT_TRUE(closing.close());
  EXPECT_FALSE(isOpen(fd));
  // Closing twice is harmless, and so is closing an object that never held a descriptor. Since
  // close() can report a failure, a writer can check it before it relies on the file.
  EXPECT_TRUE(closing.close());  // nothing held
  EXPECT_TRUE(FileDescriptor().close());
}

// Whatever is at the name is replaced by a new file of the mode asked for,
// and a file that a planted link names is never written.
TEST_F(FileUtilsTest, CreateFreshNeverWritesThroughWhatIsAtTheName) {
  const std::string victim = path("victim");
  // Each function plants one thing at the name and returns 0 on success, as symlink and link do,
  // so one assertion serves for all. A link to a missing file is included because opening it with
  // O_CREAT would create its goal.
  const std::map<std::string, std::function<int(const std::string&)>> plants{
      {"nothing", [](const std::string&) { return 0; }},
      {"stale file", [this](const std::string&) {
         write("fresh", "stale\n");
         return 0;
       }},
      {"symlink", [&](const std::string& at) { return symlink(victim.c_str(), at.c_str()); }},
      {"dangling symlink", [this](const std::string& at) { return symlink(path("nowhere").c_str(), at.c_str()); }},
      {"hard link", [&](const std::string& at) { return link(victim.c_str(), at.c_str()); }}};
  // The umask would take bits off the mode asked for.
  struct MaskCleared {
    // umask returns the mask that was in force before. The destructor puts it back even when an
    // ASSERT leaves the test early, so later tests are not affected.
    mode_t saved = umask(0);
    ~MaskCleared() { umask(saved); }
  } maskCleared;
  for (const unsigned mode : {0600u, 0644u, 0640u}) {
    for (const auto& [plant, make] : plants) {
      const std::string at = path("fresh");
      write("victim", "precious\n");
      // Removes the file of the pass before. The result is ignored, as there is nothing to remove
      // the first time.
      unlink(at.c_str());
      ASSERT_EQ(make(at), 0) << plant;
      // Starts at a failure on purpose: kNone afterwards shows that the call did set it.
      FreshFileFailure failure = FreshFileFailure::kCreate;
      FileDescriptor fd = FileUtils::CreateFresh(at, mode, &failure);
      ASSERT_TRUE(fd.valid()) << plant;
      EXPECT_EQ(failure, FreshFileFailure::kNone) << plant;
      EXPECT_TRUE(FileUtils::WriteAll(fd.get(), "new\n"));
      EXPECT_TRUE(fd.close());
      struct stat info;
      ASSERT_EQ(lstat(at.c_str(), &info), 0) << plant;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << plant;
      // One link means that this is a new file and not another name of the victim, which the
      // hard-link case would leave.
      EXPECT_EQ(info.st_nlink, 1u) << plant;
      EXPECT_EQ(info.st_mode & 07777, mode) << plant;
      EXPECT_EQ(read("fresh"), "new\n") << plant;
      EXPECT_EQ(read("victim"), "precious\n") << plant;
      EXPECT_FALSE(fs::exists(path("nowhere"))) << plant;
    }
  }
}

// The old name is removed first and the new file created after that, and the report tells which of
// the two steps failed.
TEST_F(FileUtilsTest, CreateFreshReportsTheStepThatFailed) {
  root.makeDir(std::string(kDir) + "/folder");
  const struct {
    const char* name;
    FreshFileFailure step;
    int error;
  } cases[] = {
      {"folder", FreshFileFailure::kRemove, EISDIR},          // cannot be unlinked
      {"missing/fresh", FreshFileFailure::kCreate, ENOENT},  // no folder to create it in
  };
  for (const auto& c : cases) {
    FreshFileFailure failure = FreshFileFailure::kNone;
    // Cleared so that an error left by an earlier call cannot pass for the one expected.
    errno = 0;
    const FileDescriptor fd = FileUtils::CreateFresh(path(c.name), 0644, &failure);
    // Checked before anything else, because other calls may change errno.
    EXPECT_EQ(errno, c.error) << c.name;
    EXPECT_FALSE(fd.valid()) << c.name;
    EXPECT_EQ(failure, c.step) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(path("folder")));
  EXPECT_FALSE(FileUtils::CreateFresh(path("missing/fresh"), 0644).valid());  // no report asked for
}

// With a folder descriptor the name is taken relative to that folder. The link planted there is
// replaced and not followed, and nothing appears one level up.
TEST_F(FileUtilsTest, CreateFreshTakesTheNameInTheGivenFolder) {
  root.makeDir(std::string(kDir) + "/folder");
  write("victim", "precious\n");
  ASSERT_EQ(symlink(path("victim").c_str(), path("folder/fresh").c_str()), 0);
  const FileDescriptor dir(open(path("folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  FileDescriptor fd = FileUtils::CreateFresh("fresh", 0644, nullptr, dir.get());
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(FileUtils::WriteAll(fd.get(), "new\n"));
  EXPECT_TRUE(fd.close());
  EXPECT_EQ(read("folder/fresh"), "new\n");
  EXPECT_EQ(read("victim"), "precious\n");
  EXPECT_FALSE(fs::exists(path("fresh")));
}

// What WriteAll writes, ReadAll reads back whole (more than one read's worth),
// appended to what the string held; a descriptor opened the wrong way fails.
TEST_F(FileUtilsTest, WriteAllAndReadAllMoveEveryByte) {
  // Just over 200000 bytes, more than fits in one read. Counting numbers make a lost or repeated
  // piece visible, and the zero bytes between them show that the length is not taken from a
  // terminator.
  std::string data;
  for (int i = 0; data.size() < 200000; ++i) {
    data += std::to_string(i) + '\0';
  }
  {
    // Opened for writing only, which later makes ReadAll fail with EBADF. The block closes it
    // before the file is opened again for reading.
    FileDescriptor out(open(path("data").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(out.valid());
    EXPECT_TRUE(FileUtils::WriteAll(out.get(), data));
    // Writing nothing is a success and not an error.
    EXPECT_TRUE(FileUtils::WriteAll(out.get(), "", 0));
    std::string unread;
    EXPECT_FALSE(FileUtils::ReadAll(out.get(), unread));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(unread, "");
  }
  FileDescriptor in(open(path("data").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in.valid());
  // Not empty at the start, to show that ReadAll adds to the string. A caller that wants only the
  // file's content has to pass an empty one.
  std::string content = "head";
  EXPECT_TRUE(FileUtils::ReadAll(in.get(), content));
  EXPECT_EQ(content, "head" + data);
  EXPECT_FALSE(FileUtils::WriteAll(in.get(), "x"));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
