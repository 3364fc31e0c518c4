#pragma once
// A thread of Ostraval's own work, under the barrier and always joined: the
// road by which Ostraval's code starts its threads. The thread holds the
// roots its starter holds (run_roots.hpp), so that what it reads or writes
// below them is reached beneath them, exactly as on the starter's thread.
// The few threads started otherwise (detached ones, which may outlive their
// starter, and the one that builds the application context) work below no
// root and say so where they start.
//
// Whatever the body throws (a failed allocation, mostly) ends neither the
// thread badly nor the program: it is kept for the thread that joins, which
// can rethrow it as its own, so that a fault on a helper thread fails the run
// it belongs to exactly as the same fault on the run's thread would. The
// thread is joined on every path: by join(), or by the destructor, which first
// asks the body to stop.
//
//   auto reader = TRY(GuardedThread::start([&] { ... }));
//   ...
//   if (auto fault = reader.join()) std::rethrow_exception(fault);
//
// Beside runs one piece of work on such a thread and hands its result to
// the caller that asks for it:
//
//   auto counted = beside([&] { return count(list); });
//   ...
//   use(counted.get());

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "korvel/utils/error.hpp"
#include "korvel/utils/run_roots.hpp"

namespace ostraval {

class GuardedThread {
public:
    GuardedThread() = default;
    GuardedThread(GuardedThread&&) noexcept = default;
    // Assigning over a running thread would have to join it first: not needed.
    GuardedThread& operator=(GuardedThread&&) = delete;
    ~GuardedThread() = default;  // the thread member asks for a stop and joins first

    // Starts `body()` or `body(std::stop_token)` on a thread of its own; when
    // the system gives no thread, its reason.
    template <class Body>
    static Result<GuardedThread> start(Body&& body);

    // Asks the body to stop: its stop_token says so from now on.
    void request_stop() noexcept { thread_.request_stop(); }

    // Waits for the body to end: what it threw, or null (also when the thread
    // was never started). Asked again, gives the same.
    std::exception_ptr join() noexcept;

private:
    // Declared before the thread, so the thread is joined before it goes.
    std::unique_ptr<std::exception_ptr> fault_;
    std::jthread thread_;
};

template <class Body>
Result<GuardedThread> GuardedThread::start(Body&& body) {
    GuardedThread started;
    started.fault_ = std::make_unique<std::exception_ptr>();
    // The thread works beneath the roots its starter holds (run_roots.hpp).
    auto run = [fault = started.fault_.get(), roots = current_roots(),
                body = std::forward<Body>(body)](std::stop_token stop) mutable {
        const AdoptedRoots adopted(std::move(roots));
        try {
            if constexpr (std::is_invocable_v<decltype(body)&, std::stop_token>)
                body(std::move(stop));
            else
                body();
        } catch (...) {
            *fault = std::current_exception();
        }
    };
    try {
        started.thread_ = std::jthread(std::move(run));
    } catch (const std::system_error& e) {
        return fail(Error::os(e.code().value()));
    }
    return started;
}

// Work run on a GuardedThread beside the caller's, its result (or what it
// threw) taken by get(); where the system gives no thread, the work runs on
// the caller's thread when get() asks for it. Neither copied nor moved: the
// thread works on the object itself, and is joined before it goes.
template <class Work>
class Beside {
public:
    using Value = std::invoke_result_t<Work&>;

    explicit Beside(Work work) : work_(std::move(work)) {
        auto started = GuardedThread::start([this] { value_.emplace(work_()); });
        if (started) thread_.emplace(std::move(*started));
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    // Waits for the work and gives its result, or rethrows what it threw.
    // Asked once.
    Value get() {
        if (!thread_) return work_();
        if (const std::exception_ptr fault = thread_->join()) std::rethrow_exception(fault);
        return std::move(*value_);
    }

private:
    Work work_;
    std::optional<Value> value_;
    // Declared last, so the thread is joined before the work and its result
    // go; none where the system gave no thread.
    std::optional<GuardedThread> thread_;
};

// Starts `work()` beside the caller (see Beside).
template <class Work>
Beside<std::decay_t<Work>> beside(Work&& work) {
    return Beside<std::decay_t<Work>>(std::forward<Work>(work));
}

}  // namespace ostraval
