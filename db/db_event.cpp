/*
 * Turns JSON event records into rows of the event store in two steps that share one record:
 * insertEvent writes the event row and hands back its cid, then insertEventData writes the packet
 * rows under the same sid and cid. Small readers check the type of a field and throw BadField,
 * which the methods here catch, log and replace by IPSDataBaseException. insertEvent binds its
 * values as parameters, while the packet rows are built as one SQL text from BEGIN to COMMIT. The
 * remaining methods work on the event table as a whole.
 */
#include "db/db_event.h"

#include <libpq-fe.h>

#include <cinttypes>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "db/pg_result.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/string_utils.h"

namespace KIVO::IPS {
namespace {

using detail::PgResult;
using Utils::StringUtils;

constexpr char kExecuteFailure[] = "Failed to execute pgsql";
// Seconds in a day, used as an inclusive bound: 86400 passes, 86401 does not. insertEvent checks
// it before calling zoneInterval, which keeps the negation there from overflowing.
constexpr long kMaxZoneOffset = 86400;
constexpr char kInsertEventStatement[] = "kivo_insert_event";

// A record field that cannot be written as it is.
struct BadField {
  std::string key;
};

// A const lookup of an absent key yields null and leaves the record as it is, so absent and null
// both read as 0. The record has to be an object; callers test that first.
int intValue(const Json::Value& record, const char* key) {
  const Json::Value& value = record[key];
  if (value.isNull()) {
    return 0;
  }
  if (!value.isInt()) {
    throw BadField{key};
  }
  return value.asInt();
}

unsigned long long u64Value(const Json::Value& record, const char* key) {
  const Json::Value& value = record[key];
  if (value.isNull()) {
    return 0;
  }
  // Negative numbers fail here, so an address or sequence number of -1 is refused instead of
  // wrapping to a huge value.
  if (!value.isUInt64()) {
    throw BadField{key};
  }
  return value.asUInt64();
}

// A text field. NUL cannot be stored in a text column, and a statement or
// parameter would end at it.
std::string textValue(const Json::Value& record, const char* key, bool required) {
  const Json::Value& value = record[key];
  if (value.isNull() && !required) {
    return "";
  }
  if (!value.isString()) {
    throw BadField{key};
  }
  std::string text = value.asString();
  if (text.find('\0') != std::string::npos) {
    throw BadField{key};
  }
  return text;
}

// A text field as the body of a literal.
std::string textLiteral(const Json::Value& record, const char* key, bool required) {
  return StringUtils::escapeSqlLiteral(textValue(record, key, required));
}

// The record holds the part keyed by `key`: present, not null, and not an
// empty text.
bool hasPart(const Json::Value& record, const char* key) {
  if (!record.isMember(key)) {
    return false;
  }
  const Json::Value& value = record[key];
  if (value.isNull()) {
    return false;
  }
  // A number counts as present even when it is 0, so icmp_type 0 still gets its icmphdr row. A
  // text such as "80" counts too, but the integer reader then refuses it.
  return !value.isString() || !value.asString().empty();
}

// "+05:30:00": an offset east of UTC in the ISO sign convention, which the
// server reads as a fixed zone in AT TIME ZONE INTERVAL '...'.
std::string zoneInterval(long offset) {
  // The sign is split off first because % on a negative number gives negative parts. For example,
  // -12600 has magnitude 12600: 3 hours, 210 % 60 = 30 minutes and 0 seconds, so "-03:30:00".
  const char sign = offset < 0 ? '-' : '+';
  const long magnitude = offset < 0 ? -offset : offset;
  return StringUtils::format("%c%02ld:%02ld:%02ld", sign, magnitude / 3600, magnitude / 60 % 60, magnitude % 60);
}

[[noreturn]] void refuseRecord(const BadField& bad) {
  KIVO_LOG_ERR("Bad value of \"%s\" in event record", bad.key.c_str());
  throw IPSDataBaseException(kExecuteFailure);
}

}  // namespace

DBEvent::DBEvent() = default;

DBEvent::~DBEvent() {
  if (conn != nullptr) {
    close();
  }
}

int DBEvent::insertEvent(const Json::Value& event, long tzOffset) {
  if (!event.isObject()) {
    refuseRecord(BadField{"(record)"});
  }
  if (tzOffset > kMaxZoneOffset || tzOffset < -kMaxZoneOffset) {
    KIVO_LOG_ERR("Bad time zone offset %ld for event", tzOffset);
    throw IPSDataBaseException(kExecuteFailure);
  }
  std::vector<std::string> params;
  try {
    params = {std::to_string(intValue(event, "sid")),        std::to_string(intValue(event, "sig_sid")),
              std::to_string(intValue(event, "sig_rev")),    textValue(event, "sig_name", false),
              textValue(event, "timestamp", true),           zoneInterval(tzOffset),
              std::to_string(intValue(event, "impact_flag")), textValue(event, "sig_class_name", true)};
  } catch (const BadField& bad) {
    refuseRecord(bad);
  }

  // The texts travel as parameters: they are data whatever they hold, and
  // the statement is planned once per connection.
  pg_result* raw = nullptr;
  // The params above must keep the order $1 to $8. The server reads $5 as local time in zone $6:
  // "2024-05-01 12:30:00" with tzOffset 19800 is 07:00:00 UTC, so ts_epoch becomes 1714546800.
  // Selecting from sig_class turns the class name into its id.
  const bool ok = execPrepare(kInsertEventStatement,
                              "PREPARE kivo_insert_event (integer, integer, integer, text, text, interval, integer, "
                              "text) AS INSERT INTO event (sid, sig_sid, sig_rev, sig_class_id, sig_name, timestamp, "
                              "ts_epoch, impact_flag) SELECT $1, $2, $3, sig_class_id, $4, $5::timestamp at time "
                              "zone $6, FLOOR(EXTRACT(EPOCH FROM $5::timestamp at time zone $6)), $7 FROM sig_class "
                              "WHERE sig_class_name = $8 RETURNING cid") &&
                  execPreparedCmd(kInsertEventStatement, params, &raw);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsql for insert event");
    throw IPSDataBaseException(kExecuteFailure);
  }
  // An unknown class name selects no row from sig_class, so the INSERT succeeds without inserting
  // and returns nothing.
  if (detail::rowCount(result.get()) == 0) {
    KIVO_LOG_ERR("Unexpected no returning at insert event");
    throw IPSDataBaseException("Unexpected no returning");
  }
  return static_cast<int>(std::strtoll(detail::field(result.get(), 0, "cid").c_str(), nullptr, 10));
}

