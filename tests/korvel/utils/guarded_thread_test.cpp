#include "korvel/utils/guarded_thread.hpp"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

namespace ostraval {
namespace {

// What the body throws waits for the joining thread; the program goes on.
TEST(GuardedThread, TheBodysFaultGoesToTheThreadThatJoins) {
    auto thread = GuardedThread::start([] { throw std::runtime_error("the disk went away"); });
    ASSERT_TRUE(thread) << thread.error().full();
    const std::exception_ptr fault = thread->join();
    ASSERT_TRUE(fault);
    EXPECT_THROW(std::rethrow_exception(fault), std::runtime_error);
    EXPECT_TRUE(thread->join()) << "asked again";

    auto fine = GuardedThread::start([] {});
    ASSERT_TRUE(fine);
    EXPECT_FALSE(fine->join());
    EXPECT_FALSE(GuardedThread().join());
}

// A thread that is dropped is asked to stop and joined, whatever the path.
TEST(GuardedThread, DroppedItIsStoppedAndJoined) {
    std::atomic<bool> ended{false};
    {
        auto thread = GuardedThread::start([&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::yield();
            ended = true;
        });
        ASSERT_TRUE(thread);
    }
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ostraval
