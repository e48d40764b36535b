#include "utils/policy_input.h"

#include "utils/time_utils.h"
#include "utils/utf8_text.h"

namespace KIVO::IPS::PolicyInput {
namespace {

// In well-formed UTF-8 a control character is a byte below 0x20, 0x7F, or
// the two bytes C2 80 to C2 9F (U+0080 to U+009F).
bool hasControlCharacter(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      return true;
    }
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool isRawSid(int sid) { return sid > 0 && sid < kFirstCopySid; }

bool isSignatureAction(const std::string& action) {
  return action == "alert" || action == "drop" || action == "disabled";
}

bool isPolicyAction(const std::string& action) { return isSignatureAction(action) || action == "unchange"; }

bool isClassAction(const std::string& action) { return action == "enabled" || action == "disabled"; }

bool isPolicyAddress(const std::string& address) {
  return address.empty() || (Utils::isValidIPv4(address) && Utils::ipv4ToInt(address) != 0);
}

bool isPolicyComment(const std::string& comment) {
  return Utils::isUtf8Text(comment) && !hasControlCharacter(comment) &&
         Utils::utf8Characters(comment) <= kMaxCommentCharacters;
}

}  // namespace KIVO::IPS::PolicyInput
