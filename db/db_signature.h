#ifndef KIVOZEB_DB_DB_SIGNATURE_H
#define KIVOZEB_DB_DB_SIGNATURE_H

#include <json/json.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/db_base.h"
#include "db/modified_signature.h"
#include "db/pg_result.h"
#include "db/policy.h"
#include "utils/rule_info.h"

namespace KIVO::IPS::Signature {

/// Accessor of the signature side of the package database: the classtype
/// table sig_class, the signature table (one row per ruleset rule and
/// revision) and the table of generated copies modified_signature.
///
/// Construction does not connect: call connect() first. Every operation
/// throws IPSDataBaseException (after logging, with the failed result
/// released and the base's error code 403 or 117 recorded) when a statement
/// cannot be prepared or executed, and IPSDataBaseNotFoundException where a
/// required row is absent. Prepared statements are prepared once per
/// connection.
class DBSignature : public DBBase {
 public:
  DBSignature();

  // ---- Bulk load and writes of sig_class and signature ----------------------

  /// Loads the rules into table signature with one server-side COPY of the
  /// staging file (Paths::kSignatureCsv, resolved). The staging file is made
  /// afresh (a stale file or planted link is removed, never followed) and is
  /// removed afterwards, also when writing or copying fails; the exception is
  /// then passed on. A failed COPY loads no row. Bulk loads wait for each
  /// other (an exclusive lock on the staging path with ".lock" appended,
  /// held from writing the file to removing it), so that two loads at once,
  /// in one process or in several, never share the staging file.
  void insertSignature(const std::list<_rule_info>& rules);

  /// Writes the staging file for `rules` at `path` (already resolved): one
  /// CSV line per rule in the column order of table signature, the class id
  /// taken from sig_class by classtype name (0 when absent). A rule whose
  /// texts are not UTF-8 or hold a NUL is skipped with a warning, since the
  /// database could not store it and its line would fail the whole COPY. The file is
  /// created with O_EXCL|O_NOFOLLOW after a stale one is removed, mode 0644
  /// so the server can read it, and synced to disk. Throws
  /// IPSDataBaseException "Failed to convert rule list to db csv file" when
  /// it cannot be created or written (a partial file is removed), and the
  /// exceptions of listSignatureClassName().
  void ruleListToDbCsvFile(const std::list<_rule_info>& rules, const std::string& path);

  /// Runs the server-side COPY of the staging file into table signature.
  /// Throws IPSDataBaseException "Failed to execute pgsql".
  void importSignaturesFromCsv();

  /// The text with every double quote doubled (a quoted CSV field's body).
  static std::string Escape(const std::string& text);

  /// Class name to class id for every row of sig_class.
  std::map<std::string, int> listSignatureClassName();

  /// Adds a classtype row. Fails (IPSDataBaseException) for a name that
  /// sig_class already holds.
  void insertSignatureClass(const std::string& name, const std::string& description, int priority);

  /// Recomputes sig_total_count (in-use rows without noalert, all revisions)
  /// and sig_enabled_count (those not "disabled") of every class in one
  /// transaction; a class without such rows gets 0.
  void updateSignatureCount();

  /// Sets the current action of every revision of the sids. An empty set
  /// sends nothing. An action outside the rule action vocabulary throws
  /// IPSParamException "Bad action for signature" before anything is sent.
  void updateSignatureAction(const std::set<int>& sids, const std::string& action);
  /// Sets the current action of every revision of one sid; a bad action
  /// throws as above.
  void updateSignatureAction(int sid, const std::string& action);
  /// The same with the rule's sid and the text of its action. A sid that is
  /// not a decimal int throws IPSDataBaseException "Failed to execute pgsql".
  void updateSignatureAction(const _rule_info& rule);

  /// Sets current and default action of the class's in-use rows without
  /// noalert, except rows whose default action is "disabled".
  void updateSignatureDefaultActionByClass(const std::string& className, const std::string& action);

