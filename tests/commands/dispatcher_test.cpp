#include "commands/dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/file_commands.hpp"
#include "commands/look_queue.hpp"
#include "korvel/run/run_capture.hpp"
#include "korvel/utils/console.hpp"
#include "korvel/utils/json.hpp"
#include "support/failing_alloc.hpp"
#include "support/fixtures.hpp"
#include "support/mount_table.hpp"
#include "support/permission_bits.hpp"
#include "support/temp_dir.hpp"

namespace ostraval {
namespace {

using testing::TempDir;

// Records the one answer of a call, and from which thread it came.
class FakeSink : public ReplySink {
public:
    // Called on the answering thread before the answer is recorded; set
    // before the call is made.
    std::function<void()> before_answer;

    void resolve(std::string json_text) override { record(true, std::move(json_text)); }
    void reject(std::string json_text) override { record(false, std::move(json_text)); }
    void run_began() override { ++began; }
    std::atomic<int> began{0};

    int answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    // Waits for the answer of a task.
    void wait() {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return answers_ > 0; })) << "no answer";
    }
    bool ok() {
        std::lock_guard lock(mutex_);
        return ok_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::thread::id thread() {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    void record(bool ok, std::string text) {
        if (before_answer) before_answer();
        std::lock_guard lock(mutex_);
        ++answers_;
        ok_ = ok;
        text_ = std::move(text);
        thread_ = std::this_thread::get_id();
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int answers_ = 0;
    bool ok_ = false;
    std::string text_;
    std::thread::id thread_;
};

struct Call {
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    bool known = false;
};

Call call_with(std::string command, CommandArgs args, const WorkflowBodies& bodies = default_workflow_bodies()) {
    Call c;
    c.known = dispatch_command(Invocation{std::move(command), std::move(args), c.sink}, bodies);
    return c;
}

Call call(std::string command, std::string_view args_json, const WorkflowBodies& bodies = default_workflow_bodies()) {
    return call_with(std::move(command), CommandArgs(Json::parse(args_json)), bodies);
}

// The reply as the page reads it: the JSON string's text.
std::string rejection(FakeSink& sink) {
    EXPECT_FALSE(sink.ok()) << sink.text();
    return Json::parse(sink.text()).get<std::string>();
}

TEST(Dispatcher, OnlyExactNamesMatch) {
    TempDir tmp;
    const std::string args = fmt::format(R"({{"path":{}}})", Json(tmp.path().string()).dump());
    for (const char* name : {"cmd_dir_exists ", " cmd_dir_exists", "CMD_DIR_EXISTS", "Cmd_dir_exists", "cmd_dir_exist",
                             "cmd_dir_existss", "cmd_dir", "", "dir_exists"}) {
        Call c = call(name, args);
        EXPECT_FALSE(c.known) << name;
        EXPECT_EQ(c.sink->answers(), 0) << name;
    }
    Call exact = call("cmd_dir_exists", args);
    EXPECT_TRUE(exact.known);
    exact.sink->wait();
    EXPECT_EQ(exact.sink->text(), "true");
}

TEST(Dispatcher, ArgumentFailuresNameTheKeyTakenFirst) {
    struct Case {
        const char* command;
        std::string args;
        std::string text;
    };
    const std::string path_key = "invalid args `path` for command `cmd_open_path`: ";
    const std::string read_path = "invalid args `path` for command `cmd_read_text_file`: ";
    const std::string read_max = "invalid args `maxBytes` for command `cmd_read_text_file`: ";
    const Case cases[] = {
        {"cmd_open_path", R"({})", path_key + "command cmd_open_path missing required key path"},
        {"cmd_open_path", R"({"path":null})", path_key + "invalid type: null, expected a string"},
        {"cmd_open_path", R"({"path":7})", path_key + "invalid type: integer `7`, expected a string"},
        {"cmd_open_path", R"({"Path":"/"})", path_key + "command cmd_open_path missing required key path"},
        {"cmd_read_text_file", R"({"maxBytes":-1})", read_path + "command cmd_read_text_file missing required key path"},
        // Both arguments are taken before the path is trimmed.
        {"cmd_read_text_file", R"({"path":"","maxBytes":-1})",
         read_max + "invalid value: integer `-1`, expected a non-negative integer"},
        {"cmd_read_text_file", R"({"path":"x","maxBytes":5.0})",
         read_max + "invalid type: floating point `5.0`, expected a non-negative integer"},
        {"cmd_read_text_file", R"({"path":"x","maxBytes":"100"})",
         read_max + R"(invalid type: string "100", expected a non-negative integer)"},
        {"cmd_read_text_file", R"({"path":"x","maxBytes":true})",
         read_max + "invalid type: boolean `true`, expected a non-negative integer"},
        {"cmd_find_hvt_report", R"({"path":"x"})",
         "invalid args `compareDir` for command `cmd_find_hvt_report`: command cmd_find_hvt_report missing required "
         "key compareDir"},
        {"cmd_find_hvt_packet_summary", R"({"compareDir":["x"]})",
         "invalid args `compareDir` for command `cmd_find_hvt_packet_summary`: invalid type: sequence, expected a "
         "string"},
        {"cmd_dir_is_empty", R"([])",
         "invalid args `path` for command `cmd_dir_is_empty`: command cmd_dir_is_empty missing required key path"},
    };
    for (const auto& c : cases) {
        Call done = call(c.command, c.args);
        EXPECT_TRUE(done.known);
        done.sink->wait();
        ASSERT_EQ(done.sink->answers(), 1) << c.command << " " << c.args;
        EXPECT_EQ(rejection(*done.sink), c.text) << c.args;
    }

    Call raw = call_with("cmd_dir_exists", CommandArgs(RawPayload{"x"}));
    raw.sink->wait();
    ASSERT_EQ(raw.sink->answers(), 1);
    EXPECT_EQ(rejection(*raw.sink),
              "invalid args `path` for command `cmd_dir_exists`: command cmd_dir_exists expected a value for key path "
              "but the IPC call used a bytes payload");

    // Task commands answer their refusal from the task too.
    Call clear = call("cmd_clear_dir", R"({"dir":"x"})");
    clear.sink->wait();
    EXPECT_EQ(rejection(*clear.sink),
              "invalid args `path` for command `cmd_clear_dir`: command cmd_clear_dir missing required key path");
}

// Holds the file commands where they first reach the file system, as a
// folder on a share that does not answer would, until it is opened. A command
// that reaches it on the thread that dispatched it is let through at once (it
// would never be opened otherwise), and that thread is told.
class FileSystemGate {
public:
    FileSystemGate() : dispatching_(std::this_thread::get_id()) {
        set_file_access_hook([this](const std::string&) { hold(); });
    }
    FileSystemGate(const FileSystemGate&) = delete;
    FileSystemGate& operator=(const FileSystemGate&) = delete;
    ~FileSystemGate() {
        open();
        set_file_access_hook({});
    }

    // Waits until a command is held; false when none came.
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ > 0; });
    }
    bool reached_on_dispatching_thread() {
        std::lock_guard lock(mutex_);
        return on_dispatching_thread_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
        held_ = 0;
        on_dispatching_thread_ = false;
    }

