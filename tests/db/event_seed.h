#ifndef KIVOZEB_TESTS_DB_EVENT_SEED_H
#define KIVOZEB_TESTS_DB_EVENT_SEED_H

// A small, varied set of events written through the event writer, kept in
// the test as plain records so that tests compute their expected answers
// from it independently of the queries under test.

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "db/db_event.h"
#include "tests/db/event_fixture.h"
#include "tests/support/database.h"
#include "utils/string_utils.h"

namespace kivozeb::test {

struct SeedEvent {
  std::string name;
  std::string className;
  int priority;  // the class's stored priority
  long epoch;    // UNIX time of the event
  int impact;    // 0 alert, 32 drop
  int proto;     // 6, 17 or 1
  std::string src, dst;
  int sport, dport;  // TCP or UDP only
  std::string macSrc, macDst;
  int sigSid = 2000000;
  int sigRev = 1;
  int cid = 0;  // set when written
};

struct SeedDevice {
  std::string mac;
  std::string name;
};

inline unsigned long long ipv4Value(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
    return 0;
  }
  return (static_cast<unsigned long long>(a) << 24) | (b << 16) | (c << 8) | d;
}

inline bool containsText(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline bool containsNoCase(std::string text, std::string part) {
  auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  lower(text);
  lower(part);
  return containsText(text, part);
}

/// Writes the devices (straight into the table) and the events (through
/// the writer, in the current zone, MACs set afterwards); fills each
/// event's cid.
inline void writeSeed(KIVO::IPS::DBEvent& writer, std::vector<SeedEvent>& events,
                      const std::vector<SeedDevice>& devices) {
  for (const SeedDevice& device : devices) {
    queryValue("INSERT INTO device (mac, device_name) VALUES ('" + device.mac + "', '" +
               KIVO::IPS::Utils::StringUtils::escapeSqlLiteral(device.name) + "')");
  }
  for (SeedEvent& event : events) {
    Json::Value record(Json::objectValue);
    record["sid"] = 1;
    record["sig_sid"] = event.sigSid;
    record["sig_rev"] = event.sigRev;
    record["sig_name"] = event.name;
    record["sig_class_name"] = event.className;
    record["timestamp"] = epochToLocal(event.epoch);
    record["impact_flag"] = event.impact;
    record["ip_src"] = Json::UInt64(ipv4Value(event.src));
    record["ip_dst"] = Json::UInt64(ipv4Value(event.dst));
    record["ip_proto"] = event.proto;
    if (event.proto == 6) {
      record["tcp_sport"] = event.sport;
      record["tcp_dport"] = event.dport;
    } else if (event.proto == 17) {
      record["udp_sport"] = event.sport;
      record["udp_dport"] = event.dport;
    } else {
      record["icmp_type"] = 8;
    }
    event.cid = writer.insertEvent(record, offsetAt(event.epoch));
    record["cid"] = event.cid;
    writer.insertEventData(record);
    if (!event.macSrc.empty() || !event.macDst.empty()) {
      queryValue("UPDATE event SET mac_src = '" + event.macSrc + "', mac_dst = '" + event.macDst +
                 "' WHERE cid = " + std::to_string(event.cid));
    }
  }
}

inline const std::vector<SeedDevice>& seedDevices() {
  static const std::vector<SeedDevice> devices = {
      {"aa:00:00:00:00:01", "John's PC"},
      {"aa:00:00:00:00:02", "back\\slash box"},
      {"aa:00:00:00:00:03", "Kitchen 50%"},
  };
  return devices;
}

/// The seeded name of a device MAC, "" for none.
inline std::string seedDeviceName(const std::string& mac) {
  for (const SeedDevice& device : seedDevices()) {
    if (device.mac == mac) {
      return device.name;
    }
  }
  return "";
}

/// Events at local times of May 2024 in the current zone, newest last.
inline std::vector<SeedEvent> varietySeed() {
  const std::string j = "aa:00:00:00:00:01";
  const std::string b = "aa:00:00:00:00:02";
  const std::string k = "aa:00:00:00:00:03";
  std::vector<SeedEvent> events = {
      {"ET WEB 50% off", "misc-activity", 3, localToEpoch("2024-05-01 08:00:00"), 0, 6, "192.168.1.10",
       "93.184.216.34", 51000, 80, j, ""},
      {"ET CNC beacon", "trojan-activity", 1, localToEpoch("2024-05-01 12:30:15"), 32, 6, "10.0.0.5", "8.8.8.8",
       443, 8080, "", ""},
      {"under_score rule", "attempted-recon", 2, localToEpoch("2024-05-02 01:02:03"), 0, 17, "192.168.1.20",
       "1.1.1.1", 5353, 53, "", b},
      {"back\\slash sig", "not-suspicious", 4, localToEpoch("2024-05-03 17:45:00"), 32, 1, "172.16.0.9", "9.9.9.9",
       0, 0, "", ""},
      {"It's quoted", "policy-violation", 2, localToEpoch("2024-05-04 09:09:09"), 0, 6, "203.0.113.7",
       "192.168.1.10", 12345, 22, "", j},
      {"ET cnc lowercase", "trojan-activity", 1, localToEpoch("2024-05-05 22:10:00"), 32, 17, "198.51.100.2",
       "192.168.1.30", 70, 7000, k, ""},
      {"plain", "misc-activity", 3, localToEpoch("2024-06-06 06:06:06"), 0, 6, "100.64.1.1", "80.80.80.80", 1080,
       3306, "", ""},
      {"GPL ICMP", "misc-activity", 3, localToEpoch("2024-06-07 12:31:00"), 0, 1, "192.168.2.1", "192.168.1.80", 0,
       0, b, k},
  };
  return events;
}

}  // namespace kivozeb::test

#endif
