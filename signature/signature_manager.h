#ifndef KIVOZEB_SIGNATURE_SIGNATURE_MANAGER_H
#define KIVOZEB_SIGNATURE_SIGNATURE_MANAGER_H

#include <json/json.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/db_policy.h"
#include "db/db_signature.h"
#include "db/modified_signature.h"
#include "db/policy.h"
#include "db/transaction.h"
#include "signature/address_space.h"
#include "utils/rule_info.h"

namespace KIVO::IPS::Utils {
class RuleParser;
}

namespace KIVO::IPS::Signature {

/// The policy engine. A user's policy reaches the engine only as rule lines:
/// while a ruleset signature has a signature or filter policy, its own line
/// in the classtype's rule file is commented out and generated copies stand
/// in the classtype's companion files ("<classtype>_modified",
/// "<classtype>_filter", "<classtype>_addition"). Every operation keeps the
/// policy tables, the generated-copy rows, the rule files and the signature
/// table's actions and counts in step. Which generated line fires for which
/// packet, and how each copy's addresses are laid out: doc/policy-copies.md.
///
/// One object per request or procedure, on the caller's stack; it owns one
/// database connection, which its two table accessors share. Failures are reported by exception:
/// IPSDataBaseException (failed statement), IPSDataBaseNotFoundException
/// (absent sid, class or policy), IPSParamException (bad action, address or
/// sid), IPSSystemException (rule files, settings).
///
/// Edge cases: a filtered address outside the raw rule's side, or an
/// exclusion form that excludes all of it, gives a line written commented
/// out (it keeps its row and sid); rules with the bidirectional "<>"
/// operator are out of scope.
class SignatureManager {
 public:
  /// Connects both accessors. Throws IPSDataBaseException "Failed to connect
  /// to db policy" / "Failed to connect to signature database".
  SignatureManager();
  /// Both accessors run over the connection of `connection`, which must
  /// stay connected while this object is used (see DBBase::shareConnection).
  /// Throws IPSDataBaseException "Failed to connect to db policy" when it is
  /// not connected.
  explicit SignatureManager(const DBBase& connection);
  virtual ~SignatureManager();
  SignatureManager(const SignatureManager&) = delete;
  SignatureManager& operator=(const SignatureManager&) = delete;

  // ---- Generated copies ----------------------------------------------------
  //
  // Used by the policy operations and the re-patching. The raw rule passed
  // in is what getRawRule() returned: its `sid` is the raw sid, its
  // `classtype` names the files. Every rule-file append or rewrite is
  // checked: a failure throws IPSSystemException "Failed to write rule
  // file" (rows written before stay), a line the engine would not read as
  // one line (longer than RuleParser::kLongestRuleLine, as a filter's
  // addresses can make a copy) IPSParamException "Rule line longer than
  // the engine loads", nothing of it written. Accessor failures pass
  // through.

