/*
 * Checks which catch clauses accept each exception type, what text what() yields, and how an error
 * code is held and copied. For the catch rules, a table of throwing lambdas runs through caughtAs,
 * which turns the clause that matched into a word to compare. Each lambda then runs again under a
 * std::exception handler. The remaining tests call the library directly and share no state.
 */
#include "utils/ips_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "utils/error.h"
#include "utils/signature_utils.h"

namespace {

using namespace KIVO::IPS;
using KIVO::IPS::Utils::Error;

// Which of the family's catch clauses takes the exception that `raise`
// throws, tried from the most specific to the most general.
std::string caughtAs(const std::function<void()>& raise) {
  try {
    // C++ takes the first clause that fits, so with IPSException on top the specific clauses would
    // never be reached. An exception outside the family leaves this function and fails the calling
    // test.
    raise();
  } catch (const IPSDataBaseException&) {
    return "database";
  } catch (const IPSFileException&) {
    return "file";
  } catch (const IPSException&) {
    return "base";
  }
  return "none";
}

// A handler for IPSFileException does not see IPSFileNotFoundException, so callers that want both
// must catch both or the base.
TEST(IPSExceptionTest, NotFoundClassesAreNotTheirSiblings) {
  const struct {
    std::function<void()> raise;
    std::string expected;
  } cases[] = {
      {[] { throw IPSDataBaseException("db"); }, "database"},
      {[] { throw IPSDataBaseNotFoundException("row"); }, "base"},
      {[] { throw IPSFileException("file"); }, "file"},
      {[] { throw IPSFileNotFoundException(std::string("missing")); }, "base"},
      {[] { throw IPSSystemException("system"); }, "base"},
      {[] { throw IPSParamException("param"); }, "base"},
      {[] { throw IPSException(std::string("plain")); }, "base"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caughtAs(c.raise), c.expected);
    // The standard exception takes every member of the family.
    try {
      c.raise();
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_NE(e.what(), nullptr);
    }
  }
}

TEST(IPSExceptionTest, MessageIsTheTextUpToItsFirstNul) {
  // EXPECT_STREQ tells a null pointer from "", so empty text must still give a real string.
  EXPECT_STREQ(IPSException(std::string()).what(), "");
  EXPECT_STREQ(IPSSystemException("").what(), "");
  EXPECT_STREQ(IPSSystemException(std::string()).what(), "");
  EXPECT_STREQ(IPSFileNotFoundException(std::string()).what(), "");
  EXPECT_STREQ(IPSDataBaseNotFoundException("").what(), "");

  // The length 9 counts 4 + 1 + 4 bytes. Without it the constructor would stop at the NUL and the
  // string would hold only "head".
  const std::string withNul("head\0tail", 9);
  EXPECT_STREQ(IPSException(withNul).what(), "head");
  EXPECT_STREQ(IPSSystemException(withNul).what(), "head");
  EXPECT_STREQ(IPSFileException(withNul).what(), "head");
  EXPECT_STREQ(IPSFileNotFoundException(withNul).what(), "head");
}

TEST(IPSExceptionTest, ThrownInsideTheLibraryCaughtByTypeOutside) {
  _rule_info rule{};
  try {
    Utils::SignatureUtils::setRuleAction("Drop", rule);
    ADD_FAILURE() << "no exception";
  } catch (const IPSParamException& e) {
    EXPECT_STREQ(e.what(), "Bad action for signature");
  }
}

TEST(ErrorTest, CodeIsSetReadAndCleared) {
  Error error;
  EXPECT_FALSE(error.isError());
  EXPECT_EQ(error.getError(), Utils::WEBAPI_ERR_IPS_NONE);

  const Error& constView = error;
  // This compiles only while setError is a const member, and the change shows through `error`
  // because both names mean one object.
  constView.setError(Utils::WEBAPI_ERR_IPS_GENERAL);
  EXPECT_TRUE(error.isError());
  EXPECT_EQ(error.getError(), 117);

  // A failing caller copies the callee's code.
  Error caller;
  caller.setError(error.getError());
  EXPECT_EQ(caller.getError(), 117);

  error.clear();
  EXPECT_FALSE(error.isError());
  EXPECT_EQ(error.getError(), 0);
}

TEST(ErrorTest, CodesHaveTheirNumbers) {
  // Literal numbers make a renumbering fail here, where code using the names would still build.
  EXPECT_EQ(Utils::WEBAPI_ERR_IPS_GENERAL, 117);
  EXPECT_EQ(Utils::WEBAPI_ERR_IPS_INVALID_PARAM, 120);
  EXPECT_EQ(Utils::WEBAPI_ERR_IPS_VERSION_SERVER, 400);
  EXPECT_EQ(Utils::WEBAPI_ERR_IPS_DB_STATEMENT, 403);
  EXPECT_EQ(Utils::WEBAPI_ERR_IPS_VERSION_NETWORK, 405);
}

}  // namespace
