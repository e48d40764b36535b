/*
 * Stores and reads altered copies of signatures in modified_signature, where a row is one revision
 * (sig_sid, sig_rev) of a copy and raw_sid and raw_rev point back to the signature it was made
 * from. Adding a copy gives it a new sid; changing one inserts a further row under the same sid,
 * so rows that events refer to stay as they were. Class names are translated to and from
 * sig_class_id through sig_class. Lookups go by exact revision, by highest revision or by raw sid,
 * and the cleanup deletes revisions that no event uses.
 */
#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "db/db_signature.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/signature_utils.h"
#include "utils/string_utils.h"
#include "utils/time_utils.h"

namespace KIVO::IPS::Signature {
namespace {

constexpr char kExecuteFailure[] = "Failed to execute pgsql";
// Shared by both updateModifiedSignature overloads, so each must pass ten values in this order: $1
// to $9 fill the columns after sig_class_id, and $10 is the class name that selects the id.
constexpr char kInsertWithRevision[] =
    "PREPARE insert_modified_signature_with_update_rev (int8, int4, int4, int4, int4, varchar, varchar(16), "
    "varchar, varchar, varchar) AS INSERT INTO modified_signature (sig_class_id, sig_sid, sig_rev, type, raw_sid, "
    "raw_rev, sig_name, sig_action, sig_ip_src, sig_ip_dst) SELECT sig_class_id, $1, $2, $3, $4, $5, $6, $7, $8, "
    "$9 FROM sig_class WHERE sig_class_name = $10 ";
constexpr char kInsertWithRevisionFailure[] = "Failed to prepared insert modified signature with update rev pgsql";

// An empty address stands for any address, stored as 0.
std::string addressParam(const std::string& dotted) {
  if (dotted.empty()) {
    return "0";
  }
  // Only the policy_filter lookup converts addresses this way; the address columns of
  // modified_signature receive the rule's text unchanged.
  if (!Utils::isValidIPv4(dotted)) {
    KIVO_LOG_ERR("Invalid IP address [%s]", dotted.c_str());
    throw IPSParamException("Invalid IP address");
  }
  return std::to_string(Utils::ipv4ToInt(dotted));
}

std::string actionText(const _rule_info& rule) { return Utils::SignatureUtils::getRuleAction(rule.action); }

// The surrounding quotes are part of the result, so callers must not add their own, unlike with
// actionLiteral in the bulk insert.
std::string textLiteral(const std::string& text) { return "'" + Utils::StringUtils::escapeSqlLiteral(text) + "'"; }

// The bulk insert draws one sid per entry from the sequence and gives the
// k-th smallest to the k-th entry: the order in which the server evaluates
// the draws does not matter, and the caller maps the returned sids back the
// same way. A classtype missing from sig_class leaves sig_class_id NULL,
// which the column refuses, so such a statement records nothing.
constexpr char kBulkInsertHead[] =
    "INSERT INTO modified_signature (sig_class_id, sig_sid, type, raw_sid, raw_rev, sig_name, sig_action, "
    "sig_ip_src, sig_ip_dst) SELECT sig_class.sig_class_id, taken.sig_sid, given.type, given.raw_sid, "
    "given.raw_rev, given.sig_name, given.sig_action, given.sig_ip_src, given.sig_ip_dst FROM (VALUES ";
// The %zu takes the number of copies, so there are as many draws as entries. With three copies and
// draws 41, 43, 42, row_number ranks 41 as 1, 42 as 2 and 43 as 3, and entry 2 gets sid 42
// although it was drawn last.
constexpr char kBulkInsertTailFormat[] =
    ") AS given (entry, type, raw_sid, raw_rev, sig_name, sig_action, sig_ip_src, sig_ip_dst, sig_class_name) "
    "INNER JOIN (SELECT sig_sid, row_number() OVER (ORDER BY sig_sid) AS entry FROM (SELECT "
    "nextval('modified_signature_sig_sid_seq') AS sig_sid FROM generate_series(1, %zu)) AS drawn) AS taken ON "
    "taken.entry = given.entry LEFT JOIN sig_class ON sig_class.sig_class_name = given.sig_class_name RETURNING "
    "sig_sid";

}  // namespace

// Reads columns by name, so their order in the query is free, but all ten must be selected. The
// class name comes from the join with sig_class.
ModifiedSignature DBSignature::modifiedFromRow(pg_result* result, int row) {
  ModifiedSignature copy;
  copy.sig_sid = intField(result, row, "sig_sid");
  copy.sig_rev = intField(result, row, "sig_rev");
  copy.type = intField(result, row, "type");
  copy.raw_sid = intField(result, row, "raw_sid");
  copy.raw_rev = intField(result, row, "raw_rev");
  copy.sig_class_name = field(result, row, "sig_class_name");
  copy.sig_name = field(result, row, "sig_name");
  copy.sig_action = field(result, row, "sig_action");
  copy.sig_ip_src = field(result, row, "sig_ip_src");
  copy.sig_ip_dst = field(result, row, "sig_ip_dst");
  return copy;
}

// Here rule.sid and rule.rev describe the signature being copied and land in raw_sid and raw_rev.
// The copy's own sig_sid and sig_rev are left to the column defaults, and the sid is read back
// through RETURNING. An unknown classtype selects no row and so ends in the exception.
int DBSignature::addModifiedSignature(const _rule_info& rule, int type) {
  actionLiteral(actionText(rule));  // refuses an action outside the vocabulary
  Result result = runPrepared(
      "insert_modified_signature",
      "PREPARE insert_modified_signature (int2, int4, int4, varchar, varchar(16), varchar, varchar, varchar) AS "
      "INSERT INTO modified_signature (sig_class_id, type, raw_sid, raw_rev, sig_name, sig_action, sig_ip_src, "
      "sig_ip_dst) SELECT sig_class_id, $1, $2, $3, $4, $5, $6, $7 FROM sig_class WHERE sig_class_name = $8 "
      "RETURNING sig_sid ",
      "Failed to prepared insert modified signature pgsql",
      {std::to_string(type), rule.sid, std::to_string(rule.rev), rule.msg, actionText(rule), rule.ip_src,
       rule.ip_dst, rule.classtype});
  if (rowCount(result.get()) == 0) {
    KIVO_LOG_ERR("Expect returing for %d", std::atoi(rule.sid.c_str()));
    throw IPSDataBaseException("Returing is missed");
  }
  return intField(result.get(), 0, "sig_sid");
}

std::vector<int> DBSignature::addModifiedSignature(const std::vector<std::pair<_rule_info, int>>& copies) {
  std::vector<int> sids;
  // With no copies the VALUES list would be empty, which is not valid SQL.
  if (copies.empty()) {
    return sids;
  }
  std::string values;
  size_t entry = 0;
  for (const auto& [rule, type] : copies) {
    int rawSid = 0;
    // The sid goes into the statement as a bare number, so it is parsed and written out again. A
    // bad one throws before the statement runs, and none of the copies is recorded.
    if (!parseInt(rule.sid, rawSid)) {
      KIVO_LOG_ERR("Bad sid [%s]", rule.sid.c_str());
      throw IPSDataBaseException(kExecuteFailure);
    }
    values += entry == 0 ? "(" : ",(";
    values += std::to_string(++entry) + "," + std::to_string(type) + "," + std::to_string(rawSid) + "," +
              std::to_string(rule.rev) + "," + textLiteral(rule.msg) + ",'" + actionLiteral(actionText(rule)) +
              "'," + textLiteral(rule.ip_src) + "," + textLiteral(rule.ip_dst) + "," + textLiteral(rule.classtype) +
              ")";
  }
  // Only the tail passes through format; the rule texts are joined on outside it, so a percent
  // sign in a message is not taken for a conversion.
  Result result = runPlain(kBulkInsertHead + values + Utils::StringUtils::format(kBulkInsertTailFormat, copies.size()),
                           kExecuteFailure, kExecuteFailure);
  const int rows = rowCount(result.get());
  if (static_cast<size_t>(rows) != copies.size()) {
    KIVO_LOG_ERR("Expect %zu returing, got %d", copies.size(), rows);
    throw IPSDataBaseException("Returing is missed");
  }
  sids.reserve(copies.size());
  for (int row = 0; row < rows; ++row) {
    sids.push_back(intField(result.get(), row, "sig_sid"));
  }
  // RETURNING promises no order. If 43, 41, 42 come back, sorting gives 41, 42, 43, which belong
  // to copies[0], copies[1] and copies[2].
  std::sort(sids.begin(), sids.end());
  return sids;
}

// Inserts a row and leaves earlier revisions in place; the caller chooses both the sid and the new
// revision.
void DBSignature::updateModifiedSignature(const ModifiedSignature& copy) {
  actionLiteral(copy.sig_action);
  runPrepared("insert_modified_signature_with_update_rev", kInsertWithRevision, kInsertWithRevisionFailure,
              {std::to_string(copy.sig_sid), std::to_string(copy.sig_rev), std::to_string(copy.type),
               std::to_string(copy.raw_sid), std::to_string(copy.raw_rev), copy.sig_name, copy.sig_action,
               copy.sig_ip_src, copy.sig_ip_dst, copy.sig_class_name});
}

// Unlike in addModifiedSignature, rule.sid and rule.rev are the copy's own here, and the signature
// it came from is given by rawSid and rawRev.
void DBSignature::updateModifiedSignature(const _rule_info& rule, int rawSid, int rawRev, int type) {
  actionLiteral(actionText(rule));
  runPrepared("insert_modified_signature_with_update_rev", kInsertWithRevision, kInsertWithRevisionFailure,
              {rule.sid, std::to_string(rule.rev), std::to_string(type), std::to_string(rawSid),
               std::to_string(rawRev), rule.msg, actionText(rule), rule.ip_src, rule.ip_dst, rule.classtype});
}

void DBSignature::updateModifiedSignatureAction(const std::set<int>& sids, const std::string& action) {
  if (sids.empty()) {
    return;
  }
  // Copies the highest revision of each sid into a new row, changing only the revision and the
  // action. A copy with revisions 1, 2 and 3 gains revision 4 with the other values of 3. A sid
  // without rows adds nothing.
  const std::string sql =
      Utils::StringUtils::format(
          "INSERT INTO modified_signature (sig_class_id, sig_sid, sig_rev, type, raw_sid, raw_rev, sig_name, "
          "sig_action, sig_ip_src, sig_ip_dst) SELECT sig_class_id, sig_sid, sig_rev + 1, type, raw_sid, raw_rev, "
          "sig_name, '%s', sig_ip_src, sig_ip_dst FROM modified_signature WHERE (sig_sid, sig_rev) IN (SELECT "
          "sig_sid, MAX(sig_rev) FROM modified_signature WHERE sig_sid IN ( ",
          actionLiteral(action).c_str()) +
      joinSids(sids) + ")GROUP BY sig_sid)";
  runPlain(sql, kExecuteFailure, kExecuteFailure);
}

ModifiedSignature DBSignature::getModifiedSignature(int sid, int rev) {
  Result result = runPrepared(
      "get_modified_signature",
      "PREPARE get_modified_signature (int8, int8) AS SELECT sig_sid, sig_rev, type, raw_sid, raw_rev, "
      "sig_class_name, sig_name, sig_action, sig_ip_src, sig_ip_dst FROM modified_signature INNER JOIN sig_class "
      "USING (sig_class_id) WHERE sig_sid = $1 AND sig_rev = $2 ",
      "Failed to prepared get modified signature pgsql", {std::to_string(sid), std::to_string(rev)});
  if (rowCount(result.get()) == 0) {
    KIVO_LOG_ERR("Failed to find signature for %d", sid);
    throw IPSDataBaseNotFoundException("Failed to find signature");
  }
  return modifiedFromRow(result.get(), 0);
}

// Returns the highest revision of each copy, so one raw sid can give several entries: copies 41
// (revisions 1, 2) and 42 (revision 1) yield (41, 2) and (42, 1), in no fixed order. Raw sids
// without a copy are left out without an error.
std::vector<ModifiedSignature> DBSignature::getModifiedSignature(const std::set<int>& rawSids, int type) {
  std::vector<ModifiedSignature> copies;
  if (rawSids.empty()) {
    return copies;
  }
  const std::string sql =
      "SELECT sig_sid, sig_rev, type, raw_sid, raw_rev, sig_class_name, sig_name, sig_action, sig_ip_src, "
      "sig_ip_dst FROM modified_signature INNER JOIN sig_class USING (sig_class_id) WHERE (sig_sid, sig_rev) IN "
      "(SELECT sig_sid, MAX(sig_rev) FROM modified_signature WHERE raw_sid IN ( " +
      joinSids(rawSids) + Utils::StringUtils::format(")AND type = %d GROUP BY sig_sid)", type);
  Result result = runPlain(sql, kExecuteFailure, kExecuteFailure);
  for (int row = 0; row < rowCount(result.get()); ++row) {
    copies.push_back(modifiedFromRow(result.get(), row));
  }
  return copies;
}

int DBSignature::getRawSid(int sid) {
  Result result = runPrepared("get_raw_sid",
                              "PREPARE get_raw_sid (int8) AS SELECT raw_sid FROM modified_signature WHERE sig_sid = $1;",
                              "Failed to prepared get raw sid pgsql", {std::to_string(sid)});
  // A sid that is not a copy is its own raw sid, so callers may pass either kind.
  if (rowCount(result.get()) == 0) {
    return sid;
  }
  return intField(result.get(), 0, "raw_sid");
}

// DISTINCT is needed because each revision of a copy is a row of its own.
std::vector<int> DBSignature::listModifiedSignature(int rawSid, int type) {
  Result result = runPrepared("list_distinct_sid_modified_signature_by_type",
                              "PREPARE list_distinct_sid_modified_signature_by_type (int4, int2) AS SELECT DISTINCT "
                              "sig_sid FROM modified_signature WHERE raw_sid = $1 AND type = $2 ",
                              "Failed to prepared list distinct sid modified signature by type pgsql",
                              {std::to_string(rawSid), std::to_string(type)});
  std::vector<int> sids;
  for (int row = 0; row < rowCount(result.get()); ++row) {
    sids.push_back(intField(result.get(), row, "sig_sid"));
  }
  return sids;
}

// Class and type are stored per revision, so a sid is listed as soon as one of its revisions
// matches, not necessarily the latest.
std::set<int> DBSignature::listMSSidWithNoSPByClassAndType(const std::string& className, int type) {
  Result result = runPrepared("modified_signature_sid_by_class_and_type",
                              "PREPARE modified_signature_sid_by_class_and_type (varchar, int2) AS SELECT DISTINCT "
                              "sig_sid FROM modified_signature INNER JOIN sig_class USING (sig_class_id) WHERE "
                              "sig_class_name = $1 AND type = $2 ",
                              "Failed to prepared get list modified signature sid by class and type pgsql",
                              {className, std::to_string(type)});
  std::set<int> sids;
  for (int row = 0; row < rowCount(result.get()); ++row) {
    sids.insert(intField(result.get(), row, "sig_sid"));
  }
  return sids;
}

// Finds the copy's sid through policy_filter, then its revisions, highest first, so row 0 is the
// latest. The pair is (revision, sid), in that order: copy 42 with revisions 1 and 2 gives {2,
// 42}.
std::pair<int, int> DBSignature::getFilterSignatureUnique(const FilterPolicy& filter) {
  Result result = runPrepared(
      "get_filter_signature_unique",
      "PREPARE get_filter_signature_unique (int4, int8, int8) AS SELECT sig_sid, sig_rev FROM (SELECT filter_sid "
      "FROM policy_filter WHERE raw_sid = $1 AND ip_src = $2 AND ip_dst = $3 ) pf_unique INNER JOIN "
      "modified_signature ON pf_unique.filter_sid = modified_signature.sig_sid ORDER by sig_rev DESC ",
      "Failed to prepared get filter signature unique pgsql",
      {std::to_string(filter.sid), addressParam(filter.ip_src), addressParam(filter.ip_dst)});
  if (rowCount(result.get()) == 0) {
    KIVO_LOG_ERR("Not found unique for filter policy [%d %s -> %s]", filter.sid, filter.ip_src.c_str(),
                 filter.ip_dst.c_str());
    throw IPSDataBaseNotFoundException("Not found unique for filter policy");
  }
  return {intField(result.get(), 0, "sig_rev"), intField(result.get(), 0, "sig_sid")};
}

// Also returns (revision, sid). The highest revision is taken across all copies of this raw sid
// and type: with copy 41 at revision 3 and copy 42 at revision 1, the result is {3, 41}.
std::pair<int, int> DBSignature::getModifiedSignatureUnique(int rawSid, int type) {
  Result result = runPrepared("get_modified_signature_unique",
                              "PREPARE get_modified_signature_unique (int2, int4) AS SELECT sig_sid, sig_rev FROM "
                              "modified_signature WHERE type = $1 AND raw_sid = $2 ORDER BY sig_rev DESC",
                              "Failed to prepared get modified signature unique pgsql",
                              {std::to_string(type), std::to_string(rawSid)});
  if (rowCount(result.get()) == 0) {
    KIVO_LOG_ERR("Expect returing for %d", rawSid);
    throw IPSDataBaseException("Returing is missed");
  }
  return {intField(result.get(), 0, "sig_rev"), intField(result.get(), 0, "sig_sid")};
}

bool DBSignature::isModifiedSignatureExist(int rawSid) {
  Result result = runPrepared("exists_modified_signature",
                              "PREPARE exists_modified_signature (INT4) AS SELECT EXISTS (SELECT 1 FROM "
                              "modified_signature WHERE raw_sid = $1)",
                              "Failed to prepared exists modified signature pgsql", {std::to_string(rawSid)});
  // SELECT EXISTS yields exactly one row, so row 0 can be read without a count; "t" is the
  // server's text form of true.
  return field(result.get(), 0, "exists") == "t";
}

// Compares whole pairs: if events refer only to (42, 2), then (42, 1) and (42, 3) are both
// deleted, so even a copy's latest revision can go. With no events at all, the table is emptied. A
// NULL in an event's pair can make NOT IN yield NULL, which keeps the row.
void DBSignature::clearUnusedModifiedSignature() {
  runPlain("DELETE FROM modified_signature WHERE (sig_sid, sig_rev) NOT IN ( SELECT sig_sid, sig_rev FROM event )",
           "Failed to execute pgsl", kExecuteFailure);
}

}  // namespace KIVO::IPS::Signature
