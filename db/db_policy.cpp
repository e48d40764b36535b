/*
 * Stores and reads class, signature and filter policies in PostgreSQL. Each operation checks its
 * texts and addresses first and throws before any SQL runs if one is refused. Single-policy
 * operations then go through prepared statements with bound parameters, plain listings run fixed
 * SQL, and bulk operations build one statement with the values written into its text. Results are
 * held by an owning wrapper and turned into policy structs by column name, so the aliases in the
 * SQL and the names in the converters have to agree. Failed statements are logged and raised as
 * exceptions, while a missing row raises its own type in the single lookups.
 */
#include "db/db_policy.h"

#include <libpq-fe.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "db/pg_result.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/policy_input.h"
#include "utils/signature_utils.h"
#include "utils/string_utils.h"
#include "utils/time_utils.h"
#include "utils/utf8_text.h"

namespace KIVO::IPS::Signature {

namespace {

// One prepared statement: its name, its PREPARE text, and what a failure
// logs and throws.
struct Statement {
  // Must be the same name that prepareText declares, because runPrepared passes this field when it
  // executes the statement.
  const char* name;
  // The $n order here fixes the order of the params vector at the call site. Parameters are bound
  // by position, so reordering one side without the other swaps values silently when the types
  // allow it.
  const char* prepareText;
  const char* prepareError;  // logged and thrown when PREPARE fails
  const char* prepareThrow;  // thrown when PREPARE fails (null: prepareError)
  const char* execLog;       // logged when execution fails
  const char* execThrow;     // thrown when execution fails
};

// Thrown for failed reads and for deletes of one policy. Inserts, updates, bulk statements and the
// full wipe throw kExecuteCommand instead.
constexpr char kExecute[] = "Failed to execute pgsql";
constexpr char kExecuteCommand[] = "Failed to execute pgsql command";

// The class id is looked up by name inside the INSERT ... SELECT. A name that matches no sig_class
// row selects nothing, so no row is inserted and PostgreSQL does not treat that as an error.
const Statement kAddClassPolicy{
    "add_class_policy",
    "PREPARE add_class_policy (varchar(20), varchar(200), varchar) AS INSERT INTO policy_class (sig_class_id, "
    "action, comment) SELECT sig_class_id, $1, $2 FROM sig_class WHERE sig_class.sig_class_name = $3 ",
    "Failed to prepared add class policy pgsql", nullptr, "Failed to execute pgsql command: add class policy",
    kExecuteCommand};
const Statement kUpdateClassPolicy{
    "update_class_policy",
    "PREPARE update_class_policy (varchar(20), varchar(200), varchar) AS UPDATE policy_class SET action=$1, "
    "comment=$2 WHERE sig_class_id IN (SELECT sig_class_id FROM sig_class WHERE sig_class.sig_class_name =$3);",
    "Failed to prepared update class policy pgsql", nullptr, "Failed to execute pgsql command: update class policy",
    kExecuteCommand};
const Statement kDeleteClassPolicy{
    "delete_class_policy",
    "PREPARE delete_class_policy (varchar) AS DELETE FROM policy_class WHERE sig_class_id IN ( SELECT "
    "sig_class_id FROM sig_class WHERE sig_class_name = $1)",
    "Failed to prepared delete class policy pgsql", nullptr, kExecute, kExecute};
// SELECT EXISTS gives one row with one boolean column, which PostgreSQL names "exists". runExists
// reads it by that name, so an alias here would break it.
const Statement kExistsClassPolicy{
    "exists_class_policy",
    "PREPARE exists_class_policy (varchar) AS SELECT EXISTS ( SELECT 1 FROM policy_class WHERE sig_class_id IN ( "
    "SELECT sig_class_id FROM sig_class WHERE sig_class_name = $1 ))",
    "Failed to prepared exists class policy pgsql", nullptr, kExecute, kExecute};
// The class name comes last, as $5, because it only feeds the WHERE clause; $1 to $4 are the
// stored values.
const Statement kAddSignaturePolicy{
    "add_signature_policy",
    "PREPARE add_signature_policy (int4, varchar(300), varchar(20), varchar(200), varchar) AS INSERT INTO "
    "policy_signature (raw_sid, sig_class_id, sig_name, action, comment) SELECT $1, sig_class_id, $2, $3, $4 "
    "FROM sig_class WHERE sig_class.sig_class_name = $5 ",
    "Failed to prepared add signature policy pgsql", "Failed to prepared dad signature policy pgsql",
    "Failed to execute pgsql command: add_signature_policy", kExecuteCommand};
// Only action and comment change. The name and class of the row keep what the insert gave them,
// and raw_sid is the key in $3.
const Statement kUpdateSignaturePolicy{
    "update_signature_policy",
    "PREPARE update_signature_policy (varchar(20), varchar(200), int4) AS UPDATE policy_signature SET action = "
    "$1, comment = $2 WHERE raw_sid = $3 ;",
    "Failed to prepared update signature policy pgsql", nullptr,
    "Failed to execute pgsql command: update signature policy", kExecuteCommand};
const Statement kDeleteSignaturePolicy{
    "delete_signature_policy",
    "PREPARE delete_signature_policy (int4) AS DELETE FROM policy_signature WHERE raw_sid = $1 ",
    "Failed to prepared delete signature policy pgsql", nullptr, kExecute, kExecute};
const Statement kExistsSignature{
    "exists_signature",
    "PREPARE exists_signature (int4) AS SELECT EXISTS (SELECT 1 FROM policy_signature WHERE raw_sid = $1)",
    "Failed to prepared exists signature pgsql", nullptr, kExecute, kExecute};
// Severity is derived from the class's priority rather than stored with the policy: 2 reads as
// "Medium", 3 and 4 both as "Low". A priority outside 1 to 4 gives NULL, which text() turns into
// "". The inner join also drops a policy whose class row is gone.
const Statement kGetSignaturePolicy{
    "get_signature_policy",
    "PREPARE get_signature_policy (int4) AS SELECT raw_sid, sig_name as name, action, comment, CASE "
    "sig_priority WHEN 1 THEN 'high' WHEN 2 THEN 'Medium' WHEN 3 THEN 'Low' WHEN 4 THEN 'Low' END as severity "
    "FROM ( SELECT * FROM policy_signature WHERE raw_sid = $1 ) as p_sig INNER JOIN sig_class USING "
    "(sig_class_id); ",
    "Failed to prepared get signature policy pgsql", nullptr, kExecute, kExecute};
const Statement kListSignaturePolicyUniqueByClass{
    "list_signature_policy_unique_by_class",
    "PREPARE list_signature_policy_unique_by_class (varchar) AS SELECT raw_sid FROM policy_signature WHERE "
    "sig_class_id IN ( SELECT sig_class_id FROM sig_class WHERE sig_class_name = $1 )",
    "Failed to prepared list signature policy unique by class pgsql", nullptr, kExecute, kExecute};
// The addresses are int8 because an unsigned 32-bit address can reach 4294967295, past the int4
// maximum of 2147483647.
const Statement kAddFilterPolicy{
    "add_filter_policy",
    "PREPARE add_filter_policy (int4, int4, int4, varchar(300), varchar(20), int8, int8, varchar(200), varchar) "
    "AS INSERT INTO policy_filter (raw_sid, filter_sid, filter_rev, sig_class_id, sig_name, action, ip_src, "
    "ip_dst, comment) SELECT $1, $2, $3, sig_class_id, $4, $5, $6, $7, $8 FROM sig_class WHERE "
    "sig_class.sig_class_name = $9 ",
    "Failed to prepared add filter policy pgsql", nullptr, "Failed to execute pgsql command: add filter policy",
    kExecuteCommand};
// A filter policy is addressed by sid, source and destination together. The comparison is exact:
// an address stored as 0 (any) is matched only by 0, so passing "any" does not select rows that
// hold a specific address.
const Statement kDeleteFilterPolicy{
    "delete_filter_policy",
    "PREPARE delete_filter_policy (int4, int8, int8) AS DELETE FROM policy_filter WHERE raw_sid = $1 AND ip_src "
    "= $2 AND ip_dst = $3 ",
    "Failed to prepared delete filter policy pgsql", nullptr, kExecute, kExecute};
const Statement kExistsFilterPolicy{
    "exists_filter_policy",
    "PREPARE exists_filter_policy (int4, int8, int8) AS SELECT EXISTS (SELECT 1 FROM policy_filter WHERE "
    "raw_sid = $1 AND ip_src = $2 AND ip_dst = $3)",
    "Failed to prepared exists filter policy pgsql", nullptr, kExecute, kExecute};
// Selects filter_sid and filter_rev as well, which getFilterPolicy reads on top of the shared
// columns.
const Statement kGetFilterPolicy{
    "get_filter_policy",
    "PREPARE get_filter_policy (int4, int8, int8) AS SELECT raw_sid, filter_sid, filter_rev, sig_class_name, "
    "sig_name as name, action, ip_src, ip_dst, comment, CASE sig_priority WHEN 1 THEN 'high' WHEN 2 THEN "
    "'Medium' WHEN 3 THEN 'Low' WHEN 4 THEN 'Low' END as severity FROM ( SELECT * FROM policy_filter WHERE "
    "raw_sid = $1 AND ip_src = $2 AND ip_dst = $3 ) as p_f INNER JOIN sig_class USING (sig_class_id) ",
    "Failed to prepared get filter policy pgsql", nullptr, kExecute, kExecute};
const Statement kListFilterPolicyBySid{
    "list_filter_policy_by_sid",
    "PREPARE list_filter_policy_by_sid (int4) AS SELECT raw_sid, sig_name as name, action, ip_src, ip_dst, "
    "comment, CASE sig_priority WHEN 1 THEN 'high' WHEN 2 THEN 'Medium' WHEN 3 THEN 'Low' WHEN 4 THEN 'Low' END "
    "as severity FROM ( SELECT * FROM policy_filter WHERE raw_sid = $1 ) as p_f INNER JOIN sig_class USING "
    "(sig_class_id); ",
    "Failed to prepared list filter policy by sid pgsql", nullptr, kExecute, kExecute};

// The class name is aliased to class_name here, the name toClassPolicy reads. The signature and
// filter listings keep sig_class_name, which is what withSignatureColumns looks for.
constexpr char kListClassPolicy[] =
    "SELECT sig_class_name as class_name, action, comment, CASE sig_priority WHEN 1 THEN 'high' WHEN 2 THEN "
    "'Medium' WHEN 3 THEN 'Low' WHEN 4 THEN 'Low' END as severity FROM policy_class INNER JOIN sig_class USING "
    "(sig_class_id); ";
constexpr char kListSignaturePolicy[] =
    "SELECT raw_sid, sig_name as name, sig_class_name, action, comment, CASE sig_priority WHEN 1 THEN 'high' WHEN "
    "2 THEN 'Medium' WHEN 3 THEN 'Low' WHEN 4 THEN 'Low' END as severity FROM policy_signature INNER JOIN "
    "sig_class USING (sig_class_id); ";
constexpr char kListFilterPolicy[] =
    "SELECT raw_sid, sig_name as name, sig_class_name, action, ip_src, ip_dst, comment, CASE sig_priority WHEN 1 "
    "THEN 'high' WHEN 2 THEN 'Medium' WHEN 3 THEN 'Low' WHEN 4 THEN 'Low' END as severity FROM policy_filter "
    "INNER JOIN sig_class USING (sig_class_id); ";
// The explicit BEGIN and COMMIT make the three deletes take effect together, so other sessions do
// not see one policy table emptied while another is still full.
constexpr char kDeleteAllPolicy[] =
    "BEGIN;DELETE FROM policy_class;DELETE FROM policy_signature;DELETE FROM policy_filter;COMMIT;";

// The bulk statements are a head, a VALUES list and a tail. Only the tail goes through the
// formatter, so a '%' in a signature name is never taken for a conversion.
constexpr char kBulkAddHead[] = "WITH given_values (raw_sid, sig_name) AS (VALUES ";
// Takes the class id and then the action, both shared by all rows of the list. The comment column
// is not named, so it gets its default.
constexpr char kBulkAddFormat[] =
    ")INSERT INTO policy_signature (raw_sid, sig_class_id, sig_name, action) SELECT raw_sid, %d as sig_class_id, "
    "sig_name, '%s' as action FROM given_values ";
constexpr char kBulkUpdateHead[] = "WITH given_values (raw_sid) AS (VALUES ";
constexpr char kBulkUpdateFormat[] =
    ")UPDATE policy_signature SET action = '%s' FROM given_values WHERE policy_signature.raw_sid = "
    "given_values.raw_sid ";
// The column order here must match the tuple that updateFilterPolicySignatureUnique writes:
// filter_sid, filter_rev, raw_sid, source, destination.
constexpr char kFilterUniqueHead[] =
    "WITH given_values (filter_sid, filter_rev, raw_sid, ip_src, ip_dst) AS (VALUES ";
// Rows are matched by sid and both addresses, and only the filter's own sid and revision change.
// If two given tuples share a key, PostgreSQL applies just one of them and does not define which.
constexpr char kFilterUniqueTail[] =
    ")UPDATE policy_filter SET filter_sid = given_values.filter_sid, filter_rev = given_values.filter_rev FROM "
    "given_values WHERE policy_filter.raw_sid = given_values.raw_sid AND policy_filter.ip_src = "
    "given_values.ip_src AND policy_filter.ip_dst = given_values.ip_dst ";

using Result = KIVO::IPS::detail::PgResult;

// The column's text in `row`; "" for NULL or for a column the result lacks.
std::string text(const pg_result* result, int row, const char* column) {
  // PQfnumber returns -1 for an unknown column. The shared converters depend on this becoming "",
  // since some statements do not select the class name.
  const int index = PQfnumber(result, column);
  if (index < 0) {
    return "";
  }
  return PQgetvalue(result, row, index);
}

// A NULL or absent column arrives as "" and strtol then yields 0, so callers cannot tell it from a
// stored 0.
int integer(const pg_result* result, int row, const char* column) {
  return static_cast<int>(std::strtol(text(result, row, column).c_str(), nullptr, 10));
}

// Reads with strtoul because the stored number is unsigned: values above 2147483647 would not fit
// where long is 32 bits.
std::string address(const pg_result* result, int row, const char* column) {
  return Utils::intToIPv4(std::strtoul(text(result, row, column).c_str(), nullptr, 10));
}

// The stored form of a dotted address: its integer in decimal, "0" for the
// empty text (any address). Anything else, 0.0.0.0 included (it would be
// stored as "any"), is refused before it can reach a statement.
std::string addressParam(const std::string& ip) {
  if (ip.empty()) {
    return "0";
  }
  if (!PolicyInput::isPolicyAddress(ip)) {
    KIVO_LOG_ERR("Invalid IP address [%s]", ip.c_str());
    throw IPSParamException("Invalid IP address");
  }
  return std::to_string(Utils::ipv4ToInt(ip));
}

// Actions reach statements (and the bulk statements' text): only the words
// of a policy pass.
void checkAction(const std::string& action) {
  if (!PolicyInput::isPolicyAction(action)) {
    KIVO_LOG_ERR("Bad action for signature [%s]", action.c_str());
    throw IPSParamException("Bad action for signature");
  }
}

// A stored class policy may also be "unchange" (it pins nothing), which the
// readers take as leaving the class's settings alone.
void checkClassAction(const std::string& action) {
  if (!PolicyInput::isClassAction(action) && action != "unchange") {
    KIVO_LOG_ERR("Get unknown class action from %s", action.c_str());
    throw IPSParamException("Unexpected class action");
  }
}

// A maxCharacters of 0 means no length limit, as in isStorableText. The log names the field
// through `what` and leaves the refused text out.
void checkText(const std::string& text, size_t maxCharacters, const char* what) {
  if (!DBPolicy::isStorableText(text, maxCharacters)) {
    KIVO_LOG_ERR("Invalid text for %s", what);
    throw IPSParamException("Invalid text");
  }
}

// checkComment asks only PolicyInput about a comment. Keeping the two limits equal at compile time
// means a comment accepted there also fits the database column.
static_assert(DBPolicy::kCommentColumn == PolicyInput::kMaxCommentCharacters,
              "a policy comment fits its column");

void checkComment(const std::string& comment) {
  if (!PolicyInput::isPolicyComment(comment)) {
    KIVO_LOG_ERR("Invalid text for comment");
    throw IPSParamException("Invalid text");
  }
}

// No length limit applies because the class name is only compared with sig_class and is not
// written to a policy table.
void checkClassName(const std::string& className) { checkText(className, 0, "class name"); }

// Shared by signature and filter policies. The class name is checked separately, since an update
// by sid has none.
void checkSignatureTexts(const std::string& name, const std::string& action, const std::string& comment) {
  checkAction(action);
  checkText(name, DBPolicy::kNameColumn, "name");
  checkComment(comment);
}

// "," + item for each item, without the first comma.
template <typename Container, typename Format>
std::string valuesList(const Container& items, Format format) {
  // Items must not be empty: the list would stay "" and substr(1) would throw std::out_of_range,
  // so callers return early. For the sids 3 and 7 the loop builds ",(3),(7)" and the result is
  // "(3),(7)".
  std::string list;
  for (const auto& item : items) {
    list += "," + format(item);
  }
  return list.substr(1);
}

ClassPolicy toClassPolicy(const pg_result* result, int row) {
  ClassPolicy policy;
  policy.class_name = text(result, row, "class_name");
  policy.severity = text(result, row, "severity");
  policy.action = text(result, row, "action");
  policy.comment = text(result, row, "comment");
  return policy;
}

// The columns every signature and filter policy listing selects;
// class_name only where the statement selects it.
template <typename Policy>
Policy withSignatureColumns(const pg_result* result, int row) {
  // Works for both policy types because it touches only fields they share. After a statement that
  // does not select sig_class_name, such as the lookup of one signature policy, class_name is "".
  Policy policy;
  policy.sid = integer(result, row, "raw_sid");
  policy.name = text(result, row, "name");
  policy.class_name = text(result, row, "sig_class_name");
  policy.action = text(result, row, "action");
  policy.comment = text(result, row, "comment");
  policy.severity = text(result, row, "severity");
  return policy;
}

SignaturePolicy toSignaturePolicy(const pg_result* result, int row) {
  return withSignatureColumns<SignaturePolicy>(result, row);
}

// filter_sid and filter_rev are read only by the single lookup; listings
// leave them at -1.
FilterPolicy toFilterPolicy(const pg_result* result, int row) {
  FilterPolicy policy = withSignatureColumns<FilterPolicy>(result, row);
  policy.ip_src = address(result, row, "ip_src");
  policy.ip_dst = address(result, row, "ip_dst");
  return policy;
}

// Every row of `result`, converted.
template <typename Policy>
std::vector<Policy> rowsOf(const pg_result* result, Policy (*convert)(const pg_result*, int)) {
  std::vector<Policy> policies;
  // No rows give an empty vector, so an empty listing is a normal result and not an exception.
  for (int row = 0; row < PQntuples(result); ++row) {
    policies.push_back(convert(result, row));
  }
  return policies;
}

// Runs a listing without parameters and converts its rows; logs `failure`
// and throws when the statement fails.
template <typename Policy>
std::vector<Policy> runListing(const DBBase& db, const char* sql, const std::string& failure,
                               Policy (*convert)(const pg_result*, int)) {
  pg_result* raw = nullptr;
  const bool ok = db.execCmd(sql, &raw, false);
  // Takes ownership before `ok` is looked at, so a result handed back by a failed statement is
  // released when the exception leaves.
  Result result(raw);
  if (!ok) {
    KIVO_LOG_ERR("%s", failure.c_str());
    throw IPSDataBaseException(kExecute);
  }
  return rowsOf(result.get(), convert);
}

// Runs a statement built in place (bulk values) whose result is not read;
// logs `failure` and throws when it fails.
void runBuiltCommand(const DBBase& db, const std::string& sql, const std::string& failure) {
  if (!db.execCmd(sql)) {
    // The message is passed as an argument and not as the format, because the bulk callers put
    // templates containing %d and %s into it.
    KIVO_LOG_ERR("%s", failure.c_str());
    throw IPSDataBaseException(kExecuteCommand);
  }
}

// Prepares `statement` once per connection and runs it. Throws with the
// statement's texts.
Result runPrepared(DBBase& db, const Statement& statement, const std::vector<std::string>& params) {
  // Preparing comes first on each call, so callers need no setup step. A failure here throws
  // before anything is executed.
  if (!db.execPrepare(statement.name, statement.prepareText)) {
    KIVO_LOG_ERR("%s", statement.prepareError);
    throw IPSDataBaseException(statement.prepareThrow != nullptr ? statement.prepareThrow : statement.prepareError);
  }
  pg_result* raw = nullptr;
  const bool ok = db.execPreparedCmd(statement.name, params, &raw);
  // Owned from here on, on success and on failure. Returning it passes that ownership to the
  // caller, who must keep it alive while reading rows.
  Result result(raw);
  if (!ok) {
    result.reset();
    KIVO_LOG_ERR("%s", statement.execLog);
    throw IPSDataBaseException(statement.execThrow);
  }
  return result;
}

// Runs a statement whose result is not read.
void runPreparedCommand(DBBase& db, const Statement& statement, const std::vector<std::string>& params) {
  // The returned wrapper is dropped at once, which releases the result. Errors still reach the
  // caller as exceptions.
  runPrepared(db, statement, params);
}

// Runs an existence test: true exactly when "exists" reads "t".
bool runExists(DBBase& db, const Statement& statement, const std::vector<std::string>& params) {
  const Result result = runPrepared(db, statement, params);
  // "t" is how PostgreSQL writes boolean true in text format. The row count is tested first so
  // that row 0 is not read from an empty result.
  return PQntuples(result.get()) > 0 && text(result.get(), 0, "exists") == "t";
}

}  // namespace

// ---- Texts ---------------------------------------------------------------------

bool DBPolicy::isStorableText(const std::string& text, size_t maxCharacters) {
  // Length is counted in characters and not bytes, as varchar(n) does in a UTF-8 database. The
  // encoding is tested first, so only valid text is counted.
  return Utils::isUtf8Text(text) && (maxCharacters == 0 || Utils::utf8Characters(text) <= maxCharacters);
}

// Shortens a signature message to the name column without splitting a UTF-8 character, so that the
// result can pass the name check. It does not validate the encoding itself.
std::string DBPolicy::fitName(const std::string& msg) {
  size_t characters = 0;
  for (size_t at = 0; at < msg.size(); ++at) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The post-increment
    // makes the test true at the first byte of the character after the limit. With a limit of 2,
    // "aéb" (bytes 61 C3 A9 62) counts 61 and C3, skips A9, and at 62 returns the first three
    // bytes, "aé".
    if ((static_cast<unsigned char>(msg[at]) & 0xC0) != 0x80 && characters++ == kNameColumn) {
      return msg.substr(0, at);
    }
  }
  return msg;
}

