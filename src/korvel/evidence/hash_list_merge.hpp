#pragma once
// The streaming comparison of two lists in pair order (as the global hash
// list writes them): each list is read on a thread of its own and folded into
// runs of equal pairs, and the two sides' runs are merged as they come, so
// that only the differences are held.

#include <atomic>
#include <bit>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "korvel/evidence/hash_list_diff.hpp"
#include "korvel/evidence/hash_list_loader.hpp"
#include "korvel/evidence/pair_multiset.hpp"
#include "korvel/utils/error.hpp"

namespace ostraval {

namespace fs = std::filesystem;

// A batch of one list's pairs, ascending, each with how many valid rows hold
// it; beside them the sample members of the pairs whose first row has any,
// by index into `runs`, ascending.
struct RunChunk {
    std::vector<PairCount> runs;
    std::vector<std::pair<uint32_t, std::string>> members;
};

// Hands one side's chunks from the thread that reads its list to the one that
// compares. Giving up (a list out of pair order) wakes and releases both.
//
// Chunks go round: a chunk taken is handed back for the next, so that its
// memory, once touched, serves the whole list (first use of fresh memory is
// costly where page faults are).
class RunChannel {
public:
    // Takes the chunk's runs, leaving a spare chunk's (empty) in their place.
    void push(RunChunk& chunk) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return queue_.size() < kDepth || abandoned_.load(std::memory_order_relaxed); });
        if (abandoned_.load(std::memory_order_relaxed)) return;
        queue_.push_back(std::move(chunk));
        chunk = {};
        if (!spares_.empty()) {
            chunk = std::move(spares_.back());
            spares_.pop_back();
        }
        ready_.notify_one();
    }

    // No further chunk comes.
    void close() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    // Replaces `chunk`, whose runs are done with, by the next; false once the
    // channel is closed and empty, or given up.
    bool pop(RunChunk& chunk) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_ || abandoned_.load(std::memory_order_relaxed); });
        if (queue_.empty() || abandoned_.load(std::memory_order_relaxed)) return false;
        if (chunk.runs.capacity() > 0) {
            chunk.runs.clear();
            chunk.members.clear();
            spares_.push_back(std::move(chunk));
        }
        chunk = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        return true;
    }

    void abandon() {
        {
            const std::lock_guard lock(mutex_);
            abandoned_.store(true, std::memory_order_relaxed);
        }
        space_.notify_all();
        ready_.notify_all();
    }
    bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kDepth = 4;
    std::mutex mutex_;
    std::condition_variable space_;
    std::condition_variable ready_;
    std::deque<RunChunk> queue_;
    std::vector<RunChunk> spares_;
    bool closed_ = false;
    std::atomic<bool> abandoned_{false};
};

// The order of two pairs, as their bytes compare. Sorted pairs seldom share
// their first eight bytes: those decide without a call.
inline std::strong_ordering key_order(const PairKey& a, const PairKey& b) {
    uint64_t head_a;
    uint64_t head_b;
    std::memcpy(&head_a, a.bytes.data(), sizeof head_a);
    std::memcpy(&head_b, b.bytes.data(), sizeof head_b);
    if (head_a != head_b) {
        if constexpr (std::endian::native == std::endian::little) {
            head_a = __builtin_bswap64(head_a);
            head_b = __builtin_bswap64(head_b);
        }
        return head_a <=> head_b;
    }
    return a <=> b;
}

// Folds the valid pairs of a list in pair order, as they are read, into runs
// of equal pairs; the first row of a run is the pair's first valid row, whose
// sample members the run keeps. Computes the side's figures on the way and
// hands full batches on. A pair below the one before ends it: the list is not
// in pair order, and the streaming comparison is given up.
class RunFolder {
public:
    // Takes a full chunk's runs, or only reads them; the chunk is emptied after.
    using Flush = std::function<void(RunChunk&)>;

    RunFolder(RunChannel& channel, Flush flush) : channel_(channel), flush_(std::move(flush)) {
        chunk_.runs.reserve(kChunkRuns);
    }

    bool abandoned() const { return channel_.abandoned(); }

    void add(const PairKey& key) {
        if (open_) {
            const auto order = key_order(key, run_.key);
            if (order == 0) {
                ++run_.count;
                last_opened_ = false;
                return;
            }
            if (order < 0) {
                channel_.abandon();
                return;
            }
            close_run();
        }
        run_ = PairCount{key, 1};
        open_ = true;
        last_opened_ = true;
    }

    void members_of_last(std::string members) {
        if (!last_opened_) return;
        run_members_ = std::move(members);
        has_members_ = true;
    }

    // After the last row: hands on what is left.
    void finish() {
        if (abandoned()) return;
        if (open_) close_run();
        open_ = false;
        if (!chunk_.runs.empty()) flush_(chunk_);
        chunk_ = {};
    }

    SideFigures figures() { return SideFigures{fingerprint_.finish(), tally_.duplicates(), tally_.total}; }

private:
    static constexpr size_t kChunkRuns = 4096;

    void close_run() {
        fingerprint_.add(run_);
        tally_.add(run_.count);
        if (has_members_) {
            chunk_.members.emplace_back(static_cast<uint32_t>(chunk_.runs.size()), std::move(run_members_));
            has_members_ = false;
        }
        chunk_.runs.push_back(run_);
        if (chunk_.runs.size() == kChunkRuns) {
            flush_(chunk_);
            chunk_.runs.clear();
            chunk_.members.clear();
            chunk_.runs.reserve(kChunkRuns);
        }
    }

    RunChannel& channel_;
    Flush flush_;
    RunChunk chunk_;
    PairCount run_;
    bool open_ = false;
    bool last_opened_ = false;
    std::string run_members_;
    bool has_members_ = false;
    MultisetFingerprint fingerprint_;
    MultisetTally tally_;
};

// Everything the outputs are made of, however the lists were compared.
struct ListComparison {
    LoadedHashList source;
    LoadedHashList windows;
    SideFigures source_figures;
    SideFigures windows_figures;
    uint64_t distinct_pairs_union = 0;
    DiffRows missing;
    DiffRows extras;
};

// Lists in pair order, as the global hash list writes them, are compared as
// they are read, each on a thread of its own, without holding their pairs:
// the same results as compare_gathered in one pass and little memory. Sets
// `streamed` to false, with nothing else done that counts, when a list turns
// out not to be in pair order or no thread can be started; the lists are
// then gathered. The source's error still comes first.
Result<ListComparison> compare_streamed(const fs::path& source_list, const fs::path& windows_list, bool strict,
                                        bool& streamed);

}  // namespace ostraval
