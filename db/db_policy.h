#ifndef KIVOZEB_DB_DB_POLICY_H
#define KIVOZEB_DB_DB_POLICY_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/db_base.h"
#include "db/policy.h"

namespace KIVO::IPS::Signature {

/// The three policy tables (policy_class, policy_signature, policy_filter):
/// policy records in, rows out. Built unconnected on the default database;
/// the owner calls connect() before the first operation.
///
/// Every operation runs one statement on the object's connection (each
/// prepared statement is prepared once per connection) and throws
/// IPSDataBaseException when it cannot be prepared or executed, after
/// logging and releasing the result; the connection base records 403 (117
/// for a bad argument). Class names are resolved through sig_class: a
/// policy for a class that sig_class does not hold inserts nothing and is
/// no failure, and updating, deleting or testing an absent policy changes
/// nothing. Rows are returned in the server's order.
///
/// Addresses are dotted IPv4 text, the empty text meaning any address
/// (stored as 0). A non-empty address that is not four decimal parts 0-255,
/// or is 0.0.0.0 (which would read back as "any"), throws IPSParamException
/// "Invalid IP address" before anything is sent.
/// Every text is checked before its statement is sent: valid UTF-8, no NUL
/// (a parameter would be cut there) and within its column (name 300
/// characters); a comment is a policy comment
/// (PolicyInput::isPolicyComment: no control character either, at most 200
/// characters); a bad one throws IPSParamException "Invalid text". Actions
/// must be of their vocabulary: "enabled", "disabled" or "unchange" for class
/// policies (else "Unexpected class action"), "alert", "drop", "disabled" or
/// "unchange" for signature and filter policies (else "Bad action for
/// signature").
class DBPolicy : public DBBase {
 public:
  DBPolicy() = default;

  /// Column sizes of the policy tables, in characters.
  static constexpr size_t kNameColumn = 300;
  static constexpr size_t kActionColumn = 20;
  static constexpr size_t kCommentColumn = 200;
  /// Whether `text` can be stored in a text column of `maxCharacters`
  /// characters (0: no limit): valid UTF-8, no NUL, not longer.
  static bool isStorableText(const std::string& text, size_t maxCharacters);
  /// A rule's message as the name column stores it: cut to kNameColumn
  /// characters (at a character boundary).
  static std::string fitName(const std::string& msg);

  // ---- Class policies (one per classtype) --------------------------------
  /// Inserts a class policy for `policy.class_name` with its action and
  /// comment. A second policy for the same class fails (unique key).
  void addClassPolicy(const ClassPolicy& policy);
  /// Sets action and comment of the class's policy.
  void updateClassPolicy(const ClassPolicy& policy);
  /// Removes the class's policy.
  void deleteClassPolicy(const ClassPolicy& policy);
  /// True when the class has a policy.
  bool isClassPolicyExist(const ClassPolicy& policy);
  /// Every class policy with class name, severity, action and comment.
  std::vector<ClassPolicy> listClassPolicy();

  // ---- Signature policies (one per raw sid) -------------------------------
  /// Inserts a signature policy (sid, name, action, comment) under the
  /// class `policy.class_name`. A second policy for the sid fails.
  void addSignaturePolicy(const SignaturePolicy& policy);
  /// Inserts, in one statement, a policy with `action` and no comment for
  /// every sid of `sidToName` (with its name) under the class id `classId`.
  /// An empty map sends nothing. An action outside the rule action
  /// vocabulary throws IPSParamException "Bad action for signature" before
  /// anything is sent.
  void addSignaturePolicy(int classId, const std::map<int, std::string>& sidToName, const std::string& action);
  /// Sets action and comment of the sid's policy.
  void updateSignaturePolicy(int sid, const std::string& action, const std::string& comment);
  /// Sets, in one statement, the action of the policies of all `sids`. An
  /// empty set sends nothing; a bad action throws as for the bulk insert.
  void updateSignaturePolicy(const std::set<int>& sids, const std::string& action);
  /// Removes the policy of `policy.sid`.
  void deleteSignaturePolicy(const SignaturePolicy& policy);
  /// True when `policy.sid` has a policy.
  bool isSignaturePolicyExist(const SignaturePolicy& policy);
  /// The policy of `sid` with sid, name, action, comment and severity
  /// (class_name stays empty). Throws IPSDataBaseNotFoundException "Not
  /// found signature policy" when there is none.
  SignaturePolicy getSignaturePolicy(int sid);
  /// Every signature policy with sid, name, class name, action, comment and
  /// severity.
  std::vector<SignaturePolicy> listSignaturePolicy();
  /// The raw sids that hold a policy in the class `className`.
  std::set<int> listSignaturePolicyUniqueByClass(const std::string& className);

  // ---- Filter policies (one per raw sid and address pair) ----------------
  /// Inserts a filter policy (sid, copy sid and revision, name, action,
  /// addresses, comment) under `policy.class_name`. A second policy for the
  /// same (sid, ip_src, ip_dst) fails.
  void addFilterPolicy(const FilterPolicy& policy);
  /// Removes the policy (sid, ip_src, ip_dst).
  void deleteFilterPolicy(const FilterPolicy& policy);
  /// True when the policy (sid, ip_src, ip_dst) exists.
  bool isFilterPolicyExist(const FilterPolicy& policy);
  /// The policy (sid, ipSrc, ipDst) with every field. Throws
  /// IPSDataBaseNotFoundException "Not found filter policy" when there is
  /// none.
  FilterPolicy getFilterPolicy(int sid, const std::string& ipSrc, const std::string& ipDst);
  /// The policies of `sid` with sid, name, severity, action, addresses and
  /// comment (class_name empty, filter_sid and filter_rev -1).
  std::vector<FilterPolicy> listFilterPolicyBySid(int sid);
  /// Every filter policy, fields as listFilterPolicyBySid plus class_name.
  std::vector<FilterPolicy> listFilterPolicy();
  /// Stores, in one statement, filter_sid and filter_rev of each policy on
  /// the row (sid, ip_src, ip_dst). An empty vector sends nothing; every
  /// address is validated before anything is sent.
  void updateFilterPolicySignatureUnique(const std::vector<FilterPolicy>& policies);

  /// Empties the three tables together in one transaction (all or none).
  void deleteAllPolicy();
};

}  // namespace KIVO::IPS::Signature

#endif