// ---- Class policies ---------------------------------------------------------

void DBPolicy::addClassPolicy(const ClassPolicy& policy) {
  checkClassAction(policy.action);
  checkComment(policy.comment);
  checkClassName(policy.class_name);
  runPreparedCommand(*this, kAddClassPolicy, {policy.action, policy.comment, policy.class_name});
}

void DBPolicy::updateClassPolicy(const ClassPolicy& policy) {
  checkClassAction(policy.action);
  checkComment(policy.comment);
  checkClassName(policy.class_name);
  // A class without a stored policy, or an unknown class, matches no row and changes nothing.
  // isClassPolicyExist tells the cases apart beforehand.
  runPreparedCommand(*this, kUpdateClassPolicy, {policy.action, policy.comment, policy.class_name});
}

void DBPolicy::deleteClassPolicy(const ClassPolicy& policy) {
  checkClassName(policy.class_name);
  runPreparedCommand(*this, kDeleteClassPolicy, {policy.class_name});
}

bool DBPolicy::isClassPolicyExist(const ClassPolicy& policy) {
  checkClassName(policy.class_name);
  return runExists(*this, kExistsClassPolicy, {policy.class_name});
}

std::vector<ClassPolicy> DBPolicy::listClassPolicy() {
  // The SQL text is added to the logged message only; the exception carries the short text.
  return runListing(*this, kListClassPolicy, std::string("Failed to execute pgsql command ") + kListClassPolicy,
                    toClassPolicy);
}

