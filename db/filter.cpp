#include "db/filter.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "utils/event_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/string_utils.h"
#include "utils/time_utils.h"

namespace KIVO::IPS {
namespace {

using Utils::StringUtils;

constexpr unsigned long long kHuge = ~0ULL;

bool isAllDigit(const std::string& word) {
  if (word.empty()) {
    return false;
  }
  for (const char c : word) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Decimal value of an all-digit word; a run too long for 64 bits is larger
// than every bound.
unsigned long long digitValue(const std::string& word) {
  unsigned long long value = 0;
  for (const char c : word) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (kHuge - digit) / 10) {
      return kHuge;
    }
    value = value * 10 + digit;
  }
  return value;
}

bool isNumberAtMost(const std::string& word, unsigned long long bound) {
  return isAllDigit(word) && digitValue(word) <= bound;
}

bool isIpProtocolKeyword(const std::string& word, int* number = nullptr) {
  static const struct {
    const char* name;
    int number;
  } kProtocols[] = {{"tcp", 6}, {"udp", 17}, {"icmp", 1}, {"gre", 47}, {"esp", 50}, {"ah", 51}, {"ipv6-icmp", 58}};
  for (const auto& protocol : kProtocols) {
    if (word == protocol.name) {
      if (number != nullptr) {
        *number = protocol.number;
      }
      return true;
    }
  }
  return false;
}

// Reads the numbers of `word` against the shape "N.N.N.N" (or ".N.N.N"
// when `leadingDot`), stopping at the first mismatch like scanf: the
// numbers read, each capped so that an overlong run stays large.
std::vector<unsigned long long> readDottedNumbers(const std::string& word, bool leadingDot) {
  std::vector<unsigned long long> numbers;
  size_t at = 0;
  const int count = leadingDot ? 3 : 4;
  for (int i = 0; i < count; ++i) {
    if (leadingDot || i > 0) {
      if (at >= word.size() || word[at] != '.') {
        break;
      }
      ++at;
    }
    const size_t start = at;
    while (at < word.size() && word[at] >= '0' && word[at] <= '9') {
      ++at;
    }
    if (at == start) {
      break;
    }
    numbers.push_back(digitValue(word.substr(start, at - start)));
  }
  return numbers;
}

bool isIpAddressKeyword(const std::string& word) {
  for (const char c : word) {
    if ((c < '0' || c > '9') && c != '.') {
      return false;
    }
  }
  std::vector<unsigned long long> numbers = readDottedNumbers(word, false);
  if (numbers.empty()) {
    numbers = readDottedNumbers(word, true);
  }
  if (numbers.empty()) {
    return false;
  }
  for (const unsigned long long number : numbers) {
    if (number >= 256) {
      return false;
    }
  }
  return true;
}

// A word that may be part of a shown time stamp "YYYY-MM-DD HH:MM:SS".
// The width-limited conversions read at most four digits, so they cannot
// overflow.
bool isDateLikeKeyword(const std::string& word) {
  if (isNumberAtMost(word, 2050)) {
    return true;
  }
  for (const char c : word) {
    if ((c < '0' || c > '9') && c != '-' && c != ':') {
      return false;
    }
  }
  int a = 0;
  int b = 0;
  int c = 0;
  const char* text = word.c_str();
  return std::sscanf(text, "%4d-%2d-%2d", &a, &b, &c) >= 1 || std::sscanf(text, "%2d-%2d", &a, &b) >= 1 ||
         std::sscanf(text, "-%2d", &a) == 1 || std::sscanf(text, "%2d:%2d:%2d", &a, &b, &c) >= 1 ||
         std::sscanf(text, ":%2d", &a) == 1;
}

std::string priorityCondition(SIG_PRIORITY priority) {
  if (priority == SIG_PRIORITY_LOW || priority == SIG_PRIORITY_OTHER) {
    return "(sig_priority = 3 OR sig_priority = 4) ";
  }
  return "(sig_priority = " + std::to_string(static_cast<int>(priority)) + ") ";
}

std::string multiPriorityCondition(const std::vector<SIG_PRIORITY>& priorities) {
  std::string text = "(";
  bool first = true;
  for (const SIG_PRIORITY priority : priorities) {
    if (!first) {
      text += " OR ";
    }
    first = false;
    if (priority == SIG_PRIORITY_LOW) {
      text += "sig_priority = 3 OR sig_priority = 4";
    } else {
      text += "sig_priority = " + std::to_string(static_cast<int>(priority));
    }
  }
  return text + ") ";
}

std::string actionCondition(const std::string& action) {
  std::string text = "( FALSE ";
  for (const std::string& word : StringUtils::split(action, ',')) {
    text += " OR impact_flag = " + std::to_string(Utils::EventUtils::getImpactFlag(word));
  }
  return text + ") ";
}

std::string deviceCondition(const std::string& device) {
  return "((mac_src) IN (SELECT mac FROM device WHERE device_name = '" + device +
         "') OR (mac_dst) IN (SELECT mac FROM device WHERE device_name = '" + device + "'))";
}

std::string addressSelect(const std::string& srcIp, const std::string& dstIp) {
  std::string text = "(SELECT sid, cid FROM event INNER JOIN iphdr USING (sid, cid) WHERE TRUE ";
  if (!srcIp.empty()) {
    text += " AND  host(ip_src::inet) = '" + srcIp + "'";
  }
  if (!dstIp.empty()) {
    text += " AND  host(ip_dst::inet) = '" + dstIp + "'";
  }
  return text + ")";
}

void checkAddress(const std::string& ip) {
  if (!ip.empty() && !Utils::isValidIPv4(ip)) {
    KIVO_LOG_ERR("Invalid IP address for event filter: [%s]", ip.c_str());
    throw IPSParamException("Invalid IP address");
  }
}

}  // namespace

