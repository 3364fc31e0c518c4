/*
 * Decides whether one posted bridge message is taken. check_sender refuses a message that is not a
 * text from a live view, or whose page is not of the application's origin; what passes is read
 * under the key by read_bridge_message. The overload with a book also asks the question bound
 * first. While the bound refuses, a message that peeks as a window-layer question is refused
 * without a full read; anything else is read whole.
 */
#include "app/bridge_acceptance.hpp"

#include "app/navigation.hpp"

namespace ostraval {

namespace {

Status check_sender(const PostedMessage& message, std::string_view app_origin) {
    if (!message.view_alive || !message.text) return fail("bridge message refused: not a text");
    if (!message.page_uri || url_origin(*message.page_uri) != app_origin) {
        return fail("bridge message refused: the page is not the application's");
    }
    return {};
}

}  // namespace

Result<BridgeCall> accept_bridge_message(const PostedMessage& message, std::string_view app_origin,
                                         std::string_view key) {
    TRY(check_sender(message, app_origin));
    return read_bridge_message(*message.text, key);
}

Result<BridgeCall> accept_bridge_message(const PostedMessage& message, std::string_view app_origin,
                                         std::string_view key, const CallBook& book,
                                         std::chrono::steady_clock::time_point now) {
    TRY(check_sender(message, app_origin));
    // The bound's state first, which costs nothing: while it admits a
    // question, no message is looked at twice.
    if (const Status admissible = question_admissible(book, now); !admissible) {
        if (const auto id = peek_bridge_question(*message.text, key)) {
            // The id check comes before the bound's refusal, so a question under a booked call's
            // id is refused as an id in use.
            TRY(check_call_id_free(book, *id));
            return std::unexpected(admissible.error());
        }
    }
    return read_bridge_message(*message.text, key);
}

}  // namespace ostraval
