#ifndef KIVOZEB_UTILS_RULE_PARSER_H
#define KIVOZEB_UTILS_RULE_PARSER_H

#include <cstddef>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/rule_info.h"
#include "utils/rules_action.h"

namespace KIVO::IPS::Utils {

/// The one reader and writer of rule lines. It turns the lines of a ruleset
/// file or of a per-classtype rule file into rule records, renders a record
/// back into a line, and rewrites the per-classtype files of the signature
/// folder rule by rule.
///
/// A rule line is recognised by the rule-line pattern below, a ruleset line
/// by the ruleset-line pattern (the same plus a signature_severity entry);
/// both are compiled once per process and always matched against the whole
/// line (without its line end), through the matcher of rule_line_matcher.h,
/// which gives the patterns' own answer in time linear in the line's length
/// without running them. A matching
/// line is a rule only with a sid option whose value is a number: the sid of
/// a rule is that option's, wherever else "sid:" text stands in the line
/// (the pattern's sid group may land on a later one).
///
/// Options. The options of a line start at its first "(". An option ends
/// at the first ";" that is neither escaped with a backslash nor inside the
/// quoted text that opens its value (msg:"a; b" is one option; for
/// pcre:"/x"y/i" the quoted text ends at the second quote and the option at
/// the next ";"; an unterminated quote does not extend the option). An
/// option is named by the word at its start, after blanks (and the "(" of
/// the first option), followed by optional blanks and ":". So sid, rev,
/// classtype and reference are found only as option names: the same words
/// inside a msg or a content never count. The text after the last ";" (the
/// closing ")") is not an option.
///
/// Files: parse() reads the ruleset folder, every other operation the
/// signature folder; names are bare file names. A name that is empty, ".",
/// "..", or holds a "/" is refused like a file that cannot be opened.
///
/// The object keeps no state besides the error code of its base, which a
/// failing operation sets to WEBAPI_ERR_IPS_GENERAL (117) and leaves set.
class RuleParser : public Error {
 public:
  /// The rule-line pattern: nine groups (comment mark, action word,
  /// protocol, source address, source port, destination address,
  /// destination port, msg text, sid digits).
  static const char kRuleLinePattern[];
  /// The ruleset-line pattern: the rule-line pattern with a tenth group, the
  /// signature_severity value (up to, not including, the next ",").
  static const char kRulesetLinePattern[];
  /// The longest line, without its line end, that the engine reads as one
  /// line: it reads a rule file in pieces of this many bytes, and the rest
  /// of a longer line comes to it as a line of its own, which it refuses
  /// unless that rest happens to begin with a blank or "#" (a commented
  /// line is no exception: its rest is no comment). A CR before the LF is
  /// part of the line end. A line is measured whole, trailing blanks
  /// included.
  static constexpr size_t kLongestRuleLine = 8191;
  /// How much longer the writers make every line they write of a rule, at
  /// most: a comment mark ("#", a disabled rule), the longest action word
  /// they write ("disabled") over the shortest a rule has ("drop",
  /// "pass"), and the blank a rendered line carries before its options
  /// besides the one after its header.
  static constexpr size_t kLongestWriteGrowth = 1 + (sizeof("disabled") - sizeof("drop")) + 1;
  /// The longest line of a ruleset file that is a rule: short enough that
  /// every line the writers make of it with any action, commented or not,
  /// is still one line of the engine's, so a class-wide write never fails
  /// on a long rule. What a write adds beyond that (a filter's addresses,
  /// a copy's longer sid or revision) is refused by the writers (see
  /// addRule() and the rewrites).
  static constexpr size_t kLongestRulesetLine = kLongestRuleLine - kLongestWriteGrowth;
  /// The line-buffer hint addRule() gives the system library's add-line
  /// call. Not a limit: most real rules are longer and are appended whole.
  static constexpr int kAddLineBufferHint = 512;

  RuleParser() = default;
  ~RuleParser() override = default;

  // ---- Reading ------------------------------------------------------------

