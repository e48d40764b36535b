#ifndef KIVOZEB_SENSOR_ENGINE_COMMAND_H
#define KIVOZEB_SENSOR_ENGINE_COMMAND_H

#include <string>

namespace KIVO::IPS::EngineCommand {

/// Has the running engine reload its rule files in place, through its
/// command socket (Paths::kEngineCommandSocket; JSON messages, one a line):
/// the time of the detection engine in use is read, "reload-rules" waits
/// while the engine builds a new detection engine from the configuration
/// file and the rule files and swaps it in (the old one judges every packet
/// meanwhile, and no connection is lost), and the time is read again.
///
/// True only when that time moved: the engine then judges with rules read
/// from the files as they are now. False, with the reason in `why`, when the
/// socket cannot be reached or answers otherwise, when no answer comes
/// within `timeoutSeconds` (each), or when the engine kept its previous
/// detection engine (a reload that failed: the previous rules stay in
/// force). Never throws.
bool reloadRules(std::string& why, int timeoutSeconds = 120);

}  // namespace KIVO::IPS::EngineCommand

#endif
