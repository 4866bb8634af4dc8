// SPDX-License-Identifier: MIT
// Start to ready: a fresh process loads the full-size model (24 layers, full width,
// random weights) as the application does, with and without the int8 encoder kept on
// disk, and reports its resident memory once ready and after one transcription.
//
//   model_load_bench [--model FOLDER] [--runs N] [--cache FOLDER]
//
// Each run is a new process (this program again, with --child), timed from just before
// it is started to the moment it is ready to transcribe: the models loaded, the
// transcription manager built and one silent second transcribed, as the application's
// engine host does before it reports the model loaded. The runs alternate between the
// two ways after a first run that writes the cache; the page cache is warm for all of
// them (the first run of each way reads the files in, and is not counted).

#include "engine/asr/AsrManager.h"
#include "engine/import/TestModelGenerator.h"
#include "engine/models/AsrModels.h"
#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/QuantizedEncoderCache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace korvane;
namespace fs = std::filesystem;

namespace {

int64_t monotonicNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A /proc/self/status figure in MB.
double statusMb(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atof(line.c_str() + prefix.size()) / 1024.0;
    return 0.0;
}

std::string memoryLine()
{
    char text[200];
    std::snprintf(text, sizeof text, "%.0f %.0f %.0f %.0f", statusMb("VmRSS"), statusMb("RssAnon"),
        statusMb("RssFile"), statusMb("VmHWM"));
    return text;
}

// CPU time of this process so far, in ms.
double cpuMs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval &t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The child: load, get ready, report "ready_ns models_ms manager_ms warmup_ms cpu_ms",
// then the memory once ready, after a 5 s transcription and after giving freed heap
// pages back ("rss anon file hwm" each).
int child(const fs::path &model, const std::string &cache, int reportFd)
{
    if (!cache.empty())
        QuantizedEncoderCache::setProcessFolder(fs::path(cache));
    const int64_t start = monotonicNs();
    auto models = AsrModels::loadFolder(model, AsrModels::defaultConfiguration());
    if (!models) {
        std::fprintf(stderr, "error: %s\n", models.error().description.c_str());
        return 1;
    }
    const int64_t loaded = monotonicNs();
    AsrManager manager;
    manager.loadModels(std::move(*models));
    const int64_t managed = monotonicNs();
    const std::vector<float> silence(16000, 0.0f);
    (void)manager.transcribe(std::span<const float>(silence));
    const int64_t ready = monotonicNs();
    char head[200];
    std::snprintf(head, sizeof head, "%lld %.1f %.1f %.1f %.1f ", static_cast<long long>(ready),
        (loaded - start) / 1e6, (managed - loaded) / 1e6, (ready - managed) / 1e6, cpuMs());
    std::string report = head + memoryLine();

    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> speech(5 * 16000);
    for (auto &s : speech)
        s = noise(rng);
    (void)manager.transcribe(std::span<const float>(speech));
    report += " " + memoryLine();
    malloc_trim(0);
    report += " " + memoryLine() + "\n";
    if (::write(reportFd, report.data(), report.size()) != static_cast<ssize_t>(report.size()))
        return 1;
    return 0;
}

struct Run {
    double readyMs = 0;
    double modelsMs = 0, managerMs = 0, warmupMs = 0, cpuMs = 0; // in the child
    double mb[12] = {}; // ready, after 5 s, after trim: rss anon file hwm each
};

bool runChild(const char *self, const fs::path &model, const std::string &cache, Run &run)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const int64_t start = monotonicNs();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execl(self, self, "--child", model.c_str(), cache.empty() ? "-" : cache.c_str(), fd.c_str(),
            static_cast<char *>(nullptr));
        _exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
        return false;
    long long ready = 0;
    std::sscanf(text.c_str(), "%lld %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &ready,
        &run.modelsMs, &run.managerMs, &run.warmupMs, &run.cpuMs, &run.mb[0], &run.mb[1], &run.mb[2],
        &run.mb[3], &run.mb[4], &run.mb[5], &run.mb[6], &run.mb[7], &run.mb[8], &run.mb[9], &run.mb[10],
        &run.mb[11]);
    run.readyMs = static_cast<double>(ready - start) / 1e6;
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::string(argv[1]) == "--child")
        return child(argv[2], std::string(argv[3]) == "-" ? std::string() : argv[3], std::atoi(argv[4]));

    fs::path model;
    fs::path cache;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model" && i + 1 < argc)
            model = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cache" && i + 1 < argc)
            cache = argv[++i];
        else {
            std::fprintf(stderr, "usage: model_load_bench [--model FOLDER] [--runs N] [--cache FOLDER]\n");
            return 2;
        }
    }
    const fs::path scratch = fs::temp_directory_path() / ("model-load-bench-" + std::to_string(getpid()));
    if (model.empty()) {
        model = scratch / "parakeet-tdt-0.6b-v3";
        std::printf("writing a 24-layer full-width model with random weights to %s\n", model.c_str());
        std::fflush(stdout);
        if (auto written = TestModelGenerator::write(TestModelOptions {}, model); !written) {
            std::fprintf(stderr, "error: %s\n", written.error().description.c_str());
            return 1;
        }
    }
    // A folder of this run's own inside the one given (or the scratch folder), removed
    // at the end.
    cache = (cache.empty() ? scratch : cache) / ("model-load-bench-cache-" + std::to_string(getpid()));
    std::error_code ignored;
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    self[length] = '\0';

    std::printf("korvane start to ready: %s, oneDNN %s, default precision, %d runs of each way\n",
        CpuFeatures::current().bestLevelName().c_str(), dnnlIsaName().c_str(), runs);
    Run first;
    Run warm;
    if (!runChild(self, model, "", warm) || !runChild(self, model, cache.string(), first)) {
        std::fprintf(stderr, "error: a child failed\n");
        return 1;
    }
    std::printf("first load, writing the cache: %.0f ms (cache file %.0f MB)\n", first.readyMs, [&] {
        double mb = 0;
        for (const auto &e : fs::directory_iterator(cache))
            mb += static_cast<double>(e.file_size()) / 1048576.0;
        return mb;
    }());
    std::vector<Run> plain, cached;
    for (int r = 0; r < runs; ++r) {
        Run a, b;
        if (!runChild(self, model, "", a) || !runChild(self, model, cache.string(), b)) {
            std::fprintf(stderr, "error: a child failed\n");
            return 1;
        }
        plain.push_back(a);
        cached.push_back(b);
        std::printf(
            "  run %d: without cache %.0f ms (models %.0f, warm-up %.0f, CPU %.0f), with cache %.0f ms "
            "(models %.0f, warm-up %.0f, CPU %.0f)\n",
            r + 1, a.readyMs, a.modelsMs, a.warmupMs, a.cpuMs, b.readyMs, b.modelsMs, b.warmupMs, b.cpuMs);
        std::fflush(stdout);
    }
    auto figure = [](const std::vector<Run> &runs, int index) {
        std::vector<double> v;
        for (const auto &r : runs)
            v.push_back(index == -1 ? r.readyMs
                    : index == -2   ? r.modelsMs
                    : index == -3   ? r.warmupMs
                    : index == -4   ? r.cpuMs
                                    : r.mb[index]);
        return v;
    };
    std::printf(
        "\n| way | start to ready, median / min (target 1500 ms warm) | of it: loading the models | CPU "
        "time to ready | resident once ready (anon + file) | after a 5 s transcription | after "
        "malloc_trim | peak |\n| --- | --- | --- | --- | --- | --- | --- | --- |\n");
    for (const auto &[name, set] : { std::pair { "float32 folder, quantized at load", &plain },
             std::pair { "int8 encoder from the cache", &cached } }) {
        const auto ready = figure(*set, -1);
        std::printf(
            "| %s | %.0f / %.0f ms | %.0f ms | %.0f ms | %.0f MB (%.0f + %.0f) | %.0f MB (%.0f + %.0f) | "
            "%.0f MB (%.0f + %.0f) | %.0f MB |\n",
            name, median(ready), *std::min_element(ready.begin(), ready.end()), median(figure(*set, -2)),
            median(figure(*set, -4)), median(figure(*set, 0)), median(figure(*set, 1)),
            median(figure(*set, 2)), median(figure(*set, 4)), median(figure(*set, 5)),
            median(figure(*set, 6)), median(figure(*set, 8)), median(figure(*set, 9)),
            median(figure(*set, 10)), median(figure(*set, 11)));
    }

    std::printf("speed-up of the start: %.2fx (medians); CPU time to ready %.2fx less\n",
        median(figure(plain, -1)) / median(figure(cached, -1)),
        median(figure(plain, -4)) / median(figure(cached, -4)));
    fs::remove_all(cache, ignored);
    if (fs::exists(scratch))
        fs::remove_all(scratch, ignored);
    return 0;
}
