/*
 * Lists modems by stripping the suffix from the file names in one folder, and looks one up by
 * adding it back and returning that file's text unparsed; both calls are recorded before a forced
 * failure can end them.
 */
#include "platform/usbmodem.h"

#include <sys/stat.h>

#include "platform/recorder.h"
#include "platform/standin_files.h"

namespace kivowireless::usbmodem_ui {
namespace {

constexpr char kSuffix[] = ".json";

std::string modemFolder() {
  return kivo::platform::detail::rootedPath(std::string(kivo::platform::detail::kStandInStateDir) + "/usbmodem");
}

bool endsWithSuffix(const std::string& name) {
  const std::string suffix(kSuffix);
  // Strictly longer, so a file named just .json is not listed: its identifier would be empty,
  // which GetUSBModem refuses.
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int GetUSBModemList(std::vector<std::string>& ids) {
  kivo::platform::detail::record("GetUSBModemList", {});
  if (kivo::platform::detail::shouldFail("GetUSBModemList")) {
    return -1;
  }
  // A forced failure returns before this and leaves the caller's list untouched; a missing or
  // unreadable folder leaves it empty.
  ids.clear();
  const std::string folder = modemFolder();
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) {
    return 0;  // no folder: no modem
  }
  std::vector<std::string> names;
  if (!kivo::platform::detail::listFolder(folder, names)) {
    return -1;
  }
  for (const std::string& name : names) {
    if (endsWithSuffix(name)) {
      ids.push_back(name.substr(0, name.size() - std::string(kSuffix).size()));
    }
  }
  return static_cast<int>(ids.size());
}

std::string GetUSBModem(const std::string& id) {
  kivo::platform::detail::record("GetUSBModem", {id});
  // Refusing a slash keeps the lookup to names directly inside the folder.
  if (kivo::platform::detail::shouldFail("GetUSBModem") || id.empty() || id.find('/') != std::string::npos) {
    return "";
  }
  std::string text;
  if (!kivo::platform::detail::readTextFile(modemFolder() + "/" + id + kSuffix, text)) {
    return "";
  }
  return text;
}

}  // namespace kivowireless::usbmodem_ui
