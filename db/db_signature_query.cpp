/*
 * Reads signatures and their classes from PostgreSQL and hands them out as rule structs, JSON
 * lists or maps. Queries that carry a single caller value go through runPrepared with parameters,
 * while those built from a list of sids, or with no input, go through runPlain. Full rules pass
 * through ruleFromRow, which unpacks the raw rule bytes and the reference text with the helpers in
 * the unnamed namespace. Lookups of one thing throw IPSDataBaseNotFoundException when no row
 * matches, while the JSON list, the name map and the whole-table reads come back empty. The Result
 * must stay alive while its rows are read.
 */
#include <libpq-fe.h>

#include <cstdlib>
#include <stdexcept>

#include "db/db_signature.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/signature_utils.h"
#include "utils/string_utils.h"

namespace KIVO::IPS::Signature {
namespace {

constexpr char kExecuteFailure[] = "Failed to execute pgsql";
constexpr char kSignatureNotFound[] = "Failed to find signature";

// The "system,id" pieces of a stored reference text, in stored order.
std::vector<std::string> splitReferences(const std::string& stored) {
  // A piece without a comma is dropped: "url,a;junk;cve,b" gives "url,a" and "cve,b". Callers may
  // therefore rely on a comma being present in each returned piece.
  std::vector<std::string> references;
  for (const std::string& piece : Utils::StringUtils::split(stored, ';')) {
    if (piece.find(',') != std::string::npos) {
      references.push_back(piece);
    }
  }
  return references;
}

// Takes both letter cases: 'b' and 'B' each give 11. The result -1 marks a character that is not a
// hex digit, so callers must test for it before doing arithmetic.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The bytes of a bytea column as the server sends them ("\x" and two hex
// digits per byte). The raw line is read as bytes, not converted to text
// on the server, so that a byte that is not UTF-8 (outside msg, which the
// bulk load keeps as text) cannot make the rule unreadable.
std::string bytesOf(const std::string& hex) {
  // Text without the prefix, the empty string included, is passed through unchanged.
  if (hex.compare(0, 2, "\\x") != 0) {
    return hex;
  }
  std::string bytes;
  bytes.resize((hex.size() - 2) / 2);
  size_t out = 0;
  // Two digits make one byte: "\x41" reads 4 and 1, and 4 * 16 + 1 = 65 is 'A'. Testing at + 1
  // keeps the second read inside the text and leaves out a lone last digit, in step with the
  // halved size above, so out cannot pass the end of bytes.
  for (size_t at = 2; at + 1 < hex.size(); at += 2) {
    const int high = hexDigit(hex[at]);
    const int low = hexDigit(hex[at + 1]);
    if (high < 0 || low < 0) {
      // This is a standard exception, not one of the IPS types, and nothing here catches it, so it
      // leaves through ruleFromRow and the public getters. In the set lookup one such row ends the
      // whole call.
      throw std::invalid_argument("bytea text is not hexadecimal");
    }
    bytes[out++] = static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// Class names reach statements as parameters: a NUL would cut the text the
// server sees, so a name holding one names no class.
void requireClassName(const std::string& className) {
  // Only the NUL is refused; an empty or unknown name goes on to the query and simply matches
  // according to the table. Each method here that takes a class name calls this before running its
  // statement.
  if (className.find('\0') != std::string::npos) {
    KIVO_LOG_ERR("Class name holds a NUL");
    throw IPSParamException("Invalid class name");
  }
}

Json::Value referencesJson(const std::string& stored) {
  Json::Value list(Json::arrayValue);
  for (const std::string& reference : splitReferences(stored)) {
    // The first comma divides the piece, so later ones stay in the tag: "url,a,b" gives system
    // "url" and tag "a,b". The find cannot fail, because splitReferences kept only pieces with a
    // comma.
    const size_t comma = reference.find(',');
    Json::Value item(Json::objectValue);
    item["ref_system_name"] = reference.substr(0, comma);
    item["ref_tag"] = reference.substr(comma + 1);
    list.append(item);
  }
  return list;
}

}  // namespace

// The result must hold every column named below plus the one passed as actionColumn. That argument
// lets the same mapping serve the current action (sig_action) and the default one
// (sig_default_action), so a query that feeds it has to select the matching column.
_rule_info DBSignature::ruleFromRow(pg_result* result, int row, const char* actionColumn) {
  _rule_info rule;
  rule.sid = field(result, row, "sig_sid");
  rule.rev = intField(result, row, "sig_rev");
  rule.classtype = field(result, row, "sig_class_name");
  rule.msg = field(result, row, "sig_name");
  rule.ip_proto = field(result, row, "sig_protocol");
  rule.ip_src = field(result, row, "sig_ip_src");
  rule.ip_dst = field(result, row, "sig_ip_dst");
  rule.port_src = field(result, row, "sig_port_src");
  rule.port_dst = field(result, row, "sig_port_dst");
  // The queries decode the stored BASE64 into a bytea, which arrives as hex text; bytesOf turns
  // that back into the rule's own bytes.
  rule.raw_rule = bytesOf(field(result, row, "sig_raw_rule"));
  // PostgreSQL sends a boolean as "t" or "f" in text form.
  rule.noalert = field(result, row, "sig_noalert") == "t";
  Utils::SignatureUtils::setRuleAction(field(result, row, actionColumn), rule);
  rule.references = splitReferences(field(result, row, "sig_ref"));
  return rule;
}

_rule_info DBSignature::getSignature(int sid, int rev) {
  // The inner join leaves out a signature whose class row is absent, so such a signature is
  // reported as not found too.
  Result result = runPrepared(
      "get_signature",
      "PREPARE get_signature (int8, int8) AS SELECT sig_sid, sig_rev, sig_class_name, sig_name, sig_action, "
      "sig_protocol, sig_ip_src, sig_ip_dst, sig_port_src, sig_port_dst, sig_ref, sig_noalert, "
      "DECODE(sig_raw_rule, 'BASE64') as sig_raw_rule FROM signature INNER JOIN sig_class "
      "USING (sig_class_id) WHERE sig_sid = $1 AND sig_rev = $2 ",
      "Failed to prepared get signature pgsql", {std::to_string(sid), std::to_string(rev)});
  if (rowCount(result.get()) == 0) {
    KIVO_LOG_ERR("Failed to find signature for %d", sid);
    throw IPSDataBaseNotFoundException(kSignatureNotFound);
  }
  return ruleFromRow(result.get(), 0, "sig_action");
}

_rule_info DBSignature::getDefaultSignature(int sid) {
  // Rows for all revisions come back, highest first, and only row 0 is used. With revisions 1 and
  // 3 stored, the rule returned is revision 3. The join is applied before the ordering, so a
  // revision without a class row is passed over in favour of the next lower one.
  Result result = runPrepared(
      "get_default_signature",
      "PREPARE get_default_signature (int8) AS SELECT sig_sid, sig_rev, sig_class_name, sig_name, "
      "sig_default_action, sig_protocol, sig_ip_src, sig_ip_dst, sig_port_src, sig_port_dst, sig_ref, sig_noalert, "
      "DECODE(sig_raw_rule, 'BASE64') as sig_raw_rule FROM signature INNER JOIN sig_class "
      "USING (sig_class_id) WHERE sig_sid = $1 ORDER BY sig_rev DESC;",
      "Failed to prepared get default signature pgsql", {std::to_string(sid)});
  if (rowCount(result.get()) == 0) {
    KIVO_LOG_ERR("Failed to find signature for %d", sid);
    throw IPSDataBaseNotFoundException(kSignatureNotFound);
  }
  return ruleFromRow(result.get(), 0, "sig_default_action");
}

std::map<int, _rule_info> DBSignature::getDefaultSignature(const std::set<int>& sids) {
  std::map<int, _rule_info> rules;
  // An empty set must return before the SQL is built, since "IN ()" is a syntax error in
  // PostgreSQL.
  if (sids.empty()) {
    return rules;
  }
  // The subquery picks the highest revision of each sid before the class join: for sid 7 with
  // revisions 1 and 3 it yields (7, 3). If that revision has no class row, the sid is missing from
  // the result, with no fallback to revision 1, unlike in the single-sid overload.
  const std::string sql =
      "SELECT sig_sid, sig_rev, sig_class_name, sig_name, sig_default_action, sig_protocol, sig_ip_src, sig_ip_dst, "
      "sig_port_src, sig_port_dst, sig_ref, sig_noalert, DECODE(sig_raw_rule, 'BASE64') as "
      "sig_raw_rule FROM signature INNER JOIN sig_class USING (sig_class_id) WHERE (sig_sid, sig_rev) IN (SELECT "
      "sig_sid, MAX(sig_rev) FROM signature WHERE sig_sid IN ( " +
      joinSids(sids) + ")GROUP BY sig_sid)";
  Result result = runPlain(sql, kExecuteFailure, kExecuteFailure);
  const int rows = rowCount(result.get());
  // Throws only when none of the sids was found. With some found, the others are just absent from
  // the map, so callers must look a sid up rather than assume it is there.
  if (rows == 0) {
    KIVO_LOG_ERR("Failed to get signature from set");
    throw IPSDataBaseNotFoundException(kSignatureNotFound);
  }
  for (int row = 0; row < rows; ++row) {
    rules[intField(result.get(), row, "sig_sid")] = ruleFromRow(result.get(), row, "sig_default_action");
  }
  return rules;
}

Json::Value DBSignature::listSignature(const std::string& className) {
  requireClassName(className);
  // Lists only signatures that are in use and not marked noalert. An unknown class matches nothing
  // and gives an empty array, not an exception.
  Result result = runPrepared(
      "list_signature_by_class",
      "PREPARE list_signature_by_class (varchar) AS SELECT sig_sid, sig_rev, sig_name, sig_action, sig_protocol, "
      "sig_ip_src, sig_ip_dst, sig_port_src, sig_port_dst, sig_ref FROM signature WHERE sig_class_id IN (SELECT "
      "sig_class_id FROM sig_class WHERE sig_class_name = $1) AND sig_using = 'true'AND sig_noalert = 'false' ",
      "Failed to prepared list signature by class pgsql", {className});
  Json::Value list(Json::arrayValue);
  for (int row = 0; row < rowCount(result.get()); ++row) {
    pg_result* r = result.get();
    const std::string msg = field(r, row, "sig_name");
    const bool encode = Utils::isEncodeNeed(msg);
    Json::Value item(Json::objectValue);
    // Sent as the column's text, so sid and revision are JSON strings here, not numbers.
    item["sig_sid"] = field(r, row, "sig_sid");
    item["rev"] = field(r, row, "sig_rev");
    item["action"] = field(r, row, "sig_action");
    item["ip_proto"] = field(r, row, "sig_protocol");
    item["ip_src"] = field(r, row, "sig_ip_src");
    item["ip_dst"] = field(r, row, "sig_ip_dst");
    item["port_src"] = field(r, row, "sig_port_src");
    item["port_dst"] = field(r, row, "sig_port_dst");
    item["msg"] = encode ? Utils::encode64(msg) : msg;
    // Tells the reader of the list whether msg went through encode64 or is the plain name; the two
    // fields must be set from the same test.
    item["encode"] = encode;
    item["references"] = referencesJson(field(r, row, "sig_ref"));
    list.append(item);
  }
  return list;
}

std::map<int, std::string> DBSignature::getSignatureNameMap(const std::set<int>& sids) {
  std::map<int, std::string> names;
  // Same guard as in the set lookup above, but here sids that match no row never raise an
  // exception.
  if (sids.empty()) {
    return names;
  }
  const std::string sql =
      "SELECT sig_sid, sig_name FROM signature WHERE sig_sid IN (" + joinSids(sids) + ") ORDER BY sig_rev ASC";
  Result result = runPlain(sql, kExecuteFailure, kExecuteFailure);
  // Rows come in ascending revision: the highest revision's name is written last.
  for (int row = 0; row < rowCount(result.get()); ++row) {
    names[intField(result.get(), row, "sig_sid")] = field(result.get(), row, "sig_name");
  }
  return names;
}

std::map<int, std::set<int>> DBSignature::listSignatureUnique() {
  Result result = runPlain("SELECT sig_sid, sig_rev FROM signature;", kExecuteFailure, kExecuteFailure);
  std::map<int, std::set<int>> revisions;
  for (int row = 0; row < rowCount(result.get()); ++row) {
    // Indexing creates the set at the first revision of a sid, and later rows add to it.
    revisions[intField(result.get(), row, "sig_sid")].insert(intField(result.get(), row, "sig_rev"));
  }
  return revisions;
}

std::map<int, std::map<int, std::string>> DBSignature::listSignatureClassByRevision() {
  // The left join keeps signatures without a class row, and COALESCE gives them an empty class
  // name, so every stored revision appears in the map.
  Result result = runPlain(
      "SELECT sig_sid, sig_rev, COALESCE(sig_class_name, '') AS sig_class_name FROM signature "
      "LEFT JOIN sig_class USING (sig_class_id);",
      kExecuteFailure, kExecuteFailure);
  // Read by position: a build reads every row of the table here, and a
  // lookup by name per field would cost more than the reading.
  const pg_result* rows = result.get();
  std::map<int, std::map<int, std::string>> classes;
  for (int row = 0; row < rowCount(result.get()); ++row) {
    // Positions 0, 1 and 2 follow the SELECT list above, so changing the column order there means
    // changing it here. The text belongs to the result; assigning it to the map's string copies it
    // before the result is released.
    classes[std::atoi(PQgetvalue(rows, row, 0))][std::atoi(PQgetvalue(rows, row, 1))] = PQgetvalue(rows, row, 2);
  }
  return classes;
}

std::vector<std::string> DBSignature::listSignatureClass() {
  Result result = runPlain("SELECT sig_class_name FROM sig_class ", kExecuteFailure, kExecuteFailure);
  std::vector<std::string> names;
  for (int row = 0; row < rowCount(result.get()); ++row) {
    names.push_back(field(result.get(), row, "sig_class_name"));
  }
  return names;
}

std::string DBSignature::getSignatureClass(int sid) {
  // SCIINNER is the subquery's alias, and the bare JOIN after it is an inner join.
  Result result = runPrepared(
      "get_signature_class",
      "PREPARE get_signature_class (int8) AS SELECT sig_class_name FROM (SELECT sig_class_id FROM signature WHERE "
      "sig_sid = $1 ) SCIINNER JOIN sig_class USING (sig_class_id);",
      "Failed to prepared get signature class pgsql", {std::to_string(sid)});
  if (rowCount(result.get()) == 0) {
    KIVO_LOG_ERR("Failed to find signature class name for %d", sid);
    throw IPSDataBaseNotFoundException("Failed to find signature class name");
  }
  return field(result.get(), 0, "sig_class_name");
}

int DBSignature::getSignatureClassId(const std::string& className) {
  requireClassName(className);
  Result result = runPrepared(
      "get_signature_class_id",
      "PREPARE get_signature_class_id (varchar) AS SELECT sig_class_id FROM sig_class WHERE sig_class_name = $1 ",
      "Failed to prepared get signature class id pgsql", {className});
  if (rowCount(result.get()) == 0) {
    KIVO_LOG_ERR("Failed to find signature class id for %s", className.c_str());
    throw IPSDataBaseNotFoundException("Failed to find signature class id");
  }
  return intField(result.get(), 0, "sig_class_id");
}

bool DBSignature::isSignatureClassExist(const std::string& className) {
  requireClassName(className);
  Result result = runPrepared("signature_exists_signature_class",
                              "PREPARE signature_exists_signature_class (varchar) AS SELECT EXISTS (SELECT * FROM "
                              "sig_class WHERE sig_class_name = $1)",
                              "Failed to prepared exists signature class psql", {className});
  // EXISTS yields one row whether or not the class is there, so no row count is checked.
  // PostgreSQL names the unaliased column "exists", which is the name read here.
  return field(result.get(), 0, "exists") == "t";
}

std::pair<int, int> DBSignature::getSignatureCount(const std::string& className) {
  requireClassName(className);
  Result result = runPrepared("get_signature_count_by_class",
                              "PREPARE get_signature_count_by_class (varchar) AS SELECT sig_total_count, "
                              "sig_enabled_count FROM sig_class WHERE sig_class_name = $1 ",
                              "Failed to prepared get signature count by class pgsql", {className});
  if (rowCount(result.get()) == 0) {
    KIVO_LOG_ERR("Expect returing for %s", className.c_str());
    throw IPSDataBaseNotFoundException("Returing is missed");
  }
  // The enabled count comes first and the total second, the reverse of the SELECT order. Both are
  // figures stored in the class row, not counted from the signature table.
  return {intField(result.get(), 0, "sig_enabled_count"), intField(result.get(), 0, "sig_total_count")};
}

}  // namespace KIVO::IPS::Signature
