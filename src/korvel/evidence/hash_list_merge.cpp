#include "korvel/evidence/hash_list_merge.hpp"

#include <exception>
#include <optional>

#include "korvel/utils/guarded_thread.hpp"

namespace ostraval {
namespace {

// The sample members of a chunk's run, all three null when it has none;
// `cursor` walks the chunk's members as the index grows.
std::string members_at(const RunChunk& chunk, size_t index, size_t& cursor) {
    while (cursor < chunk.members.size() && chunk.members[cursor].first < index) ++cursor;
    if (cursor < chunk.members.size() && chunk.members[cursor].first == index) return chunk.members[cursor].second;
    return std::string(kNullSampleMembers);
}

// Compares the source's runs, as the source list is read, with the windows
// list's runs from its channel: both ascending, so one pass finds each side's
// surplus and the distinct pairs of both.
class RunMerger {
public:
    explicit RunMerger(RunChannel& windows) : windows_(windows) {}

    void source_chunk(const RunChunk& chunk) {
        size_t cursor = 0;
        for (size_t i = 0; i < chunk.runs.size(); ++i) {
            if (windows_.abandoned()) return;
            const PairCount& source = chunk.runs[i];
            const PairCount* windows = windows_head();
            auto order = std::strong_ordering::greater;
            while (windows && (order = key_order(windows->key, source.key)) < 0) {
                windows_only(*windows);
                windows = windows_head();
            }
            uint32_t there = 0;
            if (windows && order == 0) {
                there = windows->count;
                if (there > source.count) add_extra(*windows, there - source.count);
                next_windows();
            }
            ++union_;
            if (source.count > there)
                missing_.push_back(DiffRows::Run{source.key, source.count - there, members_at(chunk, i, cursor)});
        }
    }

    // After the source's last run: the rest of the windows runs.
    void finish() {
        while (const PairCount* windows = windows_head()) windows_only(*windows);
    }

    uint64_t distinct_pairs_union() const { return union_; }
    std::vector<DiffRows::Run> take_missing() { return std::move(missing_); }
    std::vector<DiffRows::Run> take_extras() { return std::move(extras_); }

private:
    const PairCount* windows_head() {
        while (at_ >= chunk_.runs.size()) {
            if (ended_) return nullptr;
            if (!windows_.pop(chunk_)) {
                ended_ = true;
                return nullptr;
            }
            at_ = 0;
            cursor_ = 0;
        }
        return &chunk_.runs[at_];
    }
    void next_windows() { ++at_; }
    void add_extra(const PairCount& windows, uint32_t surplus) {
        extras_.push_back(DiffRows::Run{windows.key, surplus, members_at(chunk_, at_, cursor_)});
    }
    void windows_only(const PairCount& windows) {
        add_extra(windows, windows.count);
        ++union_;
        next_windows();
    }

    RunChannel& windows_;
    RunChunk chunk_;
    size_t at_ = 0;
    size_t cursor_ = 0;
    bool ended_ = false;
    uint64_t union_ = 0;
    std::vector<DiffRows::Run> missing_;
    std::vector<DiffRows::Run> extras_;
};

}  // namespace

Result<ListComparison> compare_streamed(const fs::path& source_list, const fs::path& windows_list, bool strict,
                                        bool& streamed) {
    streamed = true;
    RunChannel channel;
    RunMerger merger(channel);
    RunFolder windows_folder(channel, [&](RunChunk& chunk) { channel.push(chunk); });
    RunFolder source_folder(channel, [&](RunChunk& chunk) { merger.source_chunk(chunk); });
    std::optional<Result<LoadedHashList>> windows_loaded;
    auto windows_reader = GuardedThread::start([&] {
        // However the reading ends, the merge waiting for its runs goes on.
        struct Closer {
            RunChannel& channel;
            ~Closer() { channel.close(); }
        } closer{channel};
        windows_loaded = load_global_hash_list_into(windows_list, "WINDOWS", strict, windows_folder);
    });
    if (!windows_reader) {
        streamed = false;
        return ListComparison{};
    }
    std::optional<Result<LoadedHashList>> source_loaded;
    try {
        source_loaded = load_global_hash_list_into(source_list, "SOURCE", strict, source_folder);
        merger.finish();
    } catch (...) {
        // The reader may be waiting for room in the channel: let it go, and
        // wait for it before this frame, which it uses, goes.
        channel.abandon();
        (void)windows_reader->join();
        throw;
    }
    // A fault of the reader's (a failed allocation) fails the comparison as
    // it would have here.
    if (const std::exception_ptr fault = windows_reader->join()) std::rethrow_exception(fault);
    if (channel.abandoned()) {
        streamed = false;
        return ListComparison{};
    }

    ListComparison c;
    c.source = TRY(std::move(*source_loaded));
    c.windows = TRY(std::move(*windows_loaded));
    c.source_figures = source_folder.figures();
    c.windows_figures = windows_folder.figures();
    c.distinct_pairs_union = merger.distinct_pairs_union();
    c.missing = DiffRows{"SOURCE", merger.take_missing()};
    c.extras = DiffRows{"WINDOWS", merger.take_extras()};
    return c;
}

}  // namespace ostraval
