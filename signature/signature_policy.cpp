/*
 * Changes class, signature and filter policies in two places that must agree: the database tables
 * and the rule files of the signature folder. A signature or filter change checks its input, finds
 * the raw rule, opens a ChangeScope, writes the policy rows, regenerates the rule copies and
 * commits. The scope pairs one database transaction with backups of the rule files, so a failure
 * takes both back. Nested scopes share the manager's changeDepth, fileSnapshots, changeGuard and
 * changeFailed, and the outermost one decides. Backups and a state file left on disk by a killed
 * process are settled before the next outermost change begins.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "db/transaction.h"
#include "db/transaction_status.h"
#include "platform/klibc.h"
#include "ruleset/classification_info.h"
#include "ruleset/rule_parser.h"
#include "signature/signature_manager.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/policy_input.h"
#include "utils/signature_utils.h"
#include "utils/time_utils.h"

namespace KIVO::IPS::Signature {

using Utils::RuleParser;
using Utils::SignatureUtils;

namespace {

using PolicyInput::kFirstCopySid;
// Starting size only: reading a section may grow the table.
constexpr int kSectionTableSize = 1024;

// The order in which setPolicy applies the actions within one class. The order cannot change the
// outcome, because setPolicy refuses a request that gives one sid two different actions.
const char* const kSignatureActions[] = {"alert", "drop", "disabled"};

// One hook for the whole process, not one per manager; null means that no step is reported.
SignatureManager::ChangeStepHook changeStepHook = nullptr;

// With the plain classtype file these names make up the four files of a class, for example others,
// others_modified, others_filter and others_addition. beginChange() lists the same suffixes to
// take its backups, so a further kind of file has to be added there too or a failed change would
// not restore it.
std::string modifiedFile(const std::string& classtype) { return classtype + "_modified"; }
std::string filterFile(const std::string& classtype) { return classtype + "_filter"; }
std::string additionFile(const std::string& classtype) { return classtype + "_addition"; }

using PolicyInput::isSignatureAction;

// ---- Input checks --------------------------------------------------------------

void requirePolicyAction(const std::string& action) {
  if (!PolicyInput::isPolicyAction(action)) {
    KIVO_LOG_ERR("Bad action for signature [%s]", action.c_str());
    throw IPSParamException("Bad action for signature");
  }
}

void requireSignatureAction(const std::string& action) {
  if (!isSignatureAction(action)) {
    KIVO_LOG_ERR("Bad action for signature [%s]", action.c_str());
    throw IPSParamException("Bad action for signature");
  }
}

void requireClassAction(const std::string& action) {
  if (!PolicyInput::isClassAction(action)) {
    KIVO_LOG_ERR("Get unknown class action from %s", action.c_str());
    throw IPSParamException("Unexpected class action");
  }
}

void requireAddress(const std::string& address) {
  if (!PolicyInput::isPolicyAddress(address)) {
    KIVO_LOG_ERR("Invalid IP address [%s]", address.c_str());
    throw IPSParamException("Invalid IP address");
  }
}

// Takes any positive sid, the sid of a generated copy included; callers then map it to the raw
// signature. requireRawSid() is the stricter check for sids that must already be raw.
void requireSid(int sid) {
  if (sid <= 0) {
    KIVO_LOG_ERR("Invalid signature id %d", sid);
    throw IPSParamException("Invalid signature id");
  }
}

// For the class-wide calls, which use the given sids directly as raw sids without mapping them
// first.
void requireRawSid(int sid) {
  if (!PolicyInput::isRawSid(sid)) {
    KIVO_LOG_ERR("Invalid signature id %d", sid);
    throw IPSParamException("Invalid signature id");
  }
}

void requireComment(const std::string& comment) {
  if (!PolicyInput::isPolicyComment(comment)) {
    KIVO_LOG_ERR("Comment is not printable text of at most %zu characters", PolicyInput::kMaxCommentCharacters);
    throw IPSParamException("Invalid comment");
  }
}

// A class name is looked up as given; a NUL would cut it short.
void requireClassName(const std::string& className) {
  if (!DBPolicy::isStorableText(className, 0)) {
    KIVO_LOG_ERR("Class name is not text");
    throw IPSParamException("Invalid class name");
  }
}

std::string signatureFile(const std::string& name) {
  return Utils::resolvePath(Paths::kSignatureDir) + "/" + name;
}

// Checks form only and reads no table, so callers run it before they look up the rule or open a
// change.
void requireSignaturePolicyInput(const SignaturePolicy& policy) {
  requireSid(policy.sid);
  requirePolicyAction(policy.action);
  requireComment(policy.comment);
}

void requireFilterInput(const FilterPolicy& filter) {
  requireSid(filter.sid);
  requirePolicyAction(filter.action);
  requireAddress(filter.ip_src);
  requireAddress(filter.ip_dst);
  requireComment(filter.comment);
}

// The action the signature table shows for a signature under a policy:
// "unchange" leaves the raw rule's own.
std::string signatureTableAction(const std::string& policyAction, const _rule_info& rule) {
  // With a raw rule that alerts, "drop" shows as drop, while "unchange" shows as the alert of the
  // rule.
  return policyAction == "unchange" ? SignatureUtils::getRuleAction(rule.action) : policyAction;
}

// The policy as stored: under the raw sid of `rule`, with its message and
// classtype.
template <typename Policy>
Policy storedUnder(const _rule_info& rule, const Policy& policy) {
  Policy stored = policy;
  // rule.sid is text, and std::stoi throws if it is not a number. Callers build the stored policy
  // before opening a ChangeScope, so such a failure has nothing to undo.
  stored.sid = std::stoi(rule.sid);
  stored.name = DBPolicy::fitName(rule.msg);
  stored.class_name = rule.classtype;
  return stored;
}

// Compares the addresses as text: two spellings of one address count as different. An empty
// address equals only another empty one.
bool sameAddresses(const FilterPolicy& a, const FilterPolicy& b) {
  return a.ip_src == b.ip_src && a.ip_dst == b.ip_dst;
}

// ---- The "policy" array of setPolicy ------------------------------------------------

struct ClassRequest {
  std::string className;
  std::string classAction;
  // Result of toClassAction(): 1 and 2 set a class policy, 3 leaves the class as it is; 0 is
  // refused before the request is kept.
  int classCode = 0;
  std::map<std::string, std::set<int>> sidsByAction;  // "alert", "drop", "disabled"
  std::set<int> sids;                                 // every sid listed, skipped ones included
  // Stays -1 until the class has been looked up during the checks.
  int classId = -1;
  // Raw rules by sid, fetched while checking, so that applying the request can use at() for each
  // listed sid.
  std::map<int, _rule_info> rules;
};

// Logs the offending element in full but throws a fixed message. Being noreturn, it lets
// requireMember() go on as if the member exists.
[[noreturn]] void refusePolicy(const char* what, const Json::Value& element) {
  KIVO_LOG_ERR("Invalid policy (%s): %s", what, element.toStyledString().c_str());
  throw IPSParamException("Invalid policy");
}

// The result refers into `object`, so it is valid only as long as the request itself. The
// isObject() test comes first because isMember() may not be asked of, say, a number or a string.
const Json::Value& requireMember(const Json::Value& object, const char* key) {
  if (!object.isObject() || !object.isMember(key)) {
    refusePolicy(key, object);
  }
  return object[key];
}

}  // namespace

// ---- All-or-nothing changes ------------------------------------------------------------

void SignatureManager::setChangeStepHook(ChangeStepHook hook) { changeStepHook = hook; }

// Reports a named point of a change to the hook. The steps run "begun", "before commit",
// "committed", "done"; a nested change reports just "begun", since its commit returns early.
void SignatureManager::reachChangeStep(const char* step) {
  if (changeStepHook != nullptr) {
    changeStepHook(step);
  }
}

// Ties a change to a C++ scope: leaving it without commit(), by an exception or an early return,
// abandons the change. Scopes may nest on one manager, and then only the outermost commit makes
// anything permanent.
class SignatureManager::ChangeScope {
 public:
  // When beginChange() throws, this object was never constructed and its destructor does not run;
  // beginChange() therefore has to undo its own partial work.
  ChangeScope(SignatureManager& manager, const std::set<std::string>& classtypes) : manager_(manager) {
    manager_.beginChange(classtypes);
  }
  ~ChangeScope() {
    if (!done_) {
      manager_.abandonChange();
    }
  }
  // A copy would end the same change a second time and upset the depth count.
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;
  void commit() {
    // Set before the call, because commitChange() abandons the change itself when the transaction
    // fails to commit. Setting it afterwards would make the destructor abandon it again.
    done_ = true;
    manager_.commitChange();
  }

 private:
  SignatureManager& manager_;
  bool done_ = false;
};

namespace {

// ---- Undo state on disk ----------------------------------------------------------------
//
// While a change is open, its process keeps in the signature folder, for
// every file the change may touch, a hard link to the file as it was (a
// copy where no link can be made) named ".undo.<pid>.<file>", and the state
// file ".undo.<pid>": the id of the change's transaction and,
// per file, whether it existed, the inode of what holds its old content and
// its old size. The state file is written before the first change and
// removed only after that transaction committed, so a process killed in
// between leaves a state that tells what to do: the transaction committed
// (the files are the new ones, as the tables are) or not (the tables hold
// the old state: the files go back to it).

struct UndoEntry {
  // File name within the signature folder, without a path.
  std::string name;
  bool present = false;
  // Inode of the backup. For a hard link this is also the inode of the original file, which is how
  // putBack() tells a file that was only appended to from one that was replaced.
  unsigned long long inode = 0;
  // Size in bytes before the change; whatever lies beyond it was appended by the change.
  unsigned long long size = 0;
};

struct UndoState {
  // Id of the database transaction as text, used to ask the server how that transaction ended.
  std::string transaction;
  std::vector<UndoEntry> entries;
};

// Shared start of state and backup names; what follows the prefix tells the two apart, see
// isUndoStateName().
constexpr char kUndoPrefix[] = ".undo.";

std::string undoStatePath(long pid) { return signatureFile(kUndoPrefix + std::to_string(pid)); }

std::string undoBackupPath(long pid, const std::string& name) {
  return signatureFile(kUndoPrefix + std::to_string(pid) + "." + name);
}

// A state name has nothing but digits after the prefix: ".undo.412" is a state, ".undo.412.others"
// is a backup, and ".undo." alone is neither.
bool isUndoStateName(const std::string& name) {
  const size_t prefix = std::strlen(kUndoPrefix);
  return name.size() > prefix && name.compare(0, prefix, kUndoPrefix) == 0 &&
         name.find_first_not_of("0123456789", prefix) == std::string::npos;
}

// Writes one line per file: presence flag, inode, size, name. A file of 2048 bytes with inode 77
// gives "file 1 77 2048 others_modified", and one that did not exist gives "file 0 0 0
// others_filter" when its numbers were left at zero. readUndoState() reads the fields in this
// order, so both must change together.
std::string undoStateText(const std::string& transaction, const std::vector<UndoEntry>& entries) {
  std::string text = "transaction " + transaction + "\n";
  for (const UndoEntry& entry : entries) {
    text += "file " + std::string(entry.present ? "1" : "0") + " " + std::to_string(entry.inode) + " " +
            std::to_string(entry.size) + " " + entry.name + "\n";
  }
  return text;
}

// Accepts a state only as a whole: one bad line makes it throw, because putting back just the
// files that could be read would leave the class half restored. A missing or empty file has no
// first line and is refused in the same way.
UndoState readUndoState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  UndoState state;
  std::string line;
  bool sound = static_cast<bool>(std::getline(in, line)) && line.rfind("transaction ", 0) == 0;
  if (sound) {
    state.transaction = line.substr(std::strlen("transaction "));
  }
  while (sound && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    // Neither 0 nor 1, so a flag that could not be read does not pass for a valid one.
    int present = -1;
    UndoEntry entry;
    // The name is checked as well, since it becomes part of a path that putBack() may remove,
    // rename over or truncate.
    sound = fields >> word >> present >> entry.inode >> entry.size >> entry.name && word == "file" &&
            (present == 0 || present == 1) && isValidClasstypeName(entry.name);
    entry.present = present == 1;
    state.entries.push_back(entry);
  }
  if (!sound || in.bad()) {
    KIVO_LOG_ERR("Unreadable undo state %s", path.c_str());
    throw IPSSystemException("Unreadable undo state of a policy change");
  }
  return state;
}

// Puts one file back as it was before the change: removed when it did not
// exist; cut back to its old size when it is still the old inode (appends
// only add to its end); otherwise the old inode renamed back over it.
// Repeating it after a partial run gives the same result. False (logged)
// when the file cannot be put back.
bool putBack(const UndoEntry& entry, const std::string& backup) {
  const std::string path = signatureFile(entry.name);
  if (!entry.present) {
    // A file that is already gone counts as put back, which is what allows a second run after a
    // partial one.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      KIVO_LOG_ERR("Failed to remove %s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }
  struct stat info {};
  // Appending keeps the inode, while replacing the file by rename gives the path a new one. If the
  // backup had to be a copy, its inode differs from the start and the copy is moved into place.
  // After that move the inodes match, so a repeated run skips the rename and does not miss the
  // backup, which is gone by then.
  const bool same = lstat(path.c_str(), &info) == 0 && info.st_ino == entry.inode;
  if (!same && rename(backup.c_str(), path.c_str()) != 0) {
    KIVO_LOG_ERR("Failed to restore %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // Needed after the rename too. Say a file of 1000 bytes grows to 1200 and is then replaced: the
  // linked backup shares the old inode and holds 1200 bytes as well, so it has to be cut back to
  // 1000.
  if (truncate(path.c_str(), static_cast<off_t>(entry.size)) != 0) {
    KIVO_LOG_ERR("Failed to restore %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Lists states and backups of all processes, in directory order. A signature folder that does not
// exist yet gives an empty list; other listing errors throw, so that leftovers are not taken for
// absent.
std::vector<std::string> undoNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(Utils::resolvePath(Paths::kSignatureDir), error)) {
    const std::string name = item.path().filename().string();
    if (name.rfind(kUndoPrefix, 0) == 0) {
      names.push_back(name);
    }
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    KIVO_LOG_ERR("Failed to list the signature folder: %s", error.message().c_str());
    throw IPSSystemException("Failed to list the signature folder");
  }
  return names;
}

// Removes the undo files `names`, the state files first (backups without
// their state are only removed). False (logged) when a state file stays.
bool removeUndoFiles(const std::vector<std::string>& names) {
  // Becomes false only for a state file that stays. A backup that stays does not count, because
  // without its state nothing will be restored from it.
  bool removed = true;
  // Two passes over the same list, states first. Were the backups removed first, an interruption
  // in between would leave a state pointing at backups that no longer exist.
  for (const bool states : {true, false}) {
    for (const std::string& name : names) {
      if (isUndoStateName(name) != states) {
        continue;
      }
      const std::string path = signatureFile(name);
      if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        KIVO_LOG_ERR("Failed to remove %s: %s", path.c_str(), std::strerror(errno));
        removed = removed && !states;
      }
    }
  }
  return removed;
}

// The rule files cannot be brought back in step with the tables from what
// is left: they are rebuilt from the tables instead, as when the signature
// database was never built, by the engine start or before the engine next
// takes them. Throws IPSSystemException when the build marker cannot be
// removed.
void requireRebuild(const std::string& why) {
  KIVO_LOG_ERR("%s: the rule files will be rebuilt from the tables", why.c_str());
  const std::string built = Utils::resolvePath(Paths::kBuildSignatureDatabaseMarker);
  // A marker that is already missing is the wanted result, so ENOENT is not an error.
  if (unlink(built.c_str()) != 0 && errno != ENOENT) {
    KIVO_LOG_ERR("Failed to remove %s: %s", built.c_str(), std::strerror(errno));
    throw IPSSystemException("Failed to delete " + built);
  }
}

// Deals with the undo state that killed changes left (writers are
// serialised by the update lock, so none belongs to a change in progress):
// the files of a change whose transaction did not commit are put back,
// those of a committed one are kept; then every undo file goes. A state
// that cannot be used (unreadable, a transaction the server does not know
// or will not tell, files that cannot be put back, a state file that
// cannot be removed) leads to a rebuild from the tables (requireRebuild())
// and never to a refusal. Throws, leaving the state for the next try,
// IPSSystemException when a transaction is still open on the server after
// the wait, and IPSDataBaseException when the connection to the server is
// lost.
void rollBackLeftovers(const std::vector<std::string>& names, const DBBase& db) {
  // Reason for a rebuild, empty while none is needed. It is acted on after the loop, so one
  // unusable state does not keep the others from being handled; with several problems the last
  // reason is logged.
  std::string unusable;
  for (const std::string& name : names) {
    if (!isUndoStateName(name)) {
      continue;
    }
    const std::string path = signatureFile(name);
    UndoState state;
    long pid = 0;
    try {
      state = readUndoState(path);
      pid = std::stol(name.substr(std::strlen(kUndoPrefix)));
    } catch (const std::exception& e) {
      KIVO_LOG_ERR("Undo state %s cannot be used: %s", path.c_str(), e.what());
      // Skips just the restoring: the name is still in `names`, so the state file is removed with
      // the others below and does not come up again.
      unusable = "Unreadable undo state of a policy change";
      continue;
    }
    TransactionOutcome outcome = TransactionOutcome::Unknown;
    try {
      // A killed process may have died just before or just after its commit, and the files alone
      // cannot show which. The transaction's outcome decides whether the old or the new files
      // match the tables.
      outcome = settledTransactionOutcome(db, state.transaction);
    } catch (const IPSDataBaseException&) {
      // A lost connection says nothing about the transaction, so the state is kept for a later
      // try. If the connection still works, the server has refused the question, and asking again
      // would not help.
      if (!db.isConnected()) {
        throw;
      }
      // Refused (a transaction id of another cluster, as after the
      // database was made afresh): as unknown.
    } catch (const IPSParamException&) {
    }
    switch (outcome) {
      case TransactionOutcome::InProgress:
        KIVO_LOG_ERR("Transaction %s of an interrupted policy change is still open", state.transaction.c_str());
        // Leaves before removeUndoFiles(), so all undo files stay. States already put back in this
        // loop are simply handled again next time, which putBack() allows.
        throw IPSSystemException("An interrupted policy change is still open");
      case TransactionOutcome::Committed:
        // Tables and files both hold the new state here; only the cleanup was interrupted.
        KIVO_LOG_WARN("Policy change of process %ld was interrupted after its commit: its rule files stay", pid);
        break;
      case TransactionOutcome::Unknown:
        KIVO_LOG_ERR("Outcome of the interrupted policy change of process %ld is unknown", pid);
        unusable = "Unknown outcome of an interrupted policy change";
        break;
      case TransactionOutcome::Aborted: {
        KIVO_LOG_WARN("Policy change of process %ld was interrupted: its rule files are put back", pid);
        bool whole = true;
        for (const UndoEntry& entry : state.entries) {
          // putBack() stands on the left of && so that it runs for every entry, even after one has
          // failed.
          whole = putBack(entry, undoBackupPath(pid, entry.name)) && whole;
        }
        if (!whole) {
          unusable = "Failed to roll back an interrupted policy change";
        }
        break;
      }
    }
  }
  // Comes after all states are settled, because the backups are still needed until then. A state
  // that stays could roll files back later, over newer changes, hence the rebuild.
  if (!removeUndoFiles(names)) {
    unusable = "Failed to remove the undo state of a policy change";
  }
  if (!unusable.empty()) {
    requireRebuild(unusable);
  }
}

}  // namespace

// Settles leftovers outside a change. It uses a connection of its own, and opens it only when undo
// files exist.
void SignatureManager::rollBackInterruptedChange() {
  const std::vector<std::string> names = undoNames();
  if (names.empty()) {
    return;
  }
  DBBase db;
  if (!db.connect()) {
    KIVO_LOG_ERR("Failed to connect to the database to roll back an interrupted policy change");
    throw IPSDataBaseException("Failed to connect to database");
  }
  rollBackLeftovers(names, db);
}

// Drops the undo files without asking for transaction outcomes or restoring anything. That is
// right only where the rule files are rebuilt from the tables anyway, since whatever the
// interrupted change left in them is then replaced.
void SignatureManager::discardInterruptedChange() {
  const std::vector<std::string> names = undoNames();
  if (names.empty()) {
    return;
  }
  KIVO_LOG_WARN("Undo state of an interrupted policy change dropped: the rule files are rebuilt");
  removeUndoFiles(names);
}

// Opens a change, or joins the one already open, and backs up the four files of each given class.
// A nested call may name further classes; their files join the outer change and are restored with
// it.
void SignatureManager::beginChange(const std::set<std::string>& classtypes) {
  if (changeDepth == 0) {
    fileSnapshots.clear();
    changeFailed = false;
    // Has to come before the snapshots below: otherwise the files a killed change left half
    // written would be recorded as the good old state.
    rollBackLeftovers(undoNames(), policyDb);
    changeGuard.emplace(policyDb, "BEGIN");
    try {
      // The id goes into the state file, so it must be known before the first backup is described
      // there.
      changeTransaction = currentTransactionId(policyDb);
    } catch (...) {
      // The depth is still 0 here, so no abandonChange() will follow; the transaction just opened
      // has to be ended by hand.
      changeGuard.reset();
      throw;
    }
  }
  // Counted before the try block, so that abandonChange() in its handler takes back exactly this
  // level.
  ++changeDepth;
  // From here on a failure undoes what this change did so far.
  try {
    bool added = false;
    for (const std::string& classtype : classtypes) {
      // The empty suffix stands for the file with the raw rules.
      for (const char* suffix : {"", "_modified", "_filter", "_addition"}) {
        const std::string name = classtype + suffix;
        const std::string path = signatureFile(name);
        // The enclosing change already holds the content from before its own first write. A second
        // snapshot would record that change's edits as the old state.
        if (fileSnapshots.count(path) != 0) {
          continue;
        }
        FileSnapshot& snapshot = fileSnapshots[path];
        snapshot.name = name;
        added = true;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
          // A missing file is a known old state: undoing the change removes whatever was created
          // there. Any other error leaves the old state unknown, and the file is then neither
          // recorded in the undo state nor touched by a rollback.
          snapshot.readable = errno == ENOENT;
          continue;
        }
        // lstat() does not follow links, so a symbolic link, like a directory, ends here without a
        // backup.
        if (!S_ISREG(info.st_mode)) {
          continue;
        }
        snapshot.present = true;
        snapshot.size = static_cast<unsigned long long>(info.st_size);
        snapshot.backup = undoBackupPath(getpid(), name);
        // An old backup of the same name would make both link() and copy_file() fail.
        unlink(snapshot.backup.c_str());
        std::error_code error;
        // The link costs no copying, but it shares its content with the original. Rule files may
        // therefore be appended to or replaced by rename; overwriting one in place would change
        // the backup with it. The copy serves where links cannot be made.
        if (link(path.c_str(), snapshot.backup.c_str()) != 0 &&
            !std::filesystem::copy_file(path, snapshot.backup, error)) {
          KIVO_LOG_ERR("Failed to keep %s aside: %s", path.c_str(), error.message().c_str());
          throw IPSSystemException("Failed to keep a rule file aside");
        }
        struct stat kept {};
        if (lstat(snapshot.backup.c_str(), &kept) != 0) {
          KIVO_LOG_ERR("Failed to keep %s aside: %s", path.c_str(), std::strerror(errno));
          throw IPSSystemException("Failed to keep a rule file aside");
        }
        // Taken from the backup rather than from `info`, as the two differ when the backup is a
        // copy.
        snapshot.inode = kept.st_ino;
        // Set last, once the backup exists and its inode is known: writeUndoState() and
        // abandonChange() use readable snapshots only.
        snapshot.readable = true;
      }
    }
    // Must be on disk before the caller's first write to a rule file. A nested change whose files
    // are all covered already needs no new state.
    if (added) {
      writeUndoState();
    }
  } catch (...) {
    abandonChange();
    throw;
  }
  reachChangeStep("begun");
}

// Writes the complete state each time, the files of enclosing changes included, because it takes
// the place of the one written before for this process.
void SignatureManager::writeUndoState() {
  std::vector<UndoEntry> entries;
  for (const auto& [path, snapshot] : fileSnapshots) {
    // Leaving these files out keeps a later rollback from guessing at a content that was never
    // saved.
    if (snapshot.readable) {
      entries.push_back({snapshot.name, snapshot.present, snapshot.inode, snapshot.size});
    }
  }
  Utils::AtomicFile state(undoStatePath(getpid()));
  state.append(undoStateText(changeTransaction, entries));
  state.commit();
}

// Gives up the means to undo, so it may run only after the commit or after every file was put
// back. It must not throw, as abandonChange() calls it from the destructor of ChangeScope.
void SignatureManager::releaseSnapshots() noexcept {
  // The state first: backups without it are only removed.
  unlink(undoStatePath(getpid()).c_str());
  for (const auto& [path, snapshot] : fileSnapshots) {
    // A file that did not exist has no backup path.
    if (!snapshot.backup.empty()) {
      unlink(snapshot.backup.c_str());
    }
  }
  fileSnapshots.clear();
}

// Only the outermost commit reaches the database; an inner one just lowers the depth, and its work
// still depends on the outer change.
void SignatureManager::commitChange() {
  if (changeDepth > 1) {
    --changeDepth;
    return;
  }
  // An inner change was abandoned and the caller carried on regardless. Its rows and files were
  // not taken back separately, so the whole change has to fail.
  if (changeFailed) {
    abandonChange();
    throw IPSSystemException("Failed to apply policy change");
  }
  reachChangeStep("before commit");
  // The commit point of policy rows, generated copies and actions alike;
  // the undo state stays until it is passed.
  try {
    // If this throws, the handler puts the old files back to match the rows that were not stored.
    changeGuard->commit();
  } catch (...) {
    abandonChange();
    throw;
  }
  reachChangeStep("committed");
  // Ends the guard before the depth returns to 0, since the next beginChange() places a new one
  // here.
  changeGuard.reset();
  changeDepth = 0;
  releaseSnapshots();
  reachChangeStep("done");
}

// Takes back the whole change at the outermost level; an inner call only marks it as failed and
// lowers the depth. It reports nothing to its caller, because it runs during exception handling
// and in a destructor.
void SignatureManager::abandonChange() noexcept {
  // Set before the depth is tested, so that it outlives an inner scope and stops the outer
  // commitChange().
  changeFailed = true;
  if (changeDepth > 1) {
    --changeDepth;
    return;
  }
  changeDepth = 0;
  // Ends the transaction uncommitted, so the rows return to their old state before the files
  // follow.
  changeGuard.reset();
  bool whole = true;
  for (const auto& [path, before] : fileSnapshots) {
    if (before.readable) {
      whole = putBack({before.name, before.present, before.inode, before.size}, before.backup) && whole;
    }
  }
  if (!whole) {
    // The undo state stays: the next operation or start tries again.
    KIVO_LOG_ERR("Rule files of a failed policy change were not all put back");
    // Forgets the snapshots in memory only. Had releaseSnapshots() been called instead, the
    // backups needed for another try would be deleted.
    fileSnapshots.clear();
    return;
  }
  releaseSnapshots();
}

// Asks whether the ruleset still carries the signature, which may be gone while its policy row
// remains. A missing class file means no; the parser is not asked then.
bool SignatureManager::hasRuleLine(const std::string& classtype, int sid) {
  if (KLIBCFileExist(signatureFile(classtype).c_str()) == 0) {
    return false;
  }
  RuleParser parser;
  return parser.isRuleExist(classtype, std::set<int>{sid}).at(sid);
}

// Requires exactly one line per sid in the raw rule file, since a policy disables that line and
// puts a copy in its place. Throws for a sid with no line or with several, and for a file that
// cannot be read.
void SignatureManager::requireRuleLines(const std::string& classtype, const std::set<int>& sids) {
  std::map<int, int> lines;
  if (KLIBCFileExist(signatureFile(classtype).c_str()) != 0) {
    RuleParser parser;
    std::list<_rule_info> rules;
    if (!parser.parseSignature(classtype, rules)) {
      KIVO_LOG_ERR("Failed to read rule file %s", classtype.c_str());
      throw IPSSystemException("Failed to open rule file");
    }
    for (const _rule_info& rule : rules) {
      int sid = 0;
      try {
        sid = std::stoi(rule.sid);
      } catch (const std::exception&) {
        // A rule whose sid is not a number cannot be one of those asked for, so it does not spoil
        // the check for the rest.
        continue;
      }
      if (sids.count(sid) != 0) {
        ++lines[sid];
      }
    }
  }
  for (const int sid : sids) {
    // operator[] yields 0 for a sid that was not seen, so a missing rule file makes the first sid
    // fail here.
    if (lines[sid] == 0) {
      KIVO_LOG_ERR("Signature %d is no longer in the ruleset (%s)", sid, classtype.c_str());
      throw IPSDataBaseNotFoundException("Failed to find signature");
    }
    if (lines[sid] > 1) {
      KIVO_LOG_ERR("Signature %d has %d lines in %s", sid, lines[sid], classtype.c_str());
      throw IPSParamException("Signature line is not unique");
    }
  }
}

// ---- Shared steps ------------------------------------------------------------------------

SignaturePolicy SignatureManager::signaturePolicyOrUnchanged(int rawSid) {
  // Its default action is "unchange", so a signature that has filters but no policy keeps the
  // action of its raw rule.
  SignaturePolicy policy;
  policy.sid = rawSid;
  if (!policyDb.isSignaturePolicyExist(policy)) {
    KIVO_LOG_DEBUG("Not found signature policy, set unchanged policy");
    return policy;
  }
  return policyDb.getSignaturePolicy(rawSid);
}

// Brings the main copy and the addition copies in line with a policy and its filters. `existing`
// must have been read for this rule before the call: it decides between making a first copy and
// revising the present one. Runs inside an open change, as it writes rule files.
void SignatureManager::refreshCopies(const _rule_info& rule, const std::vector<ModifiedSignature>& existing,
                                     const SignaturePolicy& policy, const std::vector<FilterPolicy>& filters) {
  if (existing.empty()) {
    RuleParser parser;
    // The raw line is switched off as its copy is added; with both in force the same traffic would
    // match twice.
    requireRuleFileWritten(parser, parser.disableRule(rule.classtype, std::stoi(rule.sid)));
    addModifiedSignatureRule(rule, policy, filters);
  } else {
    // Revises the copy in place of adding another, so repeated policy changes do not pile up
    // copies.
    updateModifiedSignatureRule(rule, existing.front(), policy, filters);
  }
  updateAdditionSignatureRule(rule, policy, filters);
}

// Reads the filters back from the table, so the caller has to add or delete the filter row first.
void SignatureManager::refreshFilteredCopies(const _rule_info& rule, const std::vector<ModifiedSignature>& existing) {
  const int rawSid = std::stoi(rule.sid);
  const std::vector<FilterPolicy> filters = policyDb.listFilterPolicyBySid(rawSid);
  refreshCopies(rule, existing, signaturePolicyOrUnchanged(rawSid), filters);
  // The remaining filters all have their copies rewritten, not just the one that changed.
  if (!filters.empty()) {
    rewriteFilterCopies(rule, filters);
  }
}

// ---- Class policies ------------------------------------------------------------------------

void SignatureManager::setClassPolicy(const ClassPolicy& policy) {
  requireClassAction(policy.action);
  requireComment(policy.comment);
  requireClassName(policy.class_name);
  // The id is not used: the lookup is there to turn away a class that is not known.
  signatureDb.getSignatureClassId(policy.class_name);
  if (policyDb.isClassPolicyExist(policy)) {
    policyDb.updateClassPolicy(policy);
    return;
  }
  policyDb.addClassPolicy(policy);
}

// Unlike setClassPolicy(), does not look for an existing row and goes straight to adding one.
void SignatureManager::addClassPolicy(const ClassPolicy& policy) {
  requireClassAction(policy.action);
  requireComment(policy.comment);
  requireClassName(policy.class_name);
  signatureDb.getSignatureClassId(policy.class_name);
  policyDb.addClassPolicy(policy);
}

void SignatureManager::deleteClassPolicy(const ClassPolicy& policy) {
  requireClassName(policy.class_name);
  signatureDb.getSignatureClassId(policy.class_name);
  policyDb.deleteClassPolicy(policy);
}

// Combines two sources: a class policy in the table outranks the "enabled" entry of
// signature.conf. With "enabled = no" in the file and a policy "enabled" the result is true. The
// file has to exist and be readable even when a policy decides.
bool SignatureManager::isClassEnabled(const std::string& classtype) {
  requireClassName(classtype);
  PKLIBSZHASH table = KLIBCSzHashAlloc(kSectionTableSize);
  if (table == nullptr) {
    KIVO_LOG_ERR("Failed to allocate memory");
    throw IPSSystemException("Failed to allocate memory");
  }
  // The section read may grow the table; the guard frees whatever it holds.
  const auto release = [](PKLIBSZHASH* held) { KLIBCSzHashFree(*held); };
  std::unique_ptr<PKLIBSZHASH, decltype(release)> guard(&table, release);

  const std::string path = Utils::resolvePath(Paths::kSignatureConf);
  if (KLIBCFileExist(path.c_str()) == 0) {
    KIVO_LOG_ERR("signature.conf doesn't exist");
    throw IPSSystemException("signature.conf doesn't exist");
  }
  if (KLIBCFileGetSection(path.c_str(), classtype.c_str(), &table) < 0) {
    KIVO_LOG_ERR("Failed to get section [%s] in [%s]", classtype.c_str(), path.c_str());
    throw IPSSystemException("Failed to get section from signature.conf");
  }
  // A section without the key counts as enabled.
  bool enabled = true;
  if (const char* value = KLIBCSzHashGetValue(table, "enabled")) {
    // Looks at the first two characters only, so a value that begins with "no" disables the class
    // and any other leaves it enabled.
    enabled = std::string(value).compare(0, 2, "no") != 0;
  }
  for (const ClassPolicy& policy : policyDb.listClassPolicy()) {
    if (policy.class_name != classtype) {
      continue;
    }
    if (policy.action == "enabled") {
      return true;
    }
    if (policy.action == "disabled") {
      return false;
    }
    // A policy with another action decides nothing, and the value from the file stands.
    break;
  }
  return enabled;
}

// Records the state a class already has as an explicit policy row. An existing row is left alone,
// so calling this again changes nothing.
void SignatureManager::setClassPolicyForSid(int sid) {
  requireSid(sid);
  // Accepts the sid of a copy too; the class is taken from the raw signature behind it.
  const int rawSid = signatureDb.getRawSid(sid);
  const _rule_info rule = signatureDb.getDefaultSignature(rawSid);
  ClassPolicy policy;
  policy.class_name = rule.classtype;
  if (policyDb.isClassPolicyExist(policy)) {
    return;
  }
  policy.action = isClassEnabled(rule.classtype) ? "enabled" : "disabled";
  KIVO_LOG_DEBUG("class policy for %d -> %d does not exist, add it", sid, rawSid);
  policyDb.addClassPolicy(policy);
}

// Maps "enabled" to 1, "disabled" to 2, an empty action to 3 and anything else to 0. setPolicy()
// refuses 0 and takes 3 as leaving the class alone.
int SignatureManager::toClassAction(const std::string& action) {
  if (action == "enabled") {
    return 1;
  }
  if (action == "disabled") {
    return 2;
  }
  return action.empty() ? 3 : 0;
}

// ---- Signature policies -------------------------------------------------------------------

bool SignatureManager::isSignaturePolicyExist(const SignaturePolicy& policy) {
  // Policies are stored under the raw sid, so a copy's sid is mapped before the lookup.
  requireSid(policy.sid);
  SignaturePolicy raw;
  raw.sid = signatureDb.getRawSid(policy.sid);
  return policyDb.isSignaturePolicyExist(raw);
}

// Adds the policy and makes the copies follow it. All lookups and refusals come before the
// ChangeScope, so a rejected request opens no transaction and creates no backup.
void SignatureManager::addSignaturePolicy(const SignaturePolicy& policy) {
  requireSignaturePolicyInput(policy);
  const _rule_info rule = getRawRule(policy.sid);
  const SignaturePolicy stored = storedUnder(rule, policy);
  if (policyDb.isSignaturePolicyExist(stored)) {
    KIVO_LOG_ERR("Signature policy of %d already exists", stored.sid);
    throw IPSParamException("Signature policy already exists");
  }
  requireRuleLines(rule.classtype, {stored.sid});
  const std::vector<ModifiedSignature> existing = getExistedModifiedSignature(rule.classtype, stored.sid);
  // Filters set earlier stay in force, so the copies are built from them and the new policy
  // together.
  const std::vector<FilterPolicy> filters = policyDb.listFilterPolicyBySid(stored.sid);

  ChangeScope change(*this, {rule.classtype});
  policyDb.addSignaturePolicy(stored);
  refreshCopies(rule, existing, stored, filters);
  // Updates the action shown for the raw signature, inside the same change as the copies.
  signatureDb.updateSignatureAction(stored.sid, signatureTableAction(stored.action, rule));
  change.commit();
  // Follows the commit, so the count is taken from the stored state and is no part of what a
  // rollback takes back.
  signatureDb.updateSignatureCount();
}

void SignatureManager::updateSignaturePolicy(const SignaturePolicy& policy) {
  requireSignaturePolicyInput(policy);
  const _rule_info rule = getRawRule(policy.sid);
  const SignaturePolicy stored = storedUnder(rule, policy);
  if (!policyDb.isSignaturePolicyExist(stored)) {
    KIVO_LOG_ERR("Not found signature policy %d", stored.sid);
    throw IPSDataBaseNotFoundException("Not found signature policy");
  }
  requireRuleLines(rule.classtype, {stored.sid});
  const std::vector<ModifiedSignature> existing = getExistedModifiedSignature(rule.classtype, stored.sid);
  const std::vector<FilterPolicy> filters = policyDb.listFilterPolicyBySid(stored.sid);

  ChangeScope change(*this, {rule.classtype});
  // Passes action and comment alone; the stored message and classtype are not sent again.
  policyDb.updateSignaturePolicy(stored.sid, stored.action, stored.comment);
  refreshCopies(rule, existing, stored, filters);
  signatureDb.updateSignatureAction(stored.sid, signatureTableAction(stored.action, rule));
  change.commit();
  signatureDb.updateSignatureCount();
}

// Removes the policy and lets the copies fall back to the raw rule's action. The change opens
// before the checks on the rule line, so if one of them throws, the deleted row comes back.
void SignatureManager::deleteSignaturePolicy(const SignaturePolicy& policy) {
  requireSid(policy.sid);
  const _rule_info rule = getRawRule(policy.sid);
  SignaturePolicy stored;
  stored.sid = std::stoi(rule.sid);
  if (!policyDb.isSignaturePolicyExist(stored)) {
    KIVO_LOG_ERR("Not found signature policy %d", stored.sid);
    throw IPSDataBaseNotFoundException("Not found signature policy");
  }
  ChangeScope change(*this, {rule.classtype});
  policyDb.deleteSignaturePolicy(stored);
  // A signature the ruleset withdrew loses its policy and gets no copy.
  if (hasRuleLine(rule.classtype, stored.sid)) {
    requireRuleLines(rule.classtype, {stored.sid});
    const std::vector<ModifiedSignature> existing = getExistedModifiedSignature(rule.classtype, stored.sid);
    const std::vector<FilterPolicy> filters = policyDb.listFilterPolicyBySid(stored.sid);
    // The default policy ("unchange") lets the copies fall back to the raw
    // rule's action while the remaining filters stay in force.
    refreshCopies(rule, existing, SignaturePolicy(), filters);
    signatureDb.updateSignatureAction(stored.sid, SignatureUtils::getRuleAction(rule.action));
  }
  change.commit();
  signatureDb.updateSignatureCount();
}

// ---- Filter policies ----------------------------------------------------------------------

bool SignatureManager::isFilterPolicyExist(const FilterPolicy& policy) {
  requireSid(policy.sid);
  requireAddress(policy.ip_src);
  requireAddress(policy.ip_dst);
  // A filter is identified by its raw sid and both addresses, so just the sid is replaced for the
  // lookup.
  FilterPolicy raw = policy;
  raw.sid = signatureDb.getRawSid(policy.sid);
  return policyDb.isFilterPolicyExist(raw);
}

void SignatureManager::addFilterPolicy(const FilterPolicy& policy) {
  requireFilterInput(policy);
  const _rule_info rule = getRawRule(policy.sid);
  FilterPolicy stored = storedUnder(rule, policy);
  // The copy is made with the other filters' copies below, which records
  // its sid and revision.
  stored.filter_sid = -1;
  stored.filter_rev = -1;
  if (policyDb.isFilterPolicyExist(stored)) {
    KIVO_LOG_ERR("Filter policy of %d [%s -> %s] already exists", stored.sid, stored.ip_src.c_str(),
                 stored.ip_dst.c_str());
    throw IPSParamException("Filter policy already exists");
  }
  requireRuleLines(rule.classtype, {stored.sid});
  const std::vector<ModifiedSignature> existing = getExistedModifiedSignature(rule.classtype, stored.sid);

  ChangeScope change(*this, {rule.classtype});
  // Before the refresh, which reads the list of filters from the table.
  policyDb.addFilterPolicy(stored);
  refreshFilteredCopies(rule, existing);
  change.commit();
}

// Changes a filter without moving it: the addresses given must be those it is stored with. The
// other overload does the work and can also replace the addresses.
void SignatureManager::updateFilterPolicy(const FilterPolicy& policy) {
  requireFilterInput(policy);
  const FilterPolicy stored =
      policyDb.getFilterPolicy(signatureDb.getRawSid(policy.sid), policy.ip_src, policy.ip_dst);
  updateFilterPolicy(stored, policy);
}

// Replaces one filter of a signature by another, possibly with new addresses. The stored row, not
// `oldPolicy`, supplies the copy's sid and revision, the class and the name.
void SignatureManager::updateFilterPolicy(const FilterPolicy& oldPolicy, const FilterPolicy& newPolicy) {
  requireFilterInput(newPolicy);
  requireSid(oldPolicy.sid);
  requireAddress(oldPolicy.ip_src);
  requireAddress(oldPolicy.ip_dst);
  const _rule_info rule = getRawRule(newPolicy.sid);
  const int rawSid = std::stoi(rule.sid);
  // Both sids are compared after mapping to raw ones, so one may be given as a copy's sid and
  // still match.
  if (signatureDb.getRawSid(oldPolicy.sid) != rawSid) {
    KIVO_LOG_ERR("Filter policy of %d cannot move to %d", oldPolicy.sid, newPolicy.sid);
    throw IPSParamException("Filter policy belongs to another signature");
  }
  const FilterPolicy stored = policyDb.getFilterPolicy(rawSid, oldPolicy.ip_src, oldPolicy.ip_dst);
  FilterPolicy replacement = newPolicy;
  replacement.sid = rawSid;
  // With unchanged addresses the lookup would find the very filter being updated; the first test
  // keeps that from being reported as a duplicate.
  if (!sameAddresses(stored, replacement) && policyDb.isFilterPolicyExist(replacement)) {
    KIVO_LOG_ERR("Filter policy of %d [%s -> %s] already exists", rawSid, replacement.ip_src.c_str(),
                 replacement.ip_dst.c_str());
    throw IPSParamException("Filter policy already exists");
  }
  requireRuleLines(rule.classtype, {rawSid});
  const std::vector<ModifiedSignature> existing = getExistedModifiedSignature(rule.classtype, rawSid);

  // The copy keeps its sid; rewriting the filter copies gives it the next
  // revision.
  replacement.filter_sid = stored.filter_sid;
  replacement.filter_rev = stored.filter_rev;
  replacement.class_name = stored.class_name;
  replacement.name = stored.name;
  ChangeScope change(*this, {rule.classtype});
  // Deleted first because both rows may carry the same sid and addresses. Being in one change, a
  // failure of the second step restores the first.
  policyDb.deleteFilterPolicy(stored);
  policyDb.addFilterPolicy(replacement);
  refreshFilteredCopies(rule, existing);
  change.commit();
}

// Deletes the row, rebuilds the copies from the filters that remain and then removes the deleted
// filter's own rule line.
void SignatureManager::deleteFilterPolicy(const FilterPolicy& policy) {
  requireSid(policy.sid);
  requireAddress(policy.ip_src);
  requireAddress(policy.ip_dst);
  const _rule_info rule = getRawRule(policy.sid);
  const int rawSid = std::stoi(rule.sid);
  const FilterPolicy stored = policyDb.getFilterPolicy(rawSid, policy.ip_src, policy.ip_dst);

  ChangeScope change(*this, {rule.classtype});
  policyDb.deleteFilterPolicy(stored);
  // A signature the ruleset withdrew loses the filter and gets no copy.
  if (hasRuleLine(rule.classtype, rawSid)) {
    requireRuleLines(rule.classtype, {rawSid});
    refreshFilteredCopies(rule, getExistedModifiedSignature(rule.classtype, rawSid));
  }
  // Filters without a recorded copy hold -1 and have no line to remove. This stands outside the
  // test above, so the copy also goes when the ruleset no longer has the signature.
  if (stored.filter_sid >= kFirstCopySid) {
    RuleParser parser;
    requireRuleFileWritten(parser, parser.deleteRule(filterFile(rule.classtype), stored.filter_sid));
  }
  change.commit();
}

// ---- Class-wide signature actions ------------------------------------------------------

std::map<int, _rule_info> SignatureManager::requireClassSignatures(const std::string& classtype,
                                                                  const std::set<int>& sids) {
  // The form of every sid is checked before the first lookup. When this method returns, the map
  // holds an entry for each sid, which is what lets applySignatureAction() use at().
  for (int sid : sids) {
    requireRawSid(sid);
  }
  std::map<int, _rule_info> rules = getRawRule(sids);
  for (int sid : sids) {
    const auto found = rules.find(sid);
    if (found == rules.end()) {
      KIVO_LOG_ERR("Failed to find signature for %d", sid);
      throw IPSDataBaseNotFoundException("Failed to find signature");
    }
    if (found->second.classtype != classtype) {
      KIVO_LOG_ERR("Signature %d is not in class %s", sid, classtype.c_str());
      throw IPSParamException("Signature not in class");
    }
  }
  // An empty list is allowed, and the rule file of the class need not be readable for it.
  if (!sids.empty()) {
    requireRuleLines(classtype, sids);
  }
  return rules;
}

void SignatureManager::setSignatureAction(const std::string& classtype, const std::set<int>& sids,
                                          const std::string& action) {
  // Does not refresh the signature count: updateRulesFromIPS() calls this once per sid list and
  // refreshes the count a single time at its end.
  requireSignatureAction(action);
  requireClassName(classtype);
  const int classId = signatureDb.getSignatureClassId(classtype);
  const std::map<int, _rule_info> rules = requireClassSignatures(classtype, sids);
  ChangeScope change(*this, {classtype});
  applySignatureAction(classtype, classId, sids, rules, action);
  change.commit();
}

// Gives all `sids` of one class the same action in tables and files. It needs an open change that
// covers the class, and `rules` with an entry for each sid, as requireClassSignatures() returns
// them. Sids that already have a main copy in force get it revised; the others get a new one.
void SignatureManager::applySignatureAction(const std::string& classtype, int classId, const std::set<int>& sids,
                                            const std::map<int, _rule_info>& rules, const std::string& action) {
  if (sids.empty()) {
    return;
  }
  // Filters decide how a new main copy is laid out, and a filter with
  // neither address keeps its action on the sid's main copy and additions.
  std::map<int, std::vector<FilterPolicy>> filtersBySid;
  // Raw sids whose copies keep the action of their filter. If sid 2001 has a filter without
  // addresses set to drop, a class-wide "alert" leaves its copies at drop, while its policy row
  // and signature action still become alert.
  std::set<int> keepAction;
  for (const FilterPolicy& filter : policyDb.listFilterPolicy()) {
    if (sids.count(filter.sid) == 0) {
      continue;
    }
    filtersBySid[filter.sid].push_back(filter);
    if (filter.ip_src.empty() && filter.ip_dst.empty()) {
      keepAction.insert(filter.sid);
    }
  }

  // Copies whose lines are in force take the action as their next revision.
  std::set<int> pending = sids;
  // Holds sids of copies, unlike `pending` and `keepAction`, which hold raw sids.
  std::set<int> mainSids;
  // A copy that matches nothing stays commented out whatever the action.
  for (const ModifiedSignature& copy : getExistedModifiedSignature(classtype, sids)) {
    // Done for every copy found, also when the action is not applied to it; the sid would
    // otherwise be given a second main copy below.
    pending.erase(copy.raw_sid);
    if (keepAction.count(copy.raw_sid) == 0 && canMatch(copy, rules.at(copy.raw_sid))) {
      mainSids.insert(copy.sig_sid);
    }
  }
  // The table may list addition copies without a line in the rule file; these candidates are
  // checked against the file before they count.
  std::set<int> additionCandidates;
  for (int type : {MODIFIED_SIGNATURE_ADDITION_SRC, MODIFIED_SIGNATURE_ADDITION_DST}) {
    for (const ModifiedSignature& copy : signatureDb.getModifiedSignature(sids, type)) {
      if (keepAction.count(copy.raw_sid) == 0 && canMatch(copy, rules.at(copy.raw_sid))) {
        additionCandidates.insert(copy.sig_sid);
      }
    }
  }
  RuleParser parser;
  std::set<int> additionSids;
  for (const auto& [sid, present] : parser.isRuleExist(additionFile(classtype), additionCandidates)) {
    if (present) {
      additionSids.insert(sid);
    }
  }
  // Main copies and additions are revised in one call, and just those whose lines are updated
  // further down.
  std::set<int> bumped = mainSids;
  bumped.insert(additionSids.begin(), additionSids.end());
  signatureDb.updateModifiedSignatureAction(bumped, action);

  // A sid without a main copy in force gets one; all are recorded at once.
  SignaturePolicy policy;
  // Stands for the policy of each new copy; it carries the action and no sid or comment.
  policy.action = action;
  std::vector<std::pair<_rule_info, int>> made;
  for (int sid : pending) {
    const auto filters = filtersBySid.find(sid);
    // Filters found above are passed on; a sid without any gets an empty list.
    made.emplace_back(constructModifiedSignatureRuleInfo(rules.at(sid), policy,
                                                         filters == filtersBySid.end() ? std::vector<FilterPolicy>()
                                                                                       : filters->second),
                      MODIFIED_SIGNATURE_POLICY);
  }
  // Must come before the loop below, which moves the rules out of `made` and leaves them unusable
  // there.
  recordNewCopies(made);
  std::list<_rule_info> newCopies;
  for (auto& [copy, type] : made) {
    newCopies.push_back(std::move(copy));
  }

  // Splits the sids by whether a policy row exists. With 2001 and 2002 given and a row for 2001
  // only, 2001 is updated and 2002 is added under the message of its rule.
  const std::set<int> withPolicy = policyDb.listSignaturePolicyUniqueByClass(classtype);
  std::map<int, std::string> added;
  std::set<int> updated;
  for (int sid : sids) {
    if (withPolicy.count(sid) != 0) {
      updated.insert(sid);
    } else {
      added.emplace(sid, DBPolicy::fitName(rules.at(sid).msg));
    }
  }
  policyDb.addSignaturePolicy(classId, added, action);
  policyDb.updateSignaturePolicy(updated, action);
  signatureDb.updateSignatureAction(sids, action);

  // The files are written after the tables. If one of these steps fails, the open change restores
  // the files already written and drops the rows.
  if (!newCopies.empty()) {
    requireRuleFileWritten(parser, parser.addRule(modifiedFile(classtype), newCopies));
  }
  // Covers every sid, not just those with new copies: the raw line has to stay off whichever copy
  // speaks for the signature, and for the action "disabled" as well.
  requireRuleFileWritten(parser, parser.disableRule(classtype, sids));
  if (!mainSids.empty()) {
    requireRuleFileWritten(parser, parser.updateRuleAction(modifiedFile(classtype), mainSids, action));
  }
  if (!additionSids.empty()) {
    requireRuleFileWritten(parser, parser.updateRuleAction(additionFile(classtype), additionSids, action));
  }
}

// ---- Bulk policy request --------------------------------------------------------------------

void SignatureManager::setPolicy(const Json::Value& policy) {
  try {
    if (!policy.isArray() || policy.empty()) {
      refusePolicy("not a non-empty array", policy);
    }
    // Read and check the whole request before anything changes.
    std::vector<ClassRequest> requests;
    // Spans all elements of the array, so a contradiction between two of them is found too.
    std::map<int, std::string> actionBySid;
    for (const Json::Value& element : policy) {
      const Json::Value& name = requireMember(element, "class_name");
      const Json::Value& action = requireMember(element, "action");
      const Json::Value& signatures = requireMember(element, "signatures");
      if (!name.isString() || !action.isString() || !signatures.isArray()) {
        refusePolicy("member types", element);
      }
      ClassRequest request;
      request.className = name.asString();
      request.classAction = action.asString();
      // An empty action is valid and means that only signatures of this class are changed.
      request.classCode = toClassAction(request.classAction);
      if (request.classCode == 0) {
        KIVO_LOG_ERR("Get unknown class action from %s", request.classAction.c_str());
        throw IPSParamException("Unexpected class action");
      }
      for (const Json::Value& signature : signatures) {
        const Json::Value& sid = requireMember(signature, "sid");
        const Json::Value& sigAction = requireMember(signature, "action");
        if (!sid.isInt() || !sigAction.isString()) {
          refusePolicy("signature member types", signature);
        }
        const std::string text = sigAction.asString();
        if (SignatureUtils::getRuleAction(text) == RULES_ACTION_NONE) {
          KIVO_LOG_ERR("Bad action for signature [%s]", text.c_str());
          throw IPSParamException("Bad action for signature");
        }
        requireRawSid(sid.asInt());
        // emplace() keeps the first entry. Listing 2001 with "drop" twice passes; "drop" and then
        // "alert" is refused, as the result would depend on the order of application.
        const auto given = actionBySid.emplace(sid.asInt(), text);
        if (!given.second && given.first->second != text) {
          refusePolicy("two actions for one signature", signature);
        }
        // Every sid listed is checked against the class, even one whose action asks for no change.
        request.sids.insert(sid.asInt());
        // Other words of the rule action vocabulary ask for no signature change.
        if (isSignatureAction(text)) {
          request.sidsByAction[text].insert(sid.asInt());
        }
      }
      requireClassName(request.className);
      request.classId = signatureDb.getSignatureClassId(request.className);
      // Also fetches the raw rules, so they are not looked up again once the change is open.
      request.rules = requireClassSignatures(request.className, request.sids);
      requests.push_back(std::move(request));
    }

    // A set, since the same class may appear in several elements.
    std::set<std::string> classtypes;
    for (const ClassRequest& request : requests) {
      classtypes.insert(request.className);
    }
    // Opening it for all classes at once puts every file in the undo state before the first write;
    // a failure in the last class also takes back the first.
    ChangeScope change(*this, classtypes);
    for (const ClassRequest& request : requests) {
      if (request.classCode == 1 || request.classCode == 2) {
        ClassPolicy classPolicy;
        classPolicy.class_name = request.className;
        classPolicy.action = request.classAction;
        // Writes through the same policy connection and so joins the open transaction.
        setClassPolicy(classPolicy);
      }
      for (const char* action : kSignatureActions) {
        const auto sids = request.sidsByAction.find(action);
        // An action that no signature asked for has no entry and is skipped.
        if (sids != request.sidsByAction.end()) {
          applySignatureAction(request.className, request.classId, sids->second, request.rules, action);
        }
      }
    }
    change.commit();
    signatureDb.updateSignatureCount();
  } catch (const IPSDataBaseException& e) {
    // The detail goes to the log, while the caller gets a fixed text and can tell a database
    // failure from the rest by the exception type.
    KIVO_LOG_ERR("Get Datbase Exception: %s", e.what());
    throw IPSDataBaseException("Failed to set policy");
  } catch (const IPSSystemException& e) {
    KIVO_LOG_ERR("Get System Exception: %s", e.what());
    throw IPSSystemException("Failed to set policy");
  } catch (const std::exception& e) {
    // Exceptions that are neither of the two kinds above also reach the caller as
    // IPSSystemException.
    KIVO_LOG_ERR("Get unknown Exception: %s", e.what());
    throw IPSSystemException("Failed to set policy");
  }
}

}  // namespace KIVO::IPS::Signature
