#ifndef KIVOZEB_SENSOR_P_SENSOR_H
#define KIVOZEB_SENSOR_P_SENSOR_H

#include <json/json.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/ipset.h"
#include "sensor/sensor_base.h"

namespace KIVO::IPS {

// Where the programme's rules go (p_sensor.cpp): commands run one by one,
// or one transaction.
class FirewallRules;

/// The inline prevention sensor: its engine takes packets from netfilter
/// queue 557, to which a firewall programme of its own diverts the traffic
/// of the activated WAN-side interfaces (chains, set, marks and switch:
/// doc/sensor-firewall.md). The queue rules carry "--queue-bypass" unless
/// "network_security_mode" is "security", where a packet is dropped while
/// no engine runs.
///
/// Availability mode: the programme is either installed whole or removed:
/// setIptable() that fails at any step (a rule, the set, the switch)
/// removes what it had done, under the same lock, before it returns false.
/// Running it again replaces the programme (each hook is removed as often
/// as it is found). An engine job that cannot be started has its programme
/// removed again.
///
/// Security mode: the rules of the package's chains and hooks are replaced
/// in one iptables-restore transaction (its input on the program's standard
/// input, no file), so a restart never has a moment in which WAN traffic is
/// neither queued nor dropped; a failure (a listing, the set, the
/// transaction) applies nothing and leaves the previous programme and its
/// set whole. The set's new members are swapped in right after the commit.
/// Each programme resets the TCP connections that predate it (a new engine
/// would pass their first data unjudged). An engine job that
/// cannot be started leaves its programme in place: the traffic it diverts
/// is dropped until a start succeeds or stop() removes it.
/// The firewall lock "/tmp/zeb_iptable.lock" is waited for. The device
/// table is read before the lock is taken, and a restart reads it before
/// the engine is stopped, so a database failure leaves the engine running.
class PSensor : public SensorBase {
 public:
  /// What the programme takes from the device table.
  struct DeviceSelection {
    bool routerProtected = true;       // no router record, or it is inspected
    std::vector<std::string> members;  // the MACs of "ZEBset", in table order
  };

  explicit PSensor(const Json::Value& config);
  ~PSensor() override;

  bool setIptable() override;
  bool startSensorImpl() override;
  bool stopSensorImpl() override;
  bool restartSensorImpl() override;
  /// Removes the programme: hooks, chain contents, the set, the switch
  /// ("off").
  bool cleanIptable() override;

 protected:
  /// The router's own record and the set's members: getDeviceByDetect() of
  /// the negated "default_detect" without the router's record. Throws on a
  /// database failure.
  virtual DeviceSelection readDevices();

 private:
  bool programme(const DeviceSelection& devices, const Json::Value& ifnames);
  bool programmeInOneTransaction(const DeviceSelection& devices, const Json::Value& ifnames);
  void writeProgramme(FirewallRules& rules, const DeviceSelection& devices, const Json::Value& ifnames,
                      const std::function<void()>& setIpset);
  void removeProgramme();
  void removeAfterFailedStart();

  // The queue rule for `match` (chain and selection); in security mode with
  // the reset of connections older than the programme above it.
  void addQueueRule(FirewallRules& rules, std::initializer_list<const char*> match, const std::string& failure);
  void removeHookAndFlush(FirewallRules& rules, const char* hook, const char* chain);

  void setInputIptable(FirewallRules& rules, const Json::Value& ifnames);
  void setOutputIptable(FirewallRules& rules, const Json::Value& ifnames);
  void setForwardIptable(FirewallRules& rules, const Json::Value& ifnames);
  void cleanInputIptable(FirewallRules& rules);
  void cleanOutputIptable(FirewallRules& rules);
  void cleanForwardIptable(FirewallRules& rules);
  void skipL2TPPackets(FirewallRules& rules, const std::string& ifname);
  void skipPacketsWithMark(FirewallRules& rules, const char* mark, const char* failure);
  void setGenerationIptable(FirewallRules& rules);
  void setSkipIptable(FirewallRules& rules);
  void setNetFilter(bool on);
  kivo::ipset::Ipset::IpsetData getDeviceIpsetData(const DeviceSelection& devices) const;
  bool setIpset(const DeviceSelection& devices);
  bool isIpsetExist();
  void cleanIpset();
  bool startEngineJob();
  bool stopEngineJob();

  // The queue target of the programme being written: with "--queue-bypass"
  // unless the owner chose security ("fail_open" "no").
  std::vector<const char*> queue;
  // Security mode: the connection mark "value/mask" of the programme being
  // written (its generation); empty in availability mode.
  std::string generation;
};

}  // namespace KIVO::IPS

#endif
