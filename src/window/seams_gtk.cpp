/*
 * Gives the window test host two hooks: one replaces the application's seams wholesale, the other
 * reads the bridge key.
 */
#include "window/seams_gtk.hpp"

#include <utility>

#include "window/application_gtk.hpp"

namespace ostraval {

void set_window_seams(Application& app, WindowSeams seams) { app.seams = std::move(seams); }

const std::string& window_test_bridge_key(const Application& app) { return app.channel->key; }

}  // namespace ostraval
