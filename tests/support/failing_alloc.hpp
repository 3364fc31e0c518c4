#pragma once
// Allocations that fail on purpose, to show what a failed allocation does to
// a run wherever it happens. A test program linked with this has its global
// operator new replaced: while a FailingAllocation lives, the counted
// allocation it names throws std::bad_alloc, once; otherwise every allocation
// is a plain malloc.

namespace ostraval::testing {

// Whose allocations count.
enum class Counted {
    OtherThreads,  // every thread but the one that arms the failure
    ThisThread,    // only the thread that arms it
};

class FailingAllocation {
public:
    // From now on the counted allocation numbered `n` (from 0) fails.
    FailingAllocation(long n, Counted counted);
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;

    // Whether the allocation numbered `n` was asked for (and failed).
    bool failed() const;
    // How many counted allocations were asked for so far.
    long counted() const;
};

// An armed failure that never comes: to count a piece of work's allocations.
inline constexpr long kNeverFail = -1;

}  // namespace ostraval::testing
