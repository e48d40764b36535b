#ifndef KIVOZEB_WEBAPI_REQUEST_CHECK_H
#define KIVOZEB_WEBAPI_REQUEST_CHECK_H

#include <json/json.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "utils/policy_input.h"

// Checks of the web API's request values that need no database: every write
// method runs its whole request through them before it changes anything,
// so a refused request answers 120 and leaves rows, rule files and settings
// as they were. Values reach rule files, SQL and the settings and backup
// files, so the checks are strict: exact action words, dotted IPv4 only,
// names usable as file names, comments that cannot add a line.
namespace KIVO::RequestCheck {

/// Longest comment the web UI may store, in bytes.
inline constexpr size_t kMaxCommentBytes = 150;
using IPS::PolicyInput::kFirstCopySid;

/// "alert", "drop" or "disabled": the actions a signature or filter policy
/// sets (exact words; "Drop" is refused).
bool isPolicyAction(const std::string& action);
/// "enabled" or "disabled": the actions of a class policy.
bool isClassAction(const std::string& action);
/// Empty (any address), or four decimal parts 0-255 without blanks, signs or
/// leading zeros, other than 0.0.0.0 (which the policy tables store as "any",
/// so it would silently filter every address).
bool isPolicyAddress(const std::string& address);
/// A policy comment (IPS::PolicyInput::isPolicyComment: well-formed UTF-8
/// without control characters) of at most kMaxCommentBytes bytes.
bool isValidComment(const std::string& comment);
/// A classtype name that can name a rule file: letters, digits, "_", ".",
/// "-", and neither "." nor "..".
bool isClassName(const std::string& name);
/// A sid of the ruleset: 1 to kFirstCopySid - 1.
bool isRawSid(int sid);
/// A JSON integer that fits an int (1.0, "1" and true are not).
bool isIntValue(const Json::Value& value);

/// One classtype of a "set" request.
struct ClassSelection {
  std::string className;
  std::string action;                     // "enabled", "disabled" or "" (no class change)
  std::map<int, std::string> sidActions;  // ruleset sid -> "alert", "drop" or "disabled"
};

/// Reads the "policy" parameter of a "set" request: a non-empty array of
/// objects {"class_name": classtype name, "action": "enabled", "disabled"
/// or "", "signatures": array of {"sid": ruleset sid, "action": policy
/// action}}, in which no sid is given two different actions. True with the
/// selections in request order; false with the reason in `why` (for the
/// log), `out` then being incomplete. Whether the classtypes and sids exist
/// is for the caller to ask the database.
bool readSetRequest(const Json::Value& policy, std::vector<ClassSelection>& out, std::string& why);

/// One element of the "signatures" parameter of the version-2 delete.
struct SignatureSelection {
  int sid = -1;
  std::string ip_src;  // "" when absent: any
  std::string ip_dst;
};

/// Reads a "classes" element of the version-2 delete: an object whose
/// "class_name" is a classtype name. False for anything else.
bool readClassElement(const Json::Value& element, std::string& className);
/// Reads a "signatures" element of the version-2 delete: an object with an
/// integer "sid" above 0 and, where present, "ip_src" and "ip_dst" holding
/// policy addresses. False for anything else.
bool readSignatureElement(const Json::Value& element, SignatureSelection& out);

}  // namespace KIVO::RequestCheck

#endif