private:
    void hold() {
        std::unique_lock lock(mutex_);
        if (std::this_thread::get_id() == dispatching_) {
            on_dispatching_thread_ = true;
            return;
        }
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    const std::thread::id dispatching_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool open_ = false;
    bool on_dispatching_thread_ = false;
};

// The commands that look at the user's files answer from a task of their own:
// while the file system holds one, dispatch has returned and the window goes
// on; once it answers, the reply is the command's own, unchanged. They are
// not runs, so no quit question waits for them.
TEST(Dispatcher, FileCommandsAnswerFromATaskWhileTheFileSystemHoldsThem) {
    TempDir tmp;
    const fs::path file = tmp.write("cmp/HVT_A_REPORT_x.md", "line \"one\"\n");
    tmp.mkdir("cmp/hash_A");
    const std::string dir = (tmp / "cmp").string();
    const std::string dir_json = Json(dir).dump();
    const std::string file_json = Json(file.string()).dump();
    const std::string missing_json = Json((tmp / "missing").string()).dump();
    struct Case {
        const char* command;
        std::string args;
        bool ok;
        std::string reply;
    };
    const Case cases[] = {
        {"cmd_dir_exists", fmt::format(R"({{"path":{},"other":[1,2]}})", dir_json), true, "true"},
        {"cmd_dir_exists", fmt::format(R"({{"path":{}}})", file_json), true, "false"},
        {"cmd_dir_is_empty", fmt::format(R"({{"path":{}}})", dir_json), true, "false"},
        {"cmd_dir_is_empty", fmt::format(R"({{"path":{}}})", file_json), false, R"("path is not a directory")"},
        {"cmd_read_text_file", fmt::format(R"({{"path":{},"maxBytes":null}})", file_json), true,
         R"({"content":"line \"one\"\n","truncated":false})"},
        {"cmd_read_text_file", fmt::format(R"({{"path":{},"maxBytes":4}})", file_json), true,
         R"({"content":"line","truncated":true})"},
        {"cmd_read_text_file", fmt::format(R"({{"path":{}}})", missing_json), false,
         R"x("No such file or directory (os error 2)")x"},
        {"cmd_find_hvt_report", fmt::format(R"({{"compareDir":{}}})", dir_json), true, file_json},
        {"cmd_find_hvt_packet_summary", fmt::format(R"({{"compareDir":{}}})", dir_json), true, "null"},
        {"cmd_open_path", fmt::format(R"({{"path":{}}})", missing_json), false, R"("path not found")"},
        {"cmd_evidence_signs", fmt::format(R"({{"path":{}}})", dir_json), true, R"({"buckets":1,"manifests":0})"},
    };
    FileSystemGate gate;
    for (const auto& c : cases) {
        gate.close();
        Call done = call(c.command, c.args);
        EXPECT_TRUE(done.known);
        if (gate.reached_on_dispatching_thread()) {
            ADD_FAILURE() << c.command << " waited on the window's thread";
            continue;
        }
        ASSERT_TRUE(gate.wait_held()) << c.command;
        EXPECT_EQ(done.sink->answers(), 0) << c.command;
        EXPECT_TRUE(running_tasks().empty()) << c.command;
        EXPECT_FALSE(task_command_label(c.command)) << c.command;
        gate.open();
        done.sink->wait();
        EXPECT_EQ(done.sink->answers(), 1) << c.command;
        EXPECT_EQ(done.sink->ok(), c.ok) << c.command << " " << done.sink->text();
        EXPECT_EQ(done.sink->text(), c.reply) << c.command << " " << c.args;
        EXPECT_NE(done.sink->thread(), std::this_thread::get_id()) << c.command;
    }
}

