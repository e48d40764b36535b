#ifndef KIVOZEB_WEBAPI_WEBAPI_EXCEPTION_H
#define KIVOZEB_WEBAPI_WEBAPI_EXCEPTION_H

#include <exception>
#include <string>

#include "utils/ips_exception.h"

namespace KIVO {

/// Base of the plug-in's own failures. Not a member of the IPSException
/// family: a handler for IPSException does not catch it.
class IPSWebAPIException : public std::exception {
 public:
  explicit IPSWebAPIException(const std::string& text) : message(text) {}
  ~IPSWebAPIException() override = default;
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

/// A request parameter that is invalid or of the wrong shape; answered 120.
class WebAPIParamException : public IPSWebAPIException {
 public:
  explicit WebAPIParamException(const char* text) : IPSWebAPIException(text != nullptr ? text : "") {}
  /// The text up to its first NUL.
  explicit WebAPIParamException(const std::string& text) : IPSWebAPIException(text.c_str()) {}
};

}  // namespace KIVO

namespace KIVO::IPS {

/// The update lock is held by someone else ("Failed to lock"); answered 410.
class IPSUpdatingException : public IPSException {
 public:
  explicit IPSUpdatingException(const char* text) { assign(text); }
};

}  // namespace KIVO::IPS

#endif
