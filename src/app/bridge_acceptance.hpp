#pragma once
// Whether the window takes one message posted to the bridge's handler, apart
// from any toolkit: the window layer says what it saw (the view, the posted
// value, the address of the document the view shows) and this decides.
//
// Which frame a message comes from is not asked here: the handler exists only
// in the bridge's world of the main frame, so a subframe's script never
// reaches it. What is asked is which document the view shows: a message is
// taken only while that document is of the application's own origin, and
// only with the bridge's key.

#include <chrono>
#include <optional>
#include <string_view>

#include "app/bridge.hpp"
#include "app/call_book.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

// What the window layer saw of one posted message.
struct PostedMessage {
    bool view_alive = false;                  // the web view still exists
    std::optional<std::string_view> text;     // the posted value, when it is a text
    std::optional<std::string_view> page_uri;  // the address of the document the view shows, when it has one
};

// The call the message carries, or its refusal, whose text is said as a
// warning and never holds the key: "bridge message refused: not a text",
// "bridge message refused: the page is not the application's", or one of
// read_bridge_message's.
Result<BridgeCall> accept_bridge_message(const PostedMessage& message, std::string_view app_origin,
                                         std::string_view key);

// As above, for the window whose book of calls is `book`, at `now`: while
// the book answers no more questions (question_admissible), a question of
// the window layer's under the key (peek_bridge_question) is refused
// without being read further: as check_call_id_free refuses it when its id
// is in use, else as admit_question does. The origin is checked first, and
// anything else, or any question while the bound admits one, is read whole
// as above: a call of the page is never refused by this.
Result<BridgeCall> accept_bridge_message(const PostedMessage& message, std::string_view app_origin,
                                         std::string_view key, const CallBook& book,
                                         std::chrono::steady_clock::time_point now);

}  // namespace ostraval
