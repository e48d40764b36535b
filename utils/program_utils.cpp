#include "utils/program_utils.h"

#include "platform/klibc.h"
#include "utils/paths.h"

namespace KIVO::IPS::Utils {

int runSystemProgram(const char* program, const std::vector<std::string>& args) {
  const char* argv[4] = {nullptr, nullptr, nullptr, nullptr};
  for (size_t i = 0; i < args.size() && i < 4; ++i) {
    argv[i] = args[i].c_str();
  }
  const std::string path = resolvePath(program);
  return KLIBCExec(path.c_str(), argv[0], argv[1], argv[2], argv[3]);
}

}  // namespace KIVO::IPS::Utils