  /// The raw rule of a sid (a copy's sid is mapped to its raw sid first):
  /// its highest revision with its default action. Throws
  /// IPSDataBaseNotFoundException "Failed to find signature" for a sid the
  /// signature table does not hold.
  _rule_info getRawRule(int sid);
  /// Raw rules of a set of raw sids (no mapping); an empty set gives an
  /// empty map, a set of which no sid is stored throws not found.
  std::map<int, _rule_info> getRawRule(const std::set<int>& sids);
  /// Latest revision of every main copy of the raw sids whose line, active
  /// or commented, is present in "<classtype>_modified", in the table's
  /// order. Throws IPSSystemException "Failed to open rule file" when that
  /// file cannot be read.
  std::vector<ModifiedSignature> getExistedModifiedSignature(const std::string& classtype,
                                                             const std::set<int>& rawSids);
  std::vector<ModifiedSignature> getExistedModifiedSignature(const std::string& classtype, int rawSid);
  /// The main copy's record (no sid or revision yet): the raw rule with the
  /// copy action (the policy's, or that of a filter with neither address)
  /// and every filtered source and destination excluded (see
  /// doc/policy-copies.md). Throws IPSParamException "Bad action for signature" for an
  /// action outside the vocabulary.
  _rule_info constructModifiedSignatureRuleInfo(const _rule_info& rule, const SignaturePolicy& policy,
                                                const std::vector<FilterPolicy>& filters);
  /// Makes a main copy: a new type-1 row (new sid, revision 1) and its line
  /// appended to "<classtype>_modified".
  void addModifiedSignatureRule(const _rule_info& rule, const SignaturePolicy& policy,
                                const std::vector<FilterPolicy>& filters);
  /// Rewrites the main copy `existing` as its next revision: a new row and
  /// its line in "<classtype>_modified" replaced (same sid).
  void updateModifiedSignatureRule(const _rule_info& rule, const ModifiedSignature& existing,
                                   const SignaturePolicy& policy, const std::vector<FilterPolicy>& filters);
  /// Makes the filter copy of `filter` (laid out among the raw sid's stored
  /// filter policies): a new type-2 row and its line appended to
  /// "<classtype>_filter". Returns the copy's sid (revision 1).
  int addFilterSignatureRule(const _rule_info& rule, const FilterPolicy& filter);
  /// Rewrites the filter copy of `filter` under its `filter_sid` with the
  /// revision `filter_rev` (already raised by the caller): a new row and its
  /// line in "<classtype>_filter" replaced.
  void updateFilterSignatureRule(const _rule_info& rule, const FilterPolicy& filter);
  /// Replaces every addition rule of the raw sid: the old lines leave
  /// "<classtype>_addition" (their rows stay), and new rules (new sids,
  /// revision 1, the copy action) are made for every source paired by a
  /// pair filter and not filtered alone (type 3) and every such destination
  /// (type 4), sources first, each in text order.
  void updateAdditionSignatureRule(const _rule_info& rule, const SignaturePolicy& policy,
                                   const std::vector<FilterPolicy>& filters);

  // ---- Policy operations -----------------------------------------------------
  //
  // Each operation checks its whole input before it changes anything; a
  // refused request changes no row and no file. Each runs as one change
  // (see ChangeScope): a failure at any later step (a statement, a rule
  // file that cannot be written) rolls the tables back and puts the rule
  // files back, so the previous state stays whole. Add and update
  // operations refuse a sid whose line the ruleset no longer holds (as an
  // absent sid: "Failed to find signature"), so no copy brings a withdrawn
  // rule back; deleting a policy of such a sid removes its row and writes
  // no copy. Actions are compared
  // exactly ("Drop" is refused): signature and filter policies take
  // "alert", "drop", "disabled" or "unchange", class policies "enabled" or
  // "disabled". A filter address is empty (any) or dotted IPv4 other than
  // 0.0.0.0. Errors: IPSParamException for bad input ("Bad action for
  // signature", "Unexpected class action", "Invalid IP address", "Invalid
  // signature id", "Invalid comment" (not UTF-8, a control
  // character, or over 200 characters), "Signature
  // policy already exists", "Filter policy already exists", "Filter policy
  // belongs to another signature", "Signature not in class", "Invalid
  // policy"); IPSDataBaseNotFoundException for an absent
  // sid ("Failed to find signature"), class ("Failed to find signature class
  // id") or policy ("Not found signature policy", "Not found filter
  // policy"); IPSSystemException for rule files; IPSDataBaseException for
  // failed statements. A sid of a generated copy given where a policy's sid
  // is expected is mapped to its raw sid.

  /// Updates the class's policy, or inserts it when it has none.
  void setClassPolicy(const ClassPolicy& policy);
  void addClassPolicy(const ClassPolicy& policy);
  /// Removes the class's policy (none: nothing changes). The class must
  /// exist.
  void deleteClassPolicy(const ClassPolicy& policy);
  /// Whether the classtype is on: the settings file's "enabled" (off when
  /// it begins with "no"), overridden by the class policy. Throws
  /// IPSSystemException "signature.conf doesn't exist", "Failed to get
  /// section from signature.conf" or "Failed to allocate memory".
  bool isClassEnabled(const std::string& classtype);
  /// Pins the current state of the sid's classtype as a class policy when
  /// the classtype has none; an existing class policy is never changed.
  void setClassPolicyForSid(int sid);
  /// 1 "enabled", 2 "disabled", 3 "" (no class change), 0 anything else.
  int toClassAction(const std::string& action);

