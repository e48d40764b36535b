#include "sensor/restore_marker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "utils/file_utils.h"
#include "utils/ips_exception.h"
#include "utils/log.h"
#include "utils/paths.h"

namespace KIVO::IPS {

using Utils::FileUtils;
using Utils::resolvePath;

namespace {

// The restore marker's keys: the work folder, and whether live state was
// being changed ("yes") or only the archive checked ("no").
constexpr char kMarkerWork[] = "work";
constexpr char kMarkerChanging[] = "changing";

}  // namespace

RestoreMarker::RestoreMarker(const std::string& work) : path_(resolvePath(Paths::kRestoreMarker)), work_(work) {
  write("no");
}

RestoreMarker::~RestoreMarker() {
  if (!changing_) {
    finished();
  }
}

void RestoreMarker::changing() {
  write("yes");
  changing_ = true;
}

void RestoreMarker::finished() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    KIVO_LOG_ERR("Failed to remove %s, errno=[%d/%m]", path_.c_str(), errno);
  }
  changing_ = false;
}

void RestoreMarker::write(const char* changing) {
  FileUtils::WriteValues({{kMarkerWork, work_}, {kMarkerChanging, changing}}, path_);
}

namespace {

// Whether `path` names a work folder as the backup restore makes them, so that a
// damaged marker can never make the start remove anything else.
bool isWorkFolderPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos || path.find("/../") != std::string::npos) {
    return false;
  }
  const std::string name = path.substr(slash + 1);
  return name.size() == std::strlen("Ormsgard_XXXXXX") && name.compare(0, 9, "Ormsgard_") == 0 &&
         name.find_first_of("./") == std::string::npos;
}

}  // namespace

void finishInterruptedRestore() {
  const std::string marker = resolvePath(Paths::kRestoreMarker);
  struct stat status {};
  if (lstat(marker.c_str(), &status) != 0 && errno == ENOENT) {
    return;
  }
  std::map<std::string, std::string> values;
  try {
    values = FileUtils::ReadValues(marker);
  } catch (const std::exception& e) {
    // Unreadable: assume the worst, live state was being changed.
    KIVO_LOG_ERR("Failed to read %s: %s", marker.c_str(), e.what());
  }
  const bool changing = values[kMarkerChanging] != "no";
  KIVO_LOG_WARN("A backup restore was interrupted%s, finishing it", changing ? " while changing settings" : "");
  if (changing) {
    // The build that follows then rebuilds the rule files and re-patches
    // every stored policy, as after a database reset.
    const std::string built = resolvePath(Paths::kBuildSignatureDatabaseMarker);
    if (::unlink(built.c_str()) != 0 && errno != ENOENT) {
      KIVO_LOG_ERR("Failed to remove %s, errno=[%d/%m]", built.c_str(), errno);
      throw IPSSystemException("Failed to delete " + built);
    }
  }
  const std::string& work = values[kMarkerWork];
  if (isWorkFolderPath(work) && !FileUtils::RemoveAll(work.c_str())) {
    KIVO_LOG_ERR("Failed to remove folder %s", work.c_str());
    throw IPSSystemException("Failed to remove folder " + work);
  }
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    KIVO_LOG_ERR("Failed to remove %s, errno=[%d/%m]", marker.c_str(), errno);
    throw IPSSystemException("Failed to delete " + marker);
  }
}

}  // namespace KIVO::IPS
