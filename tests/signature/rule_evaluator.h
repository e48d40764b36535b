#ifndef KIVOZEB_TESTS_SIGNATURE_RULE_EVALUATOR_H
#define KIVOZEB_TESTS_SIGNATURE_RULE_EVALUATOR_H

// A small model of how the engine reads the address part of a rule header,
// used to check which generated lines fire for a (source, destination)
// pair. An expression is "any", a dotted IPv4 address, an address with a
// prefix length, a variable ($NAME, standing for its value), a bracketed
// list of expressions, or any of these negated with "!". A list holds an
// address when one of its plain members does (or it has no plain member)
// and none of its negated members does.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/rule_info.h"

namespace kivozeb::test {

/// The address as a 32-bit number; throws std::invalid_argument for text
/// that is not four decimal parts 0-255.
inline uint32_t ipv4Number(const std::string& text) {
  uint32_t value = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t end = part < 3 ? text.find('.', pos) : text.size();
    if (end == std::string::npos || end == pos || end - pos > 3 ||
        text.find_first_not_of("0123456789", pos) < end) {
      throw std::invalid_argument("not an IPv4 address: " + text);
    }
    const unsigned long number = std::stoul(text.substr(pos, end - pos));
    if (number > 255) {
      throw std::invalid_argument("not an IPv4 address: " + text);
    }
    value = (value << 8) | static_cast<uint32_t>(number);
    pos = end + 1;
  }
  return value;
}

class AddressEvaluator {
 public:
  /// `variables` maps names without "$" to their expressions.
  explicit AddressEvaluator(std::map<std::string, std::string> variables) : variables_(std::move(variables)) {}

  /// Whether the expression holds the address. Throws std::invalid_argument
  /// for an expression it cannot read.
  bool contains(const std::string& expression, uint32_t address) const {
    return evaluate(trim(expression), address, 0);
  }

 private:
  static std::string trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) {
      return "";
    }
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
  }

  // The members of a list body, split at the commas outside nested lists.
  static std::vector<std::string> members(const std::string& body) {
    std::vector<std::string> items;
    int depth = 0;
    std::string current;
    for (char c : body) {
      if (c == ',' && depth == 0) {
        items.push_back(trim(current));
        current.clear();
        continue;
      }
      depth += c == '[' ? 1 : c == ']' ? -1 : 0;
      if (depth < 0) {
        throw std::invalid_argument("unbalanced list: " + body);
      }
      current += c;
    }
    if (depth != 0) {
      throw std::invalid_argument("unbalanced list: " + body);
    }
    items.push_back(trim(current));
    return items;
  }

  bool evaluate(const std::string& expression, uint32_t address, int depth) const {
    if (depth > 32 || expression.empty()) {
      throw std::invalid_argument("cannot read address expression: " + expression);
    }
    if (expression[0] == '!') {
      return !evaluate(trim(expression.substr(1)), address, depth + 1);
    }
    if (expression[0] == '[') {
      if (expression.back() != ']') {
        throw std::invalid_argument("unterminated list: " + expression);
      }
      bool anyPlain = false;
      bool inPlain = false;
      for (const std::string& member : members(expression.substr(1, expression.size() - 2))) {
        if (member.empty()) {
          throw std::invalid_argument("empty list member: " + expression);
        }
        if (member[0] == '!') {
          if (evaluate(trim(member.substr(1)), address, depth + 1)) {
            return false;
          }
          continue;
        }
        anyPlain = true;
        inPlain = inPlain || evaluate(member, address, depth + 1);
      }
      return !anyPlain || inPlain;
    }
    if (expression[0] == '$') {
      const auto found = variables_.find(expression.substr(1));
      if (found == variables_.end()) {
        throw std::invalid_argument("unknown variable: " + expression);
      }
      return evaluate(trim(found->second), address, depth + 1);
    }
    if (expression == "any") {
      return true;
    }
    const size_t slash = expression.find('/');
    const uint32_t network = ipv4Number(expression.substr(0, slash));
    if (slash == std::string::npos) {
      return network == address;
    }
    const std::string lengthText = expression.substr(slash + 1);
    if (lengthText.empty() || lengthText.size() > 2 || lengthText.find_first_not_of("0123456789") != std::string::npos) {
      throw std::invalid_argument("bad prefix length: " + expression);
    }
    const int length = std::stoi(lengthText);
    if (length > 32) {
      throw std::invalid_argument("bad prefix length: " + expression);
    }
    const uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
    return (network & mask) == (address & mask);
  }

  std::map<std::string, std::string> variables_;
};

/// The rule lines (active or not) that fire for a packet from `source` to
/// `destination`: active lines whose source and destination expressions
/// hold the addresses.
inline std::vector<KIVO::IPS::_rule_info> firingLines(const std::vector<KIVO::IPS::_rule_info>& lines,
                                                       const AddressEvaluator& evaluator, uint32_t source,
                                                       uint32_t destination) {
  std::vector<KIVO::IPS::_rule_info> firing;
  for (const KIVO::IPS::_rule_info& line : lines) {
    if (line.state == KIVO::IPS::RULE_STATE_ACTIVE && evaluator.contains(line.ip_src, source) &&
        evaluator.contains(line.ip_dst, destination)) {
      firing.push_back(line);
    }
  }
  return firing;
}

}  // namespace kivozeb::test

#endif
