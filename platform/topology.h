#ifndef KIVO_PLATFORM_TOPOLOGY_H
#define KIVO_PLATFORM_TOPOLOGY_H

// The network library's topology object. It is declared with the rest of
// the network library's stand-in (platform/net.h, implemented in
// platform/net_interfaces.cpp); this header is kept for its users.

#include "platform/net.h"

#endif
