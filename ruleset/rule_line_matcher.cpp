#include "ruleset/rule_line_matcher.h"

#include <pcrecpp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "ruleset/rule_parser.h"

namespace KIVO::IPS::Utils {

namespace {

// ---- The patterns ------------------------------------------------------------

const pcrecpp::RE& patternOf(RuleGrammar grammar) {
  static const pcrecpp::RE rule(RuleParser::kRuleLinePattern);
  static const pcrecpp::RE ruleset(RuleParser::kRulesetLinePattern);
  return grammar == RuleGrammar::kRuleset ? ruleset : rule;
}

std::string_view viewOf(const pcrecpp::StringPiece& piece) {
  return std::string_view(piece.data(), static_cast<size_t>(piece.size()));
}

std::atomic<std::uint64_t> patternRuns{0};

// ---- The matcher -------------------------------------------------------------
//
// The pattern, element by element (the ruleset grammar adds the part in
// brackets):
//
//   ^\s*(#?)\s*(alert|drop|pass|reject|disabled|unchange)\s*(\w+)
//   \s*ADDRESS \s*PORT \s*(?:<>|->) \s*ADDRESS \s*PORT \s*\(
//   .*\s*msg:\s*"([^"]+)"\s*;  .*\s*sid:\s*(\d+)\s*;
//   [.*\s*signature_severity\s*([^,]+)\s*,]  .*\)  (end of text)
//
//   ADDRESS: \!?\$?[\w]+ | \!?(?:\d{1,3}\.){3}(?:\d{1,3})
//          | \!?(?:\d{1,3}\.){3}(?:\d{1,3})\/(?:\d+) | \!?\[.*\]
//   PORT:    \!?:?\$?[\w]+:?[\w]* | \!?\[.*\]
//
// ("\s" is a blank, tab, line end, vertical tab, form feed or carriage
// return; "\w" a letter, digit or "_"; "." any byte but a line end.)
//
// The pattern's backtracking takes, at each choice, the first alternative
// and the longest repetition first, and falls back to the next one only when
// the rest of the pattern cannot match after it. Its first match is thus
// found without backtracking by a walk that knows beforehand, for every
// element and position, whether the rest of the pattern matches from there:
// at each choice it takes the first option, in the pattern's order, after
// which the rest matches. What follows an element depends only on where the
// element ends (no back-references), so each answer belongs to a part of the
// pattern and a position, and is worked out once:
//
// - The options part. `.*\s*LITERAL` reaches from q every position before
//   the first line end after q, and the first non-blank after that line end
//   (".*" stops at a line end, "\s*" crosses it). Each literal occurrence is
//   judged once: msg:, sid: and signature_severity fix what follows them
//   (the quoted text runs to the next quote, the digits to the end of their
//   run, the severity to the next comma: a shorter choice leaves a character
//   the next element cannot match), so an occurrence is usable or not
//   whatever came before. The pattern tries the reachable occurrences from
//   the last one back, so its choice is the last usable one.
// - The header. For each element from the source address to the "(", the
//   rest of the line after it: whether it matches from a position. The
//   options of an element end within a word or digit run, or after a "]"
//   of a list; the last position of such a range from which the rest
//   matches answers both whether the element matches and which end the
//   pattern takes (the longest). An optional "!", ":" or "$" that stands
//   there is always taken: without it the next element would face that
//   character, which it cannot match. Nothing of the header reaches the
//   last usable msg:, which bounds every table.
//
//   An ordinary header is walked asking only what the walk needs, each
//   answer worked out once (a handful of positions per element). Should
//   that take more than a few steps per header position (lists that may
//   end at any later "]", long word runs), the walk starts again with whole
//   tables, each filled in one pass from its end back over the positions the
//   element before it may end at.
//
// Each step costs constant time, and the steps are bounded by a few per
// position of the line, so a line is judged in time linear in its length.

// The character classes of the pattern (the library's own, without a
// locale): a bit per class for each byte.
enum : uint8_t { kSpace = 1, kDigit = 2, kWord = 4 };
struct CharClasses {
  uint8_t of[256] = {};
  constexpr CharClasses() {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
      of[c] = kSpace;
    }
    for (int c = 0; c < 256; ++c) {
      if (c >= '0' && c <= '9') {
        of[c] = kDigit | kWord;
      } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
        of[c] = kWord;
      }
    }
  }
};
constexpr CharClasses kClasses;
bool isSpace(char c) { return (kClasses.of[static_cast<unsigned char>(c)] & kSpace) != 0; }
bool isDigit(char c) { return (kClasses.of[static_cast<unsigned char>(c)] & kDigit) != 0; }
bool isWord(char c) { return (kClasses.of[static_cast<unsigned char>(c)] & kWord) != 0; }

constexpr size_t kNone = static_cast<size_t>(-1);
constexpr std::string_view kActions[] = {"alert", "drop", "pass", "reject", "disabled", "unchange"};
constexpr std::string_view kMsg = "msg:";
constexpr std::string_view kSid = "sid:";
constexpr std::string_view kSeverity = "signature_severity";