  bool isSignaturePolicyExist(const SignaturePolicy& policy);
  /// Stores the policy (name and class from the raw rule), writes the main
  /// copy and the additions, sets the signature's action ("unchange": the
  /// raw rule's) and recounts. The sid must have no signature policy yet.
  void addSignaturePolicy(const SignaturePolicy& policy);
  /// The same for the sid's existing policy (action and comment change).
  void updateSignaturePolicy(const SignaturePolicy& policy);
  /// Removes the sid's policy; the copies fall back to the raw rule's action
  /// and stay in force with the remaining filters; the raw line stays
  /// commented out. Recounts.
  void deleteSignaturePolicy(const SignaturePolicy& policy);

  bool isFilterPolicyExist(const FilterPolicy& policy);
  /// Stores the filter (copy sid, revision 1), writes its copy, and rewrites
  /// the main copy, the additions and the sid's other filter copies (their
  /// addresses depend on one another). No recount.
  void addFilterPolicy(const FilterPolicy& policy);
  /// updateFilterPolicy(stored, policy) with the stored filter of the same
  /// sid and addresses.
  void updateFilterPolicy(const FilterPolicy& policy);
  /// Replaces the stored filter `oldPolicy` by `newPolicy` (same raw sid;
  /// addresses may change); its copy keeps its sid and takes the next
  /// revision; the main copy, the additions and the other filter copies are
  /// rewritten.
  void updateFilterPolicy(const FilterPolicy& oldPolicy, const FilterPolicy& newPolicy);
  /// Removes the filter and its copy's line (its row stays) and rewrites the
  /// main copy, the additions and the other filter copies.
  void deleteFilterPolicy(const FilterPolicy& policy);

  /// Gives every raw sid of `sids` (each a ruleset sid of the classtype) the
  /// action "alert", "drop" or "disabled" as a signature policy, in a fixed
  /// number of statements and file rewrites whatever the set's size: copies
  /// of types 1, 3 and 4 take the action as their next revision (copies of a
  /// sid with a filter of neither address keep that filter's action), sids
  /// without copies get a main copy, the raw lines are commented out, the
  /// policy rows and the signature actions are set. Filter copies and the
  /// counts are not changed. An empty set changes nothing.
  void setSignatureAction(const std::string& classtype, const std::set<int>& sids, const std::string& action);
  /// Applies a non-empty array of {"class_name": text, "action": "enabled" |
  /// "disabled" | "", "signatures": [{"sid": int, "action": text}]}: the
  /// class policy, then setSignatureAction() for the signatures, whose
  /// actions are "alert", "drop" or "disabled", then one recount. The whole array is checked first (shapes, actions,
  /// classes, sids of their class, one action per sid), so a refused request
  /// changes nothing. Throws IPSDataBaseException "Failed to set policy" for
  /// a failed statement and IPSSystemException "Failed to set policy" for
  /// anything else, refused input included.
  void setPolicy(const Json::Value& policy);

  // ---- Database build and re-patching ---------------------------------------------

  /// Brings sig_class and the signature table in step with the classtype
  /// files of the signature folder: adds missing classtypes, loads new
  /// (sid, revision) pairs in one bulk load, writes again the rows of rules
  /// with a custom action or whose classtype changed, disables stored rules
  /// their file holds commented out, leaves out purged rules, deletes the
  /// rows no file holds unless a policy or an event still uses them, and
  /// removes the copy rows no event names; then recounts. A repeated
  /// (sid, revision) line is used once. Throws IPSSystemException "Failed to
  /// read classification file" / "Failed to list signature" (a classtype
  /// file that cannot be read), and the table accessors' exceptions.
  void buildSignatureDatabase();
  /// Writes the copies of every stored signature and filter policy into the
  /// companion files, which a rebuild of the signature folder left empty:
  /// per raw sid the raw line is commented out, a main copy, one copy per
  /// filter policy and the addition rules are made with new sids, exactly as
  /// the policy operations make them. The files are those of the classtype
  /// the raw rule now has; policies of a signature that moved follow it to
  /// that classtype. A policy whose signature the rule files no longer hold
  /// is skipped (logged), its row kept, its filter policies left without a
  /// copy (filter_sid and filter_rev -1); every other filter policy gets the
  /// sid of its new copy and revision 1. Then the signature policies'
  /// actions are copied into the signature table and it is recounted.
  /// Classtype files without policies are not touched. All copies are
  /// recorded in one statement, with sids in the order classtype (table
  /// order), raw sid (ascending), main copy, filter copies, additions; then
  /// the files are written classtype by classtype, each file once. Throws
  /// IPSSystemException "Failed to disable rules" / "Failed to append rule
  /// copies" / "Failed to write rule file" (addition file) when a rule file
  /// cannot be rewritten or appended to (work done before stays), and the
  /// exceptions of the accessors and copy builders.
  void patchPolicyRule();
  /// Applies the settings file's "default_action" of each classtype of the
  /// table (prefix "drop": drop with `prevention`, else alert; "pass";
  /// "reject"; anything else alert) to its rule file and to its main copies
  /// and addition rules, raising their revisions in the files and the table,
  /// and as the classtype's default action in the signature table. Copies
  /// of raw sids whose signature policy sets an action, or that have a
  /// filter on neither address, keep it; copies that match nothing stay
  /// commented out. Then copies
  /// the signature policies' actions into the table and recounts. Throws
  /// IPSSystemException "<settings path> is not exist", "Failed to alloc
  /// memory", "Failed to get section from file", "Failed to set rules
  /// action" (and "... for modified", "... for addtion src", "... for
  /// addition dst") when a file cannot be rewritten.
  void patchRule(bool prevention);

