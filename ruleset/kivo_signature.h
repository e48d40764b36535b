#ifndef KIVOZEB_SIGNATURE_KIVO_SIGNATURE_H
#define KIVOZEB_SIGNATURE_KIVO_SIGNATURE_H

#include <json/json.h>

#include <map>
#include <string>

namespace KIVO::IPS::Signature {

/// An action given to one signature by the custom action file, besides the
/// user's policies. The values are fixed; the comment names the JSON key
/// that selects each.
enum CustomAction {
  CUSTOM_ACTION_DEFAULT = 0,  // "default": the ruleset and its severity decide
  CUSTOM_ACTION_IGNORE = 1,   // "ignore": the rule is written commented out
  CUSTOM_ACTION_ALERT = 2,    // "alert": written active, action word alert
  CUSTOM_ACTION_DROP = 3,     // "drop": written active, action word drop
  CUSTOM_ACTION_PURGE = 4,    // "purge": left out of the rule files and the database
};

/// The table from sid to custom action, loaded once from
/// Paths::kCustomSignatureJson (resolved with Utils::resolvePath) when the
/// object is built, read-only afterwards. The file is a JSON object
/// {"version": 1, "sid": {"<key>": [sid, ...], ...}} with the keys of
/// CustomAction. Each owner builds its own object; a change of the file is
/// seen by objects built after it.
class KivoSignature {
 public:
  /// Loads the file with InitSidActionMap(). Never throws: a missing,
  /// unreadable or malformed file is logged as "Failed to init sid action
  /// map: <reason>" and leaves the table with the entries made before the
  /// failure (none unless an array element could not be read as an int).
  KivoSignature();
  virtual ~KivoSignature();

  /// The sid's custom action; CUSTOM_ACTION_DEFAULT for a sid not in the
  /// table.
  CustomAction GetSidCustomAction(int sid) const;

  /// "ignore", "alert", "drop", "default", "purge" to their action
  /// (case-sensitive); any other text is logged ("Unknown string of action
  /// [%s].") and gives CUSTOM_ACTION_DEFAULT.
  CustomAction ConvertToCustomAction(const std::string& action) const;

  /// Reads the file and fills the table. Throws IPSFileException "Failed to
  /// read json from [<path>]." when the file cannot be read or is not JSON,
  /// IPSFileException "Unknwon signature json format [<document>]." when the
  /// document is not an object with an integer "version" and an object
  /// "sid", IPSSystemException "Unknown signature version [<n>]." when the
  /// version is not 1, and lets through the JSON library's exception for a
  /// sid that is not convertible to an int.
  void InitSidActionMap();

  /// Fills the table from the "sid" object of a version 1 document. Names
  /// are visited in ascending byte order and a later entry replaces an
  /// earlier one, so a sid listed under several names keeps the action of
  /// the name that sorts last. A member that is not an array is logged
  /// ("Action [%s] must be array.") and skipped; an unknown name enters its
  /// sids with CUSTOM_ACTION_DEFAULT.
  void InitSidActionMapV1(const Json::Value& sidObject);

 private:
  std::map<int, CustomAction> sidActions;
};

}  // namespace KIVO::IPS::Signature

#endif
