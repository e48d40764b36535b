#include "webapi/request_bounds.h"

#include <utility>
#include <vector>

namespace KIVO::RequestBounds {
namespace {

size_t digits(unsigned long long value) {
  size_t count = 1;
  for (; value >= 10; value /= 10) {
    ++count;
  }
  return count;
}

// Bytes of the compact JSON text of a scalar.
size_t scalarBytes(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return 4;
    case Json::booleanValue:
      return value.asBool() ? 4 : 5;
    case Json::intValue: {
      const long long number = value.asLargestInt();
      return number < 0 ? 1 + digits(0ULL - static_cast<unsigned long long>(number))
                        : digits(static_cast<unsigned long long>(number));
    }
    case Json::uintValue:
      return digits(value.asLargestUInt());
    case Json::realValue:
      return 24;  // the longest form the writer gives a double
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      return static_cast<size_t>(end - begin) + 2;
    }
    default:
      return 0;
  }
}

}  // namespace

bool withinRequestBounds(const Json::Value& params, std::string& why) {
  // An explicit stack rather than recursion: the depth of what is walked is
  // what is being checked.
  std::vector<std::pair<const Json::Value*, size_t>> pending{{&params, 0}};
  size_t bytes = 0;
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->isArray() && !value->isObject()) {
      bytes += scalarBytes(*value);
    } else {
      if (depth + 1 > kMaxRequestDepth) {
        why = "nested deeper than " + std::to_string(kMaxRequestDepth) + " levels";
        return false;
      }
      // Brackets, commas between elements, and a member's quoted name and
      // colon.
      bytes += 2 + (value->empty() ? 0 : value->size() - 1);
      for (auto it = value->begin(); it != value->end(); ++it) {
        if (value->isObject()) {
          const char* end = nullptr;
          const char* name = it.memberName(&end);
          bytes += static_cast<size_t>(end - name) + 3;
        }
        pending.emplace_back(&*it, depth + 1);
        if (bytes > kMaxRequestBytes) {
          break;
        }
      }
    }
    if (bytes > kMaxRequestBytes) {
      why = "larger than " + std::to_string(kMaxRequestBytes) + " bytes";
      return false;
    }
  }
  return true;
}

}  // namespace KIVO::RequestBounds