// Holds the looks at paths below folders that stand for network shares that
// never answer, until it is opened, and counts the looks it holds at once.
// Other paths go through.
class DeadShares {
public:
    explicit DeadShares(std::vector<std::string> roots) : roots_(std::move(roots)) {
        set_file_access_hook([this](const std::string& path) { reach(path); });
    }
    DeadShares(const DeadShares&) = delete;
    DeadShares& operator=(const DeadShares&) = delete;
    ~DeadShares() {
        open();
        set_file_access_hook({});
    }

    // Waits until at least `n` looks are held at once; false when they never
    // were.
    bool wait_held(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= n; });
    }
    int most_held() {
        std::lock_guard lock(mutex_);
        return most_held_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    void reach(const std::string& path) {
        const bool dead = std::ranges::any_of(roots_, [&](const std::string& root) { return path.starts_with(root); });
        if (!dead) return;
        std::unique_lock lock(mutex_);
        if (open_) return;
        most_held_ = std::max(most_held_, ++held_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --held_;
    }
    const std::vector<std::string> roots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    int most_held_ = 0;
    bool open_ = false;
};

std::string path_args(const std::string& path) { return fmt::format(R"({{"path":{}}})", Json(path).dump()); }

// Looks at shares that never answer hold a few workers, however many looks
// the page makes (a path field checks its folder after each pause in
// typing): half of them at most on one place (the share's file system), all
// of them at most over several.
// The others wait their turn and answer, as they would have, once the shares
// do; meanwhile the window answers its inline calls, and a look elsewhere
// goes on while a worker is free.
TEST(Dispatcher, LooksAtSharesThatNeverAnswerHoldAFewWorkersAndTheRestWaitTheirTurn) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::vector<std::string> places;  // one look at each of these, in turn, `looks` times over
        int looks;
        size_t held;  // looks the shares hold at once
        bool elsewhere_goes_on;
    };
    const Case cases[] = {
        {"one share", {"ostraval-dead-share"}, 12, kLookWorkersPerPlace, true},
        {"three shares", {"ostraval-dead-a", "ostraval-dead-b", "ostraval-dead-c"}, 4, kLookWorkers, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> roots;
        std::vector<std::string> points;
        for (const auto& place : c.places) points.push_back("/" + place);
        for (const auto& point : points) roots.push_back(point + "/");
        testing::MountTable mounts(points);
        DeadShares shares(roots);
        std::vector<Call> looks;
        for (int i = 0; i < c.looks; ++i) {
            for (const auto& root : roots) {
                const std::string path = root + fmt::format("case{}", i);
                looks.push_back(call(i % 2 ? "cmd_dir_is_empty" : "cmd_dir_exists", path_args(path)));
            }
        }
        ASSERT_TRUE(shares.wait_held(int(c.held)));
        const LookQueueState held = look_queue_state();
        EXPECT_EQ(held.running, c.held);
        EXPECT_EQ(held.waiting, looks.size() - c.held);
        EXPECT_LE(held.workers, kLookWorkers);

        Call log = call("cmd_get_ui_log", "{}");
        EXPECT_EQ(log.sink->answers(), 1);
        if (c.elsewhere_goes_on) {
            Call home = call("cmd_dir_exists", path_args(tmp.path().string()));
            home.sink->wait();
            EXPECT_EQ(home.sink->text(), "true");
        }
        for (auto& look : looks) EXPECT_EQ(look.sink->answers(), 0);

        shares.open();
        for (size_t i = 0; i < looks.size(); ++i) {
            looks[i].sink->wait();
            // Nothing is there: no folder, and a path that cannot be read is empty.
            EXPECT_EQ(looks[i].sink->text(), (i / roots.size()) % 2 ? "true" : "false") << i;
        }
        EXPECT_EQ(shares.most_held(), int(c.held));
        EXPECT_LE(look_queue_state().workers, kLookWorkers);
    }
}

