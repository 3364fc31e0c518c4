/*
 * Assembles the fixed application context from built-in defaults, the embedded assets and icon,
 * and the permission table, marking a development build only when OSTRAVAL_DEV_BUILD is defined at
 * compile time.
 */
#include "app/app_config.hpp"

namespace ostraval {

AppContext build_app_context() {
    AppConfig config;
#ifdef OSTRAVAL_DEV_BUILD
    config.dev_build = true;
#endif
    return AppContext{
        .config = std::move(config),
        .assets = embedded_asset_table(),
        .window_icon = embedded_window_icon(),
        .package = PackageInfo{},
        .permissions = application_permissions(),
    };
}

}  // namespace ostraval
