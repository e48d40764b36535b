#ifndef KIVOZEB_CONVERTOR_CLASSIFICATION_INFO_H
#define KIVOZEB_CONVERTOR_CLASSIFICATION_INFO_H

#include <string>

namespace KIVO::IPS {

/// One classtype as the ruleset's classification list gives it. A
/// classification list (std::vector<ClassificationInfo>) always begins with
/// {"others", "Others", 3}, followed by the file's entries in file order.
struct ClassificationInfo {
  std::string name;         // as in a rule's classtype option; the name of its rule file
  std::string description;
  int priority = 3;         // as read, except that 4 is stored as 3
};

/// True when `name` may serve as a file name in the signature folder: one or
/// more of the characters A-Z, a-z, 0-9, "_", ".", "-", and neither "." nor
/// "..". The rules of any other classtype are filed under "others", and a
/// classification entry with such a name is not taken into the list.
inline bool isValidClasstypeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  for (const char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '.' || c == '-';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

}  // namespace KIVO::IPS

#endif
