#ifndef KIVO_PLATFORM_USBMODEM_H
#define KIVO_PLATFORM_USBMODEM_H

// Stand-in for the router's USB modem library: the modems plugged in and
// each one's information as JSON text.
//
// Decisions this stand-in makes where the router's library is closed:
// - Each modem is one file "<id>.json" in the folder
//   "<KIVOZEB_ROOT>/var/run/kivo-platform/usbmodem"; the file name without
//   ".json" is the modem's identifier, and the file's content is returned
//   as it stands as the modem's information (a test may plant text that is
//   not JSON). The information the router gives carries at least
//   "ifname", "interface_ip" and "net_status".
// - The list is in identifier order; an absent folder means no modem.
// - Both calls are recorded ("GetUSBModemList"; "GetUSBModem": the
//   identifier) and can be failed on purpose (see
//   platform/platform_testing.h): the list then answers -1, a modem "".

#include <string>
#include <vector>

namespace kivowireless::usbmodem_ui {

/// The identifiers of the plugged-in modems in `ids` (replaced). Returns
/// their number, < 0 on failure (the folder exists but cannot be read).
int GetUSBModemList(std::vector<std::string>& ids);

/// The information of modem `id` as JSON text; "" when there is no such
/// modem or the call fails.
std::string GetUSBModem(const std::string& id);

}  // namespace kivowireless::usbmodem_ui

#endif