// A set of positions in [0, size) answering "the last member at or before x"
// and "the first member at or after x" in constant time: a bit per position,
// and per block of 512 positions the last member up to it and the first from
// it (a query looks at no more than one block's bits). It lives in memory
// lent by its owner (Arena).
class PositionSet {
 public:
  static constexpr size_t kBlockWords = 8;
  static size_t wordsOf(size_t size) { return size / 64 + 1; }
  static size_t blocksOf(size_t size) { return wordsOf(size) / kBlockWords + 1; }
  static size_t wordsFor(size_t size) { return wordsOf(size) + 2 * blocksOf(size); }

  // A set that keeps only its last member: it answers lastIn() for ranges
  // that reach the last member, and nothing else.
  PositionSet() = default;
  // A set of positions in [0, size); `store` holds wordsFor(size) words.
  PositionSet(uint64_t* store, size_t size)
      : size_(size), words_(wordsOf(size)), blocks_(blocksOf(size)), store_(store) {
    std::fill(store_, store_ + words_, 0);
  }

  void add(size_t p) {
    if (store_ != nullptr) {
      store_[p >> 6] |= uint64_t{1} << (p & 63);
    }
    if (last_ == kNone || p > last_) {
      last_ = p;
    }
  }
  bool has(size_t p) const { return p < size_ && ((store_[p >> 6] >> (p & 63)) & 1) != 0; }

  // Call once every member is added, before the queries.
  void seal() {
    if (store_ == nullptr) {
      return;
    }
    uint64_t last = kNone;
    for (size_t w = 0; w < words_; ++w) {
      if (store_[w] != 0) {
        last = highest(w);
      }
      if (w % kBlockWords == kBlockWords - 1 || w + 1 == words_) {
        store_[words_ + w / kBlockWords] = last;
      }
    }
    uint64_t first = kNone;
    for (size_t w = words_; w-- > 0;) {
      if (store_[w] != 0) {
        first = lowest(w);
      }
      if (w % kBlockWords == 0) {
        store_[words_ + blocks_ + w / kBlockWords] = first;
      }
    }
  }

  // The last member in [from, to], or kNone.
  size_t lastIn(size_t from, size_t to) const {
    if (last_ == kNone || from > to || from > last_) {
      return kNone;
    }
    if (to >= last_) {
      return last_;
    }
    const size_t w = to >> 6;
    const unsigned bit = static_cast<unsigned>(to & 63);
    const uint64_t below = store_[w] & (bit == 63 ? ~uint64_t{0} : (uint64_t{2} << bit) - 1);
    size_t last = kNone;
    if (below != 0) {
      last = (w << 6) + 63 - static_cast<size_t>(__builtin_clzll(below));
    } else {
      size_t v = w;
      while (v % kBlockWords != 0 && store_[v - 1] == 0) {
        --v;
      }
      if (v % kBlockWords != 0) {
        last = highest(v - 1);
      } else if (v > 0) {
        last = static_cast<size_t>(store_[words_ + v / kBlockWords - 1]);
      }
    }
    return last != kNone && last >= from ? last : kNone;
  }

  // The first member at or after `from`, or kNone.
  size_t firstFrom(size_t from) const {
    if (from >= size_) {
      return kNone;
    }
    const size_t w = from >> 6;
    const uint64_t above = store_[w] & (~uint64_t{0} << (from & 63));
    if (above != 0) {
      return (w << 6) + static_cast<size_t>(__builtin_ctzll(above));
    }
    size_t v = w + 1;
    while (v < words_ && v % kBlockWords != 0 && store_[v] == 0) {
      ++v;
    }
    if (v >= words_) {
      return kNone;
    }
    if (v % kBlockWords != 0) {
      return lowest(v);
    }
    return static_cast<size_t>(store_[words_ + blocks_ + v / kBlockWords]);
  }

 private:
  size_t highest(size_t w) const { return (w << 6) + 63 - static_cast<size_t>(__builtin_clzll(store_[w])); }
  size_t lowest(size_t w) const { return (w << 6) + static_cast<size_t>(__builtin_ctzll(store_[w])); }

  size_t size_ = 0;
  size_t words_ = 0;
  size_t blocks_ = 0;
  // The bits, then per block the last member up to its end, then per block
  // the first member from its start (kNone when there is none).
  uint64_t* store_ = nullptr;
  size_t last_ = kNone;
};

