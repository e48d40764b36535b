/*
 * Puts its own PQexec, PQexecParams and PQexecPrepared in front of libpq's, so that a statement
 * sent through them is noted before libpq's function sends it. The notes go to one process-wide
 * record that the wrappers and StatementLog share under a mutex. The wrappers forward their calls
 * at any time, but note them only between the constructor and destructor of a StatementLog.
 */
#include "tests/support/statement_log.h"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <mutex>
#include <stdexcept>

namespace kivozeb::test {
namespace {

struct Noted {
  std::mutex mutex;
  bool active = false;
  std::vector<std::string> statements;
  std::function<void(const std::string&)> seen;
};

// Allocated once and not deleted, so a wrapper called while other static objects are destroyed at
// exit still finds a live mutex.
Noted& noted() {
  static Noted* instance = new Noted;
  return *instance;
}

void note(const std::string& text) {
  Noted& n = noted();
  std::function<void(const std::string&)> seen;
  {
    std::lock_guard<std::mutex> guard(n.mutex);
    if (!n.active) {
      return;
    }
    n.statements.push_back(text);
    // Copied under the lock, so a beforeEach() or destructor on another thread cannot replace the
    // function during the call below.
    seen = n.seen;
  }
  // Outside the lock: the function may send statements of its own.
  if (seen) {
    // A statement sent from here passes through note() again and calls `seen` again, so such a
    // function must stop its own recursion.
    seen(text);
  }
}

// libpq's own definition of `name`, found past this program.
template <typename Function>
Function next(const char* name) {
  // RTLD_NEXT skips this program's own definition; a default lookup could return the wrapper,
  // which would then call itself without end.
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    throw std::runtime_error(std::string("libpq function not found: ") + name);
  }
  return reinterpret_cast<Function>(found);
}

}  // namespace

StatementLog::StatementLog() {
  Noted& n = noted();
  std::lock_guard<std::mutex> guard(n.mutex);
  if (n.active) {
    // The destructor does not run for an object whose constructor throws, so the log already
    // active keeps its notes.
    throw std::logic_error("only one StatementLog at a time");
  }
  n.active = true;
  n.statements.clear();
}

StatementLog::~StatementLog() {
  Noted& n = noted();
  std::lock_guard<std::mutex> guard(n.mutex);
  n.active = false;
  n.statements.clear();
  n.seen = nullptr;
}

std::vector<std::string> StatementLog::statements() const {
  Noted& n = noted();
  std::lock_guard<std::mutex> guard(n.mutex);
  return n.statements;
}

size_t StatementLog::count(const std::string& fragment) const {
  size_t found = 0;
  // Takes no lock here, as statements() locks the non-recursive mutex itself. A statement counts
  // once however often it holds the fragment: "SELECT 1; SELECT 2" adds 1 for "SELECT".
  for (const std::string& statement : statements()) {
    found += statement.find(fragment) != std::string::npos ? 1 : 0;
  }
  return found;
}

void StatementLog::beforeEach(std::function<void(const std::string&)> seen) {
  Noted& n = noted();
  std::lock_guard<std::mutex> guard(n.mutex);
  n.seen = std::move(seen);
}

void StatementLog::clear() {
  Noted& n = noted();
  std::lock_guard<std::mutex> guard(n.mutex);
  n.statements.clear();
}

}  // namespace kivozeb::test

// The wrappers: this program's definitions come before libpq's in the
// dynamic symbol lookup, so every library of the process calls them.
extern "C" {

PGresult* PQexec(PGconn* conn, const char* query) {
  static auto real = kivozeb::test::next<PGresult* (*)(PGconn*, const char*)>("PQexec");
  kivozeb::test::note(query != nullptr ? query : "");
  return real(conn, query);
}

PGresult* PQexecParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                       const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                       int resultFormat) {
  static auto real = kivozeb::test::next<PGresult* (*)(PGconn*, const char*, int, const Oid*, const char* const*,
                                                       const int*, const int*, int)>("PQexecParams");
  // The values stay out of the note: a command with "$1" is noted with "$1".
  kivozeb::test::note(command != nullptr ? command : "");
  return real(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat);
}

PGresult* PQexecPrepared(PGconn* conn, const char* stmtName, int nParams, const char* const* paramValues,
                         const int* paramLengths, const int* paramFormats, int resultFormat) {
  static auto real = kivozeb::test::next<PGresult* (*)(PGconn*, const char*, int, const char* const*, const int*,
                                                       const int*, int)>("PQexecPrepared");
  kivozeb::test::note(std::string("EXECUTE ") + (stmtName != nullptr ? stmtName : ""));
  return real(conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat);
}

}  // extern "C"
