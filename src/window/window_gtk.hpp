#pragma once
// The GTK and WebKitGTK side of the window host (app/window_host.hpp). What a
// test may replace in it is in window/seams_gtk.hpp.

#include "app/window_host.hpp"