// Memory for a number of sets of one size, kept by the thread from line to
// line (a few words for an ordinary line), given back after a long one.
class Arena {
 public:
  Arena(std::vector<uint64_t>& memory, size_t sets, size_t size) : memory_(memory), size_(size) {
    if (memory_.size() < sets * PositionSet::wordsFor(size)) {
      memory_.resize(sets * PositionSet::wordsFor(size));
    }
  }
  ~Arena() {
    if (memory_.capacity() > kKeptWords) {
      std::vector<uint64_t>().swap(memory_);
    }
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  PositionSet take() {
    PositionSet set(memory_.data() + used_, size_);
    used_ += PositionSet::wordsFor(size_);
    return set;
  }

 private:
  static constexpr size_t kKeptWords = size_t{1} << 16;
  std::vector<uint64_t>& memory_;
  size_t size_;
  size_t used_ = 0;
};

// Positions [from, to] (empty when from > to).
struct Span {
  size_t from, to;
  bool empty() const { return from > to; }
};

// The rest of the pattern after a header element: from the source address
// (after the protocol) to the options (after the destination port).
enum Stage { kAfterProtocol, kAfterSource, kAfterSourcePort, kAfterArrow, kAfterDestination, kAfterDestinationPort,
             kStages };

// The tables of the header: a byte per stage and position p, whose bits
// tell whether the rest after the stage matches from p (kRest), and what
// the element before the stage, starting near p, needs to know in one look:
// whether the rest matches somewhere from p to the end of the word run at p
// (kRestInWord) or of the digit run (kRestInDigits), whether a "]" after
// which the rest matches stands from p on before the next line end
// (kCloseOnLine), and, for a word run at p, whether a ":" follows the run
// and the rest matches from after it to the end of the word run there
// (kRestAfterColon). Runs end at the limit.
enum : uint8_t { kRest = 1, kRestInWord = 2, kRestInDigits = 4, kCloseOnLine = 8, kRestAfterColon = 16 };

// How the bits at p + 1 carry to p, by the character at p: a word
// character continues the word run (and the run's ":" after it), a digit
// the digit run, anything but a line end the line; `moved` are the bits
// that become, shifted left by 3, kRestAfterColon (a ":" before a position
// where the rest matches within the word run) and kCloseOnLine (a "]"
// before a position where the rest matches).
struct Carries {
  uint8_t kept[256] = {};
  uint8_t moved[256] = {};
  constexpr Carries() {
    for (int c = 0; c < 256; ++c) {
      const uint8_t of = kClasses.of[c];
      kept[c] = static_cast<uint8_t>(((of & kWord) != 0 ? kRestInWord | kRestAfterColon : 0) |
                                     ((of & kDigit) != 0 ? kRestInDigits : 0) | (c != '\n' ? kCloseOnLine : 0));
    }
    static_assert(kRestInWord << 3 == kRestAfterColon && kRest << 3 == kCloseOnLine, "the moved bits");
    moved[static_cast<unsigned char>(':')] = kRestInWord;
    moved[static_cast<unsigned char>(']')] = kRest;
  }
};
constexpr Carries kCarries;

// The characters an address or a port may start with.
enum : uint8_t { kAddressStart = 1, kPortStart = 2 };
struct Starts {
  uint8_t of[256] = {};
  constexpr Starts() {
    for (int c = 0; c < 256; ++c) {
      if ((kClasses.of[c] & kWord) != 0) {
        of[c] = kAddressStart | kPortStart;
      }
    }
    for (unsigned char c : {'!', '$', '['}) {
      of[c] = kAddressStart | kPortStart;
    }
    of[static_cast<unsigned char>(':')] = kPortStart;
  }
};
constexpr Starts kStarts;

class Matcher {
 public:
  Matcher(RuleGrammar grammar, std::string_view line) : grammar_(grammar), s_(line), n_(line.size()) {}

  bool run(RuleLineGroups& g) {
    if (n_ == 0 || s_[n_ - 1] != ')' || !walkStart(g)) {
      return false;
    }
    // Without a line end every `.*\s*LITERAL` reaches the end of the line,
    // and only the last usable occurrence of each literal is ever asked for.
    lineEnds_ = std::memchr(s_.data(), '\n', n_) != nullptr;
    if (lineEnds_) {
      thread_local std::vector<uint64_t> optionMemory;
      Arena& options = options_.emplace(optionMemory, 5, n_);
      const auto* const lastLineEnd = static_cast<const char*>(::memrchr(s_.data(), '\n', n_ - 1));
      firstEnd_ = lastLineEnd == nullptr ? 0 : static_cast<size_t>(lastLineEnd - s_.data()) + 1;
      lineEndAt_ = options.take();
      nonBlankAt_ = options.take();
      for (size_t i = 0; i < n_; ++i) {
        if (s_[i] == '\n') {
          lineEndAt_.add(i);
        }
        if (!isSpace(s_[i])) {
          nonBlankAt_.add(i);
        }
      }
      lineEndAt_.seal();
      nonBlankAt_.seal();
      severities_ = options.take();
      sids_ = options.take();
      msgs_ = options.take();
    }
    if (!findOptions() || proto_ >= limit_) {
      return false;
    }
    if (limit_ - proto_ <= kLongestAskedHeader) {
      // An ordinary header fits on the stack.
      uint8_t onStack[kStages * kHeaderOnStack];
      if (limit_ - proto_ <= kHeaderOnStack) {
        answers_ = onStack;
      } else {
        thread_local std::vector<uint8_t> answerMemory;
        answerMemory.resize(kStages * (limit_ - proto_));
        answers_ = answerMemory.data();
      }
      std::fill(answers_, answers_ + kStages * (limit_ - proto_), kUnknown);
      steps_ = kStepsPerPosition * (limit_ - proto_) + kStepsAtLeast;
      const bool matched = walkRest(g);
      if (steps_ > 0) {
        return matched;
      }
    }
    // Kept by the thread from line to line, given back after a long one.
    thread_local std::vector<uint8_t> tableMemory;
    const bool matched = buildHeaderTables(tableMemory) && walkRest(g);
    if (tableMemory.capacity() > kKeptTableBytes) {
      std::vector<uint8_t>().swap(tableMemory);
    }
    return matched;
  }

