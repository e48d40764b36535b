#include "ruleset/rule_parser.h"

#include <fcntl.h>
#include <pcrecpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <functional>
#include <string_view>

#include "platform/klibc.h"
#include "ruleset/bounded_lines.h"
#include "ruleset/rule_line_matcher.h"
#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/signature_utils.h"

namespace KIVO::IPS::Utils {

const char RuleParser::kRuleLinePattern[] =
    R"re(^\s*(#?)\s*(alert|drop|pass|reject|disabled|unchange)\s*(\w+)\s*(\!?\$?[\w]+|\!?(?:\d{1,3}\.){3}(?:\d{1,3})|\!?(?:\d{1,3}\.){3}(?:\d{1,3})\/(?:\d+)|\!?\[.*\])\s*(\!?:?\$?[\w]+:?[\w]*|\!?\[.*\])\s*(?:<>|->)\s*(\!?\$?[\w]+|\!?(?:\d{1,3}\.){3}(?:\d{1,3})|\!?(?:\d{1,3}\.){3}(?:\d{1,3})\/(?:\d+)|\!?\[.*\])\s*(\!?:?\$?[\w]+:?[\w]*|\!?\[.*\])\s*\(.*\s*msg:\s*"([^"]+)"\s*;.*\s*sid:\s*(\d+)\s*;.*\))re";

const char RuleParser::kRulesetLinePattern[] =
    R"re(^\s*(#?)\s*(alert|drop|pass|reject|disabled|unchange)\s*(\w+)\s*(\!?\$?[\w]+|\!?(?:\d{1,3}\.){3}(?:\d{1,3})|\!?(?:\d{1,3}\.){3}(?:\d{1,3})\/(?:\d+)|\!?\[.*\])\s*(\!?:?\$?[\w]+:?[\w]*|\!?\[.*\])\s*(?:<>|->)\s*(\!?\$?[\w]+|\!?(?:\d{1,3}\.){3}(?:\d{1,3})|\!?(?:\d{1,3}\.){3}(?:\d{1,3})\/(?:\d+)|\!?\[.*\])\s*(\!?:?\$?[\w]+:?[\w]*|\!?\[.*\])\s*\(.*\s*msg:\s*"([^"]+)"\s*;.*\s*sid:\s*(\d+)\s*;.*\s*signature_severity\s*([^,]+)\s*,.*\))re";

namespace {

const pcrecpp::RE& noalertPattern() {
  static const pcrecpp::RE pattern("flowbits:\\s*noalert");
  return pattern;
}

// A matched rule line: the pattern's groups (pointing into the line), with
// `sid` the digits of the line's own sid option rather than the pattern's
// sid group.
struct RuleLine : RuleLineGroups {
  bool commented() const { return mark == "#"; }
};

std::string_view ownSid(const std::string& line);

// True when the whole line matches the pattern of `grammar` and has a sid
// option with a number.
bool readRuleLine(RuleGrammar grammar, const std::string& line, RuleLine& m) {
  if (!matchRuleLine(grammar, line, m)) {
    return false;
  }
  m.sid = ownSid(line);
  return !m.sid.empty();
}

bool matchRule(const std::string& line, RuleLine& m) { return readRuleLine(RuleGrammar::kRule, line, m); }

// The pattern needs the text "flowbits:", which most lines lack.
bool hasNoalert(const std::string& line) {
  return line.find("flowbits:") != std::string::npos && noalertPattern().PartialMatch(line);
}

// ---- Options --------------------------------------------------------------

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Position of the unescaped double quote that closes a quoted text whose
// content starts at `from`, or npos.
size_t closingQuote(const std::string& text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string::npos;
}

// Position of the ";" that ends the option starting at `begin`, or npos.
// The engine escapes a ";" inside a value with a backslash; a msg written
// with a bare ";" inside its quotes must still stay one option, so the
// quoted text that opens a value is skipped as a whole. Only that one
// quoted text counts: pcre values carry stray quotes after it.
size_t optionEnd(const std::string& text, size_t begin) {
  bool inValue = false;
  bool valueStartSeen = false;
  for (size_t i = begin; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == ';') {
      return i;
    }
    if (!inValue) {
      inValue = c == ':';
      continue;
    }
    if (valueStartSeen || isBlank(c) || c == '!') {
      continue;
    }
    valueStartSeen = true;
    if (c == '"') {
      const size_t close = closingQuote(text, i + 1);
      if (close != std::string::npos) {
        i = close;
      }
    }
  }
  return std::string::npos;
}

struct Option {
  std::string_view name;   // the option's keyword
  std::string_view value;  // after its ":", up to (not including) its ";"
  size_t nameOffset = 0;   // where the keyword starts inside the option
};

// Reads the keyword at the start of an option text (without its ";"): blanks,
// the "(" of the first option, blanks, the name, blanks, ":". False when the
// text does not start that way.
bool readOption(std::string_view text, Option& option) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) {
    ++i;
  }
  if (i < text.size() && text[i] == '(') {
    ++i;
    while (i < text.size() && isBlank(text[i])) {
      ++i;
    }
  }
  const size_t nameStart = i;
  while (i < text.size() && isNameChar(text[i])) {
    ++i;
  }
  const size_t nameEnd = i;
  while (i < text.size() && isBlank(text[i])) {
    ++i;
  }
  if (nameEnd == nameStart || i >= text.size() || text[i] != ':') {
    return false;
  }
  option.name = text.substr(nameStart, nameEnd - nameStart);
  option.value = text.substr(i + 1);
  option.nameOffset = nameStart;
  return true;
}