// ---- Signature policies -----------------------------------------------------

void DBPolicy::addSignaturePolicy(const SignaturePolicy& policy) {
  // All checks come before the statement, so a refused policy leaves the table untouched.
  checkSignatureTexts(policy.name, policy.action, policy.comment);
  checkClassName(policy.class_name);
  runPreparedCommand(*this, kAddSignaturePolicy,
                     {std::to_string(policy.sid), policy.name, policy.action, policy.comment, policy.class_name});
}

// Adds many signatures of one class with a single INSERT, so either all rows are stored or none.
// The class is given by id and not looked up by name, unlike in the single-policy overload.
void DBPolicy::addSignaturePolicy(int classId, const std::map<int, std::string>& sidToName,
                                  const std::string& action) {
  // An empty VALUES list is not valid SQL and valuesList needs at least one item, so nothing to
  // add ends here.
  if (sidToName.empty()) {
    return;
  }
  checkAction(action);
  for (const auto& entry : sidToName) {
    checkText(entry.second, kNameColumn, "name");
  }
  // The parameter type matches the map's value_type exactly; without the const on the key, each
  // entry would be copied. Names are escaped because they stand inside quotes in the SQL text:
  // {10: "A", 11: "B"} becomes "(10,'A'),(11,'B')".
  const std::string list = valuesList(sidToName, [](const std::pair<const int, std::string>& entry) {
    return "(" + std::to_string(entry.first) + ",'" + Utils::StringUtils::escapeSqlLiteral(entry.second) + "')";
  });
  const std::string sql = kBulkAddHead + list +
                          Utils::StringUtils::format(kBulkAddFormat, classId,
                                                     Utils::StringUtils::escapeSqlLiteral(action).c_str());
  // Logs the template pieces instead of the finished SQL, which keeps a list of many signatures
  // out of the log.
  runBuiltCommand(*this, sql, std::string("Failed to execute pgsql command: ") + kBulkAddHead + kBulkAddFormat);
}