// A share mounted beside the user's own folders (sshfs and the desktop mount
// theirs under the home folder) holds only the looks into it: a look at the
// folder beside it, or at one whose name only begins like the share's, lies
// on another file system and answers at once. A share reached through a link
// (`~/nas -> /mnt/nas`, a folder picked through a link) is the file system
// the link leads to: the looks through the link wait at the share too.
TEST(Dispatcher, ALookAtAnotherFileSystemAnswersWhileAShareHoldsItsOwn) {
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "looks through a link to the share" : "looks into the share");
        TempDir tmp;
        const fs::path root = fs::canonical(tmp.path());
        const std::string share = (root / "share").string();
        fs::create_directories(share);
        const fs::path work = tmp.mkdir("work");
        tmp.mkdir("share-copy");
        fs::create_directories(root / "home");
        const std::string nas = (root / "home/nas").string();
        fs::create_symlink(share, nas);
        const std::string looked_at = through_link ? nas : share;
        testing::MountTable mounts({share});
        DeadShares shares({looked_at + "/"});
        std::vector<Call> looks;
        for (int i = 0; i < 12; ++i)
            looks.push_back(call("cmd_dir_exists", path_args(looked_at + fmt::format("/case{}", i))));
        ASSERT_TRUE(shares.wait_held(int(kLookWorkersPerPlace)));

        for (const fs::path& beside : {work, root / "share-copy"}) {
            Call look = call("cmd_dir_exists", path_args(beside.string()));
            look.sink->wait();
            EXPECT_EQ(look.sink->text(), "true") << beside;
        }
        for (auto& look : looks) EXPECT_EQ(look.sink->answers(), 0);

        shares.open();
        for (auto& look : looks) {
            look.sink->wait();
            EXPECT_EQ(look.sink->text(), "false");
        }
        EXPECT_EQ(shares.most_held(), int(kLookWorkersPerPlace));
    }
}

// Queuing a look costs the same however many wait: looks at a share whose
// workers are all held wake no worker, and the mount table is not read again
// for them.
TEST(Dispatcher, LooksQueuedAtAHeldShareWakeNoWorker) {
    TempDir tmp;
    const std::string share = (tmp / "share").string();
    testing::MountTable mounts({share});
    DeadShares shares({share + "/"});
    std::vector<Call> looks;
    for (size_t i = 0; i < kLookWorkersPerPlace; ++i)
        looks.push_back(call("cmd_dir_exists", path_args(share + fmt::format("/held{}", i))));
    ASSERT_TRUE(shares.wait_held(int(kLookWorkersPerPlace)));

    const LookQueueState before = look_queue_state();
    const size_t reads = mount_table_reads();
    for (int i = 0; i < 2000; ++i)
        looks.push_back(call("cmd_dir_exists", path_args(share + fmt::format("/case{}", i))));
    const LookQueueState after = look_queue_state();
    EXPECT_EQ(after.waiting, before.waiting + 2000);
    EXPECT_EQ(after.wakeups, before.wakeups);
    EXPECT_EQ(mount_table_reads(), reads);

    shares.open();
    for (auto& look : looks) {
        look.sink->wait();
        EXPECT_EQ(look.sink->text(), "false");
    }
}

