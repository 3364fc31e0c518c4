// ostraval_bench: generates evidence trees and measures the evidence tools
// beside their references.
//
//   ostraval_bench generate DIR [--files N] [--seed S] [--audit --missing M --extra E --moved V]

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "evidence_tree.hpp"
#include "korvel/utils/console.hpp"

using namespace ostraval;
using namespace ostraval::bench;

namespace {

int usage() {
    err_line("usage: ostraval_bench generate DIR [--files N] [--seed S] [--audit] [--missing M] [--extra E] [--moved V]");
    return 2;
}

int generate(int argc, char** argv) {
    if (argc < 3) return usage();
    TreeSpec spec;
    Side side = Side::Baseline;
    for (int i = 3; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> size_t { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0; };
        if (arg == "--files") spec.files = value();
        else if (arg == "--seed") spec.seed = value();
        else if (arg == "--missing") spec.missing = value();
        else if (arg == "--extra") spec.extra = value();
        else if (arg == "--moved") spec.moved = value();
        else if (arg == "--audit") side = Side::Audit;
        else return usage();
    }
    auto stats = generate_evidence_tree(argv[2], spec, side);
    if (!stats) {
        err_line(stats.error().full());
        return 1;
    }
    out_line("evidence files: {}; files written: {}", stats->evidence_files, stats->files_written);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "generate") return generate(argc, argv);
    return usage();
}