  /// Appends a record for each active line of the ruleset file `name` that
  /// matches the ruleset-line pattern, in file order. Lines that do not
  /// match and lines commented out with "#" are skipped. A line longer than
  /// kLongestRulesetLine (a CR before its line end left out) is no rule:
  /// it is skipped on its length alone, and the lines so skipped are
  /// logged once per file with their count. Nor is a line (rare: its sid
  /// or rev options without a blank before them) whose rendering commented
  /// out with the longest action word would be longer than
  /// kLongestRuleLine: skipped with a warning. A rule that
  /// isNecessaryRule() rejects gets state 2 and action disabled, any other
  /// state 1 and the action of its action word. A line whose rev is not a
  /// number that fits an int is skipped with a warning.
  /// Returns false (code 117, list untouched) when the file cannot be opened
  /// or read; true otherwise, also when no line was accepted.
  bool parse(const std::string& name, std::list<_rule_info>& rules);

  /// As parse(), for the per-classtype file `name` of the signature folder,
  /// with the rule-line pattern and no severity test: every matching line
  /// is accepted, a commented one with state 2 and action disabled, an
  /// active one with state 1 and the action of its action word. The longest
  /// line read is kLongestRuleLine.
  bool parseSignature(const std::string& name, std::list<_rule_info>& rules);

  /// Whether the conversion turns the ruleset line `line` (without its LF;
  /// a CR before it is left out) into a rule: parse() reads it as a record
  /// (active, of the ruleset-line pattern, with a sid option whose number
  /// fits an int and a valid rev, no longer than kLongestRulesetLine, its
  /// rewrites within kLongestRuleLine). The length is judged before the
  /// line is matched.
  static bool isConvertedRulesetLine(const std::string& line);

  /// False when the severity is exactly "Informational" or "Minor"
  /// (case-sensitive, untrimmed) or the msg begins with "ET RETIRED".
  bool isNecessaryRule(const std::string& severity, const std::string& msg) const;

  /// Sets `classtype` to the value of the line's first classtype option
  /// (the text after its ":" up to its ";", untrimmed), or "others" when the
  /// line has none.
  void getClassTypeValue(const std::string& line, std::string& classtype) const;

  /// The value of the line's first rev option; 0 when it has none. Throws
  /// IPSParamException "Invalid rev value" when the value is not a decimal
  /// number (digits, optionally surrounded by blanks) that fits an int.
  int getRevValue(const std::string& line) const;

  /// Appends the value of each reference option ("system,id": the text after
  /// its ":" up to its ";", untrimmed) in line order. `references` is not
  /// cleared first.
  void getReferenceValue(const std::string& line, std::vector<std::string>& references) const;

  /// Renders a record as a rule line (no line end). The header is rebuilt
  /// from the record: "#" when state is not 1, the action text, ip_proto,
  /// ip_src, port_src, raw_rule's own direction token, ip_dst, port_dst,
  /// each followed by one blank (raw_rule's header is cut at blanks only; a
  /// comment mark standing apart from its action word counts with it).
  /// The options of raw_rule follow byte for byte, starting with the blank
  /// after its destination port, except that each sid option becomes
  /// " sid:<sid>;" and each rev option " rev:<rev>;". A record without a
  /// sid (empty) or without a rev (rev <= 0) keeps raw_rule's option as it
  /// is, so "rev:0" is never written. An empty or blank raw_rule gives "".
  std::string getModifiedRawRule(const _rule_info& rule) const;

  // ---- Appending ----------------------------------------------------------

  /// Appends the rendered record as one line to the file `name` (created
  /// when absent). Refused before anything is written when the rendered line
  /// would not read back with the record's mark, action, header and sid, or
  /// holds a line end, or is longer than kLongestRuleLine (logged with the
  /// sid and the length; code 120, the only case that sets one). The file is never reached through a symbolic link and
  /// must be a regular file with one name. Lines of any length are appended
  /// whole or not at all: an append cut short (a full disk) is cut back to
  /// the file's old length. Returns false on any failure (logged; the error
  /// code is not set).
  bool addRule(const std::string& name, const _rule_info& rule);
  /// Appends each record in list order. Every record is rendered and checked
  /// as above before the first line is appended, so a refused record leaves
  /// the file untouched; a write failure stops at that record, the lines
  /// appended before it stay. An empty list gives true.
  bool addRule(const std::string& name, const std::list<_rule_info>& rules);