// Folder commands at a share that never answers (a page script may send
// hundreds) wait their turn as looks do, at the share's place: the share
// holds a few look workers, not a thread per call. Only the commands a worker
// runs have begun and are among the running tasks a quit asks about; a
// folder command on another file system goes on meanwhile, and every call
// answers once the share does.
TEST(Dispatcher, FolderCommandsAtAShareThatNeverAnswersHoldAFewThreads) {
    TempDir tmp;
    const std::string share = (tmp / "share").string();
    testing::MountTable mounts({share});
    DeadShares shares({share + "/"});
    std::vector<Call> calls;
    for (int i = 0; i < 60; ++i) {
        const std::string path = share + fmt::format("/case{}", i);
        calls.push_back(call(i % 2 ? "cmd_clear_dir" : "cmd_remove_dir", path_args(path)));
    }
    ASSERT_TRUE(shares.wait_held(int(kLookWorkersPerPlace)));
    // The calls wait their turn: the share holds a few look workers, not a
    // thread per call.
    const LookQueueState held = look_queue_state();
    EXPECT_LE(held.workers, kLookWorkers);
    EXPECT_EQ(held.running, kLookWorkersPerPlace);
    EXPECT_EQ(held.waiting, calls.size() - kLookWorkersPerPlace);
    EXPECT_EQ(running_tasks().size(), kLookWorkersPerPlace);
    int began = 0;
    for (auto& c : calls) began += c.sink->began;
    EXPECT_EQ(began, int(kLookWorkersPerPlace));

    tmp.write("work/old/x.txt", "x");
    Call beside = call("cmd_clear_dir", path_args((tmp / "work").string()));
    beside.sink->wait();
    EXPECT_EQ(beside.sink->text(), "null");
    EXPECT_TRUE(testing::tree_of(tmp / "work").empty());
    for (auto& c : calls) EXPECT_EQ(c.sink->answers(), 0);

    shares.open();
    for (auto& c : calls) {
        c.sink->wait();
        // Nothing is there to delete.
        EXPECT_EQ(c.sink->text(), "null");
        EXPECT_EQ(c.sink->answers(), 1);
        EXPECT_EQ(c.sink->began, 1);
    }
    EXPECT_EQ(shares.most_held(), int(kLookWorkersPerPlace));
    EXPECT_TRUE(running_tasks().empty());
}

// A look of the window's own (showing a path in the file manager) runs as
// the file commands do: on a look worker, answering from there, never on
// the thread that hands it over; what it throws rejects only its call.
TEST(Dispatcher, TheWindowsOwnLookRunsOnALookWorker) {
    std::latch release(1);
    auto shown = std::make_shared<FakeSink>();
    run_look(shown, "plugin:opener|reveal_item_in_dir", "/ostraval-dead-share/x", [&](ReplySink& reply) {
        release.wait();
        reply.resolve("null");
    });
    EXPECT_EQ(shown->answers(), 0);
    release.count_down();
    shown->wait();
    EXPECT_EQ(shown->text(), "null");
    EXPECT_NE(shown->thread(), std::this_thread::get_id());

    auto thrown = std::make_shared<FakeSink>();
    run_look(thrown, "plugin:opener|reveal_item_in_dir", "/x",
             [](ReplySink&) { throw std::runtime_error("no file manager"); });
    thrown->wait();
    EXPECT_EQ(rejection(*thrown),
              "command `plugin:opener|reveal_item_in_dir` failed unexpectedly: no file manager");
}

// A quit never waits for the looks: the process ends while a share holds
// one of them.
TEST(DispatcherDeathTest, TheProcessEndsWhileAShareHoldsALook) {
    // A child of its own, started afresh: the look workers of this process
    // would not be there in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DeadShares shares({"/ostraval-dead-share/"});
            Call look = call("cmd_dir_exists", path_args("/ostraval-dead-share/x"));
            if (!shares.wait_held(1)) std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Dispatcher, TheUiLogAnswersInline) {
    Call log = call("cmd_get_ui_log", R"({"anything":true})");
    ASSERT_EQ(log.sink->answers(), 1);
    EXPECT_TRUE(log.sink->text().starts_with(R"({"logLines":[)")) << log.sink->text();
}

TEST(Dispatcher, FolderCommandsAnswerFromTheirTask) {
    TempDir tmp;
    tmp.write("t/a/b.txt", "b");
    const fs::path outside = tmp.mkdir("outside");
    tmp.write("outside/kept.txt", "k");
    fs::create_directory_symlink(outside, tmp / "t/link");

    Call clear = call("cmd_clear_dir", fmt::format(R"({{"path":{}}})", Json(" " + (tmp / "t").string()).dump()));
    clear.sink->wait();
    EXPECT_EQ(clear.sink->text(), "null");
    EXPECT_NE(clear.sink->thread(), std::this_thread::get_id());
    EXPECT_TRUE(testing::tree_of(tmp / "t").empty());

    Call remove = call("cmd_remove_dir", fmt::format(R"({{"path":{}}})", Json((tmp / "t").string()).dump()));
    remove.sink->wait();
    EXPECT_EQ(remove.sink->text(), "null");
    EXPECT_FALSE(fs::exists(tmp / "t"));
    EXPECT_EQ(testing::tree_of(outside), std::vector<std::string>{"kept.txt"});

    Call on_file = call("cmd_remove_dir", fmt::format(R"({{"path":{}}})", Json((outside / "kept.txt").string()).dump()));
    on_file.sink->wait();
    EXPECT_EQ(rejection(*on_file.sink), "path is not a directory");
}