  // ---- Migration of the predecessor package's settings ------------------------------

  /// Turns the predecessor's per-classtype settings file
  /// (Paths::kPredecessorSignatureConf), when present, into class and
  /// signature policies: each section's "enabled" through migClassPolicy(),
  /// its other keys through migSigPolicies(), sections and keys in ascending
  /// text order, then one recount. Each entry (one key of one section) is
  /// checked and migrated on its own: a refused or failing entry is logged
  /// ("Get signature.conf migration exception: %s") and the migration goes
  /// on with the next one; entries migrated stay migrated.
  /// Returns true when there is nothing to migrate (no file: logged "%s does
  /// not exist. skip migrate signature.conf") or every entry was migrated or
  /// deliberately skipped; false when at least one entry failed, in which
  /// case the predecessor's settings must be kept. Throws
  /// IPSSystemException "Failed to read line as keys" when the file exists
  /// but cannot be read (nothing migrated), and IPSDataBaseException when
  /// the recount fails.
  [[nodiscard]] bool updateRulesFromIPS();
  /// Migrates one "enabled" value: "yes" sets the class policy "enabled",
  /// "no" sets "disabled", except "no" for "policy-violation",
  /// "misc-activity" and "others" (skipped: the predecessor's defaults);
  /// any other value is skipped (logged when not empty). Throws
  /// IPSSystemException "Failed to migrate class policy from IPS" when the
  /// policy cannot be set (an unknown classtype included).
  void migClassPolicy(const std::string& classtype, const std::string& value);
  /// Migrates one sid list: "dropsid" as "drop", "alertsid" as "alert",
  /// "disablesid" as "disabled", "enablesid" as "drop" in
  /// "trojan-activity" and "alert" elsewhere, through setSignatureAction().
  /// "default_action" and an empty value are skipped. Sids the signature
  /// table lacks, or holds under another classtype, are skipped with a log
  /// line. The whole entry is checked before anything changes; throws
  /// IPSSystemException "Failed to migrate signature policy from IPS" for
  /// an unknown key with a value, an item that is not a sid (an empty item
  /// between two commas included), an unknown classtype, or a failing
  /// policy operation.
  void migSigPolicies(const std::string& classtype, const std::string& key, const std::string& value);

  // ---- Listings ------------------------------------------------------------------

  /// Every policy as a JSON array: class policies ({"type": 1, "name",
  /// "severity", "action", "comment"}), then signature policies ({"type": 2,
  /// "order", "sid", "name", "class_name", "severity", "action",
  /// "comment"}), then filter policies (the same plus "ip_src", "ip_dst"),
  /// each group in table order. Throws IPSDataBaseException "Failed to list
  /// policy" when a policy table cannot be read.
  Json::Value listPolicy();
  /// "drop" 1, "alert" 2, "disabled" 3, anything else -1.
  int getPolicyOrder(std::string action);
  /// The classtype's rule list as DBSignature::listSignature() gives it.
  Json::Value listSignature(const std::string& classtype);
  /// (enabled, total) of the classtype. Throws IPSDataBaseNotFoundException
  /// for a classtype the table lacks.
  std::pair<int, int> getSignatureCount(const std::string& classtype);
  /// One rule as the engine sees it: a ruleset sid (below 4000000) from the
  /// signature table; a generated sid as its raw rule with the copy's sid,
  /// revision, action and addresses, raw_rule rendered from them. Throws
  /// IPSDataBaseNotFoundException "Failed to find signature" for an absent
  /// (sid, revision).
  _rule_info getRule(int sid, int rev);