bool keywordFitsTimeOfDay(const std::string& word) {
  // "HH:MI:SS": each field's two digits and the highest value it takes.
  static const char kShape[] = "dd:dd:dd";
  static const int kHighest[] = {23, 59, 59};
  constexpr size_t kLength = sizeof(kShape) - 1;
  if (word.empty() || word.size() > kLength) {
    return false;
  }
  for (size_t at = 0; at + word.size() <= kLength; ++at) {
    int digits[6] = {-1, -1, -1, -1, -1, -1};
    bool fits = true;
    for (size_t i = 0; i < word.size() && fits; ++i) {
      const size_t position = at + i;
      if (kShape[position] == ':') {
        fits = word[i] == ':';
      } else if (word[i] >= '0' && word[i] <= '9') {
        digits[position - position / 3] = word[i] - '0';
      } else {
        fits = false;
      }
    }
    for (int field = 0; field < 3 && fits; ++field) {
      const int tens = digits[2 * field];
      const int ones = digits[2 * field + 1];
      bool some = false;
      for (int value = 0; value <= kHighest[field] && !some; ++value) {
        some = (tens < 0 || value / 10 == tens) && (ones < 0 || value % 10 == ones);
      }
      fits = some;
    }
    if (fits) {
      return true;
    }
  }
  return false;
}

Filter::Filter() = default;

Filter::~Filter() = default;

void Filter::clear() {
  keywords.clear();
  afterTimestamp = 0;
  beforeTimestamp = 0;
  afterEventId = 0;
  priority = SIG_PRIORITY_NONE;
  srcIp.clear();
  dstIp.clear();
  action.clear();
  device.clear();
  multiPriority.clear();
}

bool Filter::isEmpty() const {
  return keywords.empty() && afterTimestamp == 0 && beforeTimestamp == 0 && afterEventId == 0 &&
         priority == SIG_PRIORITY_NONE && multiPriority.empty() && srcIp.empty() && dstIp.empty() &&
         action.empty() && device.empty();
}

void Filter::addKeyWord(const std::string& word) {
  if (word.empty()) {
    KIVO_LOG_ERR("Try to add empty key word to filter");
    return;
  }
  if (word.find('\0') != std::string::npos) {
    KIVO_LOG_ERR("Key word holds a NUL character");
    throw IPSParamException("Invalid key word");
  }
  // Every reading of a word is a LIKE pattern: the word is matched as it
  // stands, its "%", "_" and backslashes included.
  keywords.push_back(StringUtils::escapeSqlLike(word));
}

void Filter::setAfterTimestamp(long time) { afterTimestamp = time; }

void Filter::setBeforeTimestamp(long time) { beforeTimestamp = time; }

void Filter::setAfterEventId(int cid) {
  if (cid > afterEventId) {
    afterEventId = cid;
  }
}

void Filter::setPriority(SIG_PRIORITY value) { priority = value; }

void Filter::setMultiPriority(const std::vector<SIG_PRIORITY>& priorities) { multiPriority = priorities; }

void Filter::setSrcIp(const std::string& ip) {
  checkAddress(ip);
  srcIp = ip;
}

