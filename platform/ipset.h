#ifndef KIVO_PLATFORM_IPSET_H
#define KIVO_PLATFORM_IPSET_H

// Stand-in for the router's ipset library: named kernel sets of MAC
// addresses that firewall rules match with "-m set --match-set".
//
// Decisions this stand-in makes where the router's library is closed:
// - It drives Debian's ipset program "/usr/sbin/ipset", prefixed with
//   KIVOZEB_ROOT like every fixed path (see platform/standin_files.h), with
//   an argument vector, never a shell. Where the rooted program is missing
//   every call fails (isExist answers false); the machine's own program is
//   never run in its place. A set and its members are written in one
//   "ipset -file <script> restore" run, so a set of a thousand members costs
//   one program run, not a thousand.
// - Record fields: `entryType` 3 means MAC address members; the three
//   numeric fields after the name are the timeout, hash size and maximum
//   number of members, 0 for the program's defaults. Name type 2
//   (NameType::HashMac) makes a "hash:mac" set.
// - Switch for kernels without "hash:mac" (ipset answers "Kernel error
//   received: set type not supported", as the stock kernels of the test
//   machines do): with the environment variable KIVO_IPSET_MAC_SET_TYPE set
//   to "hash:ip", MAC sets are created as "hash:ip" sets and their MAC
//   members are left out (an IPv4 set cannot hold them). The set then exists
//   under its name, so the firewall rules that name it load, but it matches
//   no device: only for tests and demonstrations on such kernels.
// - Members must be MAC texts ("aa:bb:cc:dd:ee:ff", either case); a call
//   with any other member fails before anything runs, so no member can add
//   a line to the restore script.
// - update() builds the new content in a temporary set "<name>-tmp", swaps
//   it with the live set and destroys the old content, so the live set is
//   never seen half-filled.
// - Each call is recorded ("Ipset::isExist": the names; "Ipset::create":
//   the name type, then per record the name and members; "Ipset::update":
//   per record the name and members; "Ipset::swap": the two names;
//   "Ipset::remove": the names) and can
//   be failed on purpose (see platform/platform_testing.h): isExist then
//   answers false for every name, create reports every name as failed,
//   update, swap and remove answer false. The ipset program's own runs are not
//   recorded as system-library calls.

#include <string>
#include <vector>

namespace kivo::ipset {

class Ipset {
 public:
  /// The kind of set to create.
  enum class NameType : int {
    HashIp = 1,   // "hash:ip"
    HashMac = 2,  // "hash:mac"
  };

  /// One set and its members.
  struct IpsetData {
    int entryType = 3;  // 3: MAC address members
    std::string name;
    int timeout = 0;   // 0: no timeout
    int hashSize = 0;  // 0: the program's default
    int maxElem = 0;   // 0: the program's default
    std::vector<std::string> members;
  };

  /// One flag per name: true when that set exists.
  std::vector<bool> isExist(const std::vector<std::string>& names);
  /// Creates each set with its members. Returns the names of the sets that
  /// could not be created (empty: all created); a set that already exists
  /// is not created again and is reported.
  std::vector<std::string> create(const std::vector<IpsetData>& data, NameType type);
  /// Replaces the members of each existing set. False when a set could not
  /// be updated (it then keeps its previous members).
  bool update(const std::vector<IpsetData>& data);
  /// Exchanges the members of the two existing sets `first` and `second`
  /// at once: a rule that reads either sees the old members or the new,
  /// never a mix. False when they could not be exchanged (both then keep
  /// their members).
  bool swap(const std::string& first, const std::string& second);
  /// Destroys each set. False when a set could not be destroyed (absent, or
  /// still used by a firewall rule).
  bool remove(const std::vector<std::string>& names);
};

}  // namespace kivo::ipset

#endif
