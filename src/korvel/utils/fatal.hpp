#pragma once
// The end of the process on an error nothing can recover from: the message
// and the place it arose go to standard error, then the process aborts at
// once, without unwinding and without clean-up.

#include <source_location>
#include <string_view>

namespace ostraval {

[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace ostraval