void Filter::setDstIp(const std::string& ip) {
  checkAddress(ip);
  dstIp = ip;
}

void Filter::setAction(const std::string& value) { action = value; }

void Filter::setDevice(const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    KIVO_LOG_ERR("Device name holds a NUL character");
    throw IPSParamException("Invalid device name");
  }
  device = StringUtils::escapeSqlLiteral(name);
}

SIG_PRIORITY Filter::getSigPriority(int level) const {
  if (level >= 0 && level <= 3) {
    return static_cast<SIG_PRIORITY>(level);
  }
  return SIG_PRIORITY_OTHER;
}

bool Filter::getMatchedSeverity(const std::string& text, SIG_PRIORITY& out) const {
  if (text == "high") {
    out = SIG_PRIORITY_HIGH;
  } else if (text == "medium") {
    out = SIG_PRIORITY_MEDIUM;
  } else if (text == "low") {
    out = SIG_PRIORITY_LOW;
  } else {
    out = SIG_PRIORITY_NONE;
    return false;
  }
  return true;
}

bool Filter::isSigPriorityEqualToAll() const {
  bool high = false;
  bool medium = false;
  bool low = false;
  for (const SIG_PRIORITY value : multiPriority) {
    high = high || value == SIG_PRIORITY_HIGH;
    medium = medium || value == SIG_PRIORITY_MEDIUM;
    low = low || value == SIG_PRIORITY_LOW;
  }
  return high && medium && low;
}

std::string Filter::toString() const { return render(KeywordForm::kJoined); }

std::string Filter::toStringForCount() const { return render(KeywordForm::kSet); }

std::string Filter::toStringForPage() const { return render(KeywordForm::kPerRow); }

std::string Filter::render(KeywordForm form) const {
  if (isEmpty()) {
    return "";
  }
  const bool multiCondition = !multiPriority.empty() && !isSigPriorityEqualToAll();
  std::string text;
  if (!keywords.empty() && form == KeywordForm::kJoined) {
    text += "INNER JOIN " + toStringKeyWords() + " AS keyword_filter USING (sid, cid)";
  }
  if (!srcIp.empty() || !dstIp.empty()) {
    text += "INNER JOIN " + addressSelect(srcIp, dstIp) + " AS ip_filter USING (sid, cid)";
  }
  if (priority != SIG_PRIORITY_NONE || multiCondition) {
    text += "INNER JOIN sig_class USING (sig_class_id)";
  }
  text += " WHERE TRUE ";
  if (!keywords.empty() && form != KeywordForm::kJoined) {
    text += "AND " + keywordRowCondition(form == KeywordForm::kPerRow) + " ";
  }
  if (afterEventId != 0) {
    text += "AND (cid > " + std::to_string(afterEventId) + ") ";
  }
  if (priority != SIG_PRIORITY_NONE) {
    text += "AND " + priorityCondition(priority);
  }
  if (multiCondition) {
    text += "AND " + multiPriorityCondition(multiPriority);
  }
  if (afterTimestamp != 0) {
    text += "AND (ts_epoch > " + std::to_string(afterTimestamp) + ") ";
  }
  if (beforeTimestamp != 0) {
    text += "AND (ts_epoch < " + std::to_string(beforeTimestamp) + ") ";
  }
  if (!action.empty()) {
    text += "AND " + actionCondition(action);
  }
  if (!device.empty()) {
    text += "AND " + deviceCondition(device);
  }
  return text;
}

std::string Filter::toStringKeyWords() const {
  std::string text = "((SELECT sid, cid FROM event WHERE " + eventRowKeywordCondition() + ")";
  if (hasIPTableKeyword()) {
    text += "UNION " + toStringIPTableSelectForKeyword();
  }
  if (hasTCPTableKeyword()) {
    text += "UNION " + toStringTCPTableSelectForKeyword();
  }
  if (hasUDPTableKeyword()) {
    text += "UNION " + toStringUDPTableSelectForKeyword();
  }
  return text + ")";
}

std::string Filter::eventRowKeywordCondition() const {
  std::string text = "FALSE ";
  if (hasEventTableKeyword()) {
    text += " OR " + toStringEventTableConditionForKeyword();
  }
  if (hasDeviceTableKeyword()) {
    text += " OR " + toStringDeviceTableConditionForKeyword();
  }
  return text;
}

