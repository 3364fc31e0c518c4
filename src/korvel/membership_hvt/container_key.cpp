#include "korvel/membership_hvt/container_key.hpp"

#include <cstdlib>

namespace ostraval {
namespace {

// The one place the default lives. Changing it changes every container GUID.
constexpr std::string_view kDefaultContainerGuidKey = "OSTRAVAL-CONTAINER-GUID-NAMESPACE-1";
static_assert(kDefaultContainerGuidKey.size() == 35);

}  // namespace

std::string container_guid_namespace_key() {
    const std::string name(kContainerGuidKeyEnv);
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return value;
    return std::string(kDefaultContainerGuidKey);
}

Sha256Bytes container_guid_hmac_key(std::string_view namespace_key) { return sha256_bytes(namespace_key); }

}  // namespace ostraval