  /// Called with the name of each step a policy change passes ("begun",
  /// "rule file written", "before commit", "committed", "done"), so that tests can stop a process at any of them; null (the
  /// default) calls nothing. Process-wide; a forked child inherits it.
  using ChangeStepHook = void (*)(const char* step);
  /// Deals with what a policy change killed part-way (a crash, kill -9)
  /// left in the signature folder, before anything reads or changes the
  /// rule files again; every policy operation does it first as well. The
  /// rule files of a change whose transaction did not commit are put back
  /// as they were (the tables hold that state), those of a committed one
  /// stay; then the undo state goes. Nothing to do (the usual case) needs no
  /// database. A state that cannot be used (unreadable, a transaction the
  /// server does not know or refuses to tell of, files that cannot be put
  /// back or removed) is logged and removed, and the build marker
  /// (Paths::kBuildSignatureDatabaseMarker) with it, so that the rule files
  /// are rebuilt from the tables before the engine next reads them. Throws,
  /// the state staying for the next try, IPSSystemException when the killed
  /// change's transaction is still open after a wait or the build marker
  /// cannot be removed, IPSDataBaseException when the database cannot be
  /// reached.
  static void rollBackInterruptedChange();
  /// Removes the undo state of killed changes without putting any file
  /// back: for a caller that rebuilds every rule file from the tables next.
  /// Never throws.
  static void discardInterruptedChange();
  static void setChangeStepHook(ChangeStepHook hook);

 private:
  // ---- Shared by the policy operations and the re-patching -----------------
  // Implemented in signature_build.cpp (the addition records in
  // signature_manager.cpp). The policy operations and patchPolicyRule() must
  // write the same lines for the same stored policies, so both build filter
  // copies and addition rules through these.

  /// "[" + address + ",![" + the excluded addresses joined with "," (set
  /// order) + "]]"; `address` unchanged when `excluded` is empty.
  static std::string exclusionForm(const std::string& address, const std::set<std::string>& excluded);

  /// The filter copy record (no sid or revision) of `filter` among all
  /// filter policies `filters` of its raw sid (`filter` among them, found by
  /// its addresses): the raw rule with the filter's action and addresses.
  /// The addresses follow doc/policy-copies.md; the copy of a filter with
  /// neither address keeps the raw addresses and is commented out. Throws
  /// IPSParamException "Bad action for signature" for an action outside
  /// the vocabulary.
  static _rule_info constructFilterSignatureRuleInfo(const AddressSpace& addresses, const _rule_info& rule,
                                                     const FilterPolicy& filter,
                                                     const std::vector<FilterPolicy>& filters);

  /// The addition rule records (no sid or revision yet) of the raw rule
  /// under these filters, each with its type, in the order they are made:
  /// sources first, each in text order (see updateAdditionSignatureRule()).
  /// Throws IPSParamException "Bad action for signature" for a copy action
  /// outside the vocabulary.
  static std::vector<std::pair<_rule_info, int>> constructAdditionRuleInfos(
      const AddressSpace& addresses, const _rule_info& rule, const SignaturePolicy& policy, const std::vector<FilterPolicy>& filters);

  /// Comments the generated line out when one of its sides holds no
  /// address.
  static void commentOutWhenEmpty(const AddressSpace& addresses, _rule_info& copy);
  /// Whether a generated copy of `raw` with these sides can match anything:
  /// each side shares addresses with the raw rule's side (a copy for an
  /// address outside the rule, or one whose group holds nothing, cannot).
  bool canMatch(const ModifiedSignature& copy, const _rule_info& raw);
  /// The engine's address variables, read once per manager.
  const AddressSpace& addresses();

  // ---- Helpers of the policy operations -----------------------------------------
  // Implemented in signature_manager.cpp and signature_policy.cpp.