void DBPolicy::updateSignaturePolicy(int sid, const std::string& action, const std::string& comment) {
  // The name is passed as "" because this update does not touch it; only the action and comment
  // checks matter here.
  checkSignatureTexts("", action, comment);
  runPreparedCommand(*this, kUpdateSignaturePolicy, {action, comment, std::to_string(sid)});
}

// Sets one action on many signatures in one statement and keeps their comments. Sids without a
// stored policy match no row and are skipped, not added.
void DBPolicy::updateSignaturePolicy(const std::set<int>& sids, const std::string& action) {
  if (sids.empty()) {
    return;
  }
  checkAction(action);
  const std::string list = valuesList(sids, [](int sid) { return "(" + std::to_string(sid) + ")"; });
  const std::string sql =
      kBulkUpdateHead + list +
      Utils::StringUtils::format(kBulkUpdateFormat, Utils::StringUtils::escapeSqlLiteral(action).c_str());
  runBuiltCommand(*this, sql,
                  std::string("Failed to execute pgsql command: ") + kBulkUpdateHead + kBulkUpdateFormat);
}

void DBPolicy::deleteSignaturePolicy(const SignaturePolicy& policy) {
  runPreparedCommand(*this, kDeleteSignaturePolicy, {std::to_string(policy.sid)});
}

