#ifndef KIVOZEB_UTILS_IPS_EXCEPTION_H
#define KIVOZEB_UTILS_IPS_EXCEPTION_H

#include <exception>
#include <string>

// The exception family of multi-step procedures. Defined entirely in this
// header so that the library and the web API plug-in compile the same types
// and a throw on one side of the boundary is caught by type on the other.
namespace KIVO::IPS {

/// Base of the family: one message, returned by what().
class IPSException : public std::exception {
 public:
  explicit IPSException(const std::string& text) : message(text.c_str()) {}
  ~IPSException() override = default;
  const char* what() const noexcept override { return message.c_str(); }

 protected:
  IPSException() = default;
  // A message holds the text up to its first NUL, like a C string would.
  void assign(const char* text) { message = text != nullptr ? text : ""; }

  std::string message;
};

/// Failed commands, locks, temporary files, firewall steps, unreadable
/// settings, migration and backup steps, parsing failures.
class IPSSystemException : public IPSException {
 public:
  explicit IPSSystemException(const std::string& text) { assign(text.c_str()); }
  explicit IPSSystemException(const char* text) { assign(text); }
};

/// A file that cannot be opened, read, written or moved into place.
class IPSFileException : public IPSException {
 public:
  explicit IPSFileException(const std::string& text) { assign(text.c_str()); }
  explicit IPSFileException(const char* text) { assign(text); }
};

/// A required file that is absent. Not an IPSFileException.
class IPSFileNotFoundException : public IPSException {
 public:
  explicit IPSFileNotFoundException(const std::string& text) { assign(text.c_str()); }
};

/// An argument value that is invalid.
class IPSParamException : public IPSException {
 public:
  explicit IPSParamException(const char* text) { assign(text); }
};

/// A connection that cannot be opened, a statement that cannot be prepared
/// or executed, a missing returned row.
class IPSDataBaseException : public IPSException {
 public:
  explicit IPSDataBaseException(const char* text) { assign(text); }
};

/// A looked-up row that is absent. Not an IPSDataBaseException.
class IPSDataBaseNotFoundException : public IPSException {
 public:
  explicit IPSDataBaseNotFoundException(const char* text) { assign(text); }
};

}  // namespace KIVO::IPS

#endif
