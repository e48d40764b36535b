/*
 * Answers whether the router is in bridge mode from a JSON file read at each call; the constructor
 * keeps nothing. A file that cannot be read means no bridge mode, while malformed content or a
 * forced failure throws std::runtime_error, so callers must be ready for both.
 */
#include "platform/topology.h"

#include <json/json.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/recorder.h"
#include "platform/standin_files.h"

namespace kivo::net {

Topology::Topology(std::shared_ptr<FileIO> /*files*/) {}

bool Topology::IsBridgeMode() const {
  platform::detail::record("Topology::IsBridgeMode", {});
  if (platform::detail::shouldFail("Topology::IsBridgeMode")) {
    throw std::runtime_error("Topology::IsBridgeMode failed");
  }
  const std::string path =
      platform::detail::rootedPath(std::string(platform::detail::kStandInStateDir) + "/topology.json");
  std::string text;
  if (!platform::detail::readTextFile(path, text)) {
    return false;  // no topology state: the router routes
  }
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    throw std::runtime_error("bad topology state in " + path);
  }
  // A missing key reads as null, so it gives the same answer as an explicit null: false.
  const Json::Value& mode = root["bridge_mode"];
  if (mode.isNull()) {
    return false;
  }
  // No conversion is made: 1 or "true" throws.
  if (!mode.isBool()) {
    throw std::runtime_error("bad topology state in " + path);
  }
  return mode.asBool();
}

}  // namespace kivo::net