bool DBPolicy::isSignaturePolicyExist(const SignaturePolicy& policy) {
  return runExists(*this, kExistsSignature, {std::to_string(policy.sid)});
}

SignaturePolicy DBPolicy::getSignaturePolicy(int sid) {
  Result result(runPrepared(*this, kGetSignaturePolicy, {std::to_string(sid)}));
  // The query succeeds with zero rows when the sid has no policy. The separate exception type lets
  // callers tell that from a failed statement.
  if (PQntuples(result.get()) == 0) {
    KIVO_LOG_ERR("Not found signature policy %d", sid);
    throw IPSDataBaseNotFoundException("Not found signature policy");
  }
  return toSignaturePolicy(result.get(), 0);
}

std::vector<SignaturePolicy> DBPolicy::listSignaturePolicy() {
  return runListing(*this, kListSignaturePolicy, kExecute, toSignaturePolicy);
}

// Returns only sids, in the set form that the bulk updateSignaturePolicy takes, so a whole class
// can be switched to another action. An unknown class gives an empty set.
std::set<int> DBPolicy::listSignaturePolicyUniqueByClass(const std::string& className) {
  checkClassName(className);
  Result result(runPrepared(*this, kListSignaturePolicyUniqueByClass, {className}));
  std::set<int> sids;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    sids.insert(integer(result.get(), row, "raw_sid"));
  }
  return sids;
}