// Binds the permission bits on the thread of one look (as root passes them).
thread_local std::optional<testing::PermissionBitsBind> g_look_obeys_permission_bits;

TEST(Dispatcher, TheEvidenceLookAnswersFromItsTaskAndStaysOutOfTheRunningTasks) {
    TempDir tmp;
    tmp.mkdir("run/hash_A");
    tmp.mkdir("run/2ha_A");
    tmp.write("run/manifest_1.csv", "x");
    const fs::path locked = tmp.mkdir("locked");
    ::chmod(locked.c_str(), 0);

    Call look = call("cmd_evidence_signs", fmt::format(R"({{"path":{}}})", Json((tmp / "run").string()).dump()));
    look.sink->wait();
    EXPECT_EQ(look.sink->text(), R"({"buckets":2,"manifests":1})");
    EXPECT_NE(look.sink->thread(), std::this_thread::get_id());
    // Nothing to ask about or take over: a look only reads.
    EXPECT_FALSE(task_command_label("cmd_evidence_signs"));

    Call refused = call("cmd_evidence_signs", R"({"dir":"x"})");
    refused.sink->wait();
    EXPECT_EQ(rejection(*refused.sink),
              "invalid args `path` for command `cmd_evidence_signs`: command cmd_evidence_signs missing required key "
              "path");
    // The look workers outlive a test, so the look's own thread obeys the
    // permission bits from where it reaches the file system to its answer.
    set_file_access_hook([](const std::string&) { g_look_obeys_permission_bits.emplace(); });
    Call unlistable;
    unlistable.sink->before_answer = [] { g_look_obeys_permission_bits.reset(); };
    unlistable.known = dispatch_command(
        Invocation{"cmd_evidence_signs", Json::parse(path_args(locked.string())), unlistable.sink});
    unlistable.sink->wait();
    set_file_access_hook({});
    EXPECT_EQ(rejection(*unlistable.sink),
              "Cannot list folder " + locked.string() + ": Permission denied (os error 13)");
}

TEST(Dispatcher, WorkflowCommandsRunTheirBodyOnATask) {
    std::latch release(1);
    int compare_calls = 0;
    RunRequest seen;
    WorkflowBodies bodies;
    bodies.compare = [&](RunRequest input) -> Result<RunResult> {
        ++compare_calls;
        seen = std::move(input);
        release.wait();
        RunResult result;
        result.message = "Compare completed.";
        result.outputs.compare_dir = "C:\\out\\\"q\"\t\u00e9";
        result.outputs.duration_hhmmss = "00:00:01";
        result.logLines = {"[INFO] one", ""};
        return result;
    };
    bodies.hv = [](HvInput) -> Result<RunResult> { return fail("Confirmed initials are required.\n    C:\\x"); };

    const std::string input =
        R"({"input":{"baseline_source_root":"b","audit_source_root":"a","out_root":"o","harvest_anywhere":false,)"
        R"("strict":false,"validate_twoha":false,"mismatch_report":false,"fail_on_invalid":false,)"
        R"("include_manifest_file_hash":false,"emit_csv":false,"no_zc_zip":true}})";
    Call compare = call("cmd_compare", input, bodies);
    EXPECT_TRUE(compare.known);
    EXPECT_EQ(compare.sink->answers(), 0);  // the body is still running
    release.count_down();
    compare.sink->wait();
    EXPECT_NE(compare.sink->thread(), std::this_thread::get_id());
    EXPECT_EQ(compare.sink->text(),
              R"({"message":"Compare completed.","outputs":{"compare_dir":"C:\\out\\\"q\"\t)"
              "\u00e9"
              R"(","duration_hhmmss":"00:00:01","zc_zip":null,"zc_dir":null,"hv_start_envelope":null,)"
              R"("hv_working_copy":null,"hv_final":null,"hv_metadata":null},"logLines":["[INFO] one",""]})");
    EXPECT_EQ(compare_calls, 1);
    EXPECT_EQ(seen.out_root, "o");
    EXPECT_TRUE(seen.no_zc_zip);

    // A body's error text reaches the page unchanged, line break included.
    Call hv = call("cmd_hv", R"({"input":["r","n",null,"AB",null,null,null,null,null]})", bodies);
    hv.sink->wait();
    EXPECT_EQ(rejection(*hv.sink), "Confirmed initials are required.\n    C:\\x");

    // A refused record never reaches the body.
    Call missing = call("cmd_compare", R"({"inputs":{}})", bodies);
    missing.sink->wait();
    EXPECT_EQ(rejection(*missing.sink),
              "invalid args `input` for command `cmd_compare`: command cmd_compare missing required key input");
    EXPECT_EQ(compare_calls, 1);

    // A body left unset says so.
    Call unset = call("cmd_prepare_zc", input, bodies);
    unset.sink->wait();
    EXPECT_EQ(rejection(*unset.sink), "cmd_prepare_zc is not available in this build.");
    // Every body is built and is the default: compare ZC on a path where
    // nothing is.
    Call compare_zc = call("cmd_compare_zc", R"({"input":["/nonexistent/ZC.zip",false,false,false,false,false]})");
    compare_zc.sink->wait();
    EXPECT_EQ(rejection(*compare_zc.sink), "korvel-run-root");
    EXPECT_EQ(compare.sink->answers(), 1);
}

