/*
 * Looks up country and coordinates in a GeoIP City file. Opening tries the shared replacement
 * function first, under a mutex, and uses the library only when none is set. The wrapper owns the
 * library handle until destruction, so it cannot be copied.
 */
#include "db/geo_lookup.h"

#include <GeoIP.h>
#include <GeoIPCity.h>

#include <mutex>

namespace KIVO::IPS::Geo {
namespace {

class GeoIpCityDb : public LegacyCityDb {
 public:
  explicit GeoIpCityDb(GeoIP* handle) : handle_(handle) {}
  ~GeoIpCityDb() override { GeoIP_delete(handle_); }
  GeoIpCityDb(const GeoIpCityDb&) = delete;
  GeoIpCityDb& operator=(const GeoIpCityDb&) = delete;

  bool lookup(const std::string& ip, Location& out) override {
    GeoIPRecord* record = GeoIP_record_by_name(handle_, ip.c_str());
    if (record == nullptr) {
      return false;
    }
    // Copied out before the record is deleted, since its strings are freed with it.
    out.country = record->country_name != nullptr ? record->country_name : "";
    out.latitude = record->latitude;
    out.longitude = record->longitude;
    GeoIPRecord_delete(record);
    return true;
  }

 private:
  GeoIP* handle_;
};

std::mutex openerMutex;
LegacyCityDbOpener& customOpener() {
  static LegacyCityDbOpener opener;
  return opener;
}

}  // namespace

std::unique_ptr<LegacyCityDb> openLegacyCityDb(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(openerMutex);
    if (customOpener()) {
      // Runs with openerMutex still held, so the replacement must not call either function here
      // that locks it.
      return customOpener()(path);
    }
  }
  GeoIP* handle = GeoIP_open(path.c_str(), GEOIP_INDEX_CACHE);
  if (handle == nullptr) {
    return nullptr;
  }
  return std::make_unique<GeoIpCityDb>(handle);
}

void setLegacyCityDbOpener(LegacyCityDbOpener opener) {
  std::lock_guard<std::mutex> lock(openerMutex);
  customOpener() = std::move(opener);
}

}  // namespace KIVO::IPS::Geo
