#ifndef KIVOZEB_CONFIG_SIGNATURE_CONFIG_H
#define KIVOZEB_CONFIG_SIGNATURE_CONFIG_H

#include <map>
#include <string>

#include "utils/error.h"

namespace KIVO::IPS {

class DBBase;

namespace Utils {
class UnpackedRuleset;
}
namespace Signature {
class DBSignature;
}

/// One classtype's state in the per-classtype signature settings.
struct _signature_info {
  bool enabled = true;
};

/// The per-classtype signature settings (Paths::kSignatureConf, one section
/// per classtype) and the reset of the signature set to the ruleset tarball
/// on disk (Paths::kOldRulesTarball). Built on the stack per operation; every
/// path and program is resolved with Utils::resolvePath and programs run
/// through the system library with an argument vector.
///
/// Keys of a classtype's section: "enabled" (off when the value begins with
/// "no"), "default_action" (recognised by prefix: "drop", "pass", "reject",
/// "alert", case-sensitive), and the comma-separated sid lists "enablesid",
/// "disablesid", "alertsid", "dropsid" (items are not trimmed and compared
/// with a rule's sid text exactly).
class SignatureConfig : public Utils::Error {
 public:
  SignatureConfig() = default;
  ~SignatureConfig() override = default;

  /// Fills `classes` with one entry per classtype of the classification list
  /// ("others" first, then Paths::kClassificationConfig in file order): on
  /// unless the settings file's "enabled" value begins with "no"; a class
  /// policy of the database ("enabled" or "disabled") overrides the file. A
  /// missing settings file means every classtype is on. On failure `classes`
  /// is left empty, so that a partial map is never taken for the whole
  /// (code 117): the table cannot be allocated ("Failed to allocate
  /// memory"), the database cannot be reached ("Failed to connect
  /// database"), the classification list cannot be read ("Faild to read
  /// classification file and get the information"), or the settings file
  /// exists but a section cannot be read ("Failed to get section [%s] in
  /// [%s]"). A failing policy query throws IPSDataBaseException.
  bool get(std::map<std::string, _signature_info>& classes);

  /// extractTarball(), copySignatureConf(), constructSignatures(), in this
  /// order; the first failure is logged ("Failed to extract tarball",
  /// "Failed to copy signature.conf", "Failed to construct signatures") and
  /// ends the call with false and that step's code (117). The overload
  /// takes the release from `release`, unpacking the tarball on disk into it
  /// only when it is not unpacked yet (an update checks and unpacks its
  /// download once and hands it over).
  bool resetRules();
  bool resetRules(Utils::UnpackedRuleset& release);

  /// Replaces the ruleset folder (Paths::kRulesetDir) by the "rules/" folder
  /// of the tarball and copies its "classification.config" and
  /// "reference.config" into the engine folder (Paths::kRulesTopDir). The
  /// tarball is checked and unpacked into a fresh staging folder in one
  /// reading (Utils::UnpackedRuleset: members only regular files and
  /// folders below "rules/", plain names without line ends, no set-id bit,
  /// sizes and member count bounded, rule files UTF-8 text without NUL, at
  /// least one rule line); the unpacked ruleset must hold
  /// "classification.config". It is then swapped in by rename, so a refused
  /// or failing tarball leaves the previous ruleset folder, the engine
  /// folder and the signature folder as they were. The withdrawn-rule lists
  /// "deleted.rules" and "emerging-deleted.rules" are renamed with ".bak" so
  /// they are not converted (a failed rename is only a warning).
  ///
  /// The engine's reference list: the release's when it holds one with at
  /// least one "config reference:" line; else the engine folder's own when
  /// that holds one; else the list the package ships
  /// (Paths::kShippedReferenceConfig). A list with keys is never replaced by
  /// one without; when none has keys, an empty file is made (the engine
  /// configuration names it), logged as an error. Returns false with code
  /// 117 on failure (logged: "Failed to untar", "Failed to remove conf
  /// rules", "Failed to move classification file", "Failed to move
  /// reference file", or the reason the tarball was refused). The overload
  /// installs `release`, unpacking the tarball on disk into it first when it
  /// is not unpacked yet.
  bool extractTarball();
  bool extractTarball(Utils::UnpackedRuleset& release);

  /// Copies the shipped settings (Paths::kShippedSignatureConf) over the
  /// settings file, through a temporary file renamed into place, so the old
  /// settings stay whole when the copy fails. Failure: "Failed to copy
  /// signature conf file", code 117, false.
  bool copySignatureConf();

  /// Rebuilds the signature folder from the ruleset folder with a
  /// RuleConvertor: removes it, creates it, reads the classification list,
  /// creates the four files of every classtype and converts every ruleset
  /// file. The first failing step is logged ("Failed to remove signature
  /// folder", "Failed to create signature folder", "Failed to read
  /// classification file", "Failed to create signature file", "Failed to
  /// convert ruleset to classtype") and ends the call with false and the
  /// convertor's code (117). A rule that cannot be written (a full disk)
  /// fails the conversion.
  bool constructSignatures();

  /// Applies the settings file to each entry of the signature folder whose
  /// name has a section: the default action rewrites every rule of that file
  /// with the action (rules with the noalert flowbit excepted, commented
  /// state kept) and sets the classtype's default action in the signature
  /// table; "drop" counts only with `prevention`, and a "drop" without it or
  /// an unrecognised value only sets the table's default to "alert". Then
  /// the sid lists are applied to that file (for one sid, "dropsid" beats
  /// "alertsid" beats "disablesid" beats "enablesid"); each rule keeps its
  /// own revision. Only names listed in the signature folder are read as
  /// sections, so the settings never reach a file outside it. Failure, code
  /// 117: "Failed to alloc memory", "Failed to connect database", "Failed
  /// to get section [%s] in [%s]", "Failed to set Rules", or a failed sid
  /// list rewrite (logged by the rule parser); files rewritten before stay
  /// rewritten. Lets through IPSSystemException when the signature folder
  /// cannot be listed and IPSDataBaseException when a statement fails.
  bool patchRules(bool prevention);
  /// The same over the connection of `connection` (see
  /// DBBase::shareConnection): no accessor of that connection may have
  /// prepared "update_signature_default_action_by_class".
  bool patchRules(bool prevention, const DBBase& connection);

  /// True when `name` is an entry of the signature folder. Throws
  /// IPSSystemException when the folder cannot be listed.
  bool isRuleNameValid(const std::string& name);

 private:
  bool patchRulesOver(bool prevention, Signature::DBSignature& table);
};

}  // namespace KIVO::IPS

#endif