 private:
  char at(size_t i) const { return i < n_ ? s_[i] : '\0'; }

  size_t skipSpace(size_t i) const {
    while (i < n_ && isSpace(s_[i])) {
      ++i;
    }
    return i;
  }

  std::string_view span(size_t from, size_t to) const { return s_.substr(from, to - from); }

  size_t lineEndFrom(size_t i) const {
    if (!lineEnds_) {
      return n_;
    }
    const size_t end = lineEndAt_.firstFrom(i);
    return end == kNone ? n_ : end;
  }

  // `.*\)` and the end of the text, from `i`.
  bool endsFrom(size_t i) const { return i < n_ && i >= firstEnd_; }

  // `.*\s*LITERAL...` from `q`: the last usable occurrence the pattern
  // reaches, or kNone.
  size_t lastReached(const PositionSet& usable, size_t q) const {
    const size_t lineEnd = lineEndFrom(q);
    if (lineEnd < n_) {
      const size_t next = nonBlankAt_.firstFrom(lineEnd);
      if (next != kNone && usable.has(next)) {
        return next;
      }
    }
    return lineEnd > q ? usable.lastIn(q, lineEnd - 1) : kNone;
  }

  // ---- The start ---------------------------------------------------------------

  // ^\s*(#?)\s*(alert|...)\s*: the mark and the action word; where the
  // protocol starts. A "#" after the blanks is always taken (the action word
  // cannot start with "#" or a blank), and no action word is the start of
  // another.
  bool walkStart(RuleLineGroups& g) {
    size_t i = skipSpace(0);
    g.mark = s_.substr(i, 0);
    if (at(i) == '#') {
      g.mark = s_.substr(i, 1);
      i = skipSpace(i + 1);
    }
    for (std::string_view action : kActions) {
      if (s_.compare(i, action.size(), action) == 0) {
        g.action = s_.substr(i, action.size());
        proto_ = skipSpace(i + action.size());
        return true;
      }
    }
    return false;
  }

  // ---- The options part ----------------------------------------------------------

  template <typename Judge>
  void findUsable(std::string_view literal, PositionSet& usable, Judge judge) {
    for (size_t p = s_.find(literal); p != std::string_view::npos; p = s_.find(literal, p + 1)) {
      if (judge(p)) {
        usable.add(p);
      }
    }
    usable.seal();
  }

  // The first comma after the signature_severity at `p` (npos when none).
  // The occurrences come in order, so one search serves all before it.
  size_t severityComma(size_t p) {
    const size_t from = p + kSeverity.size();
    if (!commaSearched_ || (comma_ != std::string_view::npos && comma_ < from)) {
      comma_ = s_.find(',', from);
      commaSearched_ = true;
    }
    return comma_;
  }

  // msg:\s*"([^"]+)"\s*; at `p`: the quoted text runs to the next quote and
  // holds a character ([^"]+ taking less leaves a non-quote before '"').
  struct MsgAt {
    size_t open, close, semicolon;  // kNone when the option does not read so
  };
  MsgAt msgAt(size_t p) const {
    MsgAt m{skipSpace(p + kMsg.size()), kNone, kNone};
    if (at(m.open) != '"') {
      return m;
    }
    const size_t close = s_.find('"', m.open + 1);
    if (close == std::string_view::npos || close == m.open + 1) {
      return m;
    }
    const size_t semicolon = skipSpace(close + 1);
    if (at(semicolon) == ';') {
      m.close = close;
      m.semicolon = semicolon;
    }
    return m;
  }

  // sid:\s*(\d+)\s*; at `p`: the digits are the whole run.
  struct SidAt {
    size_t digits, end, semicolon;  // kNone when the option does not read so
  };
  SidAt sidAt(size_t p) const {
    SidAt d{skipSpace(p + kSid.size()), kNone, kNone};
    size_t end = d.digits;
    while (end < n_ && isDigit(s_[end])) {
      ++end;
    }
    if (end == d.digits) {
      return d;
    }
    const size_t semicolon = skipSpace(end);
    if (at(semicolon) == ';') {
      d.end = end;
      d.semicolon = semicolon;
    }
    return d;
  }

  // The usable occurrences of each literal, the last part of the pattern
  // first; false when no msg: is usable (then nothing matches).
  bool findOptions() {
    if (grammar_ == RuleGrammar::kRuleset) {
      // \s*([^,]+)\s*,.*\): the value runs to the first comma after the word
      // and needs a character before it.
      findUsable(kSeverity, severities_, [this](size_t p) {
        const size_t comma = severityComma(p);
        return comma != std::string_view::npos && comma > p + kSeverity.size() && endsFrom(comma + 1);
      });
    }
    findUsable(kSid, sids_, [this](size_t p) {
      const SidAt d = sidAt(p);
      if (d.semicolon == kNone) {
        return false;
      }
      return grammar_ == RuleGrammar::kRule ? endsFrom(d.semicolon + 1)
                                            : lastReached(severities_, d.semicolon + 1) != kNone;
    });
    bool any = false;
    findUsable(kMsg, msgs_, [this, &any](size_t p) {
      const MsgAt m = msgAt(p);
      if (m.semicolon == kNone || lastReached(sids_, m.semicolon + 1) == kNone) {
        return false;
      }
      limit_ = p;
      any = true;
      return true;
    });
    return any;
  }