std::string Filter::keywordRowCondition(bool perRow) const {
  // The packet tables' readings, each a condition on one table's row.
  std::vector<std::pair<const char*, std::string>> packets;
  if (hasIPTableKeyword()) {
    packets.emplace_back("iphdr", ipTableKeywordCondition());
  }
  if (hasTCPTableKeyword()) {
    packets.emplace_back("tcphdr", tcpTableKeywordCondition());
  }
  if (hasUDPTableKeyword()) {
    packets.emplace_back("udphdr", udpTableKeywordCondition());
  }
  if (packets.empty()) {
    // Only the event row's own columns are read.
    return "(" + eventRowKeywordCondition() + ")";
  }
  if (!perRow) {
    return keywordKeySet();
  }
  // The event's own packet rows, looked up by its key. The packet table's
  // key columns are renamed so that "sid" and "cid" name the event's,
  // whatever the statement calls the event table.
  std::string text = "(" + eventRowKeywordCondition();
  for (const auto& [table, condition] : packets) {
    text += " OR EXISTS (SELECT 1 FROM " + std::string(table) +
            " AS keyword_row (keyword_sid, keyword_cid) WHERE keyword_sid = sid AND keyword_cid = cid AND (" +
            condition + "))";
  }
  return text + ")";
}

bool Filter::hasEventTableKeyword() const {
  for (const std::string& word : keywords) {
    if (!word.empty()) {
      return true;
    }
  }
  return false;
}

bool Filter::hasDeviceTableKeyword() const { return hasEventTableKeyword(); }

bool Filter::hasIPTableKeyword() const {
  for (const std::string& word : keywords) {
    if (isIpProtocolKeyword(word) || isNumberAtMost(word, 255) || isIpAddressKeyword(word)) {
      return true;
    }
  }
  return false;
}

bool Filter::hasTCPTableKeyword() const {
  for (const std::string& word : keywords) {
    if (isNumberAtMost(word, 65535)) {
      return true;
    }
  }
  return false;
}

bool Filter::hasUDPTableKeyword() const { return hasTCPTableKeyword(); }

std::string Filter::toStringEventTableConditionForKeyword() const {
  std::string text = "(FALSE ";
  for (const std::string& word : keywords) {
    text += " OR " + toStringTextFieldsForKeyword(word);
    if (isDateLikeKeyword(word)) {
      text += " OR " + toStringTimestampFieldForKeyword(word);
    }
    if (word == "alert" || word == "drop") {
      text += " OR " + toStringActionFieldForKeyword(word);
    }
  }
  return text + ")";
}

std::string Filter::toStringDeviceTableConditionForKeyword() const {
  const std::string names = deviceNameKeywordCondition();
  return "(mac_src IN (SELECT mac FROM device WHERE " + names + ") OR mac_dst IN (SELECT mac FROM device WHERE " +
         names + "))";
}

std::string Filter::deviceNameKeywordCondition() const {
  std::string names = "FALSE ";
  for (const std::string& word : keywords) {
    names += " OR (device_name ILIKE '%" + word + "%') ";
  }
  return names;
}

namespace {

// Names longer than this are kept out of the name index (an index entry
// has a size limit); their events are found through an index of their own.
constexpr char kShortName[] = "octet_length(sig_name) <= 1000";
constexpr char kLongName[] = "octet_length(sig_name) > 1000";

// The distinct values of `column` in `table` (those meeting `scope` too)
// that meet `condition`: read from the column's index one value at a time,
// each next value the least one above the last, so that the condition is
// evaluated once per distinct value instead of once per row.
std::string distinctMatching(const std::string& table, const std::string& column, const std::string& scope,
                             const std::string& condition) {
  const std::string within = scope.empty() ? "" : scope + " AND ";
  return "SELECT " + column + " FROM (WITH RECURSIVE distinct_values (" + column + ") AS (SELECT min(" + column +
         ") FROM " + table + (scope.empty() ? "" : " WHERE " + scope) + " UNION ALL SELECT (SELECT min(" + column +
         ") FROM " + table + " WHERE " + within + column + " > distinct_values." + column +
         ") FROM distinct_values WHERE distinct_values." + column + " IS NOT NULL) SELECT " + column +
         " FROM distinct_values) AS distinct_values WHERE " + condition;
}

}  // namespace

