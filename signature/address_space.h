#ifndef KIVOZEB_SIGNATURE_ADDRESS_SPACE_H
#define KIVOZEB_SIGNATURE_ADDRESS_SPACE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KIVO::IPS::Signature {

/// What the engine makes of the address part of a rule header, so that the
/// generated copies never widen a rule and never hold an address group the
/// engine refuses ("no addresses left"). An expression is "any", a dotted
/// IPv4 address (optionally "/len" or "-last"), an IPv6 address or network
/// (kept only as "some IPv6"), a variable "$NAME" (read from the engine's
/// address variables), a bracketed list, or any of them negated with "!".
/// A list is the union of its plain members (all addresses when it has
/// none) minus the union of its negated members.
class AddressSpace {
 public:
  /// `variables` maps variable names (upper or lower case, without "$") to
  /// their expressions.
  explicit AddressSpace(const std::map<std::string, std::string>& variables = {});
  /// The address variables the engine configuration is generated with
  /// ("var.conf", or its defaults); none when they cannot be read.
  static AddressSpace fromEngineVariables();

  /// True only when the expression certainly holds no address (an
  /// expression it cannot read is taken to hold some).
  bool matchesNothing(const std::string& expression) const;
  /// True only when the two expressions certainly share no address.
  bool disjoint(const std::string& a, const std::string& b) const;
  /// Whether the expression holds the IPv4 address; nullopt when the
  /// expression cannot be read.
  std::optional<bool> contains(const std::string& expression, uint32_t address) const;

  /// The part of a rule side `side` that is the single IPv4 `address`, as
  /// header text: the address itself when the side is "any", a literal
  /// side that holds it, or a side that holds everything; "[address,!C]"
  /// with C the side's complement when the side uses variables (so the
  /// copy follows later changes of the variables).
  /// `empty` is set when nothing is left (the address lies outside the
  /// side, as far as the variables tell); the text is then the address.
  std::string within(const std::string& address, const std::string& side, bool& empty) const;

 private:
  // An IPv4 set as sorted disjoint closed intervals, and whether it holds
  // no IPv6, some or all of it.
  enum class Six { None, Some, All };
  struct Set {
    std::vector<std::pair<uint64_t, uint64_t>> four;
    Six six = Six::None;
  };
  static Set everything();
  static Set unite(const Set& a, const Set& b);
  static Set subtract(const Set& a, const Set& b);
  static bool isEverything(const Set& set);
  std::optional<Set> evaluate(const std::string& expression, int depth) const;
  std::optional<std::string> variable(const std::string& name) const;
  static bool usesVariables(const std::string& expression);

  std::map<std::string, std::string> variables_;  // names in upper case
};

}  // namespace KIVO::IPS::Signature

#endif
