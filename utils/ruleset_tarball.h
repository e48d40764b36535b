#ifndef KIVOZEB_UTILS_RULESET_TARBALL_H
#define KIVOZEB_UTILS_RULESET_TARBALL_H

#include <string>

namespace KIVO::IPS::Utils {

/// The one top folder of a ruleset tarball, as the vendor lays it out.
inline constexpr char kRulesetTopFolder[] = "rules";

/// Whether the gzip-compressed tarball at `tarball` (a resolved path) may be
/// extracted as a ruleset, judged without extracting anything: tar must list
/// it to the end with exit status 0, it must hold at least one member, every
/// member name must be the top folder "rules" or a path below it (never
/// absolute, never climbing with ".."), and every member must be a regular
/// file or a folder (a link, device or other special member could make the
/// extraction write elsewhere). Each refusal is logged.
bool isRulesetTarballSound(const std::string& tarball);

}  // namespace KIVO::IPS::Utils

#endif
