// SPDX-License-Identifier: MIT
#include "engine/runtime/Preprocessor.h"

#include "engine/runtime/ModelError.h"
#include "engine/runtime/Networks.h"
#include "engine/runtime/PredictionGuard.h"

#include <cblas.h>
#include <kiss_fftr.h>

#include <cmath>
#include <limits>

namespace korvane {

namespace {

// Turns a [1, N] float32 signal and its valid length into log-mel features. configFrom checks the
// JSON front-end settings and fills in defaults. load reads the window and filterbank tensors,
// centres the window in an n_fft buffer and allocates the real FFT. predict runs compute inside
// guardPrediction, so every failure comes back as a Result. compute pre-emphasises the valid
// samples, takes a windowed power spectrum per valid frame, projects the spectra through the
// filterbank with one sgemm, then takes the guarded log, normalises each mel row and writes padded
// columns; it reuses member scratch vectors, so calls on one instance must not overlap.
constexpr std::string_view kNetwork = "Preprocessor";
// NeMo's front end (hop 160, n_fft 512 at 16 kHz) computes 25 700 power values per
// second of audio. Far denser spectra (a hop of 1 with a huge FFT) would ask gigabytes
// of a single window.
constexpr double kMaxSpectrumValuesPerSecond = 1 << 20;
// NeMo adds this to the standard deviation (not the variance) before dividing.
constexpr double kNormalizeEpsilon = 1e-5;

// Returns the caller's backing when the options name this output, else an array from the pool. A
// backing must be non-empty, have exactly the expected shape and type, and have no negative
// stride. An empty pooled array is reported as an allocation failure.
Result<MultiArray> outputArray(const PredictionOptions &options, OutputArrayPool &pool,
    const std::string &name, const std::vector<int64_t> &shape, ElementType type)
{
    auto it = options.outputBackings.find(name);
    if (it == options.outputBackings.end()) {
        auto array = pool.acquire(shape, type);
        if (array.empty())
            return ModelError::allocationFailedError("the Preprocessor output \"" + name + "\"");
        return array;
    }
    const MultiArray &backing = it->second;
    if (backing.empty() || backing.type() != type || backing.shape() != shape)
        return ModelError::invalidInputError(
            kNetwork, "the backing of \"" + name + "\" is " + backing.describe());
    for (int64_t s : backing.strides())
        if (s < 0)
            return ModelError::invalidInputError(
                kNetwork, "the backing of \"" + name + "\" has a negative stride");
    return backing;
}

} // namespace

// fft_ stays nullptr until load allocates it, so a Preprocessor dropped during a failed load frees
// nothing here.
Preprocessor::~Preprocessor()
{
    if (fft_)
        kiss_fftr_free(fft_);
}

// The ModelWeights here has no file; it is used only for its typed, range-checked JSON readers and
// configError. Absent keys take the defaults, e.g. a window of 0.025 s at 16000 Hz is 400 samples
// and a hop of 0.01 s is 160.
Result<Preprocessor::Config> Preprocessor::configFrom(const nlohmann::json &cfg)
{
    const ModelWeights weights(nullptr);
    Config c;
    auto sampleRate = weights.integer(cfg, "sample_rate", 1000, 384000, 16000);
    if (!sampleRate)
        return sampleRate.error();
    c.sampleRate = static_cast<int>(*sampleRate);
    // Window and hop: in samples when given so, else in seconds (NeMo truncates).
    auto samples = [&](const char *countKey, const char *secondsKey, double fallback) -> Result<int64_t> {
        // A sample count wins over seconds when its key is present and not null; seconds are
        // floored, so 0.0255 s at 16000 Hz gives 408 samples.
        if (cfg.contains(countKey) && !cfg[countKey].is_null())
            return weights.integer(cfg, countKey, 1, 1 << 16);
        auto seconds = weights.number(cfg, secondsKey, fallback);
        if (!seconds)
            return seconds.error();
        const double n = std::floor(*seconds * c.sampleRate);
        if (!(n >= 1 && n <= (1 << 16)))
            return weights.configError(
                std::string("\"") + secondsKey + "\" gives " + std::to_string(n) + " samples");
        return static_cast<int64_t>(n);
    };
    auto window = samples("n_window_size", "window_size", 0.025);
    if (!window)
        return window.error();
    auto hop = samples("n_window_stride", "window_stride", 0.01);
    if (!hop)
        return hop.error();
    c.windowLength = static_cast<int>(*window);
    c.hopLength = static_cast<int>(*hop);
    // The smallest power of two that holds the window: 400 gives 512.
    int64_t defaultFft = 1;
    while (defaultFft < c.windowLength)
        defaultFft *= 2;
    auto fft = weights.integer(cfg, "n_fft", 2, 1 << 16, defaultFft);
    if (!fft)
        return fft.error();
    // The real FFT works on an even size, and the window must fit inside the frame it is centred
    // in.
    if (*fft % 2 != 0 || *fft < c.windowLength)
        return weights.configError("\"n_fft\" is " + std::to_string(*fft)
            + ", expected an even size of at least " + std::to_string(c.windowLength));
    c.fftSize = static_cast<int>(*fft);
    auto mels = weights.integer(cfg, "features", 1, 4096);
    if (!mels)
        return mels.error();
    c.melBins = static_cast<int>(*mels);

    // An explicit null turns pre-emphasis off, while an absent key means 0.97.
    if (cfg.contains("preemph") && cfg["preemph"].is_null()) {
        c.preemphasis = 0.0f;
    } else {
        auto preemph = weights.number(cfg, "preemph", 0.97);
        if (!preemph)
            return preemph.error();
        c.preemphasis = static_cast<float>(*preemph);
    }
    auto log = weights.flag(cfg, "log", true);
    if (!log)
        return log.error();
    if (!*log)
        return weights.configError("\"log\" is false; only log-mel features are supported");
    auto guardType = weights.text(cfg, "log_zero_guard_type", "add");
    if (!guardType)
        return guardType.error();
    if (*guardType != "add" && *guardType != "clamp")
        return weights.configError(
            "\"log_zero_guard_type\" is \"" + *guardType + "\", expected \"add\" or \"clamp\"");
    c.guardIsAdd = *guardType == "add";
    // "tiny" and "eps" name float limits. A number must be positive, or a silent bin would give
    // ln(0).
    if (cfg.contains("log_zero_guard_value") && cfg["log_zero_guard_value"].is_string()) {
        const std::string name = cfg["log_zero_guard_value"].get<std::string>();
        if (name == "tiny")
            c.guardValue = std::numeric_limits<float>::min();
        else if (name == "eps")
            c.guardValue = std::numeric_limits<float>::epsilon();
        else
            return weights.configError("\"log_zero_guard_value\" is \"" + name + "\"");
    } else {
        auto guard = weights.number(cfg, "log_zero_guard_value", 5.960464477539063e-08);
        if (!guard)
            return guard.error();
        if (*guard <= 0)
            return weights.configError("\"log_zero_guard_value\" must be positive");
        c.guardValue = static_cast<float>(*guard);
    }
    auto power = weights.number(cfg, "mag_power", 2.0);
    if (!power)
        return power.error();
    if (*power <= 0)
        return weights.configError("\"mag_power\" must be positive");
    c.magnitudePower = static_cast<float>(*power);
    auto normalize = weights.text(cfg, "normalize", "per_feature");
    if (!normalize)
        return normalize.error();
    // "none", "NA" and the empty string all turn normalisation off; any other value is rejected.
    if (*normalize != "per_feature" && *normalize != "none" && *normalize != "NA" && !normalize->empty())
        return weights.configError(
            "\"normalize\" is \"" + *normalize + "\"; only \"per_feature\" is supported");
    c.normalizePerFeature = *normalize == "per_feature";
    auto pad = weights.number(cfg, "pad_value", 0.0);
    if (!pad)
        return pad.error();
    c.padValue = static_cast<float>(*pad);
    // The range 1..1 rejects any splicing other than 1.
    auto splicing = weights.integer(cfg, "frame_splicing", 1, 1, 1);
    if (!splicing)
        return splicing.error();
    auto exactPad = weights.flag(cfg, "exact_pad", false);
    if (!exactPad)
        return exactPad.error();
    if (*exactPad)
        return weights.configError("\"exact_pad\" is true; only centred frames are supported");

    // One second of audio becomes sampleRate / hop frames of n_fft / 2 + 1 power values.
    const double perSecond = double(c.sampleRate) / c.hopLength * (c.fftSize / 2 + 1);
    // The defaults give 16000 / 160 * 257 = 25 700 values per second. A hop of 1 with n_fft 1024
    // would give 16000 * 513 = 8 208 000 and is refused.
    if (perSecond > kMaxSpectrumValuesPerSecond)
        return weights.configError("a hop of " + std::to_string(c.hopLength) + " samples with \"n_fft\" "
            + std::to_string(c.fftSize) + " makes " + std::to_string(static_cast<int64_t>(perSecond))
            + " spectrum values per second of audio; at most "
            + std::to_string(static_cast<int64_t>(kMaxSpectrumValuesPerSecond)) + " are supported");
    return c;
}

Result<std::shared_ptr<Preprocessor>> Preprocessor::load(std::shared_ptr<const ModelFile> file)
{
    ModelWeights weights(file);
    auto read = weights.readConfig(&configFrom);
    if (!read)
        return read.error();
    std::shared_ptr<Preprocessor> pre(new Preprocessor());
    Config &c = pre->config_;
    c = *read;

    // kiss_fftr returns n_fft / 2 + 1 complex bins, from DC up to Nyquist.
    const int bins = c.fftSize / 2 + 1;
    auto storedWindow = weights.floats("preprocessor.featurizer.window", { c.windowLength });
    if (!storedWindow)
        return storedWindow.error();
    auto filterbank = weights.floats("preprocessor.featurizer.fb", { 1, c.melBins, bins });
    if (!filterbank)
        return filterbank.error();
    pre->filterbank_ = std::move(filterbank).value();
    pre->window_.assign(c.fftSize, 0.0f);
    // For n_fft 512 and a 400-sample window, left is 56, so the window fills indices 56..455 and
    // the rest stays zero.
    const int left = (c.fftSize - c.windowLength) / 2;
    for (int k = 0; k < c.windowLength; ++k)
        pre->window_[left + k] = (*storedWindow)[k];

    // A forward transform; the state is freed by the destructor.
    pre->fft_ = kiss_fftr_alloc(c.fftSize, 0, nullptr, nullptr);
    if (!pre->fft_)
        return ModelError::allocationFailedError(
            "the Preprocessor's FFT of size " + std::to_string(c.fftSize));
    pre->frame_.assign(c.fftSize, 0.0f);
    // Holds bins complex values as interleaved real and imaginary floats.
    pre->spectrum_.assign(2 * bins, 0.0f);

    ModelDescription &d = pre->description_;
    d.kind = "preprocessor";
    d.inputs = { { "audio_signal", { 1, -1 }, ElementType::float32 },
        { "audio_length", { 1 }, ElementType::int32 } };
    d.outputs = { { "mel", { 1, c.melBins, -1 }, ElementType::float32 },
        { "mel_length", { 1 }, ElementType::int32 } };
    return pre;
}

// guardPrediction turns a failed allocation or an exception from compute into a ModelError.
Result<FeatureProvider> Preprocessor::predict(const FeatureProvider &inputs, const PredictionOptions &options)
{
    return guardPrediction(kNetwork, [&] { return compute(inputs, options); });
}

Result<FeatureProvider> Preprocessor::compute(const FeatureProvider &inputs, const PredictionOptions &options)
{
    const Config &c = config_;
    const MultiArray *audio = inputs.find("audio_signal");
    const MultiArray *lengthIn = inputs.find("audio_length");
    if (!audio || audio->empty())
        return ModelError::invalidInputError(kNetwork, "missing input \"audio_signal\"");
    if (!lengthIn || lengthIn->empty())
        return ModelError::invalidInputError(kNetwork, "missing input \"audio_length\"");
    // A negative sample stride is refused, so reading at i * xs only moves forward from data().
    if (audio->type() != ElementType::float32 || audio->shape().size() != 2 || audio->shape()[0] != 1
        || audio->strides()[1] < 0)
        return ModelError::invalidInputError(
            kNetwork, "\"audio_signal\" is " + audio->describe() + ", expected [1, N] float32");
    if (lengthIn->type() != ElementType::int32 || lengthIn->count() != 1)
        return ModelError::invalidInputError(
            kNetwork, "\"audio_length\" is " + lengthIn->describe() + ", expected [1] int32");
    const int64_t n = audio->shape()[1];
    const int64_t length = lengthIn->data<int32_t>()[0];
    // audio_length counts samples from the start of the signal; samples at and past it are never
    // read.
    if (length < 0 || length > n)
        return ModelError::invalidInputError(kNetwork,
            "\"audio_length\" is " + std::to_string(length) + " for a signal of " + std::to_string(n)
                + " samples");
    // One valid frame gives a zero deviation, none a division by zero: NeMo's
    // normalisation needs at least two.
    const int64_t validFrames = length / c.hopLength;
    // With hop 160, 320 samples give exactly 2 frames, the fewest accepted.
    if (validFrames < 2)
        return ModelError::invalidInputError(kNetwork,
            "audio of " + std::to_string(length) + " samples gives " + std::to_string(validFrames)
                + " feature frames; at least 2 are needed");
    // The output always has more columns than valid frames. For N = length = 16000 and hop 160,
    // there are 101 columns and 100 valid frames, so the last column is padding.
    const int64_t columns = 1 + n / c.hopLength;
    const int M = c.melBins, bins = c.fftSize / 2 + 1;
    const auto Tf = static_cast<std::size_t>(validFrames);

    // Both outputs are obtained before any work, so a bad backing or failed allocation returns
    // before the scratch is touched.
    auto mel = outputArray(options, pool_, "mel", { 1, M, columns }, ElementType::float32);
    if (!mel)
        return mel.error();
    auto melLength = outputArray(options, pool_, "mel_length", { 1 }, ElementType::int32);
    if (!melLength)
        return melLength.error();

    // y = pre-emphasised valid samples, [length]
    emphasised_.resize(static_cast<std::size_t>(length));
    const float *x = audio->data<float>();
    const int64_t xs = audio->strides()[1];
    // Each sample is emphasised against the previous raw sample, not the emphasised one, and
    // sample 0 passes through unchanged.
    float previous = 0.0f;
    for (int64_t i = 0; i < length; ++i) {
        const float sample = x[i * xs];
        emphasised_[i] = i == 0 || c.preemphasis == 0.0f ? sample : sample - c.preemphasis * previous;
        previous = sample;
    }

    // Power spectra of the valid frames, [Tf, bins]
    power_.resize(Tf * bins);
    const int half = c.fftSize / 2;
    const int left = (c.fftSize - c.windowLength) / 2;
    for (std::size_t t = 0; t < Tf; ++t) {
        // With the defaults, frame 0 starts at sample -256, so window indices 56..455 cover
        // samples -200..199; samples before 0 or at and past length stay zero.
        const int64_t start = static_cast<int64_t>(t) * c.hopLength - half; // sample at frame index 0
        // Clearing is needed because the previous frame's values would otherwise remain at skipped
        // positions.
        std::fill(frame_.begin(), frame_.end(), 0.0f);
        for (int k = left; k < left + c.windowLength; ++k) {
            const int64_t s = start + k;
            if (s >= 0 && s < length)
                frame_[k] = emphasised_[s] * window_[k];
        }
        kiss_fftr(fft_, frame_.data(), reinterpret_cast<kiss_fft_cpx *>(spectrum_.data()));
        float *row = power_.data() + t * bins;
        for (int k = 0; k < bins; ++k) {
            const float re = spectrum_[2 * k], im = spectrum_[2 * k + 1];
            const float p = re * re + im * im;
            // Power 2 uses the squared magnitude directly; any other power raises the magnitude
            // sqrt(p) to it.
            row[k] = c.magnitudePower == 2.0f ? p : std::pow(std::sqrt(p), c.magnitudePower);
        }
    }

    // mel [M, Tf] = fb [M, bins] x power^T
    mel_.resize(static_cast<std::size_t>(M) * Tf);
    // power_ is [Tf, bins] row-major and used transposed, so mel_[m][t] is filterbank row m dotted
    // with frame t's spectrum.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, static_cast<int>(Tf), bins, 1.0f,
        filterbank_.data(), bins, power_.data(), bins, 0.0f, mel_.data(), static_cast<int>(Tf));

