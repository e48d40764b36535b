#ifndef KIVOZEB_UTILS_ERROR_H
#define KIVOZEB_UTILS_ERROR_H

namespace KIVO::IPS::Utils {

/// Error codes that bool-returning classes record before they return false.
enum WEBAPI_ERR_IPS {
  WEBAPI_ERR_IPS_NONE = 0,
  WEBAPI_ERR_IPS_GENERAL = 117,         // any failed step
  WEBAPI_ERR_IPS_INVALID_PARAM = 120,   // invalid parameters
  WEBAPI_ERR_IPS_VERSION_SERVER = 400,  // version download: server answered an error
  WEBAPI_ERR_IPS_DB_STATEMENT = 403,    // an SQL statement failed to prepare or execute
  WEBAPI_ERR_IPS_VERSION_NETWORK = 405, // version download: network failure
  WEBAPI_ERR_IPS_UPDATING = 410,        // web API: update lock busy
  WEBAPI_ERR_IPS_DB_NOT_FOUND = 413,    // web API: missing database row
};

/// Error-code mixin: one code, 0 for none. A class that fails copies the
/// code of the callee that failed (setError(other.getError())) so that the
/// outermost object carries the first cause.
class Error {
 public:
  Error() = default;
  virtual ~Error() = default;

  virtual void setError(WEBAPI_ERR_IPS code) const { error = code; }
  virtual WEBAPI_ERR_IPS getError() const { return error; }
  virtual bool isError() const { return error != WEBAPI_ERR_IPS_NONE; }
  virtual void clear() { error = WEBAPI_ERR_IPS_NONE; }

 private:
  mutable WEBAPI_ERR_IPS error = WEBAPI_ERR_IPS_NONE;
};

}  // namespace KIVO::IPS::Utils

#endif
