/*
 * Rethrows the exception in flight to read its text, with fixed texts for out-of-memory and
 * unknown types.
 */
#include "korvel/utils/barrier.hpp"

#include <new>

namespace ostraval {

std::string current_exception_text() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of an unknown type";
    }
}

}  // namespace ostraval
