// SPDX-License-Identifier: MIT
// What the transcription service adds to the engine, side by side in one run.
//
// The full-width 24-layer model with random weights (float16, as `korvane
// make-test-model --dtype float16` writes it) is generated into a temporary data home
// and loaded by the service's engine host, exactly as the application loads it. A 5 s
// recording (44.1 kHz, 16-bit, mono) is then, in alternating rounds:
//   - engine: transcribed by AsrManager from the file (read and conversion included);
//   - service: handed over by a recorder that finishes at once, and timed from the call
//     of stopRecording() to the returned text (the flush wait, the hop onto the engine
//     thread and back, the engine, the removal of the file).
// The service may add at most 30 ms beyond the engine (and its 0.35 s flush bound,
// which a recorder that finishes at once does not use).
//
// usage: app_transcription_service_bench [--rounds N] [--layers N]
#include "app/ParakeetActor.h"
#include "app/TranscriptionService.h"
#include "app/platform/AudioRecorder.h"
#include "app/platform/MicrophonePermission.h"
#include "app/support/Log.h"
#include "app/support/MainThread.h"
#include "engine/asr/AsrManager.h"
#include "engine/import/TestModelGenerator.h"
#include "engine/models/AsrModels.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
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
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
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
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::string(argv[i]) == "--layers")
            layers = std::max(1, std::atoi(argv[i + 1]));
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

    TranscriptionService service(std::make_unique<ParakeetActor>(), std::make_unique<Granted>(),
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
    std::vector<double> engine, onWorker, serviced;
    std::string text;
    for (int round = 0; round < rounds; ++round) {
        const auto engineStart = Clock::now();
        auto result = manager.transcribe(recording);
        engine.push_back(std::chrono::duration<double>(Clock::now() - engineStart).count());
        if (!result) {
            std::fprintf(stderr, "engine: %s\n", result.error().description.c_str());
            return 1;
        }
        text = result->text;

        const auto workerStart = Clock::now();
        auto hop = runOn(worker, [&] { return manager.transcribe(recording).ok(); });
        bool workerOk = false;
        auto hopTask = [&]() -> Task<void> { workerOk = co_await hop; }();
        while (!hopTask.isDone())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        onWorker.push_back(std::chrono::duration<double>(Clock::now() - workerStart).count());

        await(service.startRecording());
        QElapsedTimer held;
        held.start();
        while (held.elapsed() < 400) // past the minimum capture, so stop does not hold
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const auto serviceStart = Clock::now();
        const QString returned = await(service.stopRecording());
        serviced.push_back(std::chrono::duration<double>(Clock::now() - serviceStart).count());
        if (returned.isEmpty())
            std::printf("note: round %d gave no useful text, so the service retried\n", round + 1);
    }

    const double e = median(engine) * 1000, s = median(serviced) * 1000;
    std::printf("5 s recording, %lld-layer model, median of %d rounds\n", layers, rounds);
    std::printf("  engine (file read, conversion, recognition): %8.1f ms\n", e);
    std::printf("  engine on a worker thread, with the hop:     %8.1f ms\n", median(onWorker) * 1000);
    std::printf("  service (stopRecording to text):             %8.1f ms\n", s);
    std::printf("  added by the service:                        %8.1f ms (bound: 30 ms)\n", s - e);
    std::printf("  text length: %zu characters\n", text.size());
    fs::remove_all(root);
    return 0;
}
