#ifndef KIVOZEB_TESTS_DB_SIGNATURE_DB_FIXTURE_H
#define KIVOZEB_TESTS_DB_SIGNATURE_DB_FIXTURE_H

// Shared set-up of the signature table tests: a scratch root (the staging
// file lives in it), a fresh database and one connected accessor.

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "db/db_signature.h"
#include "tests/support/database.h"
#include "tests/support/scratch_root.h"
#include "utils/rule_info.h"
#include "utils/rules_action.h"

namespace kivozeb::test {

/// The bytes in lower-case hexadecimal, two digits each.
inline std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

class SignatureDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recreateDatabase();
    ASSERT_TRUE(db.connect());
  }

  /// A rule record as the parser makes it, with a raw line built from its
  /// fields.
  static KIVO::IPS::_rule_info rule(int sid, int rev, const std::string& msg, const std::string& classtype,
                                    KIVO::IPS::RULES_ACTION action = KIVO::IPS::RULES_ACTION_ALERT) {
    KIVO::IPS::_rule_info r;
    r.state = action == KIVO::IPS::RULES_ACTION_DISABLED ? 2 : 1;
    r.action = action;
    r.ip_proto = "tcp";
    r.ip_src = "$HOME_NET";
    r.port_src = "any";
    r.ip_dst = "$EXTERNAL_NET";
    r.port_dst = "80";
    r.msg = msg;
    r.sid = std::to_string(sid);
    r.classtype = classtype;
    r.rev = rev;
    r.raw_rule = "alert tcp $HOME_NET any -> $EXTERNAL_NET 80 (msg:\"" + msg + "\"; classtype:" + classtype +
                 "; sid:" + std::to_string(sid) + "; rev:" + std::to_string(rev) + ";)";
    return r;
  }

  /// Adds classes (priority 1) in order: the first gets id 1, and so on.
  void addClasses(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      db.insertSignatureClass(name, "", 1);
    }
  }

  /// Runs SQL on a connection of the test's own.
  static std::string sql(const std::string& text) { return queryValue(text); }
  static int count(const std::string& where) {
    return std::stoi(queryValue("SELECT count(*) FROM signature WHERE " + where));
  }

  ScratchRoot root;
  KIVO::IPS::Signature::DBSignature db;
};

}  // namespace kivozeb::test

#endif
