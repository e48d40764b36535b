#include "db/db_signature.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/signature_utils.h"
#include "utils/string_utils.h"
#include "utils/utf8_text.h"

namespace KIVO::IPS::Signature {
namespace {

constexpr char kExecuteFailure[] = "Failed to execute pgsql";
constexpr char kCsvFailure[] = "Failed to convert rule list to db csv file";

// Flushed to the staging file in pieces of about this size.
constexpr size_t kWriteChunk = 1 << 20;

// The staging file while it is written: made afresh, never through a link,
// and removed again unless keep() was called once it is complete.
class StagingFile {
 public:
  explicit StagingFile(const std::string& path) : path(path) {}
  ~StagingFile() {
    if (fd >= 0) {
      ::close(fd);
    }
    if (!kept) {
      ::unlink(path.c_str());
    }
  }
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // A stale file, or a link planted in its place, is removed rather than
  // opened, never written through.
  bool create() {
    fd = Utils::FileUtils::CreateFresh(path, 0644).release();
    if (fd < 0) {
      return false;
    }
    // The database server reads the file as its own user: the umask must
    // not take the read bits away.
    return ::fchmod(fd, 0644) == 0;
  }

  bool write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        return false;
      }
      done += static_cast<size_t>(written);
    }
    return true;
  }

  bool finish() {
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    fd = -1;
    return synced && closed;
  }

  void keep() { kept = true; }

 private:
  std::string path;
  int fd = -1;
  bool kept = false;
};

// Removes the staging file when the bulk load ends, however it ends.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

// Bulk loads share the one staging path: each holds this lock (an exclusive
// flock on the file beside it, which is never removed) from writing the
// file until the file is gone again, so that one load never reads, replaces
// or removes another's file. Loads in other processes and in other threads
// of this one wait for each other alike.
class StagingLock {
 public:
  explicit StagingLock(const std::string& stagingPath) {
    const std::string path = stagingPath + ".lock";
    // A lock file another user made there is refused, never locked.
    try {
      Utils::FileUtils::PrepareLockFile(path);
    } catch (const std::exception&) {
      KIVO_LOG_ERR("Failed to open file: %s", path.c_str());
      throw IPSDataBaseException(kCsvFailure);
    }
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      KIVO_LOG_ERR("Failed to open file: %s (%s)", path.c_str(), std::strerror(errno));
      throw IPSDataBaseException(kCsvFailure);
    }
    int result = 0;
    while ((result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
      KIVO_LOG_ERR("Failed to lock file: %s (%s)", path.c_str(), std::strerror(errno));
      ::close(fd);
      throw IPSDataBaseException(kCsvFailure);
    }
  }
  ~StagingLock() { ::close(fd); }
  StagingLock(const StagingLock&) = delete;
  StagingLock& operator=(const StagingLock&) = delete;

 private:
  int fd = -1;
};

// What the database (encoding UTF8) can store: a rule whose texts hold a
// byte that is no UTF-8, or a NUL, would fail the whole COPY.
bool isStorable(const _rule_info& rule) {
  for (const std::string* text : {&rule.sid, &rule.msg, &rule.classtype, &rule.ip_proto, &rule.ip_src,
                                  &rule.ip_dst, &rule.port_src, &rule.port_dst, &rule.raw_rule}) {
    if (!Utils::isUtf8Text(*text)) {
      return false;
    }
  }
  for (const std::string& reference : rule.references) {
    if (!Utils::isUtf8Text(reference)) {
      return false;
    }
  }
  return true;
}

std::string quoted(const std::string& text) { return "\"" + DBSignature::Escape(text) + "\""; }

