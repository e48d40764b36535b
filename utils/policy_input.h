#ifndef KIVOZEB_UTILS_POLICY_INPUT_H
#define KIVOZEB_UTILS_POLICY_INPUT_H

#include <cstddef>
#include <string>

// What a user's policy may hold, wherever it comes from (a web API request,
// a caller of the policy engine, a backup archive) and wherever it goes (the
// policy tables, the rule files, the settings and backup files): one
// definition, so that a value one path accepts is never refused by another
// half-way through a change.
namespace KIVO::IPS::PolicyInput {

/// Sids of the ruleset end below this; generated rule copies are numbered
/// from it.
inline constexpr int kFirstCopySid = 4000000;
/// Longest comment the policy tables store, in characters as the database
/// counts them (the column size).
inline constexpr size_t kMaxCommentCharacters = 200;

/// A sid of the ruleset: 1 to kFirstCopySid - 1.
bool isRawSid(int sid);
/// "alert", "drop" or "disabled": what a signature or filter policy sets
/// (exact words: "Drop" is refused).
bool isSignatureAction(const std::string& action);
/// A signature action, or "unchange" (a policy that leaves the rule's own
/// action): what a stored signature or filter policy holds.
bool isPolicyAction(const std::string& action);
/// "enabled" or "disabled": the actions of a class policy.
bool isClassAction(const std::string& action);
/// Empty (any address), or dotted IPv4 (four decimal parts 0-255 without
/// blanks, signs or leading zeros) other than 0.0.0.0, which the policy
/// tables store as "any", so it would silently filter every address.
bool isPolicyAddress(const std::string& address);
/// Well-formed UTF-8 (no over-long form, surrogate or code point beyond
/// U+10FFFF) without control characters (U+0000 to U+001F, U+007F to
/// U+009F), at most kMaxCommentCharacters characters: a comment can neither
/// break the database's encoding nor add a line to a settings or backup
/// file. Quotes, backslashes and other punctuation are plain text.
bool isPolicyComment(const std::string& comment);

}  // namespace KIVO::IPS::PolicyInput

#endif
