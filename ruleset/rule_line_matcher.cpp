#include "ruleset/rule_line_matcher.h"

#include <pcrecpp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
//   tables, last element first, each over the positions the element before
//   it may end at. A table is a set of positions, one bit each, with the
//   sets the element before it reads at its start: whether the rest
//   matches somewhere within the word or digit run there, after a "]"
//   before the line end, or after the ":" that ends the word run. Each of
//   these is "a position of a kind, or a position of another kind before
//   one already in the set", which 64 positions take at once in a few
//   word operations (a run of the second kind is crossed by doubling), and
//   an element's starts are word operations on the next table's sets at
//   the next few positions, in the order the element reads them.
//
// Each step costs constant time, and the steps are bounded by a few per
// position of the line (a table: a few per 64 positions), so a line is
// judged in time linear in its length.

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

// The tables of the header are bit sets over its positions [proto_,
// limit_ + 1] (position proto_ + q is bit q % 64 of word q / 64), followed
// by a word of zeros, so that a look a few positions on needs no bound and
// a set is worked on 64 positions at a time.
//
// The text's own sets: blanks, word characters, digits, what is no line
// end, and the characters the elements start or go on with.
enum TextSet : unsigned {
  kBlanks, kWords, kDigits, kOnLine, kCloses, kOpens, kColons, kBangs, kDollars, kArrowStarts, kGreaters, kParens,
  kTextSets
};
struct TextSetsOf {
  uint16_t of[256] = {};
  constexpr TextSetsOf() {
    for (int c = 0; c < 256; ++c) {
      const uint8_t classes = kClasses.of[c];
      of[c] = static_cast<uint16_t>(((classes & kSpace) != 0 ? 1u << kBlanks : 0) |
                                    ((classes & kWord) != 0 ? 1u << kWords : 0) |
                                    ((classes & kDigit) != 0 ? 1u << kDigits : 0) | (c != '\n' ? 1u << kOnLine : 0));
    }
    of[static_cast<unsigned char>(']')] |= 1u << kCloses;
    of[static_cast<unsigned char>('[')] |= 1u << kOpens;
    of[static_cast<unsigned char>(':')] |= 1u << kColons;
    of[static_cast<unsigned char>('!')] |= 1u << kBangs;
    of[static_cast<unsigned char>('$')] |= 1u << kDollars;
    of[static_cast<unsigned char>('<')] |= 1u << kArrowStarts;
    of[static_cast<unsigned char>('-')] |= 1u << kArrowStarts;
    of[static_cast<unsigned char>('>')] |= 1u << kGreaters;
    of[static_cast<unsigned char>('(')] |= 1u << kParens;
  }
};
constexpr TextSetsOf kTextSetsOf;

// Per stage, at p: the rest after the stage matches from p (kRestSets), and
// what the element before the stage needs to know: whether the rest matches
// somewhere from p to the end of the word run at p (kRestInWords) or of the
// digit run (kRestInDigits), whether a "]" after which the rest matches
// stands from p on before the next line end (kClosesOnLine), and, for a word
// run at p, whether a ":" follows the run and the rest matches from after
// it to the end of the word run there (kRestAfterColons).
enum RowSet : unsigned { kRestSets, kRestInWords, kRestInDigits, kClosesOnLine, kRestAfterColons, kRowSets };

// The sets a stage keeps: the element before it reads kRestSets alone (the
// arrow, and nothing but the walk before the source), or it is an address
// (its dotted form's prefix reads kRestInDigits) or a port (its word run
// may go on after a ":").
struct RowLayout {
  size_t index[kStages][kRowSets] = {};  // of each kept set
  size_t sets = 0;                        // kept in all
  constexpr RowLayout() {
    constexpr unsigned kAfterAddress = 1u << kRestSets | 1u << kRestInWords | 1u << kRestInDigits | 1u << kClosesOnLine;
    constexpr unsigned kAfterPort = 1u << kRestSets | 1u << kRestInWords | 1u << kClosesOnLine | 1u << kRestAfterColons;
    const unsigned kept[kStages] = {1u << kRestSets, kAfterAddress, kAfterPort, 1u << kRestSets, kAfterAddress,
                                    kAfterPort};
    for (int stage = 0; stage < kStages; ++stage) {
      for (unsigned set = 0; set < kRowSets; ++set) {
        if (((kept[stage] >> set) & 1) != 0) {
          index[stage][set] = sets++;
        }
      }
    }
  }
};
constexpr RowLayout kRowLayout;