std::string csvLine(const _rule_info& rule, int classId) {
  std::string references;
  for (const std::string& reference : rule.references) {
    references += reference + ";";
  }
  const std::string action = Utils::SignatureUtils::getRuleAction(rule.action);
  std::string line;
  line.reserve(rule.raw_rule.size() * 2 + 128);
  line += quoted(rule.sid) + ",";
  line += std::to_string(rule.rev) + ",";
  line += quoted(rule.msg) + ",";
  line += std::to_string(classId) + ",";
  line += action + "," + action + ",";
  line += quoted(rule.ip_proto) + "," + quoted(rule.ip_src) + "," + quoted(rule.ip_dst) + ",";
  line += quoted(rule.port_src) + "," + quoted(rule.port_dst) + ",";
  line += Utils::StringUtils::toString(rule.noalert) + ",";
  line += quoted(references) + ",";
  // An unquoted empty field reads as NULL: an empty line is written quoted so
  // that it loads as empty text like every other field.
  line += (rule.raw_rule.empty() ? std::string("\"\"") : Utils::encode64(rule.raw_rule)) + ",true\n";
  return line;
}

}  // namespace

DBSignature::DBSignature() = default;

// ---- Shared helpers -----------------------------------------------------------

bool DBSignature::parseInt(const std::string& text, int& value) {
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) {
    return false;
  }
  value = static_cast<int>(parsed);
  return true;
}

DBSignature::Result DBSignature::runPrepared(const char* name, const char* prepareSql,
                                             const char* prepareFailure,
                                             const std::vector<std::string>& params) {
  if (!execPrepare(name, prepareSql)) {
    KIVO_LOG_ERR("%s", prepareFailure);
    throw IPSDataBaseException(prepareFailure);
  }
  pg_result* raw = nullptr;
  const bool ok = execPreparedCmd(name, params, &raw);
  Result result(raw);
  if (!ok) {
    result.reset();
    KIVO_LOG_ERR("%s", kExecuteFailure);
    throw IPSDataBaseException(kExecuteFailure);
  }
  return result;
}

DBSignature::Result DBSignature::runPlain(const std::string& sql, const char* logText,
                                          const char* failure) {
  pg_result* raw = nullptr;
  const bool ok = execCmd(sql, &raw, false);
  Result result(raw);
  if (!ok) {
    result.reset();
    KIVO_LOG_ERR("%s", logText);
    throw IPSDataBaseException(failure);
  }
  return result;
}

// Action words reach statement text: only the rule action vocabulary passes
// (and is still quoted as a literal).
std::string DBSignature::actionLiteral(const std::string& action) {
  if (Utils::SignatureUtils::getRuleAction(action) == RULES_ACTION_NONE) {
    KIVO_LOG_ERR("Bad action for signature [%s]", action.c_str());
    throw IPSParamException("Bad action for signature");
  }
  return Utils::StringUtils::escapeSqlLiteral(action);
}

std::string DBSignature::stagingPath() { return Utils::resolvePath(Paths::kSignatureCsv); }

std::string DBSignature::field(pg_result* result, int row, const char* column) {
  const int index = PQfnumber(result, column);
  if (index < 0 || row >= PQntuples(result)) {
    return "";
  }
  return PQgetvalue(result, row, index);
}

int DBSignature::intField(pg_result* result, int row, const char* column) {
  return std::atoi(field(result, row, column).c_str());
}

int DBSignature::rowCount(pg_result* result) { return result == nullptr ? 0 : PQntuples(result); }

std::string DBSignature::joinSids(const std::set<int>& sids) {
  std::string list;
  for (const int sid : sids) {
    if (!list.empty()) {
      list += ",";
    }
    list += std::to_string(sid);
  }
  return list;
}

// ---- Bulk load ----------------------------------------------------------------

std::string DBSignature::Escape(const std::string& text) {
  return Utils::StringUtils::replace(text, "\"", "\"\"");
}

void DBSignature::insertSignature(const std::list<_rule_info>& rules) {
  const std::string path = stagingPath();
  const StagingLock lock(path);
  RemoveOnExit cleanup{path};
  ruleListToDbCsvFile(rules, path);
  importSignaturesFromCsv();
}

