/*
 * Evaluates the address expressions of rule headers as sets: exact IPv4 intervals plus a coarse
 * none, some or all for IPv6. The recursive evaluate() parses the text, looks up variables and
 * combines partial results with unite() and subtract(); the public queries inspect the set it
 * returns. An expression that cannot be read travels up as nullopt, and each query turns that into
 * its cautious answer. The variable table is filled at construction and only read afterwards.
 */
#include "signature/address_space.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>

#include "config/settings_config.h"
#include "utils/log.h"
#include "utils/time_utils.h"

namespace KIVO::IPS::Signature {

namespace {

// Levels 0 to 32 are evaluated and deeper ones count as unreadable, so a variable that refers to
// itself ends in nullopt instead of endless recursion.
constexpr int kMaxDepth = 32;
constexpr uint64_t kLastIPv4 = 0xFFFFFFFFull;

std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) {
    return "";
  }
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string upper(std::string text) {
  // The unsigned char parameter matters: std::toupper is undefined for negative values other than
  // EOF, which a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The members of a list body, split at the commas outside nested lists;
// nullopt when the brackets do not balance.
std::optional<std::vector<std::string>> members(const std::string& body) {
  std::vector<std::string> items;
  int depth = 0;
  std::string current;
  for (const char c : body) {
    if (c == ',' && depth == 0) {
      items.push_back(trim(current));
      current.clear();
      continue;
    }
    // Brackets stay in the item's text, so "a,[b,c],!d" gives "a", "[b,c]" and "!d", and the
    // nested list is split when it is evaluated itself.
    depth += c == '[' ? 1 : c == ']' ? -1 : 0;
    if (depth < 0) {
      return std::nullopt;
    }
    current += c;
  }
  if (depth != 0) {
    return std::nullopt;
  }
  // The last item is added even when empty: "a," gives "a" and "", and an empty body gives one
  // empty item. evaluate() refuses a list with such an item.
  items.push_back(trim(current));
  return items;
}

// Widened to 64 bits so that one past the last IPv4 address, or the size of a /0 network, can be
// computed without wrapping to zero.
std::optional<uint64_t> ipv4(const std::string& text) {
  if (!Utils::isValidIPv4(text)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(Utils::ipv4ToInt(text));
}

}  // namespace

AddressSpace::AddressSpace(const std::map<std::string, std::string>& variables) {
  for (const auto& [name, value] : variables) {
    // Names that differ only in case fall together here, and the one that sorts later in
    // `variables` wins.
    variables_[upper(name)] = value;
  }
}

AddressSpace AddressSpace::fromEngineVariables() {
  VarConfig config;
  Json::Value values;
  if (!config.get(values) || !values.isObject()) {
    KIVO_LOG_WARN("Cannot read the engine variables: address groups are not evaluated");
    // With no variables, an expression that needs one is unreadable, while literal addresses still
    // evaluate.
    return AddressSpace();
  }
  std::map<std::string, std::string> variables;
  for (const std::string& name : values.getMemberNames()) {
    if (values[name].isString()) {
      variables[name] = values[name].asString();
    }
  }
  return AddressSpace(variables);
}

AddressSpace::Set AddressSpace::everything() {
  Set set;
  set.four.emplace_back(0, kLastIPv4);
  set.six = Six::All;
  return set;
}

bool AddressSpace::isEverything(const Set& set) {
  return set.six == Six::All && set.four.size() == 1 && set.four[0].first == 0 && set.four[0].second == kLastIPv4;
}

AddressSpace::Set AddressSpace::unite(const Set& a, const Set& b) {
  Set result;
  std::vector<std::pair<uint64_t, uint64_t>> all = a.four;
  all.insert(all.end(), b.four.begin(), b.four.end());
  std::sort(all.begin(), all.end());
  for (const auto& range : all) {
    // The + 1 also joins adjacent ranges: 1-5, 6-9 and 20-30 become 1-9 and 20-30. Sorting first
    // means that only the last result range can touch the next one.
    if (!result.four.empty() && range.first <= result.four.back().second + 1) {
      result.four.back().second = std::max(result.four.back().second, range.second);
    } else {
      result.four.push_back(range);
    }
  }
  result.six = (a.six == Six::All || b.six == Six::All)     ? Six::All
               : (a.six == Six::Some || b.six == Six::Some) ? Six::Some
                                                             : Six::None;
  return result;
}

// Needs the ranges of `b` sorted and disjoint, because each cut moves the start of the remaining
// range upwards. Taking 12-14 and 18-30 from 10-20 emits 10-11, moves the start to 15, emits 15-17
// and stops with nothing left over.
AddressSpace::Set AddressSpace::subtract(const Set& a, const Set& b) {
  Set result;
  for (auto range : a.four) {
    bool left = true;
    for (const auto& cut : b.four) {
      if (cut.second < range.first || cut.first > range.second) {
        continue;
      }
      if (cut.first > range.first) {
        result.four.emplace_back(range.first, cut.first - 1);
      }
      if (cut.second >= range.second) {
        left = false;
        break;
      }
      range.first = cut.second + 1;
    }
    if (left) {
      result.four.push_back(range);
    }
  }
  // IPv6 is only known as none, some or all: "some minus some" may leave
  // some, so it is never taken for nothing.
  if (b.six == Six::All || a.six == Six::None) {
    result.six = Six::None;
  } else if (b.six == Six::None) {
    result.six = a.six;
  } else {
    result.six = Six::Some;
  }
  return result;
}

std::optional<std::string> AddressSpace::variable(const std::string& name) const {
  const auto found = variables_.find(upper(name));
  if (found == variables_.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<AddressSpace::Set> AddressSpace::evaluate(const std::string& text, int depth) const {
  const std::string expression = trim(text);
  if (depth > kMaxDepth || expression.empty()) {
    return std::nullopt;
  }
  if (expression[0] == '!') {
    const auto negated = evaluate(expression.substr(1), depth + 1);
    if (!negated) {
      return std::nullopt;
    }
    return subtract(everything(), *negated);
  }
  if (expression[0] == '[') {
    // Also refuses a lone "[", so the length minus two below cannot wrap around. Text such as
    // "[a],[b]" passes here but fails in members(), where the depth drops below zero.
    if (expression.back() != ']') {
      return std::nullopt;
    }
    const auto items = members(expression.substr(1, expression.size() - 2));
    if (!items) {
      return std::nullopt;
    }
    Set plain;
    Set negated;
    bool anyPlain = false;
    for (const std::string& item : *items) {
      if (item.empty()) {
        return std::nullopt;
      }
      // Negated items are collected without their "!" and subtracted once at the end, so their
      // position in the list does not matter. Evaluating them with the "!" would add their
      // complement to the union instead.
      const bool negation = item[0] == '!';
      const auto value = evaluate(negation ? item.substr(1) : item, depth + 1);
      if (!value) {
        return std::nullopt;
      }
      if (negation) {
        negated = unite(negated, *value);
      } else {
        plain = unite(plain, *value);
        anyPlain = true;
      }
    }
    return subtract(anyPlain ? plain : everything(), negated);
  }
  if (expression[0] == '$') {
    const auto value = variable(expression.substr(1));
    if (!value) {
      return std::nullopt;
    }
    // The value is a full expression of its own and may name further variables; the raised depth
    // bounds such chains.
    return evaluate(*value, depth + 1);
  }
  if (expression == "any") {
    return everything();
  }
  Set set;
  // Whatever contains a colon counts as some IPv6 without further checks, even "::/0".
  if (expression.find(':') != std::string::npos) {
    set.six = Six::Some;
    return set;
  }
  const size_t slash = expression.find('/');
  const size_t dash = expression.find('-');
  if (dash != std::string::npos) {
    const auto first = ipv4(expression.substr(0, dash));
    const auto last = ipv4(expression.substr(dash + 1));
    if (!first || !last || *first > *last) {
      return std::nullopt;
    }
    set.four.emplace_back(*first, *last);
    return set;
  }
  // Without a slash, `slash` is npos and substr() takes the whole expression.
  const auto network = ipv4(expression.substr(0, slash));
  if (!network) {
    return std::nullopt;
  }
  if (slash == std::string::npos) {
    set.four.emplace_back(*network, *network);
    return set;
  }
  const std::string length = expression.substr(slash + 1);
  // At most two digits reach std::stoi, so it can neither throw nor overflow.
  if (length.empty() || length.size() > 2 || length.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(length) > 32) {
    return std::nullopt;
  }
  const int bits = std::stoi(length);
  const uint64_t size = uint64_t{1} << (32 - bits);
  const uint64_t first = *network & ~(size - 1);
  set.four.emplace_back(first, first + size - 1);
  return set;
}

bool AddressSpace::matchesNothing(const std::string& expression) const {
  const auto set = evaluate(expression, 0);
  return set && set->four.empty() && set->six == Six::None;
}

bool AddressSpace::disjoint(const std::string& a, const std::string& b) const {
  const auto first = evaluate(a, 0);
  const auto second = evaluate(b, 0);
  if (!first || !second) {
    return false;
  }
  const Set common = subtract(*first, subtract(everything(), *second));
  return common.four.empty() && common.six == Six::None;
}

std::optional<bool> AddressSpace::contains(const std::string& expression, uint32_t address) const {
  const auto set = evaluate(expression, 0);
  if (!set) {
    return std::nullopt;
  }
  for (const auto& range : set->four) {
    if (range.first <= address && address <= range.second) {
      return true;
    }
  }
  return false;
}

// Looks only at the text given, not at the values of the variables it names.
bool AddressSpace::usesVariables(const std::string& expression) {
  return expression.find('$') != std::string::npos;
}

std::string AddressSpace::within(const std::string& address, const std::string& side, bool& empty) const {
  empty = false;
  const std::string rule = trim(side);
  if (rule == "any") {
    return address;
  }
  const auto number = ipv4(address);
  const auto set = evaluate(rule, 0);
  // When the address or the side cannot be read, this block is skipped: `empty` stays false and
  // the restriction is written out as text below.
  if (number && set) {
    bool inside = false;
    for (const auto& range : set->four) {
      inside = inside || (range.first <= *number && *number <= range.second);
    }
    if (!inside) {
      empty = true;
      return address;
    }
    if (isEverything(*set) || !usesVariables(rule)) {
      return address;
    }
  }
  // The complement of the side: what a leading negation negates, a
  // variable's value that is a negation, else everything but the side.
  std::string complement;
  // "!$A" gives "[address,!$A]", and so does "$B" when its value is "!$A".
  if (rule[0] == '!') {
    complement = trim(rule.substr(1));
  } else if (rule[0] == '$') {
    const auto value = variable(rule.substr(1));
    if (value && !trim(*value).empty() && trim(*value)[0] == '!') {
      complement = trim(trim(*value).substr(1));
    }
  }
  if (complement.empty()) {
    // A plain "$A" has no ready complement, so the result is "[address,![any,!$A]]": the address
    // minus everything outside $A.
    complement = "[any,!" + rule + "]";
  }
  return "[" + address + ",!" + complement + "]";
}

}  // namespace KIVO::IPS::Signature