// Calls `visit` for each option of the line (from its first "(", which
// belongs to the first option as it does for the serializer) in line order
// until it returns false.
template <typename Visit>
void forEachOption(const std::string& line, Visit visit) {
  size_t pos = line.find('(');
  if (pos == std::string::npos) {
    return;
  }
  while (true) {
    const size_t start = line.find_first_not_of(';', pos);
    if (start == std::string::npos) {
      return;
    }
    const size_t end = optionEnd(line, start);
    if (end == std::string::npos) {
      return;
    }
    Option option;
    if (readOption(std::string_view(line).substr(start, end - start), option) && !visit(option)) {
      return;
    }
    pos = end;
  }
}

// The blanks the rule pattern's \s stands for.
bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits of a sid option's value, which may have blanks around them;
// empty when the value is not a decimal number.
std::string_view sidDigits(std::string_view value) {
  size_t begin = 0;
  while (begin < value.size() && isPatternSpace(value[begin])) {
    ++begin;
  }
  size_t end = begin;
  while (end < value.size() && isDigit(value[end])) {
    ++end;
  }
  size_t rest = end;
  while (rest < value.size() && isPatternSpace(value[rest])) {
    ++rest;
  }
  return rest == value.size() ? value.substr(begin, end - begin) : std::string_view();
}

// The sid a rule line is for: the digits of its first sid option. Empty when
// the line has no sid option or its value is not a number. "sid:" text
// elsewhere (inside a msg, a content, a longer option name) never counts.
std::string_view ownSid(const std::string& line) {
  std::string_view sid;
  forEachOption(line, [&sid](const Option& option) {
    if (option.name != "sid") {
      return true;
    }
    sid = sidDigits(option.value);
    return false;
  });
  return sid;
}

// A rev value: digits with optional blanks around them, fitting an int.
int revNumber(std::string_view value) {
  size_t begin = 0;
  while (begin < value.size() && isBlank(value[begin])) {
    ++begin;
  }
  size_t end = value.size();
  while (end > begin && isBlank(value[end - 1])) {
    --end;
  }
  int rev = 0;
  const char* first = value.data() + begin;
  const char* last = value.data() + end;
  const bool digitsOnly = begin < end && first[0] >= '0' && first[0] <= '9';
  const auto [stop, error] = std::from_chars(first, last, rev);
  if (!digitsOnly || error != std::errc() || stop != last) {
    throw IPSParamException("Invalid rev value");
  }
  return rev;
}

struct RuleOptions {
  std::string_view sid;  // digits of the first sid option; empty: none or not a number
  bool hasSid = false;
  std::string classtype = "others";
  std::vector<std::string> references;
  std::string_view rev;
  bool hasRev = false;
  bool hasClasstype = false;
};

// The classtype, references and rev text of a line in one pass.
RuleOptions readRuleOptions(const std::string& line) {
  RuleOptions options;
  forEachOption(line, [&options](const Option& option) {
    if (option.name == "classtype" && !options.hasClasstype) {
      options.classtype.assign(option.value);
      options.hasClasstype = true;
    } else if (option.name == "rev" && !options.hasRev) {
      options.rev = option.value;
      options.hasRev = true;
    } else if (option.name == "reference") {
      options.references.emplace_back(option.value);
    } else if (option.name == "sid" && !options.hasSid) {
      options.sid = sidDigits(option.value);
      options.hasSid = true;
    }
    return true;
  });
  return options;
}

// ---- Files ----------------------------------------------------------------

bool isBareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Opens a regular file for reading; its size goes to `size`. An invalid
// descriptor when it cannot be opened or is no regular file.
FileDescriptor openRegularFile(const std::string& path, off_t& size) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (fd.valid() && (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    return FileDescriptor();
  }
  size = fd.valid() ? info.st_size : 0;
  return fd;
}

// Reads a whole regular file. False on any open or read error.
bool readWholeFile(const std::string& path, std::string& content) {
  off_t size = 0;
  FileDescriptor fd = openRegularFile(path, size);
  if (!fd.valid()) {
    return false;
  }
  content.clear();
  content.reserve(static_cast<size_t>(size));
  return FileUtils::ReadAll(fd.get(), content) && fd.close();
}

