// download_to_file against the curl command line on one 200 MB body from a
// loopback HTTPS server. Prints both rates and their ratio (ours / curl).
#include <variant>

#include "report.hpp"
#include "devkit/common/test_http_server.hpp"
#include "tools/download.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using namespace plovin;
using Clock = std::chrono::steady_clock;

// Times the same 200 MB HTTPS download through a spawned curl process and through the in-process
// downloader, both against one loopback server. Each round runs curl, then ours, into the same
// output path, and a run returns its seconds or -1 on failure. A failed run ends the program, so
// the figures come from three good rounds. The fastest time on each side is kept and turned into a
// rate.
extern char** environ;

namespace {

constexpr std::uint64_t kSize = 200ull << 20;

// The clock starts before the spawn, so the figure includes curl's own process start-up as well as
// the transfer.
double run_curl(const std::string& ca, const std::string& url, const std::string& out) {
    std::vector<std::string> args = {"curl", "-s", "-S", "--http1.1", "--cacert", ca, "-o", out, url};
    std::vector<char*> argv;
    // These pointers refer to the strings held in args, so args must stay alive and unchanged
    // until the spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit with code 0 is not enough: the file must also have exactly kSize bytes, so a
    // short body can't count as a fast run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out) != kSize) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_ours(const std::string& url, const std::string& out) {
    const auto start = Clock::now();
    auto r = runtime::block_on(tools::download_to_file({.url = url, .save_path = out}));
    // Two layers can fail here, the outer result from block_on and the download's own result
    // inside it. Both are tested before the file size is read.
    if (!r || !*r || fs::file_size(out) != kSize) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("plovin-bench-download-" + std::to_string(std::random_device{}()));
    auto certs = devkit::make_test_certificates(dir / "ca");
    if (!certs) {
        std::fprintf(stderr, "certificates: %s\n", certs.error().c_str());
        return 1;
    }
    ::setenv("PLOVIN_CA_FILE", certs->ca_cert.c_str(), 1);
    devkit::TestHttpServer server(*certs);
    server.on("/big.bin", [](const devkit::RecordedRequest&) {
        devkit::Reply r;
        r.generated_size = kSize;
        r.piece_size = 256 * 1024;
        return r;
    });
    const auto url = server.url("/big.bin");
    const auto out = (dir / "out.bin").string();

    double best_ours = 1e9, best_curl = 1e9;
    for (int round = 0; round < 3; ++round) {
        const double c = run_curl(certs->ca_cert.string(), url, out);
        const double o = run_ours(url, out);
        if (c < 0 || o < 0) {
            std::fprintf(stderr, "round %d failed (curl %.3f s, ours %.3f s)\n", round, c, o);
            fs::remove_all(dir);
            return 1;
        }
        // The minimum over the rounds is the run least disturbed by other work on the machine.
        best_curl = std::min(best_curl, c);
        best_ours = std::min(best_ours, o);
    }
    // kSize is 200 << 20 bytes, so this is exactly 200, and a best time of 0.5 s prints as 400
    // MB/s.
    const double mb = static_cast<double>(kSize) / (1 << 20);
    std::printf("download_to_file: %.1f MB/s (%.3f s)\n", mb / best_ours, best_ours);
    std::printf("curl command line: %.1f MB/s (%.3f s)\n", mb / best_curl, best_curl);
    bench::Figure("download_to_file", mb / best_ours, "curl command line", mb / best_curl, "MB/s")
        .ratio_at_least(0.95)
        .report();
    server.stop();
    runtime::shutdown_global_runtime();
    fs::remove_all(dir);
    return 0;
}