// A body that throws ends neither the program nor the next run: the call is
// rejected with a text naming the command, and the run's capture is released
// on the way out, so the next run starts its own.
TEST(Dispatcher, AWorkflowBodyThatThrowsRejectsOnlyItsCall) {
    struct Case {
        std::function<void()> raise;
        std::string text;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("the disk went away"); },
         "command `cmd_hv_start_preview` failed unexpectedly: the disk went away"},
        {[] { throw std::bad_alloc(); }, "command `cmd_hv_start_preview` failed unexpectedly: out of memory"},
        {[] { throw 7; }, "command `cmd_hv_start_preview` failed unexpectedly: an exception of an unknown type"},
    };
    const std::string input = R"({"input":{"report":"r","validator_name":"n"}})";
    for (const auto& c : cases) {
        WorkflowBodies bodies;
        bodies.hv_start_preview = [&](HvStartPreviewInput) -> Result<RunResult> {
            return run_captured([&]() -> Result<RunSuccess> {
                out_line("[INFO] about to fail");
                c.raise();
                return RunSuccess{};
            });
        };
        Call thrown = call("cmd_hv_start_preview", input, bodies);
        thrown.sink->wait();
        EXPECT_EQ(rejection(*thrown.sink), c.text);
        EXPECT_EQ(thrown.sink->answers(), 1);

        bodies.hv_start_preview = [](HvStartPreviewInput) -> Result<RunResult> {
            return run_captured([]() -> Result<RunSuccess> {
                out_line("[INFO] next run");
                return RunSuccess{"Preview completed.", {}};
            });
        };
        Call next = call("cmd_hv_start_preview", input, bodies);
        next.sink->wait();
        ASSERT_TRUE(next.sink->ok()) << next.sink->text();
        EXPECT_EQ(Json::parse(next.sink->text())["logLines"], Json::array({"[INFO] next run"}));
    }
}

// A failed allocation on a thread that a run starts for itself (the log's
// tail, a list's reader) rejects that run as a fault of its work would: the
// program lives, no temporary file stays behind, and the next run works.
TEST(Dispatcher, AFailedAllocationOnARunsOwnThreadsRejectsOnlyThatRun) {
    TempDir dir;
    std::vector<testing::EvidenceItem> evidence;
    for (int i = 0; i < 30; ++i) evidence.push_back({i % 2 ? "A" : "B", fmt::format("f{}.bin", i), fmt::format("e{}", i)});
    const fs::path baseline = testing::write_evidence_source(dir, "src/REGULATORY-RUN-1", evidence, true);
    const fs::path audit = testing::write_evidence_source(dir, "src/REGULATORY-RUN-6", evidence, true);
    // Each run writes into a folder of its own.
    int runs = 0;
    fs::path out;
    const auto input = [&] {
        out = dir / fmt::format("out{}", ++runs);
        return fmt::format(
            R"({{"input":{{"baseline_source_root":{},"audit_source_root":{},"out_root":{},"harvest_anywhere":false,)"
            R"("strict":false,"validate_twoha":false,"mismatch_report":false,"fail_on_invalid":false,)"
            R"("include_manifest_file_hash":false,"emit_csv":false,"no_zc_zip":true}}}})",
            Json(baseline.string()).dump(), Json(audit.string()).dump(), Json(out.string()).dump());
    };

    // The body arms the failure on its own thread, which it leaves out.
    std::atomic<long> fail_at{testing::kNeverFail};
    std::atomic<long> counted{0};
    std::atomic<bool> failed{false};
    WorkflowBodies bodies = default_workflow_bodies();
    bodies.compare = [&, compare = bodies.compare](RunRequest in) -> Result<RunResult> {
        testing::FailingAllocation failing(fail_at.load(), testing::Counted::OtherThreads);
        struct Tally {
            const testing::FailingAllocation& failing;
            std::atomic<long>& counted;
            std::atomic<bool>& failed;
            ~Tally() {
                counted = failing.counted();
                failed = failing.failed();
            }
        } tally{failing, counted, failed};
        return compare(std::move(in));
    };
    const auto temporary_files = [&] {
        std::vector<std::string> found;
        if (!fs::exists(out)) return found;
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.path().filename().string().starts_with(".ostraval-")) found.push_back(e.path().string());
        return found;
    };

    Call first = call("cmd_compare", input(), bodies);
    first.sink->wait();
    ASSERT_TRUE(first.sink->ok()) << first.sink->text();
    const long count = counted.load();
    ASSERT_GT(count, 0);
    int failures = 0;
    for (long k = 0; k < 4; ++k) {
        fail_at = count * k / 4;
        SCOPED_TRACE(fmt::format("{} of {}", fail_at.load(), count));
        Call run = call("cmd_compare", input(), bodies);
        run.sink->wait();
        if (!failed) {
            EXPECT_TRUE(run.sink->ok()) << run.sink->text();
            continue;
        }
        ++failures;
        EXPECT_EQ(rejection(*run.sink), "command `cmd_compare` failed unexpectedly: out of memory");
        EXPECT_EQ(temporary_files(), std::vector<std::string>{});
    }
    EXPECT_GT(failures, 0);
    fail_at = testing::kNeverFail;
    Call next = call("cmd_compare", input(), bodies);
    next.sink->wait();
    EXPECT_TRUE(next.sink->ok()) << next.sink->text();
}

