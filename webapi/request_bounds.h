#ifndef KIVOZEB_WEBAPI_REQUEST_BOUNDS_H
#define KIVOZEB_WEBAPI_REQUEST_BOUNDS_H

#include <json/json.h>

#include <cstddef>
#include <string>

// Bounds on a whole request, checked before a method does anything (before
// a write takes the update lock): a request beyond them answers 120 at
// once, instead of holding the lock and memory while it is worked through.
namespace KIVO::RequestBounds {

/// Largest request, in bytes of its compact JSON text. The largest real
/// request is a "set" that lists a policy for every signature of a ruleset:
/// for a ruleset of about 25,500 rules that is about 0.9 MiB (some 36 bytes
/// per {"sid":2000001,"action":"disabled"}), so this leaves room for a
/// ruleset four times that size.
inline constexpr size_t kMaxRequestBytes = 4u << 20;
/// Deepest nesting of arrays and objects. A "set" is 5 levels deep (the
/// parameters, the policy list, a classtype, its signature list, a
/// signature); nothing the web UI sends comes near this.
inline constexpr size_t kMaxRequestDepth = 32;

/// True when `params` stays within both bounds; otherwise false with the
/// reason in `why`. The walk stops at the first bound it crosses, so an
/// oversized request costs no more than reading the bound's worth of it.
/// The size counts the compact JSON text, escapes within strings as one
/// byte each.
bool withinRequestBounds(const Json::Value& params, std::string& why);

}  // namespace KIVO::RequestBounds

#endif