void DBSignature::ruleListToDbCsvFile(const std::list<_rule_info>& rules, const std::string& path) {
  StagingFile file(path);
  if (!file.create()) {
    KIVO_LOG_ERR("Failed to open file: %s", path.c_str());
    throw IPSDataBaseException(kCsvFailure);
  }
  const std::map<std::string, int> classIds = listSignatureClassName();

  std::string buffer;
  for (const _rule_info& rule : rules) {
    if (!isStorable(rule)) {
      KIVO_LOG_WARN("Skip signature [%s] rev [%d]: its text is not UTF-8 or holds a NUL",
                    Utils::isUtf8Text(rule.sid) ? rule.sid.c_str() : "?", rule.rev);
      continue;
    }
    const auto found = classIds.find(rule.classtype);
    buffer += csvLine(rule, found == classIds.end() ? 0 : found->second);
    if (buffer.size() < kWriteChunk) {
      continue;
    }
    if (!file.write(buffer)) {
      KIVO_LOG_ERR("Failed to write file: %s (%s)", path.c_str(), std::strerror(errno));
      throw IPSDataBaseException(kCsvFailure);
    }
    buffer.clear();
  }
  if (!file.write(buffer) || !file.finish()) {
    KIVO_LOG_ERR("Failed to write file: %s (%s)", path.c_str(), std::strerror(errno));
    throw IPSDataBaseException(kCsvFailure);
  }
  file.keep();
}

void DBSignature::importSignaturesFromCsv() {
  const std::string sql = "COPY signature FROM '" + Utils::StringUtils::escapeSqlLiteral(stagingPath()) +
                          "' DELIMITER ',' CSV;";
  runPlain(sql, kExecuteFailure, kExecuteFailure);
}

// ---- sig_class and signature writes ---------------------------------------------

std::map<std::string, int> DBSignature::listSignatureClassName() {
  Result result = runPlain("SELECT sig_class_id, sig_class_name FROM sig_class;", "Failed to execute pgsl",
                           kExecuteFailure);
  std::map<std::string, int> classIds;
  for (int row = 0; row < rowCount(result.get()); ++row) {
    classIds[field(result.get(), row, "sig_class_name")] = intField(result.get(), row, "sig_class_id");
  }
  return classIds;
}

void DBSignature::insertSignatureClass(const std::string& name, const std::string& description, int priority) {
  runPrepared("insert_signature_class",
              "PREPARE insert_signature_class (varchar, varchar, int8) AS INSERT INTO sig_class "
              "(sig_class_name, sig_class_description, sig_priority) VALUES ($1, $2, $3);",
              "Failed to prepared insert signature class pgsql", {name, description, std::to_string(priority)});
}

void DBSignature::updateSignatureCount() {
  static const char kCountTransaction[] =
      "BEGIN;UPDATE sig_class SET sig_total_count = 0, sig_enabled_count = 0;UPDATE sig_class SET "
      "sig_total_count = count.count FROM (SELECT Count(*), sig_class_id FROM signature WHERE sig_using = "
      "'true' AND sig_noalert = 'false' GROUP BY sig_class_id) count WHERE sig_class.sig_class_id = "
      "count.sig_class_id;UPDATE sig_class SET sig_enabled_count = count.count FROM (SELECT Count(*), "
      "sig_class_id FROM signature WHERE sig_using = 'true' AND sig_action != 'disabled' AND sig_noalert = "
      "'false' GROUP BY sig_class_id) count WHERE sig_class.sig_class_id = count.sig_class_id; COMMIT;";
  pg_result* raw = nullptr;
  const bool ok = execTransaction(kCountTransaction, &raw);
  const Result released(raw);
  if (!ok) {
    KIVO_LOG_ERR("%s", kExecuteFailure);
    throw IPSDataBaseException(kExecuteFailure);
  }
}