// ---- Filter policies --------------------------------------------------------

void DBPolicy::addFilterPolicy(const FilterPolicy& policy) {
  checkSignatureTexts(policy.name, policy.action, policy.comment);
  checkClassName(policy.class_name);
  // Converted before the statement runs, so a bad address throws with nothing stored. An empty
  // address is stored as 0, meaning any.
  const std::string ipSrc = addressParam(policy.ip_src);
  const std::string ipDst = addressParam(policy.ip_dst);
  runPreparedCommand(*this, kAddFilterPolicy, {std::to_string(policy.sid), std::to_string(policy.filter_sid),
                                        std::to_string(policy.filter_rev), policy.name, policy.action, ipSrc,
                                        ipDst, policy.comment, policy.class_name});
}

void DBPolicy::deleteFilterPolicy(const FilterPolicy& policy) {
  // The addresses go through the same conversion as on insert, which is what lets the stored
  // numbers match. Empty addresses delete the row stored for any address, not all rows of the sid.
  const std::string ipSrc = addressParam(policy.ip_src);
  const std::string ipDst = addressParam(policy.ip_dst);
  runPreparedCommand(*this, kDeleteFilterPolicy, {std::to_string(policy.sid), ipSrc, ipDst});
}

bool DBPolicy::isFilterPolicyExist(const FilterPolicy& policy) {
  const std::string ipSrc = addressParam(policy.ip_src);
  const std::string ipDst = addressParam(policy.ip_dst);
  return runExists(*this, kExistsFilterPolicy, {std::to_string(policy.sid), ipSrc, ipDst});
}

