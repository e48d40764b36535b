#ifndef KIVOZEB_DB_DB_BASE_H
#define KIVOZEB_DB_DB_BASE_H

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "utils/error.h"

// libpq's handles, declared here so that users of the accessors need not see
// libpq's headers; only the sources of the database layer include
// <libpq-fe.h> and hold results (db/pg_result.h owns them).
struct pg_conn;
struct pg_result;

namespace KIVO::IPS {

/// The text of chosen columns of every row a statement returned, copied out
/// of its result so that no result leaves the database layer: "" for NULL
/// and for a column the result lacks.
struct TextRows {
  size_t rowCount = 0;
  size_t columnCount = 0;
  /// Row after row, each with the chosen columns in the order asked.
  std::vector<std::string> cells;

  /// The text of the `column`-th chosen column of `row`.
  std::string& at(size_t row, size_t column) { return cells[row * columnCount + column]; }
  const std::string& at(size_t row, size_t column) const { return cells[row * columnCount + column]; }
};

/// Base of every accessor of the package database: owns one libpq
/// connection (no pool, no reconnect), runs plain, prepared and
/// multi-statement texts and checks every result. Never throws; failures
/// are logged and recorded through the error-code mixin: 117 for a bad
/// argument or a failed connection, 403 for a failed statement.
///
/// A result handed out through an out-parameter belongs to the caller, who
/// releases it on success and on failure alike (within the database layer
/// by handing it to detail::PgResult of db/pg_result.h, else clearResult()).
///
/// The result check also watches for a damaged database: a statement that
/// fails with SQLSTATE XX001 (data corrupted), XX002 (index corrupted) or
/// 58P01 (undefined file) drops the reset marker, sends the notification
/// "OrmsgardDatabaseCorrupted" and starts the reset job, once: while the
/// marker exists nothing more is done. A 58P01 raised by COPY for the file
/// it names (a missing staging or export file) is an ordinary failure; the
/// server's report tells them apart by the source file that raised it
/// (copyfrom.c / copyto.c), which holds for any statement text.
///
/// What the server says besides results on any connection made here (a
/// notice such as "... does not exist, skipping", a warning) goes to the
/// package log, warnings at warning level and the rest at debug level,
/// never to the standard error of the program that runs the library.
class DBBase : public Utils::Error {
 public:
  /// No connection, database "kivozeb", no prepared names, error code 0.
  DBBase();
  /// The same, on the database `name`.
  explicit DBBase(const std::string& name);
  /// Closes the connection when one is held.
  ~DBBase() override;

  DBBase(const DBBase&) = delete;
  DBBase& operator=(const DBBase&) = delete;

  /// Opens the connection (libpq defaults for host and port, user
  /// "postgres", no password), sets the session to read backslash escapes
  /// in string literals (standard_conforming_strings off, whatever the
  /// server's or the database's default) and installs the SQL function int2inet with
  /// an implicit cast from bigint to inet. A connection already held is
  /// closed first. False with code 117 when the connection cannot be
  /// opened or the session settings are refused; no handle is kept then.
  bool connect();
  /// True when a handle is held and its status is good.
  bool isConnected() const;
  /// Releases the handle and forgets the prepared names.
  void close();
  /// Closes this accessor's own connection, when it holds one, and runs its
  /// statements from now on over the connection of `owner`, so that the two
  /// take part in one transaction. The owner keeps the connection: it must
  /// stay connected while this accessor is used, and close() here only lets
  /// go of it. The two accessors' prepared statement names must differ.
  void shareConnection(const DBBase& owner);