  // ---- The header ----------------------------------------------------------------

  // Whether the rest after `stage` matches from `p`, and the last such
  // position in [from, to] (kNone when none), from the tables once they are
  // filled, else asked position by position.
  bool restFrom(Stage stage, size_t p) { return table_ ? (rowAt(rowOf(stage), p) & kRest) != 0 : askRest(stage, p); }

  // With the tables these are looked up position by position too: the walk
  // asks each of them a few times per element, over the element's own
  // range, so its look-ups stay within a few per header position.
  size_t lastRestIn(Stage stage, size_t from, size_t to) {
    const size_t top = std::min(to, limit_);
    for (size_t p = top; from <= top; --p) {
      if (restFrom(stage, p)) {
        return p;
      }
      if ((!table_ && !step()) || p == from) {
        break;
      }
    }
    return kNone;
  }

  // The last "]" in [from, to] after which the rest after `stage` matches.
  size_t lastListCloseIn(Stage stage, size_t from, size_t to) {
    const size_t top = std::min(to, limit_);
    for (size_t p = top; from <= top; --p) {
      if (s_[p] == ']' && restFrom(stage, p + 1)) {
        return p;
      }
      if ((!table_ && !step()) || p == from) {
        break;
      }
    }
    return kNone;
  }

  // Steps of asking; false once the steps are spent (every answer from then
  // on is false, and the walk starts again with the tables).
  bool spend(size_t steps) {
    steps_ = steps < steps_ ? steps_ - steps : 0;
    return steps_ > 0;
  }
  bool step() { return spend(1); }

  // The rest after `stage` from `p`, asked: worked out once per position.
  // The blanks before an element take the answer of the element's start.
  bool askRest(Stage stage, size_t p) {
    if (p >= limit_ || steps_ == 0) {
      return false;
    }
    uint8_t* const answers = answers_ + static_cast<size_t>(stage) * (limit_ - proto_);
    if (answers[p - proto_] != kUnknown) {
      return answers[p - proto_] == kYes;
    }
    size_t start = p;
    while (start < limit_ && isSpace(s_[start])) {
      ++start;
      if (!step()) {
        return false;
      }
    }
    bool matches = false;
    if (start < limit_) {
      const uint8_t known = answers[start - proto_];
      matches = known != kUnknown ? known == kYes : elementFrom(stage, start);
    }
    if (!step()) {
      return false;
    }
    std::fill(answers + (p - proto_), answers + (std::min(start + 1, limit_) - proto_), matches ? kYes : kNo);
    return matches;
  }

  // Whether the element after `stage` and all after it match from the
  // non-blank `p`.
  bool elementFrom(Stage stage, size_t p) {
    switch (stage) {
      case kAfterProtocol:
        return addressEnd(p, kAfterSource) != kNone;
      case kAfterSource:
        return portEnd(p, kAfterSourcePort) != kNone;
      case kAfterSourcePort:
        // \s*(?:<>|->)
        return (at(p) == '<' || at(p) == '-') && at(p + 1) == '>' && restFrom(kAfterArrow, p + 2);
      case kAfterArrow:
        return addressEnd(p, kAfterDestination) != kNone;
      case kAfterDestination:
        return portEnd(p, kAfterDestinationPort) != kNone;
      case kAfterDestinationPort:
      case kStages:
        break;
    }
    // \s*\( and the options part
    return at(p) == '(' && lastReached(msgs_, p + 1) != kNone;
  }

  // The end of the word (or digit) run at `i`, clipped at the limit: no
  // header element reaches it.
  size_t wordEnd(size_t i) { return runEnd(i, isWord); }
  size_t digitEnd(size_t i) { return runEnd(i, isDigit); }
  size_t runEnd(size_t i, bool (*in)(char)) {
    const size_t start = i;
    while (i < limit_ && in(s_[i])) {
      ++i;
    }
    return table_ || spend(i - start) ? i : start;
  }

  // The three "\d{1,3}\." parts from `i`; the position after them, or kNone.
  // A part is its whole digit run: a shorter one leaves a digit before ".".
  size_t dottedPrefix(size_t i) const {
    for (int part = 0; part < 3; ++part) {
      size_t digits = 0;
      while (digits < 4 && isDigit(at(i + digits))) {
        ++digits;
      }
      if (digits < 1 || digits > 3 || at(i + digits) != '.') {
        return kNone;
      }
      i += digits + 1;
    }
    return i;
  }

  // \[.*\] at `open`: the end after the last "]" before the next line end
  // from which the rest after `stage` matches, or kNone.
  size_t listEnd(size_t open, Stage stage) {
    if (at(open) != '[') {
      return kNone;
    }
    const size_t lineEnd = lineEndFrom(open + 1);
    const size_t close = lineEnd > open + 1 ? lastListCloseIn(stage, open + 1, lineEnd - 1) : kNone;
    return close == kNone ? kNone : close + 1;
  }