  /// Throws when the rule-file append or rewrite of `parser` reported
  /// failure (`written` false): IPSParamException "Rule line longer than
  /// the engine loads" when it refused a line on its length, else
  /// IPSSystemException "Failed to write rule file".
  static void requireRuleFileWritten(const Utils::RuleParser& parser, bool written);
  /// Calls the change step hook, when one is set.
  static void reachChangeStep(const char* step);
  /// Records the new copies (record, type) in one statement and gives each
  /// record its sid, in entry order, and revision 1. Accessor failures pass
  /// through; then no copy is recorded.
  void recordNewCopies(std::vector<std::pair<_rule_info, int>>& copies);
  /// The raw sid's stored filter policies with `filter` in place of the
  /// stored one with the same addresses (appended when there is none).
  std::vector<FilterPolicy> filtersWith(int rawSid, const FilterPolicy& filter);
  /// The raw sid's signature policy, or a default one (action "unchange").
  SignaturePolicy signaturePolicyOrUnchanged(int rawSid);
  /// Rewrites the first of `existing`, or (none) comments the raw line out
  /// and makes a main copy; then remakes the additions.
  void refreshCopies(const _rule_info& rule, const std::vector<ModifiedSignature>& existing,
                     const SignaturePolicy& policy, const std::vector<FilterPolicy>& filters);
  /// Rewrites the copy of every filter policy of `filters` (all of the raw
  /// sid's) as its next revision, makes one for a policy without a copy,
  /// and stores the copies' sids and revisions in the policy table.
  void rewriteFilterCopies(const _rule_info& rule, const std::vector<FilterPolicy>& filters);
  /// After a change of the raw sid's filter policies (already stored):
  /// refreshCopies() with its signature policy and filters, then
  /// rewriteFilterCopies().
  void refreshFilteredCopies(const _rule_info& rule, const std::vector<ModifiedSignature>& existing);
  /// The raw rules of `sids`, each checked to be a ruleset sid of the
  /// classtype (IPSParamException, IPSDataBaseNotFoundException).
  std::map<int, _rule_info> requireClassSignatures(const std::string& classtype, const std::set<int>& sids);
  /// setSignatureAction() after its input was checked.
  void applySignatureAction(const std::string& classtype, int classId, const std::set<int>& sids,
                            const std::map<int, _rule_info>& rules, const std::string& action);

  // ---- All-or-nothing changes ------------------------------------------------
  // Implemented in signature_policy.cpp. A policy operation runs as one
  // change: one transaction and the four files of every classtype it names
  // kept aside (also on disk, see rollBackInterruptedChange()); any failure
  // rolls the transaction back and puts the files back as they were,
  // success commits. Changes nest: only the outermost one commits or
  // undoes. The recount runs after the commit (its statement is a
  // transaction of its own).
  class ChangeScope;
  void beginChange(const std::set<std::string>& classtypes);
  void commitChange();
  void abandonChange() noexcept;
  /// Throws IPSDataBaseNotFoundException "Failed to find signature" when a
  /// sid has no line in the classtype file (the ruleset withdrew it: a copy
  /// of it would bring a retired rule back), IPSParamException "Signature
  /// line is not unique" when it has more than one.
  void requireRuleLines(const std::string& classtype, const std::set<int>& sids);
  /// Whether the sid has a line in the classtype file.
  bool hasRuleLine(const std::string& classtype, int sid);

  // A rule file as it was: a hard link to its inode (rewrites replace the
  // inode, appends only add to its end, so the link and the old size give
  // it back without writing a byte, even on a full disk), or a copy where
  // no link can be made; recorded in the undo state on disk as well, so
  // that a killed change is rolled back by the next one or the next start.
  struct FileSnapshot {
    std::string name;       // in the signature folder
    bool readable = false;  // false: left as it is on undo
    bool present = false;
    std::string backup;     // link or copy of the old content
    unsigned long long inode = 0;  // of the backup
    unsigned long long size = 0;
  };
  /// Writes the undo state of the open change (transaction id and every
  /// file kept aside) to the signature folder, replacing the old one.
  void writeUndoState();
  void releaseSnapshots() noexcept;

  DBPolicy policyDb;
  DBSignature signatureDb;
  std::optional<AddressSpace> addressSpace;
  int changeDepth = 0;
  bool changeFailed = false;
  std::map<std::string, FileSnapshot> fileSnapshots;  // path to content before the change
  std::string changeTransaction;  // id of the open change's transaction
  // The open change's transaction on policyDb; declared after it, so that
  // it is rolled back before the connection closes.
  std::optional<Transaction> changeGuard;
};

}  // namespace KIVO::IPS::Signature

#endif
