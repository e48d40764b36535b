#ifndef KIVOZEB_DB_GEO_LOOKUP_H
#define KIVOZEB_DB_GEO_LOOKUP_H

#include <functional>
#include <memory>
#include <string>

// Access to the legacy City location database (the GeoIP library), behind
// one small interface so that the dashboard's legacy path can be exercised
// without such a file.
namespace KIVO::IPS::Geo {

struct Location {
  std::string country;  // English country name, "" when the record has none
  double latitude = 0;
  double longitude = 0;
};

/// A legacy City database opened for one call; closed when destroyed.
class LegacyCityDb {
 public:
  virtual ~LegacyCityDb() = default;
  /// The record of a dotted IPv4 address; false when there is none.
  virtual bool lookup(const std::string& ip, Location& out) = 0;
};

/// Opens `path` with the GeoIP library (index cached in memory); null when
/// it cannot be opened.
std::unique_ptr<LegacyCityDb> openLegacyCityDb(const std::string& path);

/// Replaces how openLegacyCityDb opens a database (tests); an empty
/// function restores the GeoIP library.
using LegacyCityDbOpener = std::function<std::unique_ptr<LegacyCityDb>(const std::string& path)>;
void setLegacyCityDbOpener(LegacyCityDbOpener opener);

}  // namespace KIVO::IPS::Geo

#endif
