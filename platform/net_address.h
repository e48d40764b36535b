#ifndef KIVO_PLATFORM_NET_ADDRESS_H
#define KIVO_PLATFORM_NET_ADDRESS_H

// Stand-in for the router's network library: its address classification,
// as the dashboard uses it to decide which address of an event can be
// placed on a map.
//
// Decisions this stand-in makes where the router's library is closed:
// - Private are the networks that never identify a place on the public
//   Internet: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (private use),
//   100.64.0.0/10 (carrier-grade NAT), 127.0.0.0/8 (loopback),
//   169.254.0.0/16 (link-local) and 0.0.0.0/8 ("this network").
// - Text that is not a dotted IPv4 address (inet_pton's reading), null and
//   "" included, counts as private: it can never be located.
// - The answer depends on the text alone, so calls are not recorded.

extern "C" {

/// Nonzero when `ip` is a private IPv4 address (above), 0 otherwise.
int KIVONetIsPrivateIP(const char* ip);

}  // extern "C"

#endif