void DBEvent::insertEventData(const Json::Value& event) {
  int sid = 0;
  unsigned long long cid = 0;
  try {
    if (!event.isObject()) {
      throw BadField{"(record)"};
    }
    sid = intValue(event, "sid");
    cid = u64Value(event, "cid");
    // A missing cid reads as 0 and is refused with it. The upper bound is needed because u64Value
    // lets through values up to 2^64-1. Refusing here also bypasses the removal below, which needs
    // a usable key.
    if (cid == 0 || cid > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
      throw BadField{"cid"};
    }
  } catch (const BadField& bad) {
    refuseRecord(bad);
  }

  std::string sql = "BEGIN;";
  try {
    sql += StringUtils::format(
        "INSERT INTO iphdr (sid, cid, ip_src, ip_dst, ip_ver, ip_hlen, ip_tos, ip_len, ip_id, ip_flags, ip_off, "
        "ip_ttl, ip_proto, ip_csum) VALUES(%d, %llu, %llu, %llu, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d); ",
        sid, cid, u64Value(event, "ip_src"), u64Value(event, "ip_dst"), intValue(event, "ip_ver"),
        intValue(event, "ip_hlen"), intValue(event, "ip_tos"), intValue(event, "ip_len"), intValue(event, "ip_id"),
        intValue(event, "ip_flags"), intValue(event, "ip_off"), intValue(event, "ip_ttl"),
        intValue(event, "ip_proto"), intValue(event, "ip_csum"));
    if (hasPart(event, "tcp_sport")) {
      sql += StringUtils::format(
          "INSERT INTO tcphdr (sid, cid, tcp_sport, tcp_dport, tcp_seq, tcp_ack, tcp_off, tcp_res, tcp_flags, "
          "tcp_win, tcp_csum, tcp_urp) VALUES(%d, %llu, %d, %d, %llu, %llu, %d, %d, %d, %d, %d, %d); ",
          sid, cid, intValue(event, "tcp_sport"), intValue(event, "tcp_dport"), u64Value(event, "tcp_seq"),
          u64Value(event, "tcp_ack"), intValue(event, "tcp_off"), intValue(event, "tcp_res"),
          intValue(event, "tcp_flags"), intValue(event, "tcp_win"), intValue(event, "tcp_csum"),
          intValue(event, "tcp_urp"));
    }
    if (hasPart(event, "udp_sport")) {
      sql += StringUtils::format(
          "INSERT INTO udphdr (sid, cid, udp_sport, udp_dport, udp_len, udp_csum) VALUES(%d, %llu, %d, %d, %d, %d); ",
          sid, cid, intValue(event, "udp_sport"), intValue(event, "udp_dport"), intValue(event, "udp_len"),
          intValue(event, "udp_csum"));
    }
    if (hasPart(event, "icmp_type")) {
      sql += StringUtils::format(
          "INSERT INTO icmphdr (sid, cid, icmp_type, icmp_code, icmp_csum, icmp_id, icmp_seq) "
          "VALUES(%d, %llu, %d, %d, %d, %d, %d); ",
          sid, cid, intValue(event, "icmp_type"), intValue(event, "icmp_code"), intValue(event, "icmp_csum"),
          intValue(event, "icmp_id"), intValue(event, "icmp_seq"));
    }
    if (hasPart(event, "data_payload")) {
      sql += StringUtils::format("INSERT INTO data (sid, cid, data_payload) VALUES(%d, %llu, '", sid, cid);
      sql += textLiteral(event, "data_payload", true);
      sql += "');";
    }
    sql += "COMMIT;";
  } catch (const BadField& bad) {
    KIVO_LOG_ERR("Bad value of \"%s\" in event record", bad.key.c_str());
    // Nothing has been sent yet. The empty text skips the transaction and leads to the same
    // removal as a failed one, since the event row was written earlier by insertEvent.
    sql.clear();
  }

  if (!sql.empty()) {
    pg_result* raw = nullptr;
    const bool ok = execTransaction(sql, &raw);
    PgResult result(raw);
    if (ok) {
      return;
    }
  }
  KIVO_LOG_ERR("Failed to execute pgsql for insert event data");
  // An event this call left without packet rows goes too: it would be
  // counted but never shown. An event whose packet rows are already stored
  // (a producer retrying after an uncertain commit) is complete and stays.
  const std::string key = StringUtils::format("sid = %d AND cid = %llu", sid, cid);
  std::string removal = "DELETE FROM event WHERE " + key;
  // A single stored packet row of this sid and cid, in whichever of the five tables, is enough to
  // keep the event.
  for (const char* table : {"iphdr", "tcphdr", "udphdr", "icmphdr", "data"}) {
    removal += std::string(" AND NOT EXISTS (SELECT 1 FROM ") + table + " WHERE " + key + ")";
  }
  pg_result* raw = nullptr;
  const bool removed = execCmd(removal, &raw, false);
  PgResult result(raw);
  if (!removed) {
    KIVO_LOG_ERR("Failed to remove event %d/%llu without packet data", sid, cid);
  }
  // Thrown whether or not the removal worked; a failed removal shows only in the log.
  throw IPSDataBaseException(kExecuteFailure);
}

