// Checks that Ostraval's code starts its threads through GuardedThread
// (korvel/utils/guarded_thread.hpp), which carries the roots its starter
// holds into the thread (korvel/utils/run_roots.hpp). A thread started any
// other way holds no root: what it reads or writes below a run's folders it
// reaches by the path, links followed. The few files that start a thread
// otherwise are named below, each with its reason; a new bare start anywhere
// under src/ fails here, and so does a named file that no longer starts one.
// Read from the sources themselves, comments and quoted text left out.

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

struct BareStart {
    const char* file;  // below src/
    const char* why;
};
constexpr BareStart kBareStarts[] = {
    {"korvel/utils/guarded_thread.hpp", "the road itself: its thread takes the starter's roots along"},
    {"korvel/utils/pending_files.cpp",
     "the quit thread and its clean-up, detached: they reach what they remove by the folders' descriptors"},
    {"korvel/posix/opener.cpp", "the wait for an opened program, detached: it only waits"},
    {"commands/look_queue.cpp", "the look workers, never joined: their work is on paths the user named"},
    {"commands/dispatcher.cpp", "a task's own thread: the run it begins holds its roots there"},
    {"main.cpp", "the thread that builds the application context, before any run"},
};

// The line without its comments and the text between quotes; `in_block`
// carries a /* comment */ from line to line.
std::string code_of(const std::string& line, bool& in_block) {
    std::string code;
    for (size_t i = 0; i < line.size(); ++i) {
        if (in_block) {
            if (line.compare(i, 2, "*/") == 0) {
                in_block = false;
                ++i;
            }
            continue;
        }
        if (line.compare(i, 2, "//") == 0) break;
        if (line.compare(i, 2, "/*") == 0) {
            in_block = true;
            ++i;
            continue;
        }
        const char c = line[i];
        if (c == '"' || c == '\'') {
            // To the closing quote, or the end of the line.
            for (++i; i < line.size() && line[i] != c; ++i)
                if (line[i] == '\\') ++i;
            code += ' ';
            continue;
        }
        code += c;
    }
    return code;
}

// The lines that start a thread by other means than GuardedThread, by file
// below `src`.
std::map<std::string, std::vector<int>> thread_starts(const fs::path& src) {
    static const std::regex start(R"re(\bstd::(thread|jthread)\b(?!\s*::)|\bstd::async\b|\bpthread_create\b)re");
    std::map<std::string, std::vector<int>> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".hpp") continue;
        std::ifstream in(entry.path());
        std::string line;
        bool in_block = false;
        for (int number = 1; std::getline(in, line); ++number)
            if (std::regex_search(code_of(line, in_block), start))
                found[entry.path().lexically_relative(src).generic_string()].push_back(number);
    }
    return found;
}

TEST(ThreadStarts, OnlyTheNamedFilesStartAThreadOtherThanThroughGuardedThread) {
    std::map<std::string, std::vector<int>> starts = thread_starts(fs::path(OSTRAVAL_SOURCE_DIR) / "src");
    std::vector<std::string> named_but_starting_none;
    for (const BareStart& bare : kBareStarts) {
        if (starts.erase(bare.file) == 0) named_but_starting_none.push_back(bare.file);
    }
    EXPECT_EQ(starts, (std::map<std::string, std::vector<int>>{}));
    EXPECT_EQ(named_but_starting_none, std::vector<std::string>{});
}

TEST(ThreadStarts, APlantedStartIsFound) {
    ostraval::testing::TempDir dir;
    const fs::path src = dir / "src";
    ostraval::testing::write_text(src / "korvel/evidence/e.cpp",
                                  "auto f = std::async(std::launch::async, work);\n"
                                  "std::this_thread::yield();\n"
                                  "const unsigned n = std::thread::hardware_concurrency();\n"
                                  "std::thread t(work);\n");
    ostraval::testing::write_text(src / "korvel/run/r.cpp",
                                  "// std::thread(work).detach();\n"
                                  "/* std::async(work);\n"
                                  "   std::jthread(work); */ std::jthread j(work);\n"
                                  "const char* text = \"std::thread /* \";\n"
                                  "pthread_create(&t, nullptr, body, nullptr);\n");
    ostraval::testing::write_text(src / "korvel/utils/u.hpp", "std::vector<std::thread::id> ids;\n");
    EXPECT_EQ(thread_starts(src), (std::map<std::string, std::vector<int>>{
                                      {"korvel/evidence/e.cpp", {1, 4}},
                                      {"korvel/run/r.cpp", {3, 5}},
                                  }));
}

}  // namespace