    MultiArray &out = mel.value();
    const int64_t rowStride = out.strides()[1], colStride = out.strides()[2];
    float *base = out.data<float>();
    // Each mel row is finished in place: guarded log, optional normalisation, then a strided copy
    // into the output.
    for (int m = 0; m < M; ++m) {
        float *row = mel_.data() + static_cast<std::size_t>(m) * Tf;
        for (std::size_t t = 0; t < Tf; ++t)
            row[t]
                = c.guardIsAdd ? std::log(row[t] + c.guardValue) : std::log(std::max(row[t], c.guardValue));
        // The mean and squared deviations are accumulated in double. The variance divides by Tf -
        // 1, which the earlier check keeps at least 1, and the epsilon is added to the deviation.
        if (c.normalizePerFeature) {
            double sum = 0.0;
            for (std::size_t t = 0; t < Tf; ++t)
                sum += row[t];
            const double mean = sum / static_cast<double>(Tf);
            double squares = 0.0;
            for (std::size_t t = 0; t < Tf; ++t)
                squares += (row[t] - mean) * (row[t] - mean);
            const double scale = 1.0 / (std::sqrt(squares / static_cast<double>(Tf - 1)) + kNormalizeEpsilon);
            for (std::size_t t = 0; t < Tf; ++t)
                row[t] = static_cast<float>((row[t] - mean) * scale);
        }
        // Writes go through the output's own strides, so a backing with any non-negative layout is
        // filled. Columns at and past validFrames get padValue.
        float *dst = base + m * rowStride;
        for (int64_t t = 0; t < columns; ++t)
            dst[t * colStride] = t < validFrames ? row[t] : c.padValue;
    }
    // Reports only the valid frames, not the padded column count.
    melLength->data<int32_t>()[0] = static_cast<int32_t>(validFrames);

    FeatureProvider result;
    result.set("mel", std::move(mel).value());
    result.set("mel_length", std::move(melLength).value());
    return result;
}

// The model configuration is not used by this front end.
Result<std::shared_ptr<Model>> loadPreprocessor(
    std::shared_ptr<const ModelFile> file, const ModelConfiguration &)
{
    auto pre = Preprocessor::load(std::move(file));
    if (!pre)
        return pre.error();
    return std::shared_ptr<Model>(std::move(pre).value());
}

} // namespace korvane
