/*
 * Turns set operations into runs of the ipset program and takes success from its exit status.
 * Creating and updating validate a record, write it as a restore script to a temporary file and
 * run that; the other calls pass set names as arguments. Each public call records its arguments
 * before it asks for a forced failure, so a call failed on purpose is recorded too. Sets are
 * handled one by one: a bad one is reported and the rest are still processed.
 */
#include "platform/ipset.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "platform/recorder.h"
#include "platform/standin_files.h"

namespace kivo::ipset {
namespace {

using platform::detail::record;
using platform::detail::runQuietly;
using platform::detail::shouldFail;

constexpr int kMacEntries = 3;

// Always under the root prefix: a scratch root without the program makes
// every call fail; nothing falls back to the machine's own program.
std::string ipsetProgram() { return platform::detail::rootedPath("/usr/sbin/ipset"); }

// The kernel set type of a MAC set: "hash:mac", unless the switch for
// kernels without it says "hash:ip".
std::string macSetType() {
  const char* type = std::getenv("KIVO_IPSET_MAC_SET_TYPE");
  return type != nullptr && std::string(type) == "hash:ip" ? "hash:ip" : "hash:mac";
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isMac(const std::string& text) {
  if (text.size() != 17) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // Indexes 2, 5, 8, 11 and 14 are the colon places; the other twelve must be hex digits.
    if (i % 3 == 2 ? text[i] != ':' : !isHex(text[i])) {
      return false;
    }
  }
  return true;
}

// A set name ipset takes, that cannot break a script line.
bool isSetName(const std::string& name) {
  if (name.empty() || name.size() > 26) {  // room for "-tmp" within 31
    return false;
  }
  for (char c : name) {
    // isalnum takes only unsigned char values (or EOF), so a negative char has to be converted
    // first.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool isValid(const Ipset::IpsetData& data) {
  // Zero passes for the three numbers, because setScript then leaves the option out.
  if (data.entryType != kMacEntries || !isSetName(data.name) || data.timeout < 0 || data.hashSize < 0 ||
      data.maxElem < 0) {
    return false;
  }
  for (const std::string& member : data.members) {
    if (!isMac(member)) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> describe(const Ipset::IpsetData& data) {
  std::vector<std::string> fields{data.name};
  fields.insert(fields.end(), data.members.begin(), data.members.end());
  return fields;
}

// "create" line and "add" lines of one set under `name`.
std::string setScript(const std::string& name, const std::string& type, const Ipset::IpsetData& data) {
  std::string script = "create " + name + " " + type;
  if (data.timeout > 0) {
    script += " timeout " + std::to_string(data.timeout);
  }
  if (data.hashSize > 0) {
    script += " hashsize " + std::to_string(data.hashSize);
  }
  if (data.maxElem > 0) {
    script += " maxelem " + std::to_string(data.maxElem);
  }
  script += "\n";
  // The members are MAC texts, so a set of the other type is created empty.
  if (type == "hash:mac") {
    for (const std::string& member : data.members) {
      script += "add " + name + " " + member + "\n";
    }
  }
  return script;
}

// Runs `script` with "ipset restore"; true when every line succeeded.
bool restore(const std::string& script) {
  const char* folder = std::getenv("TMPDIR");
  std::string path = std::string(folder != nullptr && folder[0] != '\0' ? folder : "/tmp") + "/kivo-ipset-XXXXXX";
  // mkstemp replaces the X's in place, so `path` holds the real file name from here on.
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    return false;
  }
  close(fd);
  bool ok = false;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << script;
    // Closing flushes the buffer, so a write that fails late, as on a full disk, shows in the
    // stream state read next.
    out.close();
    ok = static_cast<bool>(out);
  }
  ok = ok && runQuietly({ipsetProgram(), "-file", path, "restore"}) == 0;
  // Reached after a failed write or run as well, so no script file stays behind.
  unlink(path.c_str());
  return ok;
}

// "-t" lists the header without the members, which keeps the check cheap for a large set.
bool exists(const std::string& name) { return runQuietly({ipsetProgram(), "list", "-t", name}) == 0; }

}  // namespace

std::vector<bool> Ipset::isExist(const std::vector<std::string>& names) {
  record("Ipset::isExist", names);
  std::vector<bool> flags(names.size(), false);
  if (shouldFail("Ipset::isExist")) {
    return flags;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // A name that isSetName refuses counts as absent, without a program run.
    flags[i] = isSetName(names[i]) && exists(names[i]);
  }
  return flags;
}

std::vector<std::string> Ipset::create(const std::vector<IpsetData>& data, NameType type) {
  std::vector<std::string> recorded{std::to_string(static_cast<int>(type))};
  for (const IpsetData& set : data) {
    const std::vector<std::string> fields = describe(set);
    recorded.insert(recorded.end(), fields.begin(), fields.end());
  }
  record("Ipset::create", recorded);
  std::vector<std::string> failed;
  const bool forced = shouldFail("Ipset::create");
  const std::string kernelType = type == NameType::HashMac ? macSetType() : "hash:ip";
  for (const IpsetData& set : data) {
    // Evaluated left to right: restore runs only for a valid set of a known name type when no
    // failure is forced.
    if (forced || !isValid(set) || (type != NameType::HashMac && type != NameType::HashIp) ||
        !restore(setScript(set.name, kernelType, set))) {
      failed.push_back(set.name);
    }
  }
  return failed;
}

bool Ipset::update(const std::vector<IpsetData>& data) {
  std::vector<std::string> recorded;
  for (const IpsetData& set : data) {
    const std::vector<std::string> fields = describe(set);
    recorded.insert(recorded.end(), fields.begin(), fields.end());
  }
  record("Ipset::update", recorded);
  if (shouldFail("Ipset::update")) {
    return false;
  }
  bool ok = true;
  for (const IpsetData& set : data) {
    if (!isValid(set)) {
      ok = false;
      continue;
    }
    const std::string staging = set.name + "-tmp";
    runQuietly({ipsetProgram(), "-q", "destroy", staging});  // left over by an interrupted update
    // For a set "guests" the script fills "guests-tmp", swaps the two and destroys "guests-tmp",
    // which by then holds the old members. The swap stands after the last "add", so a member that
    // fails ends the run before the live set changes.
    const std::string script = setScript(staging, macSetType(), set) + "swap " + staging + " " + set.name + "\n" +
                               "destroy " + staging + "\n";
    if (!restore(script)) {
      // The failed script may have created the staging set already; whether this removal succeeds
      // does not matter.
      runQuietly({ipsetProgram(), "-q", "destroy", staging});
      ok = false;
    }
  }
  return ok;
}

bool Ipset::swap(const std::string& first, const std::string& second) {
  record("Ipset::swap", {first, second});
  if (shouldFail("Ipset::swap")) {
    return false;
  }
  return isSetName(first) && isSetName(second) && runQuietly({ipsetProgram(), "swap", first, second}) == 0;
}

bool Ipset::remove(const std::vector<std::string>& names) {
  record("Ipset::remove", names);
  if (shouldFail("Ipset::remove")) {
    return false;
  }
  bool ok = true;
  for (const std::string& name : names) {
    // `ok` stands last so that an earlier failure does not short-circuit the destroy of the later
    // names.
    ok = isSetName(name) && runQuietly({ipsetProgram(), "destroy", name}) == 0 && ok;
  }
  return ok;
}

}  // namespace kivo::ipset