FilterPolicy DBPolicy::getFilterPolicy(int sid, const std::string& ipSrc, const std::string& ipDst) {
  const std::string src = addressParam(ipSrc);
  const std::string dst = addressParam(ipDst);
  Result result(runPrepared(*this, kGetFilterPolicy, {std::to_string(sid), src, dst}));
  if (PQntuples(result.get()) == 0) {
    KIVO_LOG_ERR("Not found filter policy %d", sid);
    throw IPSDataBaseNotFoundException("Not found filter policy");
  }
  FilterPolicy policy = toFilterPolicy(result.get(), 0);
  // toFilterPolicy leaves these two out, so they are filled here from the same row while the
  // result is still held.
  policy.filter_sid = integer(result.get(), 0, "filter_sid");
  policy.filter_rev = integer(result.get(), 0, "filter_rev");
  return policy;
}

// A sid can have several filter policies, one for each address pair, so this returns a list and an
// empty one when there are none. The statement does not select the class name, which stays "".
std::vector<FilterPolicy> DBPolicy::listFilterPolicyBySid(int sid) {
  Result result(runPrepared(*this, kListFilterPolicyBySid, {std::to_string(sid)}));
  return rowsOf(result.get(), toFilterPolicy);
}

std::vector<FilterPolicy> DBPolicy::listFilterPolicy() {
  return runListing(*this, kListFilterPolicy, std::string("Failed to execute pgsql command ") + kListFilterPolicy,
                    toFilterPolicy);
}

