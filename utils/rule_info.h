#ifndef KIVOZEB_DB_RULE_INFO_H
#define KIVOZEB_DB_RULE_INFO_H

#include <set>
#include <string>
#include <vector>

#include "utils/rules_action.h"

namespace KIVO::IPS {

/// Rule line states.
enum RULE_STATE {
  RULE_STATE_ACTIVE = 1,     // no "#" before the action word
  RULE_STATE_COMMENTED = 2,  // commented out: the rule is off
  RULE_STATE_KEEP = 3,       // rewriter only: keep the line's own state
};

/// One Suricata rule line as the system handles it. A plain value: copies
/// are deep and independent; a move leaves the source's texts and
/// containers empty and its scalars as they were.
struct _rule_info {
  int state = 0;
  RULES_ACTION action = RULES_ACTION_NONE;
  std::string ip_proto;
  std::string ip_src;    // source address token as in the header
  std::string port_src;
  std::string ip_dst;
  std::string port_dst;
  std::string msg;       // msg option without its quotes
  std::string sid;       // decimal digits
  std::string classtype; // "others" when the rule has none
  std::string raw_rule;  // the whole line, "#" included, no line end
  std::vector<std::string> references;  // "system,id" in line order
  std::set<std::string> exclude_ip_src; // filtered sources of a generated copy
  std::set<std::string> exclude_ip_dst; // filtered destinations of a generated copy
  bool noalert = false;  // "flowbits:" then "noalert"
  int rev = 0;           // 0 when the line has no rev option
};

}  // namespace KIVO::IPS

#endif
