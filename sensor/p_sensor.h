#ifndef KIVOZEB_SENSOR_P_SENSOR_H
#define KIVOZEB_SENSOR_P_SENSOR_H

#include <json/json.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/ipset.h"
#include "sensor/sensor_base.h"

namespace KIVO::IPS {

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
/// in one iptables-restore transaction, so a restart never has a moment in
/// which WAN traffic is neither queued nor dropped; a failure applies
/// nothing and leaves the previous programme whole. An engine job that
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
  void removeProgramme();
  void removeAfterFailedStart();

  // One iptables command: run at once, or written into the transaction
  // being built (`batch`), which then counts as success.
  int iptables(std::initializer_list<const char*> args, const std::vector<const char*>& tail = {});
  // The queue rule for `match` (chain and selection); in security mode with
  // the reset of connections older than the programme above it.
  int queueRule(std::initializer_list<const char*> match);
  void removeHookAndFlush(const char* hook, const char* chain);
  // Applies `rules` (iptables-restore lines of the filter table) in one
  // transaction that keeps the table's other rules; throws on failure.
  void commitBatch(const std::string& rules);

  void setInputIptable(const Json::Value& ifnames);
  void setOutputIptable(const Json::Value& ifnames);
  void setForwardIptable(const Json::Value& ifnames);
  void cleanInputIptable();
  void cleanOutputIptable();
  void cleanForwardIptable();
  bool skipL2TPPackets(const std::string& ifname);
  bool skipPacketsWithMark(const char* mark, const char* mask);
  bool skipRepeatPackets();
  bool skipNFQPackets();
  void setGenerationIptable();
  void setSkipIptable();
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
  // The transaction being built, null while commands run one by one.
  std::string* batch = nullptr;
};

}  // namespace KIVO::IPS

#endif