void DBPolicy::updateFilterPolicySignatureUnique(const std::vector<FilterPolicy>& policies) {
  if (policies.empty()) {
    return;
  }
  // Every address is checked before the statement is built, so a bad one
  // changes no row.
  const std::string list = valuesList(policies, [](const FilterPolicy& policy) {
    // Only integers go into the tuple, since addressParam returns decimal digits, so no quoting is
    // needed. A filter_sid of 900 with revision 2 for sid 15 and two empty addresses gives
    // "(900,2,15,0,0)".
    return "(" + std::to_string(policy.filter_sid) + "," + std::to_string(policy.filter_rev) + "," +
           std::to_string(policy.sid) + "," + addressParam(policy.ip_src) + "," + addressParam(policy.ip_dst) + ")";
  });
  runBuiltCommand(*this, kFilterUniqueHead + list + kFilterUniqueTail, kExecuteCommand);
}

void DBPolicy::deleteAllPolicy() {
  pg_result* raw = nullptr;
  const bool ok = execTransaction(kDeleteAllPolicy, &raw);
  // Not read, only held so that the result is released on both the normal and the throwing path.
  const Result released(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsql command: %s", kDeleteAllPolicy);
    throw IPSDataBaseException(kExecuteCommand);
  }
}

}  // namespace KIVO::IPS::Signature