  // ---- Rewriting ----------------------------------------------------------
  //
  // Every rewrite reads the file `name` of the signature folder, writes the
  // result to "<file>.tmp" beside it (made afresh: whatever stands at that
  // name, a link included, is removed first) and moves that over the file
  // with /bin/mv. A line is selected when it is a rule line (see above) and
  // its sid is one of those given (sids that do not fit an int never match
  // a set or an integer map; map keys of setRule() are compared as text).
  // Lines that are not selected, including lines the pattern does not
  // match, are written back unchanged. A selected line whose rev is not a
  // number that fits an int is a bad line: written back unchanged, with a
  // warning. The result always ends with a line end.
  //
  // Failure (missing file, temporary file that cannot be made, a read,
  // write or close error, /bin/mv not started or exiting non-zero, or a
  // selected line that cannot be rewritten as asked: its replacement would
  // not read back with the same mark, action, header and sid, or its rev is
  // already the largest int and would be raised): logged, the temporary
  // file is removed, the file keeps its content, code 117, false. A
  // replacement longer than kLongestRuleLine (the engine would not read it
  // as one line) fails the same way before anything is written, with code
  // 120 and a log line naming the sid and the length. An action
  // outside the vocabulary throws IPSParamException "Bad action for
  // signature" before any file is touched.

  /// Replaces each selected line (keyed by sid text) by the rendering of a
  /// working record: the line's fields, with state from the entry (state 3:
  /// the line's own, 2 when commented else 1), action from the entry (6,
  /// unchange: the line's action word), ip_src and ip_dst from the entry
  /// when not empty, rev from the entry (<= 0: the line's own).
  bool setRule(const std::string& name, const std::map<std::string, _rule_info>& rules);
  /// setRule() with the one-entry map keyed by the record's sid.
  bool setRule(const std::string& name, const _rule_info& rule);
  /// setRule() with the map built in list order (a later record wins).
  bool setRule(const std::string& name, const std::list<_rule_info>& rules);

  /// Sets the action of every rule line of the file except those with the
  /// flowbits noalert command; commented lines stay commented, revs stay.
  bool setRulesAction(const std::string& name, RULES_ACTION action);
  /// Sets the action of the selected lines, keeping their commented state;
  /// with `bump` their rev is raised by one.
  bool setRulesAction(const std::string& name, const std::set<int>& sids, RULES_ACTION action, bool bump);
  /// Applies each sid's action text to its lines: "drop", "alert", "pass",
  /// "reject" make them active with that action, "disabled" comments them
  /// out, "unchange" keeps them as they are; revs stay.
  bool setRulesAction(const std::string& name, const std::map<int, std::string>& actions);

  /// Applies the action text to the selected lines as
  /// SignatureUtils::setRuleAction does ("unchange" keeps state and action)
  /// and raises their rev by one.
  bool updateRuleAction(const std::string& name, const std::set<int>& sids, const std::string& action);

  /// Removes the selected lines.
  bool deleteRule(const std::string& name, const std::set<int>& sids);
  bool deleteRule(const std::string& name, int sid);

  /// Comments out the selected lines ("#" before the line); lines already
  /// commented stay as they are.
  bool disableRule(const std::string& name, const std::set<int>& sids);
  bool disableRule(const std::string& name, int sid);

  /// Which of the sids have a rule line, commented or not, in the file
  /// `name`: every sid of the set maps to true or false. Throws
  /// IPSSystemException "Failed to open rule file" when the file cannot be
  /// opened or read (no error code is set).
  std::map<int, bool> isRuleExist(const std::string& name, const std::set<int>& sids);
};

}  // namespace KIVO::IPS::Utils

#endif
