// SPDX-License-Identifier: MIT
// What the transcription service adds to the engine, side by side in one run.
//
// The full-width 24-layer model with random weights (float16, as `korvane
// make-test-model --dtype float16` writes it) is generated into a temporary data home
// and loaded twice: by the service's engine host, exactly as the application loads it,
// and by an AsrManager of the benchmark's own. A 5 s recording (44.1 kHz, 16-bit,
// mono) is then, in alternating rounds (the order rotates from round to round, and
// every step follows the same 0.4 s pause):
//   - engine, main thread: transcribed by the benchmark's AsrManager from the file
//     (read and conversion included) on the main thread;
//   - engine, worker thread: the same on a worker thread, the hop there and back
//     included, while the main thread waits in its event loop as the application's
//     does;
//   - engine host: the service's own ParakeetActor called directly (its model, its
//     thread, the hops);
//   - service: handed over by a recorder that finishes at once, and timed from the call
//     of stopRecording() to the returned text (the flush wait, the hop onto the engine
//     host's thread and back, the engine, the removal of the file).
// The service may add at most 30 ms beyond the engine (and its 0.35 s flush bound,
// which a recorder that finishes at once does not use).
//
// The main thread never polls while it waits: a main thread that spins on its event
// loop takes a core from the engine's two-thread OpenMP team, whose barriers then wait
// for it (on two cores, such polling made the engine on a worker thread 1.6 to 6 times
// slower than on the main thread).
//
// --polling adds one more measurement: the engine on the worker thread while the main
// thread polls its event loop, to show that cost.
//
// usage: app_transcription_service_bench [--rounds N] [--layers N] [--polling]
#include "app/platform/AudioRecorder.h"
#include "app/platform/MicrophonePermission.h"
#include "app/support/Log.h"
#include "app/support/MainThread.h"
#include "app/transcription/ParakeetActor.h"
#include "app/transcription/TranscriptionService.h"
#include "engine/asr/AsrManager.h"
#include "engine/import/TestModelGenerator.h"
#include "engine/models/AsrModels.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace pallex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void writeRecording(const fs::path &file, double seconds)
{
    SF_INFO info {};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *out = sf_open(file.c_str(), SFM_WRITE, &info);
    std::vector<short> samples(static_cast<std::size_t>(seconds * 44100));
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 0.05);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 44100.0;
        const double v = 0.3 * std::sin(2 * M_PI * (180 + 40 * std::sin(3 * t)) * t) + noise(rng);
        samples[i] = static_cast<short>(std::clamp(v, -1.0, 1.0) * 32767);
    }
    sf_writef_short(out, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(out);
}

// "Records" by copying a prepared file into place; finishes at once when stopped.
class CopyingRecorder : public AudioRecorder {
public:
    CopyingRecorder(fs::path source, fs::path target)
        : source_(std::move(source))
        , target_(std::move(target))
    {
    }
    ~CopyingRecorder() override { *alive_ = false; }
    bool prepareToRecord() override
    {
        fs::copy_file(source_, target_, fs::copy_options::overwrite_existing);
        return true;
    }
    bool record() override { return recording_ = true; }
    bool isRecording() const override { return recording_; }
    void stop() override
    {
        recording_ = false;
        postToMainThread([this, alive = alive_] {
            if (*alive && delegate())
                delegate()->audioRecorderDidFinishRecording(this, true);
        });
    }

private:
    fs::path source_, target_;
    bool recording_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class Granted : public MicrophonePermission {
public:
    int authorizationStatus() override { return authorized; }
    Task<bool> requestAccess() override { co_return true; }
};

template <class T> T await(Task<T> task)
{
    std::optional<T> value;
    bool done = false;
    auto wrapper = [&]() -> Task<void> {
        value = co_await task;
        done = true;
    };
    auto running = wrapper();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return std::move(*value);
}

void await(Task<void> task)
{
    bool done = false;
    auto wrapper = [&]() -> Task<void> {
        co_await task;
        done = true;
    };
    auto running = wrapper();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Runs `work` on the worker thread and waits for its result in the event loop.
bool onThread(pallex::SerialExecutor &worker, const std::function<bool()> &work)
{
    auto hop = runOn(worker, work); // a named awaiter: g++ 12 destroys a temporary one twice
    bool result = false, done = false;
    auto running = [&]() -> Task<void> {
        result = co_await hop;
        done = true;
    }();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return result;
}

// Runs the event loop, without polling, for `milliseconds`.
void idle(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 5;
    long long layers = 24;
    bool polling = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--polling")
            polling = true;
        else if (i + 1 >= argc)
            break;
        else if (std::string(argv[i]) == "--rounds")
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::string(argv[i]) == "--layers")
            layers = std::max(1, std::atoi(argv[++i]));
    }