  // The end the pattern takes for ADDRESS at `start` (not a blank) with the
  // rest after `stage` after it, or kNone.
  size_t addressEnd(size_t start, Stage stage) {
    const size_t i = at(start) == '!' ? start + 1 : start;
    // \!?\$?[\w]+: the whole run, then shorter
    const size_t word = at(i) == '$' ? i + 1 : i;
    const size_t wordRunEnd = wordEnd(word);
    if (wordRunEnd > word) {
      const size_t end = lastRestIn(stage, word + 1, wordRunEnd);
      if (end != kNone) {
        return end;
      }
    }
    const size_t last = dottedPrefix(i);
    if (last != kNone) {
      size_t digits = 0;
      while (digits < 4 && isDigit(at(last + digits))) {
        ++digits;
      }
      if (digits > 0) {
        // \!?(?:\d{1,3}\.){3}(?:\d{1,3}): the last part 3, 2, 1 digits
        const size_t end = lastRestIn(stage, last + 1, last + std::min<size_t>(digits, 3));
        if (end != kNone) {
          return end;
        }
        // \!?(?:\d{1,3}\.){3}(?:\d{1,3})\/(?:\d+): the prefix run, then shorter
        if (digits <= 3 && at(last + digits) == '/') {
          const size_t prefix = last + digits + 1;
          const size_t prefixEnd = digitEnd(prefix);
          if (prefixEnd > prefix) {
            const size_t withPrefix = lastRestIn(stage, prefix + 1, prefixEnd);
            if (withPrefix != kNone) {
              return withPrefix;
            }
          }
        }
      }
    }
    // \!?\[.*\]
    return listEnd(i, stage);
  }

  // The end the pattern takes for PORT at `start` (not a blank), or kNone.
  // \!?:?\$?[\w]+:?[\w]* tries, with the whole word run and a ":" after it,
  // the ":" and each length of the next run (longest first); then every end
  // within the run, longest first (a shorter [\w]+ leaves the rest of the
  // run to [\w]*). Then \!?\[.*\].
  size_t portEnd(size_t start, Stage stage) {
    const size_t i = at(start) == '!' ? start + 1 : start;
    size_t word = i;
    if (at(word) == ':') {
      ++word;
    }
    if (at(word) == '$') {
      ++word;
    }
    const size_t wordRunEnd = wordEnd(word);
    if (wordRunEnd > word) {
      if (at(wordRunEnd) == ':') {
        const size_t more = wordRunEnd + 1;
        const size_t end = lastRestIn(stage, more, wordEnd(more));
        if (end != kNone) {
          return end;
        }
      }
      const size_t end = lastRestIn(stage, word + 1, wordRunEnd);
      if (end != kNone) {
        return end;
      }
    }
    return listEnd(i, stage);
  }

  // Where an element that may start anywhere in `starts`, made of characters
  // of `inElement` (or a list), may end, with the blanks after it: every
  // position from the first start on, to the end of the character run at the
  // last start (to the limit when a list may start), blanks after included.
  Span endsOf(Span starts, bool (*inElement)(char)) const {
    if (starts.empty()) {
      return starts;
    }
    size_t last = starts.to;
    while (last < limit_ && inElement(s_[last])) {
      ++last;
    }
    for (size_t p = starts.from; p <= starts.to && last < limit_; ++p) {
      if (at(p) == '[' || (at(p) == '!' && at(p + 1) == '[')) {
        last = limit_;
      }
    }
    return Span{starts.from + 1, std::min(skipSpace(last), limit_)};
  }
  static bool inAddress(char c) { return isWord(c) || c == '!' || c == '$' || c == '.' || c == '/'; }
  static bool inPort(char c) { return isWord(c) || c == '!' || c == '$' || c == ':'; }

  // Whether the element after `stage` and all after it match from the
  // non-blank `p`, from the bytes of the next stage near `p` (`next`, the
  // row of that stage): what elementFrom() answers once the next stage's
  // table is filled.
  //
  // ADDRESS, in addressEnd()'s order.
  bool addressAt(const uint8_t* next, size_t p) const {
    const size_t i = s_[p] == '!' ? p + 1 : p;
    const size_t word = at(i) == '$' ? i + 1 : i;
    if (word < limit_ && isWord(s_[word]) && (rowAt(next, word + 1) & kRestInWord) != 0) {
      return true;
    }
    if (isDigit(at(i))) {
      const size_t last = dottedPrefix(i);
      if (last != kNone) {
        size_t digits = 0;
        while (digits < 4 && isDigit(at(last + digits))) {
          ++digits;
        }
        for (size_t end = last + 1; end <= last + std::min<size_t>(digits, 3); ++end) {
          if ((rowAt(next, end) & kRest) != 0) {
            return true;
          }
        }
        const size_t prefix = last + digits + 1;
        if (digits > 0 && digits <= 3 && at(last + digits) == '/' && prefix < limit_ && isDigit(s_[prefix]) &&
            (rowAt(next, prefix + 1) & kRestInDigits) != 0) {
          return true;
        }
      }
    }
    return at(i) == '[' && (rowAt(next, i + 1) & kCloseOnLine) != 0;
  }