  /// Runs one statement without parameters; the result goes to *out.
  /// Empty text or null `out`: false, code 117, nothing sent, *out
  /// untouched. With `skipCheck` true is returned whatever the outcome,
  /// with nothing logged and the result left unchecked. Otherwise a failed
  /// statement gives false and code 403.
  bool execCmd(const std::string& sql, pg_result** out, bool skipCheck) const;
  /// As execCmd(sql, out, false) for a statement whose result is not read:
  /// the result is released here.
  bool execCmd(const std::string& sql) const;
  /// As execCmd(sql, out, false), with the text of the named `columns` of
  /// every row copied into `rows` and the result released here. `rows` is
  /// replaced on success and left as it was on failure.
  bool execCmd(const std::string& sql, const std::vector<std::string>& columns, TextRows& rows) const;
  /// Runs the prepared statement `name` with text parameters in order; the
  /// result goes to *out. Null `out`: false, code 117. Failure: false, 403.
  bool execPreparedCmd(const std::string& name, const std::vector<std::string>& params,
                       pg_result** out) const;
  /// As execPreparedCmd(name, params, out), with the named `columns` copied
  /// into `rows` as execCmd(sql, columns, rows) copies them.
  bool execPreparedCmd(const std::string& name, const std::vector<std::string>& params,
                       const std::vector<std::string>& columns, TextRows& rows) const;
  /// Runs a text of several statements ("BEGIN;" ... "COMMIT;") in one
  /// exchange; the result goes to *out. Empty text or null `out`: false,
  /// code 117. On failure "ROLLBACK;" is sent and its result replaces the
  /// failed one in *out; false, code 403.
  bool execTransaction(const std::string& sql, pg_result** out) const;
  /// Sends a text of several statements ("BEGIN;" ... "COMMIT;") without
  /// waiting for the server: it runs there while the caller goes on, until
  /// awaitTransaction() collects its outcome. Nothing else may be sent on the
  /// connection in between. Empty text or a text that cannot be sent: false,
  /// code 117 (logged).
  bool sendTransaction(const std::string& sql);
  /// Waits for the text sent by sendTransaction() and reads every result:
  /// true when all its statements succeeded. On failure the server's message
  /// is logged, "ROLLBACK;" ends a transaction left open, and the code is
  /// 403. False, code 117, when nothing was sent.
  bool awaitTransaction();
  /// Runs the PREPARE text `prepareSql` for `name` once per connection: a
  /// name already prepared returns true without contacting the server. A
  /// failed PREPARE gives false and code 403 and leaves the name unprepared.
  bool execPrepare(const std::string& name, const std::string& prepareSql);
  /// Runs `sql`, a COPY ... TO STDOUT, and hands every row the server sends
  /// to `sink` as it arrives, in order, so that memory stays flat whatever
  /// the table's size. A statement that does not start a copy logs "Failed
  /// to exec pq command = `sql`, err = ..."; a copy that fails on the way
  /// logs "`failure`: ..." with the server's message (the rows handed over
  /// until then stay handed over). Either gives false and code 403; the
  /// damaged-database check sees both. An exception of `sink` passes
  /// through.
  bool copyOut(const std::string& sql, const char* failure,
               const std::function<void(const char* data, size_t size)>& sink) const;
  /// True for a result that reports success (command or rows). Runs the
  /// damaged-database detector described above on a fatal error.
  bool isCommandSuccess(pg_result* result) const;
  /// Releases a result; null is allowed.
  void clearResult(pg_result* result) const;
  /// The text up to its first "." (all of it when it has none): a server
  /// time stamp without its fractional seconds.
  std::string transTimestamp(const std::string& text) const;

 protected:
  pg_conn* conn = nullptr;
  std::string dbName;
  std::set<std::string> preparedNames;
  bool sharedConnection = false;  // conn belongs to another accessor
  std::string sentText;           // sent by sendTransaction, not yet awaited
};

/// Runs a statement text as DBBase::execCmd(sql, columns, rows) does and
/// gives the rows; a failed statement logs `failure` and throws
/// IPSDataBaseException(`failure`).
TextRows queryText(const DBBase& db, const std::string& sql, const char* failure,
                   const std::vector<std::string>& columns = {});

}  // namespace KIVO::IPS

#endif
