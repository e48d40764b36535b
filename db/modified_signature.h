#ifndef KIVOZEB_DB_MODIFIED_SIGNATURE_H
#define KIVOZEB_DB_MODIFIED_SIGNATURE_H

#include <string>

namespace KIVO::IPS::Signature {

/// Kinds of generated rule copies.
enum MODIFIED_SIGNATURE_TYPE {
  MODIFIED_SIGNATURE_POLICY = 1,         // carries a signature policy's action
  MODIFIED_SIGNATURE_FILTER = 2,         // carries one filter policy
  MODIFIED_SIGNATURE_ADDITION_SRC = 3,   // addition rule keyed by a filtered source
  MODIFIED_SIGNATURE_ADDITION_DST = 4,   // addition rule keyed by a filtered destination
};

/// One revision of a generated copy of a ruleset rule. Copies own sids from
/// 4000000 up; raw_sid/raw_rev name the ruleset rule it was made from. A
/// plain value, held in vectors.
struct ModifiedSignature {
  int sig_sid = -1;
  int sig_rev = -1;  // 1 when created, one more per change
  int raw_sid = -1;
  int raw_rev = -1;
  int type = -1;     // MODIFIED_SIGNATURE_TYPE
  std::string sig_name;
  std::string sig_class_name;
  std::string sig_action;  // action text, at most 16 characters
  std::string sig_ip_src;  // address tokens as written to the copy's rule line
  std::string sig_ip_dst;
};

}  // namespace KIVO::IPS::Signature

#endif
