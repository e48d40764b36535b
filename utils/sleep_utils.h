#ifndef KIVOZEB_UTILS_SLEEP_UTILS_H
#define KIVOZEB_UTILS_SLEEP_UTILS_H

#include <functional>

namespace KIVO::IPS::Utils {

/// Waits `seconds` seconds: the pauses between retries and while waiting
/// for another package to go away. Goes through the sleeper installed with
/// setSleeper(), or the real clock when none is.
void sleepSeconds(unsigned seconds);

/// Replaces the real wait (an empty function restores it). Tests install a
/// sleeper that only counts, so that waits of a minute take no time; a
/// forked child inherits the sleeper of its parent.
using Sleeper = std::function<void(unsigned seconds)>;
void setSleeper(Sleeper sleeper);

}  // namespace KIVO::IPS::Utils

#endif
