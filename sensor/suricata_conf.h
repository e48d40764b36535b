#ifndef KIVOZEB_SENSOR_SURICATA_CONF_H
#define KIVOZEB_SENSOR_SURICATA_CONF_H

#include <json/json.h>

#include <cstdio>
#include <map>
#include <string>

#include "config/settings_config.h"
#include "utils/error.h"

namespace KIVO::IPS {

/// The engine configuration "suricata.yaml" (Paths::kSuricataConf), generated
/// from the template the package ships (Paths::kSuricataTemplate), and the
/// engine's address and port variables kept in "var.conf" (VarConfig).
///
/// Generation replaces placeholders: "@_kivo_signature" becomes the rule-file
/// list of the enabled classtypes, and "@_kivo_" + key becomes the text of
/// the variable `key` of "var.conf" (home_net, external_net, ..., fail_open).
/// Every other template line is copied as it stands.
///
/// Built per operation on the caller's stack; nothing is cached between
/// calls. Failures are logged and return false with an error code; nothing
/// throws.
class SuricataConf : public Utils::Error {
 public:
  /// Error code 0, an empty placeholder map, the variables over "var.conf".
  SuricataConf();
  ~SuricataConf() override = default;

  /// Clears `out` and fills it with every engine variable (stored value, or
  /// its default) and the member "config_exist". Failure: "Failed to get
  /// variable config", the settings file's code (117).
  bool getVariables(Json::Value& out);

  /// Writes the engine variables that are members of `values` into
  /// "var.conf"; other members (such as "config_exist") are ignored and the
  /// variables not given keep their stored values. Refused input
  /// (checkVariables): "Invalid parameters", code 120, nothing written. A
  /// failed write: "Failed to set variable config", the settings file's code
  /// (117).
  bool setVariables(const Json::Value& values);

  /// Whether `values` can be written: an object with at least one member
  /// ("No variables given" otherwise), whose engine variables are all UTF-8
  /// text without a double quote, a backslash, a control character (C0, DEL,
  /// C1 such as NEL), a line or paragraph separator, a byte-order mark or
  /// U+FFFE/U+FFFF, since the template puts each variable into a
  /// double-quoted YAML scalar and such a character would make the generated
  /// file unreadable to the engine; nor the placeholder prefix "@_kivo_"
  /// ("Invalid variable [%s]"). Records no error code.
  bool checkVariables(const Json::Value& values) const;

  /// Regenerates "suricata.yaml": reads the template, replaces the
  /// placeholders line by line and moves the result onto the configuration
  /// with one rename, so the engine sees either the old file or the complete
  /// new one. On any failure the old configuration stays in place, no
  /// temporary file is left, and false is returned with code 117 (or the
  /// callee's code): template unreadable ("Failed to open file [%s]", before
  /// anything else), temporary file not made ("Failed to mkstemp [%s]"),
  /// placeholders not known ("Failed to init replace map": "var.conf" or the
  /// per-classtype settings cannot be read, so the engine never gets a
  /// configuration without its rule files), a stored variable that
  /// checkVariables would refuse ("Invalid variable [%s]"), read error ("File read not
  /// complete, error occurs"), write error ("Failed to write line [%s] by
  /// fputs()"), close error ("Failed to close output tmp file"), rename
  /// error ("Failed to rename [%s] to [%s]").
  bool apply();

  /// The rule-file list: for each enabled classtype, in ascending name
  /// order, the four lines " - <classtype>", " - <classtype>_modified",
  /// " - <classtype>_filter", " - <classtype>_addition", each ended by "\n".
  /// "" when no classtype is enabled, and "" with the callee's error code
  /// (log "Failed to get signature map") when the per-classtype settings
  /// cannot be read.
  std::string getSignatureString();

  /// Rebuilds the placeholder map from "var.conf" and the per-classtype
  /// settings. False when either cannot be read ("Failed to get var conf",
  /// "Failed to get signature map"; the callee's code is recorded); the map
  /// then keeps its previous contents.
  bool initReplaceMap();

  /// `line` with the first occurrence of each placeholder replaced, the
  /// placeholders taken in ascending text order; a second occurrence of the
  /// same placeholder stays. Only the template's own text is searched: a
  /// replacement is never searched for placeholders.
  std::string getReplacedString(std::string line);

  /// Whether a running engine started on the configuration text `started`
  /// takes the configuration text `now` by reloading its rules: true when
  /// the two differ at most in the top-level settings that the engine reads
  /// again at each reload (see kReloadedSettings in the source: the rule
  /// files and their folder, the address and port variables, the
  /// classification, reference and threshold files). Anything else (the
  /// queue, fail-open, the outputs, the command socket, every other
  /// setting, and settings added, removed or reordered) is read only when
  /// the engine starts: false, with the first such setting's name in
  /// `differing`.
  static bool reloadTakes(const std::string& started, const std::string& now, std::string& differing);

  /// The rules that the rule files listed in the configuration text `conf`
  /// ("rule-files" under "default-rule-path") hold, counted as the engine
  /// reads them: a line that begins with neither blank nor "#" is a rule, a
  /// line ended by a backslash continues on the next one. False, with the
  /// file in `why`, when a listed file cannot be read, or when the list or
  /// its folder is not found.
  static bool countListedRules(const std::string& conf, long long& rules, std::string& why);

 private:
  /// The rule-file list into `out`; false (code recorded) when the
  /// per-classtype settings cannot be read.
  bool buildSignatureString(std::string& out);
  /// Template into the temporary file of the configuration, then renamed
  /// into place.
  bool writeConfiguration(FILE* source);

  std::map<std::string, std::string> replaceMap;
  VarConfig vars;
};

}  // namespace KIVO::IPS

#endif