std::string Filter::keywordKeySet() const {
  // The keys of every matching row, as one set (distinct, so that the
  // planner knows its size) the event's key is looked up in; each reading
  // is a part that an index can serve where one can. Names and addresses
  // repeat: each is matched once per distinct value and its rows found
  // through the column's index. The time and action readings need a pass
  // over the events. The devices' part reads the events only when some
  // device name matches at all.
  std::string names = "FALSE ";
  std::string timeAndAction = "FALSE ";
  std::string sources = "FALSE ";
  std::string destinations = "FALSE ";
  std::string protocols = "FALSE ";
  std::vector<std::string> shownDates;
  for (const std::string& word : keywords) {
    names += " OR " + toStringTextFieldsForKeyword(word);
    if (isDateLikeKeyword(word)) {
      if (keywordFitsTimeOfDay(word)) {
        timeAndAction += " OR " + toStringTimestampFieldForKeyword(word);
      } else {
        shownDates.push_back(word);
      }
    }
    if (word == "alert" || word == "drop") {
      timeAndAction += " OR " + toStringActionFieldForKeyword(word);
    }
    if (isIpProtocolKeyword(word)) {
      protocols += " OR " + toStringIpProtocolFiledForKeyword(word);
    }
    if (isNumberAtMost(word, 255) || isIpAddressKeyword(word)) {
      sources += " OR (host(ip_src::inet) LIKE '%" + word + "%')";
      destinations += " OR (host(ip_dst::inet) LIKE '%" + word + "%')";
    }
  }
  std::string text = "(sid, cid) IN (SELECT sid, cid FROM event WHERE " + std::string(kShortName) +
                     " AND sig_name = ANY (ARRAY(" + distinctMatching("event", "sig_name", kShortName, names) +
                     ")) UNION SELECT sid, cid FROM event WHERE " + kLongName + " AND (" + names + ")";
  if (timeAndAction != "FALSE ") {
    text += " UNION SELECT sid, cid FROM event WHERE " + timeAndAction;
  }
  for (const std::string& word : shownDates) {
    text += " UNION " + shownDateKeySelect(word);
  }
  text += " UNION SELECT sid, cid FROM event WHERE EXISTS (SELECT 1 FROM device WHERE " +
          deviceNameKeywordCondition() + ") AND " + toStringDeviceTableConditionForKeyword();
  if (sources != "FALSE ") {
    // Two parts, each read from its address index alone.
    text += " UNION SELECT sid, cid FROM iphdr WHERE ip_src = ANY (ARRAY(" +
            distinctMatching("iphdr", "ip_src", "", sources) +
            ")) UNION SELECT sid, cid FROM iphdr WHERE ip_dst = ANY (ARRAY(" +
            distinctMatching("iphdr", "ip_dst", "", destinations) + "))";
  }
  if (protocols != "FALSE ") {
    text += " UNION SELECT sid, cid FROM iphdr WHERE " + protocols;
  }
  if (hasTCPTableKeyword()) {
    text += " UNION SELECT sid, cid FROM tcphdr WHERE " + tcpTableKeywordCondition();
  }
  if (hasUDPTableKeyword()) {
    text += " UNION SELECT sid, cid FROM udphdr WHERE " + udpTableKeywordCondition();
  }
  return text + ")";
}

std::string Filter::toStringIPTableSelectForKeyword() const {
  return "SELECT sid, cid FROM iphdr WHERE " + ipTableKeywordCondition();
}

std::string Filter::ipTableKeywordCondition() const {
  std::string text = "FALSE ";
  for (const std::string& word : keywords) {
    if (isIpProtocolKeyword(word)) {
      text += " OR " + toStringIpProtocolFiledForKeyword(word);
    }
    if (isNumberAtMost(word, 255) || isIpAddressKeyword(word)) {
      text += " OR " + toStringInetFieldForKeyword(word);
    }
  }
  return text;
}

std::string Filter::toStringTCPTableSelectForKeyword() const {
  return "SELECT sid, cid FROM tcphdr WHERE " + tcpTableKeywordCondition();
}

std::string Filter::tcpTableKeywordCondition() const {
  std::string text = "FALSE ";
  for (const std::string& word : keywords) {
    if (isNumberAtMost(word, 65535)) {
      text += " OR " + toStringTCPPortFieldForKeyword(word);
    }
  }
  return text;
}

std::string Filter::toStringUDPTableSelectForKeyword() const {
  return "SELECT sid, cid FROM udphdr WHERE " + udpTableKeywordCondition();
}

std::string Filter::udpTableKeywordCondition() const {
  std::string text = "FALSE ";
  for (const std::string& word : keywords) {
    if (isNumberAtMost(word, 65535)) {
      text += " OR " + toStringUDPPortFieldForKeyword(word);
    }
  }
  return text;
}

