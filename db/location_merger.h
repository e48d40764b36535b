#ifndef KIVOZEB_DB_LOCATION_MERGER_H
#define KIVOZEB_DB_LOCATION_MERGER_H

// Merging of the attack map's entries: one entry per (signature, address),
// found through an index so that the cost grows linearly with the rows.

#include <json/json.h>

#include <string>
#include <unordered_map>

namespace KIVO::IPS::detail {

// Merges map entries per (signature, address) through an index, keeping
// the order in which entries first appear. `List` is the output array: it
// offers size(), operator[](Json::ArrayIndex) and append(const Json::Value&)
// as Json::Value does.
template <typename List>
class LocationMerger {
 public:
  explicit LocationMerger(List& list) : list_(list) {}

  // True when an entry for the pair existed and took the count.
  bool merge(const std::string& signature, const std::string& ip, const Json::Value& count) {
    const auto found = index_.find(key(signature, ip));
    if (found == index_.end()) {
      return false;
    }
    Json::Value& entry = list_[found->second];
    entry["count"] = entry["count"].asInt64() + count.asInt64();
    return true;
  }

  void append(const std::string& signature, const std::string& ip, const Json::Value& entry) {
    index_.emplace(key(signature, ip), static_cast<Json::ArrayIndex>(list_.size()));
    list_.append(entry);
  }

 private:
  static std::string key(const std::string& signature, const std::string& ip) {
    std::string joined = signature;
    joined.push_back('\0');
    return joined + ip;
  }
  List& list_;
  std::unordered_map<std::string, Json::ArrayIndex> index_;
};

}  // namespace KIVO::IPS::detail

#endif
