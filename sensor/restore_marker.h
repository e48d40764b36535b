#ifndef KIVOZEB_SENSOR_RESTORE_MARKER_H
#define KIVOZEB_SENSOR_RESTORE_MARKER_H

#include <string>

namespace KIVO::IPS {

/// The marker of one backup restore under way (Paths::kRestoreMarker): it
/// names the restore's work folder and says whether live state is being
/// changed. Written by the constructor ("not changing yet"); rewritten by
/// changing() before the first change of live state; removed by finished(),
/// or by the destructor while nothing live was changed. A restore that stops
/// after it began changing leaves it for finishInterruptedRestore(). Write
/// failures throw (IPSFileException from the settings writer).
class RestoreMarker {
 public:
  explicit RestoreMarker(const std::string& work);
  ~RestoreMarker();
  RestoreMarker(const RestoreMarker&) = delete;
  RestoreMarker& operator=(const RestoreMarker&) = delete;

  void changing();
  void finished();

 private:
  void write(const char* changing);

  std::string path_;
  std::string work_;
  bool changing_ = false;
};

/// Finishes what an interrupted restore left behind, as found from the
/// restore marker: removes its work folder (which holds the subscription
/// code) and, when the restore had begun changing live state, the build
/// marker, so that the signature build that follows rebuilds the rule files
/// and gives every stored policy its copies again. Nothing to do without a
/// marker. The caller holds the update lock (the sensor's start worker calls
/// it before it builds signatures). Throws IPSSystemException when the build
/// marker, the work folder or the restore marker cannot be removed; the
/// restore marker then stays for the next start.
void finishInterruptedRestore();

}  // namespace KIVO::IPS

#endif
