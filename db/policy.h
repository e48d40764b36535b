#ifndef KIVOZEB_DB_POLICY_H
#define KIVOZEB_DB_POLICY_H

#include <string>

// The user's policies as plain records, carried by value between the policy
// tables, the policy engine, the backups and the web API. Header-only, so
// both the library and the plug-in see one type. The action "unchange" asks
// for no change.
namespace KIVO::IPS::Signature {

/// Enables or disables one classtype as a whole.
struct ClassPolicy {
  std::string class_name;            // a sig_class_name of table sig_class
  std::string severity;              // "high", "Medium", "Low" as listed
  std::string action = "unchange";  // stored: "enabled" or "disabled"
  std::string comment;               // up to 200 characters in the table
};

/// Sets the action of one ruleset signature.
struct SignaturePolicy {
  int sid = -1;                      // raw sid, below 4000000
  std::string class_name;
  std::string name;                  // the rule's message, up to 300 characters
  std::string severity;
  std::string action = "unchange";  // stored: "alert", "drop" or "disabled"
  std::string comment;
};

/// Sets the action of one ruleset signature for traffic from one source,
/// to one destination, or both. Identified by (sid, ip_src, ip_dst).
struct FilterPolicy {
  int sid = -1;                      // raw sid of the restricted signature
  int filter_sid = -1;               // sid of the generated copy carrying the filter
  int filter_rev = -1;               // its revision
  std::string class_name;
  std::string name;
  std::string severity;
  std::string action = "unchange";
  std::string ip_src;                // dotted IPv4; empty means any source
  std::string ip_dst;                // dotted IPv4; empty means any destination
  std::string comment;
};

}  // namespace KIVO::IPS::Signature

#endif
