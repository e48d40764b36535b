#ifndef KIVO_PLATFORM_KLIBNET_H
#define KIVO_PLATFORM_KLIBNET_H

// Stand-in for the network part of the router maker's system library: the
// router's interfaces with their IPv4 address and link state.
//
// Decisions this stand-in makes where the router's library is closed:
// - When the JSON file "<KIVOZEB_ROOT>/var/run/kivo-platform/interface_info.json"
//   exists, the records are its {"interfaces": [{"name": text, "ip": text,
//   "state": int}, ...]}, in order (members missing or of another type give
//   "" and 0); an unparsable file is a failure. Otherwise the kernel's IPv4
//   addresses (getifaddrs) of every interface but loopback, state
//   KLIBNET_IF_STATE_CONNECTED when the interface is up and running, else
//   KLIBNET_IF_STATE_DOWN.
// - The flags argument is accepted and ignored.
// - Calls are recorded as "KLIBNetGetInterfaceInfo" and can be failed on
//   purpose (see platform/platform_testing.h).

extern "C" {

enum {
  KLIBNET_IFNAME_SIZE = 16,
  KLIBNET_IP_SIZE = 16,
};

enum {
  KLIBNET_IF_STATE_DOWN = 1,
  KLIBNET_IF_STATE_CONNECTED = 2,
};

typedef struct KLIBNETIFINFO {
  char szIfName[KLIBNET_IFNAME_SIZE];  // kernel interface name
  char szIP[KLIBNET_IP_SIZE];          // dotted IPv4 address, "" when none
  int state;                           // KLIBNET_IF_STATE_*
} KLIBNETIFINFO;

/// Fills up to `count` records. The number filled (>= 0), < 0 on failure.
int KLIBNetGetInterfaceInfo(KLIBNETIFINFO* records, int count, int flags);

}

#endif
