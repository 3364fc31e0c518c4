#pragma once
// The text of the bridge's two scripts, src/app/bridge/page.js and world.js,
// each one function expression that bridge_script() and
// bridge_world_script() call with their argument. Defined in the source the
// build generates from those files (tools/embed_bridge_scripts.cmake), so
// that the scripts themselves stay plain JavaScript, type-checked with the
// page.

#include <string_view>

namespace ostraval {

std::string_view bridge_page_text();
std::string_view bridge_world_text();

}  // namespace ostraval
