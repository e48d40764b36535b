#ifndef KIVOZEB_CONVERTOR_RULE_CONVERTOR_H
#define KIVOZEB_CONVERTOR_RULE_CONVERTOR_H

#include <string>
#include <vector>

#include "ruleset/classification_info.h"
#include "ruleset/kivo_signature.h"
#include "utils/error.h"
#include "utils/rule_info.h"

namespace KIVO::IPS {

/// Builds the signature folder (Paths::kSignatureDir) from the extracted
/// ruleset: one rule file per classtype, named by the classtype, with three
/// empty companions "<classtype>_modified", "_filter" and "_addition" for
/// the rule copies that policies generate. It also reads the classification
/// list (Paths::kClassificationConfig). Every path is resolved with
/// Utils::resolvePath; programs run through the system library.
///
/// The conversion pipeline calls, stopping at the first false:
/// removeAllSignatureFile, createSignatureDir,
/// readClassificationFileAndGetInfo, touchSignatureFile (with that list),
/// convertRulesetToSignature. Failures are logged, record code 117
/// (WEBAPI_ERR_IPS_GENERAL) and return false; nothing is rolled back.
///
/// A classtype becomes a file name only when isValidClasstypeName() accepts
/// it; a rule with another classtype is logged and filed under "others", so
/// nothing is ever written outside the signature folder.
class RuleConvertor : public Utils::Error {
 public:
  /// Loads the custom per-signature actions (a missing or bad file is logged
  /// and means no custom action).
  RuleConvertor();
  ~RuleConvertor() override;

  /// Runs "/bin/rm -rf <signature folder>". Fails ("Failed to remove
  /// signature files") when rm does not start or exits non-zero, since
  /// leftover files would be appended to.
  bool removeAllSignatureFile();

  /// Runs "/bin/mkdir -p <signature folder>". Fails ("Failed to create
  /// signature dir") when mkdir does not start or exits non-zero.
  bool createSignatureDir();

  /// Appends the "others" entry and then the entries of the classification
  /// file in file order to `list` (not cleared first). Lines that are empty
  /// or hold "#" anywhere are skipped; of every other line the first 23
  /// characters ("config classification: ") are dropped and the rest read
  /// by parseClasstypeInfoAndInsertToList. Fails ("Failed to open %s") when
  /// the file cannot be opened, `list` then ending with the "others" entry,
  /// and (logged with the line number, code 117) at the first line that is
  /// 23 characters or fewer or that parseClasstypeInfoAndInsertToList cannot
  /// read, `list` then holding the entries before it.
  bool readClassificationFileAndGetInfo(std::vector<ClassificationInfo>& list);

  /// Creates (or touches) the four files of every entry, in list order, by
  /// running "/bin/touch" once per entry with its four paths in this order:
  /// the classtype file, "_modified", "_filter", "_addition". An entry whose
  /// name isValidClasstypeName() refuses is logged and skipped. Fails at the
  /// first touch that does not start or exits non-zero ("Failed to touch
  /// %s" with that run's paths); files touched before stay. An empty list
  /// gives true.
  bool touchSignatureFile(const std::vector<ClassificationInfo>& list);

  /// Appends every rule of every ruleset file (ascending file names, rules
  /// in file order) to its classtype file, as writeRuleToSignatureFile
  /// decides; each classtype file is opened once and kept open for the
  /// rules that follow. Fails ("Failed to list ruleset files", "Failed to
  /// listRules") when the ruleset folder cannot be listed or a ruleset file
  /// cannot be read, and ("Failed to write rules of [%s]") at the first rule
  /// whose classtype file cannot be opened or written (a full disk) or when
  /// a classtype file cannot be closed: a signature folder missing rules
  /// never passes for the ruleset. What was written before stays; a line
  /// that was cut short is removed again.
  bool convertRulesetToSignature();

  /// Appends {"others", "Others", 3} to `list`.
  void insertClasstypeOthersFileToList(std::vector<ClassificationInfo>& list) const;

  /// Reads "name,description,priority" and appends the entry to `list`.
  /// Fields are split at ","; fields after the third are ignored; blanks
  /// around fields stay part of them; the priority is read as a decimal
  /// number after optional leading blanks (trailing text ignored), 4 stored
  /// as 3. A text with fewer than three fields, or a priority that is not a
  /// number or does not fit an int, is logged and gives false. A name that
  /// isValidClasstypeName() refuses is logged and not appended (true).
  bool parseClasstypeInfoAndInsertToList(std::string text, std::vector<ClassificationInfo>& list) const;

  /// Appends one ruleset rule as one line to its classtype file (created
  /// when absent). By the sid's custom action: ignore writes it commented
  /// out ("#" and raw_rule); alert and drop replace the first action word of
  /// raw_rule by that word and write it active (no action word found:
  /// logged, written unchanged and active); purge writes nothing; default
  /// writes it commented out when its state is 2 or its action disabled,
  /// else active. A rule whose sid does not fit an int is logged and not
  /// written. A failure to open or write the file is logged and the rule
  /// skipped; the file never keeps part of a line.
  void writeRuleToSignatureFile(const _rule_info& rule) const;

 private:
  class ClasstypeFiles;

  // The line to write for the rule (without its line end); false when the
  // rule is not to be written.
  bool composeLine(const _rule_info& rule, std::string& line) const;
  // Appends the rule's line (logged on failure); false when it was to be
  // written and could not be.
  bool writeRule(const _rule_info& rule, ClasstypeFiles& files) const;

  Signature::KivoSignature customActions;
};

}  // namespace KIVO::IPS

#endif