// Calls `visit` with each line of the text, line ends removed. A last line
// without a line end counts; a text ending in "\n" has no empty last line.
template <typename Visit>
void forEachLine(const std::string& content, Visit visit) {
  size_t pos = 0;
  std::string line;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) {
      end = content.size();
    }
    line.assign(content, pos, end - pos);
    visit(line);
    pos = end + 1;
  }
}

// Creates `path` afresh and writes `content`. Whatever is found at the path
// (a stale temporary file, a planted symbolic or hard link) is removed
// first, never written through. On any failure the file is removed.
bool writeNewFile(const std::string& path, const std::string& content) {
  FreshFileFailure failure = FreshFileFailure::kNone;
  FileDescriptor fd = FileUtils::CreateFresh(path, 0644, &failure);
  if (failure == FreshFileFailure::kRemove) {
    KIVO_LOG_ERR("Failed to remove stale file [%s]: %s", path.c_str(), std::strerror(errno));
  }
  if (!fd.valid()) {
    KIVO_LOG_ERR("Failed to open rule [%s]", path.c_str());
    return false;
  }
  const bool written = FileUtils::WriteAll(fd.get(), content);
  const bool closed = fd.close();
  if (!written || !closed) {
    KIVO_LOG_ERR("Failed to write rule file [%s]: %s", path.c_str(), std::strerror(errno));
    unlink(path.c_str());
    return false;
  }
  return true;
}

std::string signaturePath(const std::string& name) { return resolvePath(Paths::kSignatureDir) + "/" + name; }

