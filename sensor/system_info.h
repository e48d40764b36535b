#ifndef KIVOZEB_UTILS_SYSTEM_INFO_H
#define KIVOZEB_UTILS_SYSTEM_INFO_H

#include <json/json.h>

#include <list>
#include <string>

namespace KIVO::IPS::Utils {

/// The router's WAN-side interfaces, known by the ids the sensor settings
/// use: "wan", "secondary_wan", "pppoe" + port ("pppoe1", "pppoe2", ...),
/// "vpnclient" and "usbmodem"; and the LAN subnets the engine's home network
/// must include. Static members only.
///
/// Every answer is read afresh from the router's libraries and files, so an
/// interface that comes up or goes down between two calls is seen by the
/// second. That holds for the USB modem too: its information is read at
/// each call, never kept for the life of the process.
///
/// Nothing here throws: a failure is logged and gives false (or "").
/// Addresses read from the router's files and libraries (VPN client, PPPoE,
/// USB modem, DHCP ranges) must be dotted IPv4 text; another text is
/// refused, so it never reaches the engine's configuration.
class SystemInfo {
 public:
  /// The kernel interfaces behind the WAN ids.
  class Ethernet {
   public:
    /// True for an id beginning with "eth". The dispatchers below do not
    /// accept such ids.
    static bool isEthernetId(const std::string& id);
    /// True when the kernel interface `ifname` exists, is up and its link
    /// is running.
    static bool isActivated(const std::string& ifname);
    /// Copies `id` to `out`; true.
    static bool getIfname(const std::string& id, std::string& out);
    /// The first IPv4 address of `ifname` in `out`, "" when it has none or
    /// does not exist; always true.
    static bool getIpAddr(const std::string& ifname, std::string& out);
  };

  /// WAN port 0, id "wan".
  class Wan {
   public:
    static bool isWanId(const std::string& id);
    /// The kernel name of WAN port 0. False ("[%s] is not wan") for another
    /// id, or when the network library cannot name the port.
    static bool getIfname(const std::string& id, std::string& out);
    static bool isActivated(const std::string& id);
    /// The port's first IPv4 address, "" when none; false only when the
    /// port cannot be named.
    static bool getIpAddr(const std::string& id, std::string& out);
    /// Appends the port's listing entry to the array `list`; true.
    static bool appendInfo(Json::Value& list);
  };

  /// WAN port 1, id "secondary_wan"; as Wan.
  class SecondaryWan {
   public:
    static bool isSecondaryWanId(const std::string& id);
    static bool getIfname(const std::string& id, std::string& out);
    static bool isActivated(const std::string& id);
    static bool getIpAddr(const std::string& id, std::string& out);
    static bool appendInfo(Json::Value& list);
  };

  /// PPPoE connections, ids "pppoe" + port.
  class PPPOE {
   public:
    static bool isPPPOEIfId(const std::string& id);
    /// True when the connection's state was read and it is connected.
    static bool isActivated(const std::string& id);
    /// The connection's kernel interface ("" while not connected); false
    /// when its state cannot be read.
    static bool getIfname(const std::string& id, std::string& out);
    /// The connection's address: the configured one when the connection
    /// uses a fixed address (connected or not), else the negotiated one
    /// while connected ("" when the library cannot tell), else ""; false
    /// when its state cannot be read.
    static bool getIpAddr(const std::string& id, std::string& out);
    /// Appends the entries of the connections on ports "1" and "2" (port
    /// "2" only when a secondary WAN is supported; of two connections on one
    /// port the later). False ("Failed to get PPPoE configs") when the
    /// connections cannot be listed.
    static bool appendInfo(Json::Value& list);
  };

  /// Dispatchers: the id's answer; an id that is none of the above logs
  /// "Bad interface name [%s]" and gives false.
  static bool isInterfaceActivated(const std::string& id);
  static bool getIfname(const std::string& id, std::string& out);
  static bool getIpAddr(const std::string& id, std::string& out);

  /// The id's address, except "" for a link-local address ("169.254.") or
  /// when it cannot be read.
  static std::string getFilteredIpAddr(const std::string& id);

  /// `out` becomes the array of listing entries ({"enabled": false,
  /// "if_id", "type", "status", "ip_addr", and for PPPoE "additional":
  /// {"port"}}) in the order wan, secondary_wan, pppoe1, pppoe2, vpnclient,
  /// usbmodem, leaving out what the model does not support. False ("Failed
  /// to append usbmodem info") when the USB modem cannot be read on a model
  /// that supports it; the entries already appended stay in `out`.
  static bool listInterface(Json::Value& out);

  /// `out` is emptied and filled with "address/prefix" texts: the
  /// addresses of the LAN bridges, then those of the interfaces of the DHCP
  /// range file. False when the bridges cannot be read (then the DHCP file
  /// is not read).
  static bool getBridgeSubnets(std::list<std::string>& out);
  /// Appends the LAN bridges' addresses. False, with a log line, when the
  /// network library cannot list the bridges or their addresses.
  static bool appendBridgeSubnetFromBridge(std::list<std::string>& list);
  /// Appends the addresses of each interface of "/etc/dhcpd/dhcpd-range.conf"
  /// ("ifname=begin-end" lines). A host prefix (32) is replaced by the one
  /// that covers the interface's DHCP range; an interface whose range cannot
  /// be read is skipped with a log line. Always true.
  static bool appendBridgeSubnetFromDHCPD(std::list<std::string>& list);

  /// True unless the router is the model without a secondary WAN and USB
  /// modem; false ("Failed to get unique") when the model cannot be read.
  /// The model key is read as the file holds it: a quoted value is not the
  /// excluded model.
  static bool isSecondaryWanSupported();
  static bool isUSBModemSupported();

  /// True while "/tmp/vpnc_current" exists.
  static bool isVPNClientActivated();
  /// "ip" / "if" of section "curr_info" of "/tmp/vpnc_current". False when
  /// the client is not connected, the value cannot be read, or the address
  /// is not dotted IPv4 text.
  static bool getVPNClientIpAddr(std::string& out);
  static bool getVPNClientIfname(std::string& out);
  static bool appendVPNClientInfo(Json::Value& list);

  /// True when a modem is plugged in and has an address.
  static bool isUSBModemActivated();
  /// The first modem's "interface_ip" / "ifname"; "" and true when there is
  /// no modem; false ("Failed to load usbmodem info") when the modem's
  /// information cannot be read or is not a JSON object whose "ifname",
  /// "interface_ip" and "net_status" are text ("interface_ip" "" or dotted
  /// IPv4).
  static bool getUSBModemIpAddr(std::string& out);
  static bool getUSBModemIfname(std::string& out);
  /// Appends the "usbmodem" entry ("disconnected" without a modem, else the
  /// modem's "net_status"); false, appending nothing, when the modem's
  /// information cannot be read.
  static bool appendUSBModemInfo(Json::Value& list);
};

}  // namespace KIVO::IPS::Utils

#endif
