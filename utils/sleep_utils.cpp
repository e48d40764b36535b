#include "utils/sleep_utils.h"

#include <unistd.h>

#include <utility>

namespace KIVO::IPS::Utils {

namespace {
Sleeper& installedSleeper() {
  static Sleeper sleeper;
  return sleeper;
}
}  // namespace

void sleepSeconds(unsigned seconds) {
  if (installedSleeper()) {
    installedSleeper()(seconds);
    return;
  }
  unsigned left = seconds;
  while (left > 0) {
    left = sleep(left);  // a signal may end the wait early: sleep the rest
  }
}

void setSleeper(Sleeper sleeper) { installedSleeper() = std::move(sleeper); }

}  // namespace KIVO::IPS::Utils
