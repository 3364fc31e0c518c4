#pragma once
// A barrier at the edge of a thread or of a toolkit callback: whatever the
// work throws stops here, and its text goes to a handler that turns it into a
// reply or a warning line, instead of std::terminate ending the program.
//
//   guarded([&] { ... }, [&](std::string_view what) { err_line("[WARN] {}", what); });
//
// Errors are values everywhere else; this is only for what escapes anyway
// (an allocation failure, a throwing library call, an `.at()`).

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace ostraval {

// The text of the exception in flight: its what(), or a fixed text when it is
// not a std::exception. Only inside a catch block.
std::string current_exception_text();

// Runs `work()`; when it throws, calls `on_fault(text)`. A handler that
// throws in turn is ignored: nothing leaves a barrier.
template <class Work, class OnFault>
void guarded(Work&& work, OnFault&& on_fault) noexcept {
    try {
        std::forward<Work>(work)();
    } catch (...) {
        try {
            std::forward<OnFault>(on_fault)(std::string_view(current_exception_text()));
        } catch (...) {
        }
    }
}

}  // namespace ostraval