int DBEvent::getMaxEventId() {
  pg_result* raw = nullptr;
  // MAX over an empty table is NULL; coalesce makes it 0, so the field holds a number to parse.
  const bool ok = execCmd("SELECT coalesce(MAX(cid), 0) as max FROM event", &raw, false);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsql for get max cid");
    throw IPSDataBaseException(kExecuteFailure);
  }
  return static_cast<int>(std::strtoll(detail::field(result.get(), 0, "max").c_str(), nullptr, 10));
}

// Each UPDATE touches only names that are still empty, so their order sets the priority, and a
// match whose own name is empty leaves the row to the next step. insertEvent stores '' for an
// absent sig_name, which is what these conditions look for; a NULL name would not match.
void DBEvent::updateEmptySigName() {
  pg_result* raw = nullptr;
  const bool ok = execTransaction(
      "BEGIN; UPDATE event SET sig_name = signature.sig_name FROM signature WHERE event.sig_sid = signature.sig_sid "
      "AND event.sig_rev = signature.sig_rev AND event.sig_name = ''; UPDATE event SET sig_name = "
      "modified_signature.sig_name FROM modified_signature WHERE event.sig_sid = modified_signature.sig_sid AND "
      "event.sig_rev = modified_signature.sig_rev AND event.sig_name = ''; UPDATE event SET sig_name = 'unknown' "
      "WHERE event.sig_name = ''; COMMIT;",
      &raw);
  PgResult result(raw);
  if (!ok) {
    KIVO_LOG_ERR("Failed to execute pgsql");
    throw IPSDataBaseException(kExecuteFailure);
  }
}

}  // namespace KIVO::IPS
