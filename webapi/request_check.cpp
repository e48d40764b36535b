#include "webapi/request_check.h"

#include <cstdint>

#include "convertor/classification_info.h"
#include "utils/time_utils.h"

namespace KIVO::RequestCheck {
namespace {

// The code point of the UTF-8 sequence starting at text[i], advancing i
// past it; false for a malformed sequence (stray continuation byte, missing
// continuation, over-long form, surrogate, beyond U+10FFFF).
bool nextCodePoint(const std::string& text, size_t& i, uint32_t& codePoint) {
  const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    ++i;
    return true;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    codePoint = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    codePoint = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    codePoint = lead & 0x07;
    minimum = 0x10000;
  } else {
    return false;
  }
  if (i + length > text.size()) {
    return false;
  }
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) {
      return false;
    }
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return false;
  }
  i += length;
  return true;
}

bool isControl(uint32_t codePoint) { return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F); }

bool isText(const Json::Value& object, const char* key) { return object[key].isString(); }

}  // namespace

bool isPolicyAction(const std::string& action) {
  return action == "alert" || action == "drop" || action == "disabled";
}

bool isClassAction(const std::string& action) { return action == "enabled" || action == "disabled"; }

bool isPolicyAddress(const std::string& address) {
  return address.empty() || (IPS::Utils::isValidIPv4(address) && address != "0.0.0.0");
}

bool isValidComment(const std::string& comment) {
  if (comment.size() > kMaxCommentBytes) {
    return false;
  }
  for (size_t i = 0; i < comment.size();) {
    uint32_t codePoint = 0;
    if (!nextCodePoint(comment, i, codePoint) || isControl(codePoint)) {
      return false;
    }
  }
  return true;
}

bool isClassName(const std::string& name) { return IPS::isValidClasstypeName(name); }

bool isRawSid(int sid) { return sid > 0 && sid < kFirstCopySid; }

bool isIntValue(const Json::Value& value) {
  // isInt() alone also takes integral reals such as 1.0.
  return (value.type() == Json::intValue || value.type() == Json::uintValue) && value.isInt();
}

bool readSetRequest(const Json::Value& policy, std::vector<ClassSelection>& out, std::string& why) {
  out.clear();
  if (!policy.isArray() || policy.empty()) {
    why = "not a non-empty array";
    return false;
  }
  std::map<int, std::string> actionBySid;
  for (const Json::Value& element : policy) {
    if (!element.isObject() || !isText(element, "class_name") || !isText(element, "action") ||
        !element["signatures"].isArray()) {
      why = "a classtype is not {\"class_name\": text, \"action\": text, \"signatures\": array}";
      return false;
    }
    ClassSelection selection;
    selection.className = element["class_name"].asString();
    selection.action = element["action"].asString();
    if (!isClassName(selection.className)) {
      why = "bad classtype name";
      return false;
    }
    if (!selection.action.empty() && !isClassAction(selection.action)) {
      why = "bad class action";
      return false;
    }
    for (const Json::Value& signature : element["signatures"]) {
      if (!signature.isObject() || !isIntValue(signature["sid"]) || !isText(signature, "action")) {
        why = "a signature is not {\"sid\": integer, \"action\": text}";
        return false;
      }
      const int sid = signature["sid"].asInt();
      const std::string action = signature["action"].asString();
      if (!isRawSid(sid)) {
        why = "bad sid";
        return false;
      }
      if (!isPolicyAction(action)) {
        why = "bad signature action";
        return false;
      }
      const auto given = actionBySid.emplace(sid, action);
      if (!given.second && given.first->second != action) {
        why = "two actions for one sid";
        return false;
      }
      selection.sidActions[sid] = action;
    }
    out.push_back(std::move(selection));
  }
  return true;
}

bool readClassElement(const Json::Value& element, std::string& className) {
  if (!element.isObject() || !isText(element, "class_name")) {
    return false;
  }
  className = element["class_name"].asString();
  return isClassName(className);
}

bool readSignatureElement(const Json::Value& element, SignatureSelection& out) {
  if (!element.isObject() || !isIntValue(element["sid"])) {
    return false;
  }
  out = SignatureSelection();
  out.sid = element["sid"].asInt();
  if (out.sid <= 0) {
    return false;
  }
  for (const auto& [key, address] : {std::make_pair("ip_src", &out.ip_src), std::make_pair("ip_dst", &out.ip_dst)}) {
    if (!element.isMember(key)) {
      continue;
    }
    if (!element[key].isString()) {
      return false;
    }
    *address = element[key].asString();
    if (!isPolicyAddress(*address)) {
      return false;
    }
  }
  return true;
}

}  // namespace KIVO::RequestCheck
