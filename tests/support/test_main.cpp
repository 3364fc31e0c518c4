// The main of every test program. Each run of a test program gets a fresh
// folder of its own as TMPDIR, removed when the run ends: the run logs a
// workflow writes, the fixtures' folders and anything a child process puts
// in the temporary folder stay out of the user's own temporary folder and out
// of the way of tests running beside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The folder CTest names may be gone since the build was configured.
    if (const char* base = std::getenv("TMPDIR"); base && base[0] == '/') {
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
    }
    const ostraval::testing::TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    return RUN_ALL_TESTS();
}
