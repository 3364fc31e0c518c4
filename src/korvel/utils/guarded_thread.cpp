#include "korvel/utils/guarded_thread.hpp"

namespace ostraval {

std::exception_ptr GuardedThread::join() noexcept {
    // join() throws only for a thread that is not joinable, which is checked,
    // or for a deadlock, which joining from the thread itself would be.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return fault_ ? *fault_ : nullptr;
}

}  // namespace ostraval