  // PORT, in portEnd()'s order.
  bool portAt(const uint8_t* next, size_t p) const {
    const size_t i = s_[p] == '!' ? p + 1 : p;
    size_t word = at(i) == ':' ? i + 1 : i;
    if (at(word) == '$') {
      ++word;
    }
    if (word < limit_ && isWord(s_[word]) &&
        ((rowAt(next, word) & kRestAfterColon) != 0 || (rowAt(next, word + 1) & kRestInWord) != 0)) {
      return true;
    }
    return at(i) == '[' && (rowAt(next, i + 1) & kCloseOnLine) != 0;
  }

  // \s*(?:<>|->)
  bool arrowAt(const uint8_t* next, size_t p) const {
    return (s_[p] == '<' || s_[p] == '-') && at(p + 1) == '>' && (rowAt(next, p + 2) & kRest) != 0;
  }

  // \s*\( and the options part
  bool optionsAt(size_t p) const { return s_[p] == '(' && lastReached(msgs_, p + 1) != kNone; }

  // The byte of a row at `p`: none past the limit and the position after it
  // (a row covers [proto_, limit_ + 1]; nothing of the header starts before
  // the protocol).
  uint8_t rowAt(const uint8_t* row, size_t p) const { return p - proto_ < width_ ? row[p - proto_] : 0; }
  uint8_t* rowOf(Stage stage) const { return table_ + static_cast<size_t>(stage) * width_; }
  bool startsWith(size_t p, uint8_t element) const {
    return (kStarts.of[static_cast<unsigned char>(s_[p])] & element) != 0;
  }

  // Fills the row of `stage`, from the limit back: whether the rest
  // matches, over `span`, from `element` on a non-blank (positions outside
  // the span are never asked, and are taken as no match), and the bits that
  // follow from it, over every position of the header.
  template <typename Element>
  void fillRow(Stage stage, Span span, Element element) {
    uint8_t* const row = rowOf(stage);
    std::fill(row + (span.to + 1 - proto_), row + width_, uint8_t{0});
    const auto* const text = reinterpret_cast<const unsigned char*>(s_.data());
    uint8_t after = 0;  // the byte at p + 1
    for (size_t p = span.to + 1; p-- > proto_;) {
      const unsigned char c = text[p];
      const bool rest = p >= span.from && ((kClasses.of[c] & kSpace) != 0 ? (after & kRest) != 0 : element(p));
      const uint8_t here = static_cast<uint8_t>((rest ? kRest | kRestInWord | kRestInDigits : 0) |
                                                (after & kCarries.kept[c]) | ((after & kCarries.moved[c]) << 3));
      row[p - proto_] = here;
      after = here;
    }
  }

  void fill(Stage stage, Span span) {
    const uint8_t* const next = stage + 1 < kStages ? rowOf(static_cast<Stage>(stage + 1)) : nullptr;
    switch (stage) {
      case kAfterProtocol:
      case kAfterArrow:
        fillRow(stage, span, [this, next](size_t p) { return startsWith(p, kAddressStart) && addressAt(next, p); });
        break;
      case kAfterSource:
      case kAfterDestination:
        fillRow(stage, span, [this, next](size_t p) { return startsWith(p, kPortStart) && portAt(next, p); });
        break;
      case kAfterSourcePort:
        fillRow(stage, span, [this, next](size_t p) { return arrowAt(next, p); });
        break;
      case kAfterDestinationPort:
      case kStages:
        fillRow(stage, span, [this](size_t p) { return optionsAt(p); });
        break;
    }
  }

  // The tables of the header, last element first, each over the positions
  // the element before it may end at. False when the header cannot match.
  bool buildHeaderTables(std::vector<uint8_t>& memory) {
    Span spans[kStages];
    size_t protoEnd = proto_;
    while (protoEnd < limit_ && isWord(s_[protoEnd])) {
      ++protoEnd;
    }
    spans[kAfterProtocol] = Span{proto_ + 1, std::min(skipSpace(protoEnd), limit_)};
    spans[kAfterSource] = endsOf(spans[kAfterProtocol], inAddress);
    spans[kAfterSourcePort] = endsOf(spans[kAfterSource], inPort);
    const Span arrows = spans[kAfterSourcePort];
    spans[kAfterArrow] = arrows.empty() ? arrows : Span{arrows.from + 2, std::min(skipSpace(arrows.to + 2), limit_)};
    spans[kAfterDestination] = endsOf(spans[kAfterArrow], inAddress);
    spans[kAfterDestinationPort] = endsOf(spans[kAfterDestination], inPort);
    for (int stage = kStages; stage-- > 0;) {
      if (spans[stage].empty()) {
        return false;
      }
    }
    width_ = limit_ + 2 - proto_;
    if (memory.size() < kStages * width_) {
      memory.resize(kStages * width_);
    }
    table_ = memory.data();
    for (int stage = kStages; stage-- > 0;) {
      fill(static_cast<Stage>(stage), spans[stage]);
    }
    return true;
  }

  // ---- The walk ------------------------------------------------------------------

