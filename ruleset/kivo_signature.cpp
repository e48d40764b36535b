#include "ruleset/kivo_signature.h"

#include <exception>

#include "utils/ips_exception.h"
#include "utils/json_utils.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/string_utils.h"

namespace KIVO::IPS::Signature {
namespace {

struct ActionKey {
  const char* key;
  CustomAction action;
};

constexpr ActionKey kActionKeys[] = {
    {"default", CUSTOM_ACTION_DEFAULT}, {"ignore", CUSTOM_ACTION_IGNORE},
    {"alert", CUSTOM_ACTION_ALERT},     {"drop", CUSTOM_ACTION_DROP},
    {"purge", CUSTOM_ACTION_PURGE},
};

}  // namespace

KivoSignature::KivoSignature() {
  try {
    InitSidActionMap();
  } catch (const std::exception& e) {
    KIVO_LOG_ERR("Failed to init sid action map: %s", e.what());
  }
}

KivoSignature::~KivoSignature() = default;

CustomAction KivoSignature::GetSidCustomAction(int sid) const {
  const auto found = sidActions.find(sid);
  return found == sidActions.end() ? CUSTOM_ACTION_DEFAULT : found->second;
}

CustomAction KivoSignature::ConvertToCustomAction(const std::string& action) const {
  for (const ActionKey& entry : kActionKeys) {
    if (action == entry.key) {
      return entry.action;
    }
  }
  KIVO_LOG_ERR("Unknown string of action [%s].", action.c_str());
  return CUSTOM_ACTION_DEFAULT;
}

void KivoSignature::InitSidActionMap() {
  const std::string path = Utils::resolvePath(Paths::kCustomSignatureJson);
  Json::Value document;
  if (!Utils::fromFile(path, document)) {
    throw IPSFileException(Utils::StringUtils::format("Failed to read json from [%s].", path.c_str()));
  }
  if (!document.isObject() || !document.isMember("version") || !document["version"].isInt()) {
    throw IPSFileException(Utils::StringUtils::format("Unknwon signature json format [%s].",
                                                      Utils::toString(document).c_str()));
  }
  const int version = document["version"].asInt();
  if (version != 1) {
    throw IPSSystemException(Utils::StringUtils::format("Unknown signature version [%d].", version));
  }
  if (!document.isMember("sid") || !document["sid"].isObject()) {
    throw IPSFileException(Utils::StringUtils::format("Unknwon signature json format [%s].",
                                                      Utils::toString(document).c_str()));
  }
  InitSidActionMapV1(document["sid"]);
}

void KivoSignature::InitSidActionMapV1(const Json::Value& sidObject) {
  // getMemberNames() lists the names in ascending byte order; that order is
  // what decides a sid listed under several names.
  for (const std::string& name : sidObject.getMemberNames()) {
    const Json::Value& sids = sidObject[name];
    if (!sids.isArray()) {
      KIVO_LOG_ERR("Action [%s] must be array.", name.c_str());
      continue;
    }
    const CustomAction action = ConvertToCustomAction(name);
    for (const Json::Value& sid : sids) {
      sidActions[sid.asInt()] = action;
    }
  }
}

}  // namespace KIVO::IPS::Signature