// Scratch sets for the element of a stage.
enum : unsigned { kScratchSets = 3 };

// The positions q + k of a set at q, for the word w (0 < k < 64).
uint64_t ahead(const uint64_t* set, size_t w, unsigned k) { return (set[w] >> k) | (set[w + 1] << (64 - k)); }

// Y = seeds | (through & (Y >> 1)) within one word: each seed reaches down
// through the run of `through` below it (doubling the reach each round).
uint64_t reachDown(uint64_t y, uint64_t through) {
  if (through == ~uint64_t{0}) {
    // every position below the highest seed
    return y == 0 ? 0 : ~uint64_t{0} >> __builtin_clzll(y);
  }
  for (unsigned shift = 1; shift < 64 && through != 0; shift *= 2) {
    y |= through & (y >> shift);
    through &= through >> shift;
  }
  return y;
}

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
    // (every set is written before it is read: the memory is not cleared)
    thread_local std::unique_ptr<uint64_t[]> tableMemory;
    thread_local size_t tableWords = 0;
    const bool matched = buildHeaderTables(tableMemory, tableWords) && walkRest(g);
    if (tableWords > kKeptTableWords) {
      tableMemory.reset();
      tableWords = 0;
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
  bool restFrom(Stage stage, size_t p) { return bits_ ? has(row(stage, kRestSets), p) : askRest(stage, p); }

  // With the tables, 64 positions at a time.
  size_t lastRestIn(Stage stage, size_t from, size_t to) {
    if (bits_) {
      const uint64_t* const rest = row(stage, kRestSets);
      return lastInTables(from, to, [rest](size_t w) { return rest[w]; });
    }
    const size_t top = std::min(to, limit_);
    for (size_t p = top; from <= top; --p) {
      if (askRest(stage, p)) {
        return p;
      }
      if (!step() || p == from) {
        break;
      }
    }
    return kNone;
  }

  // The last "]" in [from, to] after which the rest after `stage` matches.
  size_t lastListCloseIn(Stage stage, size_t from, size_t to) {
    if (bits_) {
      const uint64_t* const rest = row(stage, kRestSets);
      const uint64_t* const closes = text(kCloses);
      return lastInTables(from, to, [rest, closes](size_t w) { return closes[w] & ahead(rest, w, 1); });
    }
    const size_t top = std::min(to, limit_);
    for (size_t p = top; from <= top; --p) {
      if (s_[p] == ']' && askRest(stage, p + 1)) {
        return p;
      }
      if (!step() || p == from) {
        break;
      }
    }
    return kNone;
  }

  // The last position in [from, to] whose bit is set in the words that
  // `wordOf` gives (sets of the tables), or kNone.
  template <typename WordOf>
  size_t lastInTables(size_t from, size_t to, WordOf wordOf) const {
    from = std::max(from, proto_);
    if (to < from || from - proto_ >= width_) {
      return kNone;
    }
    const size_t first = from - proto_;
    const size_t last = std::min(to - proto_, width_ - 1);
    for (size_t w = last >> 6;; --w) {
      uint64_t bits = wordOf(w);
      if (w == last >> 6 && (last & 63) != 63) {
        bits &= (uint64_t{2} << (last & 63)) - 1;
      }
      if (w == first >> 6) {
        bits &= ~uint64_t{0} << (first & 63);
      }
      if (bits != 0) {
        return proto_ + 64 * w + 63 - static_cast<size_t>(__builtin_clzll(bits));
      }
      if (w == first >> 6) {
        return kNone;
      }
    }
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
    return bits_ || spend(i - start) ? i : start;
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

  // The sets: the text's, where dotted addresses may start, the sets each
  // stage keeps (kRowLayout), then the scratch sets.
  uint64_t* text(TextSet set) const { return bits_ + static_cast<size_t>(set) * words_; }
  uint64_t* row(Stage stage, RowSet set) const {
    return bits_ + (kTextSets + 1 + kRowLayout.index[stage][set]) * words_;
  }
  uint64_t* scratch(unsigned set) const { return bits_ + (kTextSets + 1 + kRowLayout.sets + set) * words_; }
  // Where an address may start with three dotted parts.
  uint64_t* dottedStarts() const { return bits_ + kTextSets * words_; }
  bool has(const uint64_t* set, size_t p) const {
    const size_t q = p - proto_;
    return q < width_ && ((set[q >> 6] >> (q & 63)) & 1) != 0;
  }
  void add(uint64_t* set, size_t p) const { set[(p - proto_) >> 6] |= uint64_t{1} << ((p - proto_) & 63); }
  size_t usedWords() const { return words_ - 1; }

  // The sets of `count` (at most 8) characters, into bits `at` on.
  static void readEight(const unsigned char* chars, size_t count, unsigned at, uint64_t* sets) {
    constexpr uint64_t kLowBits = 0x0101010101010101;
    constexpr uint64_t kGather = 0x0102040810204080;  // bit 0 of byte j to bit 56 + j
    uint64_t low = 0;
    uint64_t high = 0;
    for (size_t j = 0; j < count; ++j) {
      const uint16_t of = kTextSetsOf.of[chars[j]];
      low |= uint64_t{static_cast<uint8_t>(of)} << (8 * j);
      high |= uint64_t{static_cast<uint8_t>(of >> 8)} << (8 * j);
    }
    for (unsigned set = 0; set < 8; ++set) {
      sets[set] |= ((((low >> set) & kLowBits) * kGather) >> 56) << at;
    }
    for (unsigned set = 8; set < kTextSets; ++set) {
      sets[set] |= ((((high >> (set - 8)) & kLowBits) * kGather) >> 56) << at;
    }
  }

#if defined(__SSE2__)
  // The sets of 64 characters into one word each: the same sets as
  // kTextSetsOf (bytes from 0x80 on compare as negative: in no range).
  void readSixtyFour(const unsigned char* chars, size_t w) const {
    __m128i v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 16 * k));
    }
    const auto bitsOf = [&v](auto bytesOf) {
      uint64_t bits = 0;
      for (int k = 0; k < 4; ++k) {
        bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(bytesOf(v[k])))} << (16 * k);
      }
      return bits;
    };
    const auto is = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
    const auto within = [](__m128i x, char low, char high) {
      return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(low - 1))),
                           _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    const auto one = [&](char c) { return bitsOf([&](__m128i x) { return is(x, c); }); };
    text(kBlanks)[w] = bitsOf([&](__m128i x) { return _mm_or_si128(is(x, ' '), within(x, '\t', '\r')); });
    const uint64_t digits = bitsOf([&](__m128i x) { return within(x, '0', '9'); });
    text(kDigits)[w] = digits;
    text(kWords)[w] =
        digits | one('_') | bitsOf([&](__m128i x) { return within(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 'z'); });
    text(kOnLine)[w] = ~one('\n');
    text(kCloses)[w] = one(']');
    text(kOpens)[w] = one('[');
    text(kColons)[w] = one(':');
    text(kBangs)[w] = one('!');
    text(kDollars)[w] = one('$');
    text(kArrowStarts)[w] = one('<') | one('-');
    text(kGreaters)[w] = one('>');
    text(kParens)[w] = one('(');
  }
