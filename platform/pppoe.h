#ifndef KIVO_PLATFORM_PPPOE_H
#define KIVO_PLATFORM_PPPOE_H

// Stand-in for the router's PPPoE library: the configured PPPoE connections
// (one per service id, each on a WAN port), their state, kernel interface
// and address.
//
// Decisions this stand-in makes where the router's library is closed:
// - The connections are read at each call from the JSON file
//   "<KIVOZEB_ROOT>/var/run/kivo-platform/pppoe.json":
//     {"connections": [{"id": 3, "port": "1", "address_mode": 1,
//       "address": "100.64.0.2", "status": 2, "ifname": "ppp0",
//       "net_address": "100.64.0.9", "net_peer": "100.64.0.1"}, ...]}
//   "id" and "port" are required; "address_mode" (0), "address" (""),
//   "status" (0), "ifname" ("") and the two "net_" members (absent) are
//   optional. An absent file means no connection; a file that does not
//   parse, or a connection without a whole-number id or a text port, makes
//   every call fail.
// - Status values: KIVO_PPPOE_STATUS_CONNECTED (2) is the only connected
//   state.
// - Address mode 1 means "use the configured address".
// - Arrays handed out (ids, configurations) are allocated with malloc and
//   released by the caller with free().
// - Every call is recorded under its own name with its text arguments (the
//   port, the service id) and can be failed on purpose (see
//   platform/platform_testing.h); it then returns its failure value.

extern "C" {

enum {
  KIVO_PPPOE_PORT_SIZE = 16,
  KIVO_PPPOE_IP_SIZE = 46,
  KIVO_PPPOE_STATUS_DISCONNECTED = 0,
  KIVO_PPPOE_STATUS_CONNECTING = 1,
  KIVO_PPPOE_STATUS_CONNECTED = 2,
};

/// One connection's configuration.
typedef struct KIVOPPPOECONF {
  int servId;                       // service id
  char szPort[KIVO_PPPOE_PORT_SIZE];  // WAN port text, "1" or "2"
  int addrMode;                     // 1: the configured address is used
  char szIP[KIVO_PPPOE_IP_SIZE];    // the configured address, "" when none
} KIVOPPPOECONF;

/// The service ids of the connections on `port`, in file order, in *ids
/// (malloc'd; null when there are none). Returns their number (0 when
/// none), < 0 on failure.
int KIVOPPPoEServIdsByPort(int** ids, const char* port);

/// The configuration of service `id` in *config. 0 on success, < 0 when the
/// id is unknown or the call fails.
int KIVOPPPoEConfigGet(KIVOPPPOECONF* config, int id);

/// The state of service `id` (KIVO_PPPOE_STATUS_*), < 0 when unknown.
int KIVOPPPoECheckStatus(int id);

/// The kernel interface of service `id`, NUL-terminated in buffer. 0 on
/// success; < 0 when the id is unknown, the connection has no interface
/// (it is not up) or the name does not fit.
int KIVOPPPoEIntfGet(char* buffer, int size, int id);

/// The connection's negotiated address in `address` and the peer's in
/// `peer` (either buffer may be null). 0 on success; < 0 when the id is
/// unknown or the connection has no negotiated address.
int KIVOPPPoEGetNetInfo(char* address, int addressSize, char* peer, int peerSize, int id);

/// Every configuration, in file order, in *configs (malloc'd; null when
/// there are none). Returns their number, < 0 on failure.
int KIVOPPPoEConfigGetAll(KIVOPPPOECONF** configs);

}  // extern "C"

#endif
