#include "db/filter.h"

#include <cstdio>
#include <string>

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

std::string Filter::toString() const {
  if (isEmpty()) {
    return "";
  }
  const bool multiCondition = !multiPriority.empty() && !isSigPriorityEqualToAll();
  std::string text;
  if (!keywords.empty()) {
    text += "INNER JOIN " + toStringKeyWords() + " AS keyword_filter USING (sid, cid)";
  }
  if (!srcIp.empty() || !dstIp.empty()) {
    text += "INNER JOIN " + addressSelect(srcIp, dstIp) + " AS ip_filter USING (sid, cid)";
  }
  if (priority != SIG_PRIORITY_NONE || multiCondition) {
    text += "INNER JOIN sig_class USING (sig_class_id)";
  }
  text += " WHERE TRUE ";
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
  std::string text = "((SELECT sid, cid FROM event WHERE FALSE ";
  if (hasEventTableKeyword()) {
    text += " OR " + toStringEventTableConditionForKeyword();
  }
  if (hasDeviceTableKeyword()) {
    text += " OR " + toStringDeviceTableConditionForKeyword();
  }
  text += ")";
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
  std::string names;
  for (const std::string& word : keywords) {
    names += " OR (device_name ILIKE '%" + word + "%') ";
  }
  return "(mac_src IN (SELECT mac FROM device WHERE FALSE " + names + ") OR mac_dst IN (SELECT mac FROM device " +
         "WHERE FALSE " + names + "))";
}

std::string Filter::toStringIPTableSelectForKeyword() const {
  std::string text = "SELECT sid, cid FROM iphdr WHERE FALSE ";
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
  std::string text = "SELECT sid, cid FROM tcphdr WHERE FALSE ";
  for (const std::string& word : keywords) {
    if (isNumberAtMost(word, 65535)) {
      text += " OR " + toStringTCPPortFieldForKeyword(word);
    }
  }
  return text;
}

std::string Filter::toStringUDPTableSelectForKeyword() const {
  std::string text = "SELECT sid, cid FROM udphdr WHERE FALSE ";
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

std::string Filter::toStringTimestampFieldForKeyword(const std::string& word) const {
  std::string zone;
  try {
    zone = Utils::TimeUtils::getTimezone();
  } catch (const std::exception&) {
    KIVO_LOG_ERR("Failed to get timezone use time interval instead");
    return "(to_char(timestamp + INTERVAL '" + std::to_string(Utils::getTimeZoneOffset()) +
           " second','YYYY-MM-DD HH24:MI:SS')LIKE '%" + word + "%') ";
  }
  return "(to_char(timestamp::timestamptz at time zone '" + StringUtils::escapeSqlLiteral(zone) +
         "','YYYY-MM-DD HH24:MI:SS')LIKE '%" + word + "%') ";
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
