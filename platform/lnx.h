#ifndef KIVO_PLATFORM_LNX_H
#define KIVO_PLATFORM_LNX_H

// Stand-in for the router maker's Linux helper library: the router's host
// name.
//
// Decisions this stand-in makes where the router's library is closed:
// - With KIVOZEB_ROOT set, the host name is the first line of
//   "<KIVOZEB_ROOT>/etc/hostname" (a missing file or an empty first line is
//   a failure); without it, the machine's own host name (gethostname).
// - Calls are recorded as "KIVOLnxGetHostname" and can be failed on purpose
//   (see platform/platform_testing.h).

extern "C" {

/// Writes the host name, NUL-terminated, into `buffer`, which holds 1024
/// bytes; a longer name is cut to 1023 characters. The name's length (> 0),
/// or -1 on failure.
int KIVOLnxGetHostname(char* buffer);

}

#endif