  /// Copies each signature policy's action onto the in-use rows of its sid.
  void updateSignatureActionFromSignaturePolicy();

  /// Deletes the row (sid, rev).
  void clearSignature(int sid, int rev);

  /// Deletes the listed (sid, revision) rows, except those whose sid has a
  /// signature or filter policy, is named by an event, or has a generated
  /// copy named by an event. Runs (and logs its count of listed pairs) also
  /// for an empty map.
  void deleteUnusingSignature(const std::map<int, std::set<int>>& revisionsBySid);

  // ---- Generated copies (modified_signature) --------------------------------

  /// Records a new copy of `rule` (carrying the ruleset rule's sid and rev,
  /// and the copy's action and addresses) and returns the sid the database
  /// gave it (4000000 or above). Throws IPSDataBaseException "Returing is
  /// missed" when nothing was inserted because the classtype is not in
  /// sig_class.
  int addModifiedSignature(const _rule_info& rule, int type);
  /// Records many new copies in one statement: each (rule, type) entry as
  /// addModifiedSignature(rule, type) records it. Returns their sids in
  /// entry order, ascending: the statement draws one sid per entry from the
  /// copy sequence and gives the k-th smallest to the k-th entry, so the
  /// copies are numbered as one insert after the other would number them.
  /// An empty list sends nothing. Checked before anything is sent: a rule sid that is
  /// not a decimal int throws IPSDataBaseException "Failed to execute
  /// pgsql", an action outside the rule action vocabulary IPSParamException
  /// "Bad action for signature". A failed statement, a classtype absent
  /// from sig_class included, throws IPSDataBaseException and records none
  /// of the copies (the sids it drew are not handed out again).
  std::vector<int> addModifiedSignature(const std::vector<std::pair<_rule_info, int>>& copies);
  /// Inserts the next revision of a copy as given (sig_rev already raised).
  /// A class name absent from sig_class inserts nothing.
  void updateModifiedSignature(const ModifiedSignature& copy);
  /// Inserts the next revision of a copy from its rule: the rule's sid and
  /// rev are the copy's sid and new revision.
  void updateModifiedSignature(const _rule_info& rule, int rawSid, int rawRev, int type);
  /// For each sid, duplicates its highest revision with revision + 1 and the
  /// new action. An empty set sends nothing; a bad action throws as for
  /// updateSignatureAction(sids, action).
  void updateModifiedSignatureAction(const std::set<int>& sids, const std::string& action);

  /// The copy row (sid, rev). Throws IPSDataBaseNotFoundException "Failed to
  /// find signature" when there is none.
  ModifiedSignature getModifiedSignature(int sid, int rev);
  /// The highest revision of every copy of the raw sids with that type, in
  /// the server's order. An empty set sends nothing and gives no record.
  std::vector<ModifiedSignature> getModifiedSignature(const std::set<int>& rawSids, int type);
  /// The raw sid of the copy `sid`, or `sid` itself when it is no copy.
  int getRawSid(int sid);
  /// The distinct copy sids of the raw sid with that type.
  std::vector<int> listModifiedSignature(int rawSid, int type);
  /// The distinct copy sids of the class with that type.
  std::set<int> listMSSidWithNoSPByClassAndType(const std::string& className, int type);
  /// (newest revision, copy sid) of the copy that carries the filter policy
  /// (sid, ip_src, ip_dst); empty addresses mean any. Throws
  /// IPSDataBaseNotFoundException "Not found unique for filter policy", and
  /// IPSParamException "Invalid IP address" before anything is sent when a
  /// non-empty address is not dotted IPv4.
  std::pair<int, int> getFilterSignatureUnique(const FilterPolicy& filter);
  /// (newest revision, copy sid) of the copy of `rawSid` with that type.
  /// Throws IPSDataBaseException "Returing is missed" when there is none.
  std::pair<int, int> getModifiedSignatureUnique(int rawSid, int type);
  /// Whether any copy of `rawSid` exists.
  bool isModifiedSignatureExist(int rawSid);
  /// Removes every copy revision that no stored event names by (sid, rev).
  void clearUnusedModifiedSignature();