// Appends `line` and a line end to `path` through the system library's
// add-line call, guarded so that the append is whole or not at all: the file
// is opened here first (created when absent; never through a symbolic link,
// and only a regular file: a second name is allowed, since a policy
// operation keeps one to undo its appends), and when the call fails or
// the file did not grow by exactly the line, it is cut back to the length it
// had (a file created here is removed), so no cut line is left for the next
// append to be glued onto.
bool appendLine(const std::string& path, const std::string& line) {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  bool created = false;
  FileDescriptor fd(open(path.c_str(), kFlags));
  if (!fd.valid() && errno == ENOENT) {
    fd = FileDescriptor(open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
    created = fd.valid();
  }
  if (!fd.valid()) {
    KIVO_LOG_ERR("Failed to open rule [%s]: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat before;
  if (fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
    KIVO_LOG_ERR("Refused to append to [%s]: not a plain regular file", path.c_str());
    return false;
  }
  const bool added = KLIBCFileAddLine(path.c_str(), nullptr, line.c_str(), RuleParser::kAddLineBufferHint) >= 0;
  struct stat after;
  const bool whole = added && fstat(fd.get(), &after) == 0 &&
                     after.st_size == before.st_size + static_cast<off_t>(line.size() + 1);
  if (!whole) {
    if (created) {
      unlink(path.c_str());
    } else if (ftruncate(fd.get(), before.st_size) != 0) {
      KIVO_LOG_ERR("Failed to cut [%s] back after a failed append: %s", path.c_str(), std::strerror(errno));
    }
  }
  return whole;
}

// ---- Sids ------------------------------------------------------------------

// The sid digits as an int; false when they do not fit.
bool sidNumber(std::string_view digits, int& sid) {
  const char* first = digits.data();
  const char* last = first + digits.size();
  const auto [stop, error] = std::from_chars(first, last, sid);
  return error == std::errc() && stop == last && first != last;
}

// Whether the line's own sid is one of `sids`. Lines that are not selected
// this way need no full match.
// A line's own sid option reads "sid", blanks, ":", blanks, its digits; so
// unless some "sid" text of the line is followed that way by the digits of
// a selected sid, none of its options can be that sid, and the options need
// not be read one by one (most lines of a file are not selected).
bool mayCarrySid(const std::string& line, const std::set<int>& sids) {
  for (size_t at = line.find("sid"); at != std::string::npos; at = line.find("sid", at + 1)) {
    size_t i = at + 3;
    while (i < line.size() && isBlank(line[i])) {
      ++i;
    }
    if (i >= line.size() || line[i] != ':') {
      continue;
    }
    ++i;
    while (i < line.size() && isPatternSpace(line[i])) {
      ++i;
    }
    size_t end = i;
    while (end < line.size() && isDigit(line[end])) {
      ++end;
    }
    int sid = 0;
    if (sidNumber(std::string_view(line).substr(i, end - i), sid) && sids.count(sid) != 0) {
      return true;
    }
  }
  return false;
}

bool carriesSid(const std::string& line, const std::set<int>& sids) {
  int sid = 0;
  return mayCarrySid(line, sids) && sidNumber(ownSid(line), sid) && sids.count(sid) != 0;
}

// ---- Rewriting ------------------------------------------------------------

// kFail: a selected line cannot be rewritten as asked; kTooLong: its
// rewrite would be longer than the engine reads. Either way the whole
// rewrite fails and the file keeps its content.
enum class LineOutcome { kKeep, kReplace, kDrop, kFail, kTooLong };

// The one bound on what a writer puts into a rule file: a line longer than
// the engine reads as one line is never written (its rest would reach the
// engine as a line of its own), whatever made it long. Logged with the
// sid and the length.
bool fitsEngineLine(const std::string& line, std::string_view sid, const std::string& path) {
  if (line.size() <= RuleParser::kLongestRuleLine) {
    return true;
  }
  KIVO_LOG_ERR("Refused to write the rule line of sid %.*s: it would be %zu bytes, longer than the engine "
               "loads (%zu), into [%s]",
               static_cast<int>(sid.size()), sid.data(), line.size(), RuleParser::kLongestRuleLine, path.c_str());
  return false;
}

// Decides what becomes of one matching line; a replacement goes to `out`.
using LineRewriter =
    std::function<LineOutcome(const std::string& line, const RuleLine& match, std::string& out)>;

// Rewrites the signature file `name` line by line through "<file>.tmp" and
// /bin/mv. Lines the rule-line pattern does not match are kept. With
// `selection`, the rewriter only acts on lines whose sid is one of it, so a
// line that cannot carry any of them is kept without the full match. On
// failure the error code of `owner` is set and the file keeps its content.
bool rewriteFile(const Error& owner, const std::string& name, const LineRewriter& rewriteLine,
                 const std::set<int>* selection = nullptr) {
  const std::string target = signaturePath(name);
  const std::string temporary = target + ".tmp";
  std::string content;
  if (!isBareName(name) || !readWholeFile(target, content)) {
    KIVO_LOG_ERR("Failed to open rule [%s]", target.c_str());
    owner.setError(WEBAPI_ERR_IPS_GENERAL);
    return false;
  }

  std::string output;
  output.reserve(content.size() + content.size() / 8 + 1);
  std::string replacement;
  bool failed = false;
  bool tooLong = false;
  forEachLine(content, [&](const std::string& line) {
    if (failed || tooLong) {
      return;
    }
    RuleLine match;
    LineOutcome outcome = LineOutcome::kKeep;
    const bool candidate = selection == nullptr || carriesSid(line, *selection);
    if (candidate && matchRule(line, match)) {
      outcome = rewriteLine(line, match, replacement);
      if (outcome == LineOutcome::kReplace && !fitsEngineLine(replacement, match.sid, target)) {
        outcome = LineOutcome::kTooLong;
      }
    }
    if (outcome == LineOutcome::kTooLong) {
      tooLong = true;
      return;
    }
    if (outcome == LineOutcome::kFail) {
      KIVO_LOG_ERR("Rule line in [%s] cannot be rewritten [%s]", target.c_str(), line.c_str());
      failed = true;
      return;
    }
    if (outcome == LineOutcome::kDrop) {
      return;
    }
    output += outcome == LineOutcome::kReplace ? replacement : line;
    output += '\n';
  });
  if (failed || tooLong) {
    owner.setError(tooLong ? WEBAPI_ERR_IPS_INVALID_PARAM : WEBAPI_ERR_IPS_GENERAL);
    return false;
  }

  if (!writeNewFile(temporary, output)) {
    owner.setError(WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  const int moved =
      KLIBCExec(resolvePath(Paths::kMv).c_str(), temporary.c_str(), target.c_str(), nullptr, nullptr);
  if (moved != 0) {
    KIVO_LOG_ERR("Failed to move file [%s][%s]", temporary.c_str(), target.c_str());
    unlink(temporary.c_str());
    owner.setError(WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  return true;
}

bool isSelected(const RuleLine& match, const std::set<int>& sids) {
  int sid = 0;
  return sidNumber(match.sid, sid) && sids.count(sid) != 0;
}

// The fields the rule pattern matched: header, msg and sid, and the line
// itself.
void fillMatchedFields(const std::string& line, const RuleLine& match, _rule_info& rule) {
  rule.ip_proto.assign(match.proto);
  rule.ip_src.assign(match.src);
  rule.port_src.assign(match.sport);
  rule.ip_dst.assign(match.dst);
  rule.port_dst.assign(match.dport);
  rule.msg.assign(match.msg);
  rule.sid.assign(match.sid);
  rule.raw_rule = line;
}

// The record a selected line starts from: its header, msg and sid, its own
// commented state and the action of its action word.
_rule_info workingRecord(const std::string& line, const RuleLine& match) {
  _rule_info rule;
  rule.state = match.commented() ? RULE_STATE_COMMENTED : RULE_STATE_ACTIVE;
  rule.action = SignatureUtils::getRuleAction(std::string(match.action));
  fillMatchedFields(line, match, rule);
  return rule;
}

// The line's rev; false, with a warning, when it is not a valid number.
bool readLineRev(const RuleParser& parser, const std::string& line, int& rev) {
  try {
    rev = parser.getRevValue(line);
    return true;
  } catch (const IPSParamException&) {
    KIVO_LOG_WARN("Rule line with invalid rev left unchanged [%s]", line.c_str());
    return false;
  }
}

// A rendered line is written only when it reads back as a rule line with the
// record's comment mark, action, header and sid: the serializer cuts the
// header at blanks only, so a line with a tab in its header or without a
// blank before its options would come out garbled.
bool isWritableLine(const std::string& rendered, const _rule_info& rule) {
  if (rendered.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  RuleLine back;
  return matchRule(rendered, back) && back.commented() == (rule.state != RULE_STATE_ACTIVE) &&
         back.action == SignatureUtils::getRuleAction(rule.action) && back.proto == rule.ip_proto &&
         back.src == rule.ip_src && back.sport == rule.port_src && back.dst == rule.ip_dst &&
         back.dport == rule.port_dst && back.sid == rule.sid;
}

LineOutcome replaceWith(const RuleParser& parser, const _rule_info& rule, std::string& out) {
  std::string rendered = parser.getModifiedRawRule(rule);
  if (!isWritableLine(rendered, rule)) {
    return LineOutcome::kFail;
  }
  out = std::move(rendered);
  return LineOutcome::kReplace;
}

void requireKnownAction(RULES_ACTION action) {
  if (SignatureUtils::getRuleAction(action) == "unknown") {
    throw IPSParamException("Bad action for signature");
  }
}

void requireKnownAction(const std::string& action) {
  if (SignatureUtils::getRuleAction(action) == RULES_ACTION_NONE) {
    throw IPSParamException("Bad action for signature");
  }
}

// Whether a ruleset rule is shipped enabled: neither of a low severity nor
// retired.
bool isNecessary(std::string_view severity, std::string_view msg) {
  if (severity == "Informational" || severity == "Minor") {
    return false;
  }
  return msg.substr(0, 10) != "ET RETIRED";
}

}  // namespace

// ---- Reading ----------------------------------------------------------------

bool RuleParser::isNecessaryRule(const std::string& severity, const std::string& msg) const {
  return isNecessary(severity, msg);
}

void RuleParser::getClassTypeValue(const std::string& line, std::string& classtype) const {
  classtype = readRuleOptions(line).classtype;
}

int RuleParser::getRevValue(const std::string& line) const {
  const RuleOptions options = readRuleOptions(line);
  return options.hasRev ? revNumber(options.rev) : 0;
}

void RuleParser::getReferenceValue(const std::string& line, std::vector<std::string>& references) const {
  forEachOption(line, [&references](const Option& option) {
    if (option.name == "reference") {
      references.emplace_back(option.value);
    }
    return true;
  });
}

namespace {

// The longest line a reader of `grammar` takes for a rule.
constexpr size_t longestLineOf(RuleGrammar grammar) {
  return grammar == RuleGrammar::kRuleset ? RuleParser::kLongestRulesetLine : RuleParser::kLongestRuleLine;
}

// An active record takes the action of its action word; any other is
// commented and disabled.
void markState(const RuleLine& match, bool active, _rule_info& rule) {
  if (active) {
    rule.state = RULE_STATE_ACTIVE;
    rule.action = SignatureUtils::getRuleAction(std::string(match.action));
  } else {
    rule.state = RULE_STATE_COMMENTED;
    rule.action = RULES_ACTION_DISABLED;
  }
}

// What parse() takes of a matching ruleset line: an active one, disabled
// when it is not necessary.
bool acceptRulesetLine(const RuleLine& match, _rule_info& rule) {
  if (match.commented()) {
    return false;
  }
  markState(match, isNecessary(match.severity, match.msg), rule);
  return true;
}

// What parseSignature() takes of a matching rule line: every one.
bool acceptSignatureLine(const RuleLine& match, _rule_info& rule) {
  markState(match, !match.commented(), rule);
  return true;
}

// Whether every line the writers make of a converted rule in its own file
// (any action word, commented or not, its own sid and rev) is a line of the
// engine's: its rendering commented out with the longest action word is.
// Within kLongestRulesetLine only a line whose options grow when rendered
// (a sid or rev option without a blank before it, a second one of a
// longer number) can fail this.
bool rewritesFitEngineLine(const _rule_info& rule) {
  _rule_info longest = rule;
  longest.state = RULE_STATE_COMMENTED;
  longest.action = RULES_ACTION_DISABLED;
  return RuleParser().getModifiedRawRule(longest).size() <= RuleParser::kLongestRuleLine;
}

// Reads one line (no line end; no longer than longestLineOf(grammar)) into
// `rule`: true when it matches the pattern of `grammar`, `accept` takes it
// (setting state and action, false to skip it) and it has a sid option and
// a valid rev; a ruleset line also only when rewritesFitEngineLine(). With
// `path`, a line skipped for its sid, rev or rewrites is logged.
template <typename Accept>
bool readLine(RuleGrammar grammar, const std::string& line, Accept accept, const std::string* path,
              _rule_info& rule) {
  RuleLine match;
  if (!matchRuleLine(grammar, line, match) || !accept(match, rule)) {
    return false;
  }
  RuleOptions options = readRuleOptions(line);
  if (options.sid.empty()) {
    if (path != nullptr) {
      KIVO_LOG_WARN("Skip rule without a sid option in [%s]: [%s]", path->c_str(), line.c_str());
    }
    return false;
  }
  match.sid = options.sid;
  try {
    rule.rev = options.hasRev ? revNumber(options.rev) : 0;
  } catch (const IPSParamException&) {
    if (path != nullptr) {
      KIVO_LOG_WARN("Skip rule with invalid rev in [%s]: [%s]", path->c_str(), line.c_str());
    }
    return false;
  }
  fillMatchedFields(line, match, rule);
  if (grammar == RuleGrammar::kRuleset && !rewritesFitEngineLine(rule)) {
    if (path != nullptr) {
      KIVO_LOG_WARN("Skip rule %s in [%s]: its rewrites would be longer than the engine loads", rule.sid.c_str(),
                    path->c_str());
    }
    return false;
  }
  rule.classtype = std::move(options.classtype);
  rule.references = std::move(options.references);
  rule.noalert = hasNoalert(line);
  return true;
}

// Reads `path` and appends a record for each line that readLine() reads.
// Lines longer than the grammar's bound are skipped on their length and
// logged once, with their count.
template <typename Accept>
bool readRules(const Error& owner, const std::string& folder, const std::string& name, RuleGrammar grammar,
               Accept accept, std::list<_rule_info>& rules) {
  const std::string path = resolvePath(folder) + "/" + name;
  off_t size = 0;
  FileDescriptor fd = isBareName(name) ? openRegularFile(path, size) : FileDescriptor();
  // A ruleset file written on Windows ends its lines in CR LF; the engine
  // reads such a line without its CR, and so does the conversion.
  BoundedLines lines(longestLineOf(grammar), grammar == RuleGrammar::kRuleset, [&](const std::string& line) {
    _rule_info rule;
    if (readLine(grammar, line, accept, &path, rule)) {
      rules.push_back(std::move(rule));
    }
    return true;
  });
  const bool read = fd.valid() && readBoundedLines(fd.get(), lines);
  const size_t tooLong = lines.tooLong();
  if (!read || !fd.close()) {
    KIVO_LOG_ERR("Failed to open rule [%s]", path.c_str());
    owner.setError(WEBAPI_ERR_IPS_GENERAL);
    return false;
  }
  if (tooLong != 0) {
    KIVO_LOG_WARN("Skipped %zu lines of [%s] longer than the engine loads (more than %zu bytes)", tooLong,
                  path.c_str(), longestLineOf(grammar));
  }
  return true;
}

}  // namespace

bool RuleParser::parse(const std::string& name, std::list<_rule_info>& rules) {
  return readRules(*this, Paths::kRulesetDir, name, RuleGrammar::kRuleset, acceptRulesetLine, rules);
}

bool RuleParser::parseSignature(const std::string& name, std::list<_rule_info>& rules) {
  return readRules(*this, Paths::kSignatureDir, name, RuleGrammar::kRule, acceptSignatureLine, rules);
}

bool RuleParser::isConvertedRulesetLine(const std::string& line) {
  const bool cr = !line.empty() && line.back() == '\r';
  if (line.size() - (cr ? 1 : 0) > kLongestRulesetLine) {
    return false;
  }
  _rule_info rule;
  int sid = 0;
  const bool read = cr ? readLine(RuleGrammar::kRuleset, line.substr(0, line.size() - 1), acceptRulesetLine,
                                  nullptr, rule)
                       : readLine(RuleGrammar::kRuleset, line, acceptRulesetLine, nullptr, rule);
  // The conversion writes no rule whose sid does not fit an int.
  return read && sidNumber(rule.sid, sid);
}

// ---- Serializer -------------------------------------------------------------

std::string RuleParser::getModifiedRawRule(const _rule_info& rule) const {
  const std::string& raw = rule.raw_rule;
  std::string out;
  out.reserve(raw.size() + 64);

  // The header: seven tokens cut at single blanks, each written with one
  // blank after it.
  size_t pos = 0;
  for (int index = 0; index < 7; ++index) {
    const size_t start = raw.find_first_not_of(' ', pos);
    if (start == std::string::npos) {
      return out;
    }
    size_t end = raw.find(' ', start);
    if (index == 0 && end == start + 1 && raw[start] == '#') {
      // The comment mark apart from its action word ("#  alert"): both are
      // the first token.
      const size_t word = raw.find_first_not_of(' ', end);
      end = word == std::string::npos ? word : raw.find(' ', word);
    }
    switch (index) {
      case 0:
        if (rule.state != RULE_STATE_ACTIVE) {
          out += '#';
        }
        out += SignatureUtils::getRuleAction(rule.action);
        break;
      case 1:
        out += rule.ip_proto;
        break;
      case 2:
        out += rule.ip_src;
        break;
      case 3:
        out += rule.port_src;
        break;
      case 4:
        out.append(raw, start, end == std::string::npos ? std::string::npos : end - start);
        break;
      case 5:
        out += rule.ip_dst;
        break;
      default:
        out += rule.port_dst;
        break;
    }
    if (index != 4 || end != std::string::npos) {
      out += ' ';
    }
    if (end == std::string::npos) {
      return out;
    }
    pos = end;
  }

  // Of the blanks between the header and the options only one is carried
  // into the first option, so a rendered line renders to itself and lines
  // do not grow with every rewrite.
  const size_t optionsStart = raw.find_first_not_of(' ', pos);
  if (optionsStart == std::string::npos) {
    return out;
  }
  pos = optionsStart - 1;

  // The options, each with the blanks before it and its ";".
  while (true) {
    const size_t start = raw.find_first_not_of(';', pos);
    if (start == std::string::npos) {
      return out;
    }
    const size_t end = optionEnd(raw, start);
    if (end == std::string::npos) {
      out.append(raw, start, std::string::npos);
      return out;
    }
    const std::string_view text = std::string_view(raw).substr(start, end - start);
    Option option;
    const bool named = readOption(text, option);
    const bool isSid = named && option.name == "sid" && !rule.sid.empty();
    const bool isRev = named && option.name == "rev" && rule.rev > 0;
    if (!isSid && !isRev) {
      out.append(text);
      out += ';';
    } else {
      // The first option also carries the "(" of the options block.
      const std::string_view lead = text.substr(0, option.nameOffset);
      if (lead.find('(') != std::string_view::npos) {
        out.append(lead);
      } else {
        out += ' ';
      }
      out += isSid ? "sid:" + rule.sid : "rev:" + std::to_string(rule.rev);
      out += ';';
    }
    pos = end;
  }
}

// ---- Appending --------------------------------------------------------------

bool RuleParser::addRule(const std::string& name, const _rule_info& rule) {
  return addRule(name, std::list<_rule_info>{rule});
}

bool RuleParser::addRule(const std::string& name, const std::list<_rule_info>& rules) {
  const std::string path = signaturePath(name);
  std::vector<std::string> lines;
  lines.reserve(rules.size());
  for (const _rule_info& rule : rules) {
    std::string line = getModifiedRawRule(rule);
    if (isBareName(name) && !fitsEngineLine(line, rule.sid, path)) {
      setError(WEBAPI_ERR_IPS_INVALID_PARAM);
      return false;
    }
    if (!isBareName(name) || !isWritableLine(line, rule)) {
      KIVO_LOG_ERR("Failed to add rule line [%s] into [%s]", line.c_str(), path.c_str());
      return false;
    }
    lines.push_back(std::move(line));
  }
  for (const std::string& line : lines) {
    if (!appendLine(path, line)) {
      KIVO_LOG_ERR("Failed to add rule line [%s] into [%s]", line.c_str(), path.c_str());
      return false;
    }
  }
  return true;
}

// ---- Rewriting --------------------------------------------------------------

bool RuleParser::setRule(const std::string& name, const std::map<std::string, _rule_info>& rules) {
  for (const auto& entry : rules) {
    requireKnownAction(entry.second.action);
  }
  return rewriteFile(*this, name, [&](const std::string& line, const RuleLine& match, std::string& out) {
    const auto found = rules.find(std::string(match.sid));
    int lineRev = 0;
    if (found == rules.end() || !readLineRev(*this, line, lineRev)) {
      return LineOutcome::kKeep;
    }
    const _rule_info& entry = found->second;
    _rule_info rule = workingRecord(line, match);
    if (entry.state != RULE_STATE_KEEP) {
      rule.state = entry.state;
    }
    if (entry.action != RULES_ACTION_UNCHANGE) {
      rule.action = entry.action;
    }
    if (!entry.ip_src.empty()) {
      rule.ip_src = entry.ip_src;
    }
    if (!entry.ip_dst.empty()) {
      rule.ip_dst = entry.ip_dst;
    }
    rule.rev = entry.rev;
    return replaceWith(*this, rule, out);
  });
}

bool RuleParser::setRule(const std::string& name, const _rule_info& rule) {
  return setRule(name, std::map<std::string, _rule_info>{{rule.sid, rule}});
}

bool RuleParser::setRule(const std::string& name, const std::list<_rule_info>& rules) {
  std::map<std::string, _rule_info> bySid;
  for (const _rule_info& rule : rules) {
    bySid[rule.sid] = rule;
  }
  return setRule(name, bySid);
}

bool RuleParser::setRulesAction(const std::string& name, RULES_ACTION action) {
  requireKnownAction(action);
  return rewriteFile(*this, name, [&](const std::string& line, const RuleLine& match, std::string& out) {
    int rev = 0;
    if (hasNoalert(line) || !readLineRev(*this, line, rev)) {
      return LineOutcome::kKeep;
    }
    _rule_info rule = workingRecord(line, match);
    rule.action = action;
    rule.rev = rev;
    return replaceWith(*this, rule, out);
  });
}

bool RuleParser::setRulesAction(const std::string& name, const std::set<int>& sids, RULES_ACTION action,
                                bool bump) {
  requireKnownAction(action);
  return rewriteFile(*this, name, [&](const std::string& line, const RuleLine& match, std::string& out) {
    int rev = 0;
    if (!isSelected(match, sids) || !readLineRev(*this, line, rev)) {
      return LineOutcome::kKeep;
    }
    if (bump && rev == INT_MAX) {
      return LineOutcome::kFail;
    }
    _rule_info rule = workingRecord(line, match);
    rule.action = action;
    rule.rev = bump ? rev + 1 : rev;
    return replaceWith(*this, rule, out);
  }, &sids);
}

bool RuleParser::setRulesAction(const std::string& name, const std::map<int, std::string>& actions) {
  for (const auto& entry : actions) {
    requireKnownAction(entry.second);
  }
  return rewriteFile(*this, name, [&](const std::string& line, const RuleLine& match, std::string& out) {
    int sid = 0;
    int rev = 0;
    if (!sidNumber(match.sid, sid)) {
      return LineOutcome::kKeep;
    }
    const auto found = actions.find(sid);
    if (found == actions.end() || !readLineRev(*this, line, rev)) {
      return LineOutcome::kKeep;
    }
    _rule_info rule = workingRecord(line, match);
    SignatureUtils::setRuleAction(found->second, rule);
    rule.rev = rev;
    return replaceWith(*this, rule, out);
  });
}

bool RuleParser::updateRuleAction(const std::string& name, const std::set<int>& sids,
                                  const std::string& action) {
  requireKnownAction(action);
  return rewriteFile(*this, name, [&](const std::string& line, const RuleLine& match, std::string& out) {
    int rev = 0;
    if (!isSelected(match, sids) || !readLineRev(*this, line, rev)) {
      return LineOutcome::kKeep;
    }
    if (rev == INT_MAX) {
      return LineOutcome::kFail;
    }
    _rule_info rule = workingRecord(line, match);
    SignatureUtils::setRuleAction(action, rule);
    rule.rev = rev + 1;
    return replaceWith(*this, rule, out);
  }, &sids);
}

bool RuleParser::deleteRule(const std::string& name, const std::set<int>& sids) {
  return rewriteFile(
      *this, name,
      [&](const std::string&, const RuleLine& match, std::string&) {
        return isSelected(match, sids) ? LineOutcome::kDrop : LineOutcome::kKeep;
      },
      &sids);
}

bool RuleParser::deleteRule(const std::string& name, int sid) { return deleteRule(name, std::set<int>{sid}); }

bool RuleParser::disableRule(const std::string& name, const std::set<int>& sids) {
  return rewriteFile(*this, name, [&](const std::string& line, const RuleLine& match, std::string& out) {
    if (!isSelected(match, sids) || match.commented()) {
      return LineOutcome::kKeep;
    }
    out = "#" + line;
    return LineOutcome::kReplace;
  }, &sids);
}

bool RuleParser::disableRule(const std::string& name, int sid) {
  return disableRule(name, std::set<int>{sid});
}

std::map<int, bool> RuleParser::isRuleExist(const std::string& name, const std::set<int>& sids) {
  std::map<int, bool> exists;
  for (int sid : sids) {
    exists[sid] = false;
  }
  const std::string path = signaturePath(name);
  std::string content;
  if (!isBareName(name) || !readWholeFile(path, content)) {
    KIVO_LOG_ERR("Failed to open rule [%s]", path.c_str());
    throw IPSSystemException("Failed to open rule file");
  }
  forEachLine(content, [&](const std::string& line) {
    RuleLine match;
    int sid = 0;
    if (carriesSid(line, sids) && matchRule(line, match) && sidNumber(match.sid, sid)) {
      exists[sid] = true;
    }
  });
  return exists;
}

}  // namespace KIVO::IPS::Utils
