// SPDX-License-Identifier: MIT
// korvane dump: runs the preprocessor and the encoder on one window of a WAV file and
// writes their outputs as .npy files, laid out like the reference implementation's
// dumps, for parity checks.
#include "engine/cli/Command.h"
#include "engine/runtime/Model.h"
#include "engine/runtime/NpyFile.h"

#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::cli {

namespace {

// One model window: 15 s at 16 kHz.
constexpr int64_t kWindowSamples = 240000;
// readWav rejects any other rate; no resampling is done.
constexpr int kSampleRate = 16000;

struct DumpParams {
    // All three paths are required; run rejects an empty one with exit code 2.
    std::filesystem::path models; // folder holding Preprocessor.mlmodelc and Encoder.mlmodelc
    std::filesystem::path wav;
    std::filesystem::path out;
};

void usage()
{
    // The window length printed comes from kWindowSamples, so the help follows that constant.
    std::printf("usage: korvane dump --models <dir> --wav <file> --out <dir>\n\n"
                "Runs the preprocessor and the encoder on one %lld-sample window of a 16 kHz mono WAV\n"
                "(zero-padded; the true length is the file's) and writes into --out:\n"
                "  features.npy  float32 [mels, 1 + samples / hop]  normalised log-mel (frames past the\n"
                "                valid length are 0)\n"
                "  encoded.npy   float32 [d_model, valid encoder frames]\n",
                static_cast<long long>(kWindowSamples));
}

int fail(const std::string &message)
{
    // Exit code 1 marks failed work, so each "return fail(...)" ends run after printing the
    // message to stderr.
    std::fprintf(stderr, "error: %s\n", message.c_str());
    return 1;
}

bool readWav(const std::filesystem::path &path, std::vector<float> &samples, std::string &problem)
{
    SF_INFO info{};
    // With a null handle, sf_strerror reports why this sf_open failed.
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        problem = "cannot read " + path.string() + ": " + sf_strerror(nullptr);
        return false;
    }
    // Exactly 16000 Hz and one channel are required; the file is closed before returning.
    if (info.samplerate != kSampleRate || info.channels != 1) {
        problem = path.string() + " is " + std::to_string(info.samplerate) + " Hz with " +
                  std::to_string(info.channels) + " channels; 16000 Hz mono is expected";
        sf_close(file);
        return false;
    }
    samples.resize(static_cast<std::size_t>(info.frames));
    const sf_count_t read = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    // Shrinks to the frames actually read, so a short read leaves fewer samples rather than
    // trailing zeros.
    samples.resize(static_cast<std::size_t>(read));
    return true;
}

