#ifndef KIVOZEB_SENSOR_OFFLOAD_CONFIG_H
#define KIVOZEB_SENSOR_OFFLOAD_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

namespace KIVO::IPS {

/// One NIC offload feature as the ethtool ioctl knows it.
struct offload_info {
  std::string name;       // short name, for log lines
  std::string long_name;  // key in the interface's defaults file
  int get_cmd;            // ethtool command that reads it
  int set_cmd;            // ethtool command that writes it
  uint32_t flag;          // 0: own get/set commands; else its bit in the flags word
};

/// The nine features, in the order of every walk: tso, gro, lro, gso, rx,
/// tx, sg, rxvlan, txvlan. Filled once when the library is loaded.
extern std::vector<offload_info> offload_info_table;

/// Turns the offloads of one kernel interface off before inline inspection
/// and back on afterwards, through the SIOCETHTOOL ioctl.
///
/// The interface's defaults file "/etc/default_offload/<ifname>_offload.conf"
/// ("long-name=value" lines, written outside the package) can exempt a
/// feature: a value containing "fixed" cannot be changed, a value beginning
/// with "off" is off by default; both are left alone by both walks. A
/// feature whose value cannot be read is switched like any other.
///
/// Nothing fails its caller: every failure is logged and the walk goes on.
/// "Restore" does not bring back what was found: it turns every changeable
/// feature that is not off by default on. A name that does not fit a kernel
/// interface name (15 characters) is refused, never cut short to another
/// interface's name.
class OffloadConfig {
 public:
  explicit OffloadConfig(std::string ifname);
  virtual ~OffloadConfig() = default;

  std::string getIfName() const;

  /// Every changeable feature off.
  void DisableOffload();
  /// Every changeable feature that is not off by default on.
  void RestoreOffload();

  /// 0 when the feature's value was read from the defaults file (then `out`
  /// tells whether it contains "fixed"); -1 when not (`out` untouched).
  int isOffloadFixed(const offload_info& info, bool& out);
  /// As isOffloadFixed, for a value whose first three characters are "off".
  int isOffloadDefaultOff(const offload_info& info, bool& out);

  /// Sets a feature with its own commands to `status` (1 on, 0 off); a
  /// feature already in that state is not written. Logs failures; true.
  bool SetOffloadByCmd(const offload_info& info, unsigned status);
  /// Sets the feature's bit of the flags word to `status`, writing back the
  /// other bits as read; not written when already in that state. Logs
  /// failures; true.
  bool SetOffloadByFlag(const offload_info& info, unsigned status);

  /// Reads (writes) the ethtool value of command `cmd` for the interface.
  /// 0 on success; else the failed step's result (a name that does not fit
  /// gives the name's formatted length, a failed ioctl -1).
  int GetEthtoolValue(int cmd, unsigned& value);
  int SetEthtoolValue(int cmd, unsigned value);

  /// Issues SIOCETHTOOL with `request` (a struct ifreq). The ioctl's
  /// result; -1 when no socket could be made.
  int SendEthtoolioctl(char* request);

 private:
  void walk(unsigned status);
  int readDefault(const offload_info& info, std::string& value);

  std::string ifname;
  std::string defaultsPath;
};

}  // namespace KIVO::IPS

#endif
