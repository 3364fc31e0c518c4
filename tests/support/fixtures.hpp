#pragma once
// Small helpers the tests share: tree listings, JSON and NDJSON reading,
// digest pairs of made-up evidence, and a disk that fills up.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/workflows/requests.hpp"
#include "korvel/utils/digest.hpp"
#include "korvel/utils/error.hpp"
#include "korvel/utils/json.hpp"
#include "korvel/utils/time.hpp"
#include "korvel/utils/walker.hpp"
#include "support/temp_dir.hpp"

namespace ostraval::testing {

// The tools stamp their maps with the clock they are given: this one always
// reads 2025-01-02T03:04:05Z, so that the maps' names and stamps are known.
inline const SystemTime kStampTime = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours{3} +
                                     std::chrono::minutes{4} + std::chrono::seconds{5};
inline SystemTime stamp_clock() { return kStampTime; }

// Every entry below root as its relative path, folders ending in "/", in the
// walker's order (the root itself left out).
inline std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> out;
    auto st = walk_tree(root, [&](const WalkEntry& e) {
        if (e.depth > 0) out.push_back(e.rel.native() + (e.kind == EntryKind::Directory ? "/" : ""));
        return WalkStep::Continue;
    });
    EXPECT_TRUE(st) << st.error().full();
    return out;
}

inline Json read_json(const fs::path& path) {
    auto parsed = parse_json(read_text(path));
    EXPECT_TRUE(parsed) << parsed.error().full();
    return parsed ? *parsed : Json();
}

// The files in dir whose names begin with prefix.
inline std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    auto listed = list_dir_sorted(dir);
    EXPECT_TRUE(listed);
    for (const auto& e : *listed)
        if (e.kind == EntryKind::File && e.name.starts_with(prefix)) out.push_back(e.path);
    return out;
}

// Every line of an NDJSON file as a JSON value, keys in file order. Every
// line Ostraval writes ends with a line feed; a file whose last line does
// not fails the test.
inline std::vector<Json> ndjson_values(const fs::path& path) {
    std::vector<Json> out;
    const std::string text = read_text(path);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << path.string() << ": the last line has no line feed";
            break;
        }
        auto value = parse_json(std::string_view(text).substr(pos, end - pos));
        EXPECT_TRUE(value) << path.string() << ": " << value.error().full();
        out.push_back(value ? std::move(*value) : Json());
        pos = end + 1;
    }
    return out;
}

// While alive, no file of this process grows beyond `bytes`: a write past it
// fails with "File too large (os error 27)", as a full disk fails a write.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previous_signal_)(int) = SIG_DFL;
};

// The names directly in a folder that begin with "." (where a writer's
// temporary files would be left behind).
inline std::vector<std::string> hidden_names(const fs::path& dir) {
    std::vector<std::string> out;
    auto listed = list_dir_sorted(dir);
    EXPECT_TRUE(listed);
    if (listed)
        for (const auto& e : *listed)
            if (e.name.starts_with(".")) out.push_back(e.name);
    return out;
}

// The digest pair of a made-up evidence file's content.
struct Digests {
    std::string sha;
    std::string rmd;
};

inline Digests digests_of(std::string_view evidence) {
    const std::string sha = sha256_hex(evidence);
    return {sha, *ripemd160_of_sha256_hex(sha)};
}

// A global hash list row exactly as the list writes it (no line feed).
inline std::string global_list_row(const Digests& d) {
    return "{\"ripemd160\":\"" + d.rmd + "\",\"sha256\":\"" + d.sha + "\"}";
}

// A baseline/audit request with every option off and no packet names.
inline RunRequest input_for(const fs::path& baseline, const fs::path& audit, const fs::path& out) {
    RunRequest input;
    input.baseline_source_root = baseline.native();
    input.audit_source_root = audit.native();
    input.out_root = out.native();
    return input;
}

inline std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// One evidence file of a made-up source tree: its folder (which names its
// bucket and its manifest container), its name and its content.
struct EvidenceItem {
    std::string folder;
    std::string name;
    std::string content;
};

// A source tree as the outside hashing step leaves it: each file's ".hash" in
// the "hash_" bucket of its folder, its ".2ha" in the "2ha_" twin and, when
// asked, one manifest "manifests/manifest_case.csv" listing every file.
inline fs::path write_evidence_source(const TempDir& dir, const std::string& root,
                                      const std::vector<EvidenceItem>& items, bool manifest) {
    std::string csv = "sha256,ripemd160_sha256,rel_path\n";
    for (const auto& item : items) {
        const auto d = digests_of(item.content);
        dir.write(root + "/hash_" + item.folder + "/" + item.name + ".hash", d.sha + "\n");
        dir.write(root + "/2ha_" + item.folder + "/" + item.name + ".2ha", d.rmd + "\n");
        csv += d.sha + "," + d.rmd + "," + item.folder + "/" + item.name + "\n";
    }
    if (manifest) dir.write(root + "/manifests/manifest_case.csv", csv);
    return dir / root;
}

// A step's outcome with what it printed to standard output.
struct Printed {
    Status status;
    std::string out;
};

template <class Step>
Printed printed(Step&& step) {
    ::testing::internal::CaptureStdout();
    Status status = step();
    return Printed{std::move(status), ::testing::internal::GetCapturedStdout()};
}

// The outermost error message, or "<success>".
inline std::string error_of(const Printed& p) {
    return p.status ? std::string("<success>") : p.status.error().message();
}

// What a reader may meet in place of the regular file it expects: a link to
// a file outside its folders, a pipe that no writer ever opens, or someone
// else's regular file (a copy of the outside one) renamed over it.
enum class SwapIn { Link, Pipe, Renamed };

// Replaces whatever stands at `path` with a link to `outside`, a pipe, or a
// copy of `outside` renamed over it.
inline void swap_in(const fs::path& path, SwapIn what, const fs::path& outside) {
    if (what == SwapIn::Renamed) {
        const fs::path other = path.parent_path() / "someone_else.tmp";
        fs::copy_file(outside, other, fs::copy_options::overwrite_existing);
        fs::rename(other, path);
        return;
    }
    fs::remove(path);
    if (what == SwapIn::Link)
        fs::create_symlink(outside, path);
    else
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// A link to `regular`, a pipe, and a link to that pipe, made in `folder`
// with names ending in `suffix`.
struct OddFiles {
    fs::path link, pipe, link_to_pipe;
};
inline OddFiles odd_files(const fs::path& folder, const fs::path& regular, const std::string& suffix = "") {
    OddFiles odd{folder / ("link" + suffix), folder / ("pipe" + suffix), folder / ("link_to_pipe" + suffix)};
    fs::create_symlink(regular, odd.link);
    EXPECT_EQ(::mkfifo(odd.pipe.c_str(), 0600), 0) << odd.pipe;
    fs::create_symlink(odd.pipe, odd.link_to_pipe);
    return odd;
}

// Runs a step that must never wait (on a pipe, say) in a child process that
// the system ends should it still run after `seconds`: a step that would wait
// for ever fails its test instead of holding up the whole run. Gives what
// error_of gives, or "<ended by signal N>"; what the step printed is dropped.
template <class Step>
std::string outcome_in_child(Step&& step, unsigned seconds = 30) {
    int report[2];
    if (::pipe(report) != 0) return "<no pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::alarm(seconds);
        const std::string outcome = error_of(printed(step));
        const bool sent = ::write(report[1], outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(report[1]);
    std::string outcome;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return "<no child>";
    if (WIFSIGNALED(status)) return "<ended by signal " + std::to_string(WTERMSIG(status)) + ">";
    return outcome;
}

}  // namespace ostraval::testing
