#include "app/bridge_acceptance.hpp"

#include "app/navigation.hpp"

namespace ostraval {

Result<BridgeCall> accept_bridge_message(const PostedMessage& message, std::string_view app_origin,
                                         std::string_view key) {
    if (!message.view_alive || !message.text) return fail("bridge message refused: not a text");
    if (!message.page_uri || url_origin(*message.page_uri) != app_origin) {
        return fail("bridge message refused: the page is not the application's");
    }
    return read_bridge_message(*message.text, key);
}

}  // namespace ostraval