TEST(Dispatcher, RunningTasksAreKnownUntilTheirWorkEnds) {
    std::latch release(1);
    std::latch started(2);
    WorkflowBodies bodies;
    bodies.compare_zc = [&](CompareZcInput) -> Result<RunResult> {
        started.count_down();
        release.wait();
        return fail("stopped");
    };
    bodies.compare = [&](RunRequest) -> Result<RunResult> {
        started.count_down();
        release.wait();
        return fail("stopped");
    };
    // Every reply sees the registry as it stands when the answer is given.
    struct Watching : FakeSink {
        void resolve(std::string text) override { seen_at_answer = running_tasks().size(); FakeSink::resolve(text); }
        void reject(std::string text) override { seen_at_answer = running_tasks().size(); FakeSink::reject(text); }
        std::atomic<size_t> seen_at_answer{99};
    };
    auto run_sink = std::make_shared<Watching>();
    const Json input = Json::parse(R"({"input":["z",false,false,false,false,false]})");
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(dispatch_command(Invocation{"cmd_compare_zc", input, run_sink}, bodies));
    const auto after = std::chrono::system_clock::now();
    // A run that writes into the folder the user named knows it: a stopped
    // run leaves it incomplete.
    auto compare_sink = std::make_shared<Watching>();
    const Json compare_input = Json::parse(
        R"({"input":{"baseline_source_root":"b","audit_source_root":"a","out_root":"/cases/out",)"
        R"("harvest_anywhere":false,"strict":false,"validate_twoha":false,"mismatch_report":false,)"
        R"("fail_on_invalid":false,"include_manifest_file_hash":false,"emit_csv":false,"no_zc_zip":true}})");
    ASSERT_TRUE(dispatch_command(Invocation{"cmd_compare", compare_input, compare_sink}, bodies));
    started.wait();
    auto running = running_tasks();
    ASSERT_EQ(running.size(), 2u);
    if (running[0].command != "cmd_compare_zc") std::swap(running[0], running[1]);
    EXPECT_EQ(running[0].command, "cmd_compare_zc");
    EXPECT_EQ(running[0].label, "Compare ZC");
    // What a page loaded again needs to show the run: its arguments as sent
    // and when it was dispatched.
    EXPECT_EQ(json_compact(running[0].args), json_compact(input));
    EXPECT_TRUE(before <= running[0].started && running[0].started <= after);
    EXPECT_EQ(running[0].output_folder, "");
    EXPECT_EQ(running[1].command, "cmd_compare");
    EXPECT_EQ(running[1].output_folder, "/cases/out");

    // A refused record and a folder command leave the registry too.
    TempDir tmp;
    auto refused_sink = std::make_shared<Watching>();
    ASSERT_TRUE(dispatch_command(Invocation{"cmd_compare_zc", Json::parse("{}"), refused_sink}, bodies));
    refused_sink->wait();
    auto clear_sink = std::make_shared<Watching>();
    ASSERT_TRUE(dispatch_command(
        Invocation{"cmd_clear_dir", Json{{"path", tmp.mkdir("c").string()}}, clear_sink}, bodies));
    clear_sink->wait();
    EXPECT_EQ(refused_sink->seen_at_answer, 2u);  // only the runs are left
    EXPECT_EQ(clear_sink->seen_at_answer, 2u);

    release.count_down();
    run_sink->wait();
    compare_sink->wait();
    EXPECT_TRUE(running_tasks().empty());
}

}  // namespace
}  // namespace ostraval
