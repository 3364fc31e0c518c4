#pragma once
// The namespace key behind container GUIDs.
//
// A container GUID is a keyed digest of a folder text; whoever knows the key
// can test guessed folder names against the GUIDs of a zero-custody output.
// The built-in default keeps GUIDs comparable between any two installations;
// a user who wants GUIDs that outsiders cannot recompute sets
// OSTRAVAL_CONTAINER_GUID_KEY to a text of their own (the same on every
// machine whose outputs are to be compared). The key is never printed, logged
// or written into any output.

#include <string>
#include <string_view>

#include "korvel/utils/digest.hpp"

namespace ostraval {

// The environment variable that replaces the default namespace key.
inline constexpr std::string_view kContainerGuidKeyEnv = "OSTRAVAL_CONTAINER_GUID_KEY";

// The namespace key in force: the variable's value when it is set and not
// empty, else the built-in default.
std::string container_guid_namespace_key();

// The HMAC key of container GUIDs: the SHA-256 of a namespace key (the key
// text itself never keys the HMAC).
Sha256Bytes container_guid_hmac_key(std::string_view namespace_key);

}  // namespace ostraval