int run(const std::vector<std::string> &args)
{
    DumpParams params;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A flag given as the last argument has no value and is reported as unexpected.
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--models" && hasValue)
            params.models = args[++i];
        else if (args[i] == "--wav" && hasValue)
            params.wav = args[++i];
        else if (args[i] == "--out" && hasValue)
            params.out = args[++i];
        else {
            std::fprintf(stderr, "error: unexpected argument '%s'\n\n", args[i].c_str());
            usage();
            return 2;
        }
    }
    if (params.models.empty() || params.wav.empty() || params.out.empty()) {
        std::fprintf(stderr, "error: --models, --wav and --out are required\n\n");
        usage();
        return 2;
    }

    std::vector<float> samples;
    std::string problem;
    if (!readWav(params.wav, samples, problem))
        return fail(problem);
    const auto length = static_cast<int64_t>(samples.size());
    // Longer audio is rejected; shorter audio fills the front of the window, and audio_length
    // carries its true length.
    if (length > kWindowSamples)
        return fail(params.wav.string() + " has " + std::to_string(length) + " samples, more than one window of " +
                    std::to_string(kWindowSamples));
    std::error_code ec;
    // With an error code, a folder that already exists is not an error; only a real failure stops
    // the dump.
    std::filesystem::create_directories(params.out, ec);
    if (ec)
        return fail("cannot create " + params.out.string() + ": " + ec.message());

    ModelConfiguration cpuOnly;
    cpuOnly.computeUnits = ComputeUnits::cpuOnly;
    // Only the preprocessor is loaded CPU-only; the encoder below uses the default configuration.
    auto preprocessor = Model::load(params.models / "Preprocessor.mlmodelc", cpuOnly);
    if (!preprocessor)
        return fail(preprocessor.error().description);
    auto signal = MultiArray::allocate({1, kWindowSamples}, ElementType::float32);
    auto audioLength = MultiArray::allocate({1}, ElementType::int32);
    std::copy(samples.begin(), samples.end(), signal.data<float>());
    audioLength.data<int32_t>()[0] = static_cast<int32_t>(length);
    // Kept so that the encoder inputs can also be taken from the audio when the preprocessor does
    // not produce them.
    const FeatureProvider audio{{"audio_signal", signal}, {"audio_length", audioLength}};
    auto features = (*preprocessor)->predict(audio);
    if (!features)
        return fail(features.error().description);

    // features.npy: [mels, valid frames + 1], the reference's layout for unpadded audio.
    const MultiArray *mel = features->find("mel");
    const MultiArray *melLength = features->find("mel_length");
    if (!mel || !melLength || mel->shape().size() != 3)
        return fail("the preprocessor gave no \"mel\" [1, mels, frames] and \"mel_length\"");
    const int64_t mels = mel->shape()[1];
    // The valid length plus one, capped at the frames present: a mel_length of 1500 in a
    // 1501-frame window gives 1501 columns.
    const int64_t columns = std::min<int64_t>(static_cast<int64_t>(melLength->get(0)) + 1, mel->shape()[2]);
    std::vector<float> featureDump(static_cast<std::size_t>(mels * columns));
    for (int64_t m = 0; m < mels; ++m)
        for (int64_t t = 0; t < columns; ++t)
            featureDump[m * columns + t] = static_cast<float>(mel->get(m * mel->shape()[2] + t));
    if (auto written = NpyFile::write(params.out / "features.npy", featureDump.data(), {mels, columns}); !written)
        return fail(written.error().description);
    std::printf("features.npy [%lld, %lld] (valid frames %lld)\n", static_cast<long long>(mels),
                static_cast<long long>(columns), static_cast<long long>(melLength->get(0)));

    auto encoder = Model::load(params.models / "Encoder.mlmodelc");
    if (!encoder)
        return fail(encoder.error().description);
    // The encoder's declared inputs, from the preprocessor's outputs, else the audio.
    FeatureProvider encoderInputs;
    // Each declared encoder input is taken from the preprocessor's outputs first, then from the
    // audio inputs; an input that neither provides stops the dump.
    for (const auto &name : (*encoder)->inputNames()) {
        const MultiArray *value = features->find(name);
        if (!value)
            value = audio.find(name);
        if (!value)
            return fail("nothing provides the encoder input \"" + name + "\"");
        encoderInputs.set(name, *value);
    }
    auto encoded = (*encoder)->predict(encoderInputs);
    if (!encoded)
        return fail(encoded.error().description);
    const MultiArray *output = encoded->find("encoder");
    const MultiArray *outputLength = encoded->find("encoder_length");
    if (!output || !outputLength || output->shape().size() != 3)
        return fail("the encoder gave no \"encoder\" [1, D, T] and \"encoder_length\"");

    // encoded.npy: [D, valid T]. The encoder's output is [1, D, T] or [1, T, D]; the
    // model dimension is the larger one unless the window is very short, so take the
    // layout the encoder declares.
    const auto &declared = (*encoder)->description().outputs;
    // Time-last [1, D, T] unless a declared "encoder" output has a fixed third dimension, which is
    // then read as [1, T, D].
    bool timeLast = true;
    for (const auto &feature : declared)
        if (feature.name == "encoder" && feature.shape.size() == 3 && feature.shape[2] != -1)
            timeLast = false;
    const int64_t d = timeLast ? output->shape()[1] : output->shape()[2];
    const int64_t frames = timeLast ? output->shape()[2] : output->shape()[1];
    // encoder_length capped at the frames present, so a length longer than the output never reads
    // past it.
    const int64_t valid = std::min<int64_t>(static_cast<int64_t>(outputLength->get(0)), frames);
    std::vector<float> encodedDump(static_cast<std::size_t>(d * valid));
    for (int64_t c = 0; c < d; ++c)
        for (int64_t t = 0; t < valid; ++t)
            encodedDump[c * valid + t] =
                static_cast<float>(output->get(timeLast ? c * frames + t : t * d + c));
    if (auto written = NpyFile::write(params.out / "encoded.npy", encodedDump.data(), {d, valid}); !written)
        return fail(written.error().description);
    std::printf("encoded.npy [%lld, %lld]\n", static_cast<long long>(d), static_cast<long long>(valid));
    return 0;
}

// Registered during static initialisation, like the bench command, with run and usage private to
// this file.
const CommandRegistration registration{
    Command{"dump", "write the preprocessor's and encoder's outputs of one window as .npy files", run, usage}};

} // namespace

} // namespace korvane::cli