#endif

  // The text's sets. With SSE2, 64 positions at a time by comparing bytes;
  // else (and for the last positions) eight at a time: each position's sets
  // as a byte per group of eight sets, gathered into bits by one
  // multiplication per set.
  void readText() {
    const auto* const chars = reinterpret_cast<const unsigned char*>(s_.data()) + proto_;
    for (size_t w = 0; w < words_; ++w) {
#if defined(__SSE2__)
      if (64 * w + 64 <= width_) {
        readSixtyFour(chars + 64 * w, w);
        continue;
      }
#endif
      uint64_t sets[kTextSets] = {};
      for (size_t q = 64 * w, end = std::min(width_, q + 64); q < end; q += 8) {
        readEight(chars + q, std::min<size_t>(8, end - q), static_cast<unsigned>(q & 63), sets);
      }
      for (unsigned set = 0; set < kTextSets; ++set) {
        text(static_cast<TextSet>(set))[w] = sets[set];
      }
    }
    // Where three dotted parts may start: at a digit, worked out once.
    uint64_t* const dotted = dottedStarts();
    for (size_t w = 0; w < words_; ++w) {
      dotted[w] = 0;
      for (uint64_t digits = text(kDigits)[w]; digits != 0; digits &= digits - 1) {
        const size_t i = proto_ + 64 * w + static_cast<size_t>(__builtin_ctzll(digits));
        if (dottedPrefix(i) != kNone) {
          add(dotted, i);
        }
      }
    }
  }

  // Fills `out` from its last word back: out = seeds | (through & (out >> 1)),
  // `seeds` and `through` given per word.
  template <typename Seeds, typename Through>
  void reachDownInto(uint64_t* out, Seeds seeds, Through through) {
    out[usedWords()] = 0;
    for (size_t w = usedWords(); w-- > 0;) {
      const uint64_t pass = through(w);
      out[w] = reachDown(seeds(w) | (pass & (out[w + 1] << 63)), pass);
    }
  }

  // The positions of the span in the word w.
  uint64_t spanWord(Span span, size_t w) const {
    const size_t from = span.from - proto_;
    const size_t to = span.to - proto_;
    const size_t first = 64 * w;
    if (to < first || from > first + 63) {
      return 0;
    }
    uint64_t mask = ~uint64_t{0};
    if (from > first) {
      mask &= ~uint64_t{0} << (from - first);
    }
    if (to < first + 63) {
      mask &= ~uint64_t{0} >> (63 - (to - first));
    }
    return mask;
  }

  // The non-blanks from which the element after `stage` and all after it
  // match, into `out`, from the next stage's sets near each position: what
  // elementFrom() answers once the next stage's table is filled.
  void elementStarts(Stage stage, uint64_t* out) {
    const size_t used = usedWords();
    const auto next = [this, stage](RowSet set) { return row(static_cast<Stage>(stage + 1), set); };
    const uint64_t* const words = text(kWords);
    const uint64_t* const bangs = text(kBangs);
    const uint64_t* const dollars = text(kDollars);
    const uint64_t* const opens = text(kOpens);
    uint64_t* const first = scratch(0);
    uint64_t* const second = scratch(1);
    first[used] = 0;
    second[used] = 0;
    out[used] = 0;
    switch (stage) {
      case kAfterProtocol:
      case kAfterArrow: {
        // ADDRESS, as addressEnd() reads it: from i (after a "!"), a word
        // run (after a "$"), three dotted parts, or a list.
        const uint64_t* const restInWord = next(kRestInWords);
        const uint64_t* const closes = next(kClosesOnLine);
        for (size_t w = 0; w < used; ++w) {
          first[w] = words[w] & ahead(restInWord, w, 1);
        }
        for (size_t w = 0; w < used; ++w) {
          second[w] = first[w] | (dollars[w] & ahead(first, w, 1)) | (opens[w] & ahead(closes, w, 1));
        }
        const uint64_t* const dotted = dottedStarts();
        for (size_t w = 0; w < used; ++w) {
          for (uint64_t starts = dotted[w]; starts != 0; starts &= starts - 1) {
            if (dottedAddressEnds(next(kRestSets), next(kRestInDigits),
                                  proto_ + 64 * w + static_cast<size_t>(__builtin_ctzll(starts)))) {
              second[w] |= starts & (~starts + 1);
            }
          }
        }
        break;
      }
      case kAfterSource:
      case kAfterDestination: {
        // PORT, as portEnd() reads it: from i (after a "!"), a word run
        // (after a ":", a "$" or both) that ends within its run or goes on
        // with a ":" and a run, or a list.
        const uint64_t* const restInWord = next(kRestInWords);
        const uint64_t* const afterColon = next(kRestAfterColons);
        const uint64_t* const closes = next(kClosesOnLine);
        const uint64_t* const colons = text(kColons);
        for (size_t w = 0; w < used; ++w) {
          first[w] = words[w] & (afterColon[w] | ahead(restInWord, w, 1));
        }
        for (size_t w = 0; w < used; ++w) {
          second[w] = first[w] | ((dollars[w] | colons[w]) & ahead(first, w, 1)) |
                      (colons[w] & ahead(dollars, w, 1) & ahead(first, w, 2)) | (opens[w] & ahead(closes, w, 1));
        }
        break;
      }
      case kAfterSourcePort: {
        // \s*(?:<>|->)
        const uint64_t* const rest = next(kRestSets);
        const uint64_t* const starts = text(kArrowStarts);
        const uint64_t* const greaters = text(kGreaters);
        for (size_t w = 0; w < used; ++w) {
          out[w] = starts[w] & ahead(greaters, w, 1) & ahead(rest, w, 2);
        }
        return;
      }
      case kAfterDestinationPort:
      case kStages: {
        // \s*\( and the options part
        const uint64_t* const parens = text(kParens);
        for (size_t w = 0; w < used; ++w) {
          out[w] = 0;
          for (uint64_t open = parens[w]; open != 0; open &= open - 1) {
            const size_t p = proto_ + 64 * w + static_cast<size_t>(__builtin_ctzll(open));
            if (lastReached(msgs_, p + 1) != kNone) {
              out[w] |= open & (~open + 1);
            }
          }
        }
        return;
      }
    }
    for (size_t w = 0; w < used; ++w) {
      out[w] = second[w] | (bangs[w] & ahead(second, w, 1));
    }
  }

  // The dotted forms of ADDRESS from i, three parts there: the last part of
  // 3, 2 or 1 digits, or with a prefix length after a "/".
  bool dottedAddressEnds(const uint64_t* rest, const uint64_t* restInDigits, size_t i) const {
    const size_t last = dottedPrefix(i);
    size_t digits = 0;
    while (digits < 4 && isDigit(at(last + digits))) {
      ++digits;
    }
    for (size_t end = last + 1; end <= last + std::min<size_t>(digits, 3); ++end) {
      if (has(rest, end)) {
        return true;
      }
    }
    const size_t prefix = last + digits + 1;
    return digits > 0 && digits <= 3 && at(last + digits) == '/' && prefix < limit_ && isDigit(s_[prefix]) &&
           has(restInDigits, prefix + 1);
  }

  // Fills the sets of `stage`: whether the rest matches, over `span` (a
  // blank takes the answer of the position after it; positions outside the
  // span are never asked, and are taken as no match), and the sets that
  // follow from it that the element before the stage reads, over every
  // position of the header.
  void fill(Stage stage, Span span) {
    uint64_t* const starts = scratch(2);
    elementStarts(stage, starts);
    const uint64_t* const blanks = text(kBlanks);
    uint64_t* const rest = row(stage, kRestSets);
    rest[usedWords()] = 0;
    for (size_t w = usedWords(); w-- > 0;) {
      const uint64_t inSpan = spanWord(span, w);
      const uint64_t pass = blanks[w] & inSpan;
      rest[w] = reachDown((starts[w] & ~blanks[w] & inSpan) | (pass & (rest[w + 1] << 63)), pass);
    }
    // Before the protocol stands no element; before the arrow and before
    // the destination, one that reads only kRestSets.
    if (stage == kAfterProtocol || stage == kAfterArrow) {
      return;
    }
    const uint64_t* const words = text(kWords);
    uint64_t* const restInWords = row(stage, kRestInWords);
    reachDownInto(
        restInWords, [&](size_t w) { return rest[w]; }, [&](size_t w) { return words[w]; });
    const uint64_t* const closes = text(kCloses);
    const uint64_t* const onLine = text(kOnLine);
    reachDownInto(
        row(stage, kClosesOnLine), [&](size_t w) { return closes[w] & ahead(rest, w, 1); },
        [&](size_t w) { return onLine[w]; });
    if (stage == kAfterSource || stage == kAfterDestination) {
      // after an address: its dotted form's prefix length
      const uint64_t* const digits = text(kDigits);
      reachDownInto(
          row(stage, kRestInDigits), [&](size_t w) { return rest[w]; }, [&](size_t w) { return digits[w]; });
    } else {
      // after a port: its word run going on after a ":"
      const uint64_t* const colons = text(kColons);
      reachDownInto(
          row(stage, kRestAfterColons), [&](size_t w) { return colons[w] & ahead(restInWords, w, 1); },
          [&](size_t w) { return words[w]; });
    }
  }

  // The tables of the header, last element first, each over the positions
  // the element before it may end at. False when the header cannot match.
  bool buildHeaderTables(std::unique_ptr<uint64_t[]>& memory, size_t& words) {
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
    words_ = (width_ + 63) / 64 + 1;
    const size_t sets = kTextSets + 1 + kRowLayout.sets + kScratchSets;
    if (words < sets * words_) {
      memory.reset(new uint64_t[sets * words_]);
      words = sets * words_;
    }
    bits_ = memory.get();
    readText();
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
    if (dportEnd == kNone || (!bits_ && steps_ == 0)) {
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
  static constexpr size_t kKeptTableWords = size_t{1} << 16;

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
  uint64_t* bits_ = nullptr;  // the tables, once filled: sets of words_ words
  size_t width_ = 0;           // positions they cover
  size_t words_ = 0;           // words per set, the zero word after them included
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