  // From the protocol on: at each element the first option after which the
  // rest matches. False when none does (or the steps ran out).
  bool walkRest(RuleLineGroups& g) {
    // \s*(\w+): the longest protocol after which the rest matches.
    const size_t protoEnd = lastRestIn(kAfterProtocol, proto_ + 1, wordEnd(proto_));
    if (protoEnd == kNone) {
      return false;
    }
    const size_t src = skipSpace(protoEnd);
    const size_t srcEnd = addressEnd(src, kAfterSource);
    if (srcEnd == kNone) {
      return false;
    }
    const size_t sport = skipSpace(srcEnd);
    const size_t sportEnd = portEnd(sport, kAfterSourcePort);
    if (sportEnd == kNone) {
      return false;
    }
    const size_t dst = skipSpace(skipSpace(sportEnd) + 2);
    const size_t dstEnd = addressEnd(dst, kAfterDestination);
    if (dstEnd == kNone) {
      return false;
    }
    const size_t dport = skipSpace(dstEnd);
    const size_t dportEnd = portEnd(dport, kAfterDestinationPort);
    if (dportEnd == kNone || (!table_ && steps_ == 0)) {
      return false;
    }
    g.proto = span(proto_, protoEnd);
    g.src = span(src, srcEnd);
    g.sport = span(sport, sportEnd);
    g.dst = span(dst, dstEnd);
    g.dport = span(dport, dportEnd);

    const MsgAt m = msgAt(lastReached(msgs_, skipSpace(dportEnd) + 1));
    g.msg = span(m.open + 1, m.close);
    const SidAt d = sidAt(lastReached(sids_, m.semicolon + 1));
    g.sid = span(d.digits, d.end);
    g.severity = std::string_view();
    if (grammar_ == RuleGrammar::kRuleset) {
      // "\s*" takes every blank and "[^,]+" the rest up to the comma; with no
      // other character before that comma, "\s*" gives its last blank back.
      const size_t value = lastReached(severities_, d.semicolon + 1) + kSeverity.size();
      const size_t blanks = skipSpace(value);
      const size_t comma = s_.find(',', value);
      g.severity = blanks < comma ? span(blanks, comma) : span(comma - 1, comma);
    }
    return true;
  }

  // Asking position by position: for headers up to this long, with this many
  // steps per position (and at least so many) before the tables take over.
  static constexpr size_t kLongestAskedHeader = 4096;
  static constexpr size_t kHeaderOnStack = 256;
  static constexpr size_t kStepsPerPosition = 16;
  static constexpr size_t kStepsAtLeast = 256;
  static constexpr uint8_t kUnknown = 0, kNo = 1, kYes = 2;
  static constexpr size_t kKeptTableBytes = size_t{1} << 19;

  RuleGrammar grammar_;
  std::string_view s_;
  size_t n_;
  size_t proto_ = 0;           // where the protocol starts
  size_t limit_ = 0;           // the last usable msg: (no header element reaches it)
  size_t firstEnd_ = 0;        // `.*\)` reaches the end from here on
  bool lineEnds_ = false;      // the text holds a line end
  size_t comma_ = 0;           // the last comma found after a severity
  bool commaSearched_ = false;
  PositionSet lineEndAt_, nonBlankAt_;  // only for a text with line ends
  PositionSet severities_, sids_, msgs_;  // the usable occurrences
  std::optional<Arena> options_;  // the memory of the sets above, for a text with line ends
  uint8_t* answers_ = nullptr;  // before the tables: the answers asked so far, per stage
  size_t steps_ = 0;            // and the steps left
  uint8_t* table_ = nullptr;  // the tables, once filled: kStages rows of width_ bytes
  size_t width_ = 0;
};

}  // namespace

bool matchRuleLineByPattern(RuleGrammar grammar, std::string_view line, RuleLineGroups& groups) {
  patternRuns.fetch_add(1, std::memory_order_relaxed);
  pcrecpp::StringPiece mark, action, proto, src, sport, dst, dport, msg, sid, severity;
  const pcrecpp::StringPiece text(line.data(), static_cast<int>(line.size()));
  const bool matched =
      grammar == RuleGrammar::kRuleset
          ? patternOf(grammar).FullMatch(text, &mark, &action, &proto, &src, &sport, &dst, &dport, &msg, &sid,
                                         &severity)
          : patternOf(grammar).FullMatch(text, &mark, &action, &proto, &src, &sport, &dst, &dport, &msg, &sid);
  if (!matched) {
    return false;
  }
  groups = RuleLineGroups{viewOf(mark), viewOf(action), viewOf(proto), viewOf(src),  viewOf(sport),
                          viewOf(dst),  viewOf(dport),  viewOf(msg),   viewOf(sid),  viewOf(severity)};
  return true;
}

std::uint64_t ruleLinePatternRuns() { return patternRuns.load(std::memory_order_relaxed); }

bool matchRuleLine(RuleGrammar grammar, std::string_view line, RuleLineGroups& groups) {
  RuleLineGroups found;
  if (!Matcher(grammar, line).run(found)) {
    return false;
  }
  groups = found;
  return true;
}

}  // namespace KIVO::IPS::Utils