    const fs::path root = fs::temp_directory_path() / ("pallex-service-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    Log::setSink([](Log::Channel, const std::string &) {}); // quiet

    std::printf("generating the %lld-layer random-weight model...\n", layers);
    std::fflush(stdout);
    korvane::TestModelOptions options;
    options.dims.layers = layers;
    options.weightType = korvane::ElementType::float16;
    if (auto written
        = korvane::TestModelGenerator::write(options, korvane::AsrModels::defaultCacheDirectory());
        !written) {
        std::fprintf(stderr, "cannot write the model: %s\n", written.error().description.c_str());
        return 1;
    }
    const fs::path recording = root / "recording.wav";
    writeRecording(recording, 5.0);

    auto actor = std::make_unique<ParakeetActor>();
    ParakeetActor &host = *actor;
    TranscriptionService service(std::move(actor), std::make_unique<Granted>(),
        [&](const fs::path &target, const AudioRecorder::Settings &) {
            return std::unique_ptr<AudioRecorder>(std::make_unique<CopyingRecorder>(recording, target));
        });
    await(service.initialize(false));
    if (!service.isModelLoaded()) {
        std::fprintf(stderr, "the service did not load the model\n");
        return 1;
    }
    auto models = korvane::AsrModels::loadFromCache();
    if (!models) {
        std::fprintf(stderr, "cannot load the model: %s\n", models.error().description.c_str());
        return 1;
    }
    korvane::AsrManager manager;
    manager.loadModels(*models);
    (void)manager.transcribe(recording); // first-use costs, as the host's silent window

    pallex::SerialExecutor worker("bench-engine");
    (void)onThread(worker, [&] { return manager.transcribe(recording).ok(); }); // the worker's first use
    std::vector<double> onMain, onWorker, throughHost, whilePolling, serviced, serviceEngine;
    std::string text;
    bool failed = false;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count() * 1000; };
    const auto engineOnMain = [&] {
        const auto start = Clock::now();
        auto result = manager.transcribe(recording);
        onMain.push_back(seconds(Clock::now() - start));
        if (!result) {
            std::fprintf(stderr, "engine: %s\n", result.error().description.c_str());
            failed = true;
            return;
        }
        text = result->text;
    };
    const auto engineOnWorker = [&] {
        const auto start = Clock::now();
        const bool ok = onThread(worker, [&] { return manager.transcribe(recording).ok(); });
        onWorker.push_back(seconds(Clock::now() - start));
        failed = failed || !ok;
    };
    // The same, while the main thread polls its event loop instead of waiting in it.
    const auto engineOnWorkerWhilePolling = [&] {
        const auto start = Clock::now();
        auto hop = runOn(worker, [&] { return manager.transcribe(recording).ok(); });
        bool ok = false, done = false;
        auto running = [&]() -> Task<void> {
            ok = co_await hop;
            done = true;
        }();
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        whilePolling.push_back(seconds(Clock::now() - start));
        failed = failed || !ok;
    };
    // The service's own engine host (its model, its thread), called directly.
    const auto engineHost = [&] {
        const auto start = Clock::now();
        const QString returned = await(host.transcribe(recording));
        throughHost.push_back(seconds(Clock::now() - start));
        failed = failed || returned.isEmpty();
    };
    const auto throughService = [&](int round) {
        await(service.startRecording());
        idle(400); // past the minimum capture, so stop does not hold
        const auto start = Clock::now();
        const QString returned = await(service.stopRecording());
        serviced.push_back(seconds(Clock::now() - start));
        serviceEngine.push_back(seconds(service.lastEngineDuration()));
        if (returned.isEmpty())
            std::printf("note: round %d gave no useful text, so the service retried\n", round + 1);
    };
    std::vector<std::function<void(int)>> steps = { [&](int) { engineOnMain(); },
        [&](int) { engineOnWorker(); }, [&](int) { engineHost(); }, throughService };
    if (polling)
        steps.push_back([&](int) { engineOnWorkerWhilePolling(); });
    for (int round = 0; round < rounds && !failed; ++round) {
        for (std::size_t step = 0; step < steps.size() && !failed; ++step) {
            // Every step starts after the same pause, as a dictation does after the
            // shortcut was held.
            idle(400);
            steps[(round + step) % steps.size()](round);
        }
        if (failed)
            break;
        std::printf(
            "round %d: engine on main %.1f ms, on worker %.1f ms, engine host %.1f ms, service %.1f ms",
            round + 1, onMain.back(), onWorker.back(), throughHost.back(), serviced.back());
        if (polling)
            std::printf(", on worker while polling %.1f ms", whilePolling.back());
        std::printf("\n");
        std::fflush(stdout);
    }
    if (failed) {
        std::fprintf(stderr, "the engine failed\n");
        return 1;
    }

    // Differences within each round, so that the load of the machine, which changes
    // from round to round, cancels out.
    const auto minus = [](const std::vector<double> &a, const std::vector<double> &b) {
        std::vector<double> d;
        for (std::size_t i = 0; i < a.size(); ++i)
            d.push_back(a[i] - b[i]);
        return median(d);
    };
    std::printf("5 s recording, %lld-layer model, medians of %d rounds\n", layers, rounds);
    std::printf("  engine, main thread (file read, conversion, recognition): %8.1f ms\n", median(onMain));
    std::printf("  engine, worker thread (the hop there and back included):  %8.1f ms\n", median(onWorker));
    std::printf(
        "    worker minus main, per round:                           %8.1f ms\n", minus(onWorker, onMain));
    if (polling)
        std::printf(
            "  engine, worker thread while the main thread polls:        %8.1f ms\n", median(whilePolling));
    std::printf(
        "  the service's engine host, called directly:               %8.1f ms\n", median(throughHost));
    std::printf("  service (stopRecording to text):                          %8.1f ms\n", median(serviced));
    std::printf("    service minus engine on main, per round:                %8.1f ms (bound: 30 ms)\n",
        minus(serviced, onMain));
    std::printf("    service minus its engine host, per round:               %8.1f ms\n",
        minus(serviced, throughHost));
    std::printf("    service minus its own engine call:                      %8.1f ms\n",
        minus(serviced, serviceEngine));
    std::printf("  text length: %zu characters\n", text.size());
    fs::remove_all(root);
    return 0;
}