  // ---- Queries of sig_class and signature -----------------------------------

  /// The rule of row (sid, rev) with its current action. Throws
  /// IPSDataBaseNotFoundException "Failed to find signature"; a stored
  /// action outside the vocabulary throws IPSParamException.
  _rule_info getSignature(int sid, int rev);
  /// The sid's highest revision with its default action; errors as
  /// getSignature().
  _rule_info getDefaultSignature(int sid);
  /// Sid to its highest revision with its default action. An empty set
  /// sends nothing and gives an empty map; a set of which no sid is stored
  /// throws IPSDataBaseNotFoundException "Failed to find signature".
  std::map<int, _rule_info> getDefaultSignature(const std::set<int>& sids);
  /// The class's in-use rows without noalert (every revision) as a JSON
  /// array of objects: sig_sid, rev, action, ip_proto, ip_src, ip_dst,
  /// port_src, port_dst, msg (Base64 when it needs encoding), encode,
  /// references (ref_system_name, ref_tag).
  Json::Value listSignature(const std::string& className);
  /// Sid to the message of its highest revision. Empty set: empty map.
  std::map<int, std::string> getSignatureNameMap(const std::set<int>& sids);
  /// Sid to the set of its stored revisions, in use or not.
  std::map<int, std::set<int>> listSignatureUnique();
  /// Sid to revision to the class name of every stored row, in use or not
  /// ("" when the row's class is not in sig_class), read in one statement.
  std::map<int, std::map<int, std::string>> listSignatureClassByRevision();
  /// Every class name of sig_class.
  std::vector<std::string> listSignatureClass();
  /// The class name of the sid. Throws IPSDataBaseNotFoundException "Failed
  /// to find signature class name".
  std::string getSignatureClass(int sid);
  /// The id of the class. Throws IPSDataBaseNotFoundException "Failed to
  /// find signature class id".
  int getSignatureClassId(const std::string& className);
  /// Whether sig_class holds the class.
  bool isSignatureClassExist(const std::string& className);
  /// (enabled count, total count) of the class. Throws
  /// IPSDataBaseNotFoundException "Returing is missed".
  std::pair<int, int> getSignatureCount(const std::string& className);

 private:
  using Result = detail::PgResult;

  /// Prepares `name` (once per connection) and runs it. Throws
  /// IPSDataBaseException `prepareFailure` or "Failed to execute pgsql".
  Result runPrepared(const char* name, const char* prepareSql, const char* prepareFailure,
                     const std::vector<std::string>& params);
  /// Runs one plain statement. Throws IPSDataBaseException `failure` after
  /// logging `logText`.
  Result runPlain(const std::string& sql, const char* logText, const char* failure);

  /// The action as the body of a literal. Throws IPSParamException "Bad
  /// action for signature" for a text outside the rule action vocabulary.
  static std::string actionLiteral(const std::string& action);
  /// Path of the staging file of the bulk load.
  static std::string stagingPath();
  /// The text of a column of a result row ("" for NULL).
  static std::string field(pg_result* result, int row, const char* column);
  static int intField(pg_result* result, int row, const char* column);
  static int rowCount(pg_result* result);
  /// The whole text as a decimal int (strtol's reading); false when it is
  /// empty, holds anything else or does not fit.
  static bool parseInt(const std::string& text, int& value);
  /// The sids in ascending order, decimal, separated by ",".
  static std::string joinSids(const std::set<int>& sids);
  /// A rule record rebuilt from a signature row, its state and action taken
  /// from the column `actionColumn`.
  static _rule_info ruleFromRow(pg_result* result, int row, const char* actionColumn);
  static ModifiedSignature modifiedFromRow(pg_result* result, int row);
};

}  // namespace KIVO::IPS::Signature

#endif
