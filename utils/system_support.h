#ifndef KIVOZEB_UTILS_SYSTEM_SUPPORT_H
#define KIVOZEB_UTILS_SYSTEM_SUPPORT_H

namespace KIVO::IPS::Utils {

/// What the router model may use. Static functions only.
class SystemSupport {
 public:
  /// True when the package's model list allows the paid ruleset on this
  /// router: its "pass_check" key is "yes" (every model), or the router's
  /// model identifier ("unique" in the router information file) is listed
  /// with "yes". Throws IPSFileNotFoundException "<path> is not found" when
  /// the model list is absent, and IPSFileException "key unique is not found
  /// in <path>" when the model identifier cannot be read.
  static bool isSupportEtPro();
};

}  // namespace KIVO::IPS::Utils

#endif