std::string Filter::toStringTextFieldsForKeyword(const std::string& word) const {
  return "(FALSE  OR (sig_name ILIKE '%" + word + "%') )";
}

bool Filter::routerZoneLiteral(std::string& literal) const {
  try {
    literal = "'" + StringUtils::escapeSqlLiteral(Utils::TimeUtils::getTimezone()) + "'";
    return true;
  } catch (const std::exception&) {
    KIVO_LOG_ERR("Failed to get timezone use time interval instead");
    return false;
  }
}

std::string Filter::toStringTimestampFieldForKeyword(const std::string& word) const {
  std::string zone;
  if (!routerZoneLiteral(zone)) {
    return "(to_char(timestamp + INTERVAL '" + std::to_string(Utils::getTimeZoneOffset()) +
           " second','YYYY-MM-DD HH24:MI:SS')LIKE '%" + word + "%') ";
  }
  return "(to_char(timestamp::timestamptz at time zone " + zone + ",'YYYY-MM-DD HH24:MI:SS')LIKE '%" + word +
         "%') ";
}

std::string Filter::shownDateKeySelect(const std::string& word) const {
  std::string zone;
  if (!routerZoneLiteral(zone)) {
    return "SELECT sid, cid FROM event WHERE " + toStringTimestampFieldForKeyword(word);
  }
  // The word can only stand in the date of the shown time, so only the
  // events of the local days whose date holds it can match. Those days are
  // found among the days the store spans (its first and last time, read
  // from the time index), runs of consecutive days are joined, and the
  // events of each run, two days wider on each side so that no shift of
  // the zone's offset can leave one out, are read through the time index;
  // the word is then tested on each of them as everywhere else. A store
  // spanning more than a century is searched whole instead, so that the
  // list of days stays short.
  const std::string first = "(SELECT min(timestamp) FROM event) AT TIME ZONE " + zone;
  const std::string last = "(SELECT max(timestamp) FROM event) AT TIME ZONE " + zone;
  const std::string days = "SELECT day::date AS day FROM generate_series(date_trunc('day', " + first +
                           ") - interval '2 day', LEAST(" + last + ", " + first +
                           " + interval '36500 day') + interval '2 day', interval '1 day') AS day WHERE "
                           "to_char(day, 'YYYY-MM-DD') LIKE '%" +
                           word + "%'";
  const std::string runs =
      "SELECT min(day) AS first_day, max(day) AS last_day FROM (SELECT day, day - (row_number() OVER (ORDER BY "
      "day))::int AS run FROM (" +
      days + ") AS matching_days) AS numbered_days GROUP BY run";
  const std::string condition = toStringTimestampFieldForKeyword(word);
  return "SELECT sid, cid FROM event JOIN (" + runs +
         ") AS keyword_days ON timestamp >= (first_day - 2)::timestamp AT TIME ZONE " + zone +
         " AND timestamp < (last_day + 3)::timestamp AT TIME ZONE " + zone + " WHERE " + condition +
         " UNION SELECT sid, cid FROM event WHERE (SELECT max(timestamp) - min(timestamp) FROM event) > interval "
         "'36000 day' AND " +
         condition;
}

std::string Filter::toStringActionFieldForKeyword(const std::string& word) const {
  return std::string("(impact_flag= ") + (word == "drop" ? "32" : "0") + ") ";
}

std::string Filter::toStringIpProtocolFiledForKeyword(const std::string& word) const {
  int number = 0;
  isIpProtocolKeyword(word, &number);
  return "(ip_proto= " + std::to_string(number) + ") ";
}

std::string Filter::toStringInetFieldForKeyword(const std::string& word) const {
  return "(FALSE  OR (host(ip_src::inet) LIKE '%" + word + "%')  OR (host(ip_dst::inet) LIKE '%" + word + "%') )";
}

std::string Filter::toStringTCPPortFieldForKeyword(const std::string& word) const {
  return "(FALSE OR (tcp_sport::text LIKE '%" + word + "%') OR (tcp_dport::text LIKE '%" + word + "%') )";
}

std::string Filter::toStringUDPPortFieldForKeyword(const std::string& word) const {
  return "(FALSE OR (udp_sport::text LIKE '%" + word + "%') OR (udp_dport::text LIKE '%" + word + "%') )";
}

}  // namespace KIVO::IPS
