#ifndef KIVOZEB_TESTS_SUPPORT_STATEMENT_LOG_H
#define KIVOZEB_TESTS_SUPPORT_STATEMENT_LOG_H

#include <functional>
#include <string>
#include <vector>

namespace kivozeb::test {

/// Sees the statements this process sends to the database server while the
/// object lives: a program that uses it takes the place of libpq's PQexec,
/// PQexecParams and PQexecPrepared with wrappers that note the text and call
/// libpq's own. A prepared statement run is noted as "EXECUTE <name>". One
/// log at a time.
class StatementLog {
 public:
  StatementLog();
  ~StatementLog();
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  /// The statements sent so far, in order.
  std::vector<std::string> statements() const;
  /// The number of them that contain `fragment`.
  size_t count(const std::string& fragment) const;
  /// Forgets what was noted so far.
  void clear();
  /// Calls `seen` with each statement's text before the statement is sent
  /// (after it was noted), while the object lives; an empty function calls
  /// nothing. A test may stop the process there.
  void beforeEach(std::function<void(const std::string&)> seen);
};

}  // namespace kivozeb::test

#endif