void DBSignature::updateSignatureAction(const std::set<int>& sids, const std::string& action) {
  if (sids.empty()) {
    return;
  }
  // Rows that already carry the action are left alone: rewriting them
  // changes nothing but leaves a dead row version per row behind (most
  // commented-out rules are disabled already at every rebuild).
  const std::string literal = actionLiteral(action);
  const std::string sql =
      Utils::StringUtils::format("UPDATE signature SET sig_action = '%s' WHERE sig_action <> '%s' AND sig_sid IN(",
                                 literal.c_str(), literal.c_str()) +
      joinSids(sids) + ")";
  runPlain(sql, kExecuteFailure, kExecuteFailure);
}

void DBSignature::updateSignatureAction(int sid, const std::string& action) {
  actionLiteral(action);  // refuses an action outside the vocabulary
  runPrepared("update_signature_action",
              "PREPARE update_signature_action (varchar(16), INT8) AS UPDATE signature SET sig_action = $1 "
              "WHERE sig_sid = $2;",
              "Failed to prepared update signature action pgsql", {action, std::to_string(sid)});
}

void DBSignature::updateSignatureAction(const _rule_info& rule) {
  int sid = 0;
  if (!parseInt(rule.sid, sid)) {
    KIVO_LOG_ERR("Bad sid [%s]", rule.sid.c_str());
    throw IPSDataBaseException(kExecuteFailure);
  }
  updateSignatureAction(sid, Utils::SignatureUtils::getRuleAction(rule.action));
}

void DBSignature::updateSignatureDefaultActionByClass(const std::string& className, const std::string& action) {
  actionLiteral(action);
  runPrepared("update_signature_default_action_by_class",
              "PREPARE update_signature_default_action_by_class (varchar(16), varchar(16), varchar) AS UPDATE "
              "signature SET sig_action = $1, sig_default_action = $2 WHERE sig_class_id IN ( SELECT "
              "sig_class_id FROM sig_class WHERE sig_class_name = $3 ) AND sig_using = 'true' AND "
              "sig_default_action != 'disabled' AND sig_noalert = 'false' ",
              "Failed to prepared update signature default action by class pgsql", {action, action, className});
}

void DBSignature::updateSignatureActionFromSignaturePolicy() {
  runPlain("UPDATE signature SET sig_action = policy_signature.action FROM policy_signature WHERE "
           "signature.sig_sid = policy_signature.raw_sid AND sig_using = 't' AND "
           "signature.sig_action <> policy_signature.action ",
           kExecuteFailure, kExecuteFailure);
}

void DBSignature::clearSignature(int sid, int rev) {
  runPrepared("clear_signature",
              "PREPARE clear_signature (int8, int8) AS DELETE FROM signature WHERE sig_sid = $1 AND sig_rev = $2 ",
              "Failed to prepared clear signature pgsql", {std::to_string(sid), std::to_string(rev)});
}

void DBSignature::deleteUnusingSignature(const std::map<int, std::set<int>>& revisionsBySid) {
  // The placeholder pair keeps the VALUES list valid when nothing is listed.
  std::string values = "(0 ,0)";
  int pairs = 0;
  for (const auto& [sid, revisions] : revisionsBySid) {
    for (const int rev : revisions) {
      values += ",(" + std::to_string(sid) + "," + std::to_string(rev) + ")";
      ++pairs;
    }
  }
  const std::string sql =
      "WITH given_values (sig_sid, sig_rev) AS (VALUES " + values +
      ")DELETE FROM signature USING given_values WHERE signature.sig_sid = given_values.sig_sid AND "
      "signature.sig_rev = given_values.sig_rev AND signature.sig_sid NOT IN (SELECT DISTINCT raw_sid FROM "
      "policy_signature UNION DISTINCT SELECT DISTINCT sig_sid FROM event UNION DISTINCT SELECT DISTINCT "
      "raw_sid FROM modified_signature WHERE sig_sid IN (SELECT DISTINCT sig_sid FROM event) UNION DISTINCT "
      "SELECT DISTINCT raw_sid FROM policy_filter);";
  runPlain(sql, kExecuteFailure, kExecuteFailure);
  KIVO_LOG_INFO("Removed %d unused signatures", pairs);
}

}  // namespace KIVO::IPS::Signature
