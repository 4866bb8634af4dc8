// SPDX-License-Identifier: MIT
#include "engine/import/TestModelGenerator.h"

#include "engine/import/ImportError.h"
#include "engine/import/ModelFolderWriter.h"
#include "engine/import/ParakeetLayout.h"
#include "engine/import/TokenizerVocabulary.h"
#include "engine/runtime/FeatureProvider.h"
#include "engine/runtime/Model.h"
#include "engine/runtime/ModelConfiguration.h"
#include "engine/runtime/MultiArray.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>

namespace korvane {

namespace {

using Values = std::shared_ptr<std::vector<float>>;

// splitmix64: a tiny generator whose output is the same on every platform, unlike the
// standard library's distributions.
class Random {
public:
    // The state is the seed itself; equal seeds give equal sequences.
    explicit Random(uint64_t seed)
        : state_(seed)
    {
    }
    // Each call adds a fixed odd constant to the state and then mixes the result with xor-shifts
    // and multiplications.
    uint64_t next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1).
    double uniform() { return (double(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
    // Standard normal (Box-Muller; the second value of each pair is kept for the next call).
    double normal()
    {
        if (hasSpare_) {
            hasSpare_ = false;
            return spare_;
        }
        // uniform() is strictly above zero, so the logarithm stays finite.
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        const double angle = 2.0 * std::numbers::pi * uniform();
        spare_ = r * std::sin(angle);
        hasSpare_ = true;
        return r * std::cos(angle);
    }

private:
    uint64_t state_;
    // Box-Muller makes two normals per pair of uniforms; the second is cached here.
    double spare_ = 0;
    bool hasSpare_ = false;
};

// FNV-1a over the name, xored with the scrambled seed. Each tensor gets its own stream, so its
// values do not depend on the order in which tensors are generated, and held and streamed copies
// of the same name agree.
uint64_t streamSeed(uint64_t seed, const std::string &name)
{
    uint64_t hash = 0xCBF29CE484222325ull; // FNV-1a
    for (const unsigned char c : name)
        hash = (hash ^ c) * 0x100000001B3ull;
    return hash ^ (seed * 0x9E3779B97F4A7C15ull);
}

// An empty shape counts as one element.
int64_t countOf(const std::vector<int64_t> &shape)
{
    int64_t n = 1;
    for (const int64_t d : shape)
        n *= d;
    return n;
}

// How a tensor is drawn: value = mean + std * N(0, 1), or uniform in [low, low + width).
struct Draw {
    // Used for normal draws; low and width are used instead when uniform is set.
    double mean = 0, std = 1;
    bool uniform = false;
    double low = 0, width = 1;
};

// Rules are tried in order on the last dotted component of the name; the first match wins.
Draw drawFor(const std::string &name, const std::vector<int64_t> &shape)
{
    // With no dot, rfind gives npos, and npos + 1 wraps to 0, so the whole name is the leaf.
    const std::string leaf = name.substr(name.rfind('.') + 1);
    if (leaf == "running_var")
        return { 0, 0, true, 0.5, 1.0 };
    if (leaf == "running_mean" || leaf == "pos_bias_u" || leaf == "pos_bias_v")
        return { 0, 0.1 };
    // Norm scales are drawn near 1 so that normalised activations keep their size.
    if (leaf == "weight" && (name.find("norm") != std::string::npos))
        return { 1.0, 0.1 };
    if (leaf == "bias" || leaf.rfind("bias_", 0) == 0)
        return { 0, 0.1 };
    if (name == "decoder.prediction.embed.weight")
        return { 0, 1.0 };
    // Otherwise std is 1/sqrt(fan-in), where fan-in is the product of all dimensions after the
    // first. For shape [256, 80, 3], fan-in is 240 and std is about 0.0645; a 1-D shape gets std
    // 1.
    int64_t fanIn = 1;
    for (std::size_t i = 1; i < shape.size(); ++i)
        fanIn *= shape[i];
    return { 0, 1.0 / std::sqrt(double(std::max<int64_t>(fanIn, 1))) };
}

void drawInto(float *out, std::size_t count, const Draw &draw, Random &random)
{
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(
            draw.uniform ? draw.low + draw.width * random.uniform() : draw.mean + draw.std * random.normal());
}

Values generate(uint64_t seed, const std::string &name, const std::vector<int64_t> &shape)
{
    auto values = std::make_shared<std::vector<float>>(static_cast<std::size_t>(countOf(shape)));
    Random random(streamSeed(seed, name));
    drawInto(values->data(), values->size(), drawFor(name, shape), random);
    return values;
}

// float16 destinations are converted element by element; anything else is copied as raw float32.
void store(ElementType type, const float *values, std::size_t count, void *destination)
{
    if (type == ElementType::float16) {
        auto *out = static_cast<uint16_t *>(destination);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = floatToHalf(values[i]);
    } else {
        std::copy(values, values + count, static_cast<float *>(destination));
    }
}

// A tensor held in memory, stored as type.
void addHeld(ModelFileWriter &file, const std::string &name, ElementType type,
    const std::vector<int64_t> &shape, Values values)
{
    // The lambda holds the shared pointer, so the values live until the file writer calls it.
    file.addTensorFill(name, type, shape, [values, type](void *destination, std::size_t) {
        store(type, values->data(), values->size(), destination);
        return Result<void>();
    });
}

// A tensor drawn while the file is written, in slices, never held whole.
void addStreamed(ModelFileWriter &file, const std::string &name, ElementType type,
    const std::vector<int64_t> &shape, uint64_t seed)
{
    const Draw draw = drawFor(name, shape);
    // Captures by value and re-seeds on every call, so the tensor equals what generate would give
    // for the same seed, name and shape.
    file.addTensorFill(name, type, shape, [=](void *destination, std::size_t) {
        Random random(streamSeed(seed, name));
        const std::size_t count = static_cast<std::size_t>(countOf(shape));
        // float32 is drawn straight into the destination with no scratch buffer.
        if (type == ElementType::float32) {
            drawInto(static_cast<float *>(destination), count, draw, random);
            return Result<void>();
        }
        // For half precision, 65536 floats are drawn at a time into a scratch buffer and then
        // converted, so the float copy never grows with the tensor.
        std::vector<float> slice(1 << 16);
        auto *out = static_cast<uint16_t *>(destination);
        for (std::size_t done = 0; done < count;) {
            const std::size_t n = std::min(slice.size(), count - done);
            drawInto(slice.data(), n, draw, random);
            for (std::size_t i = 0; i < n; ++i)
                out[done + i] = floatToHalf(slice[i]);
            done += n;
        }
        return Result<void>();
    });
}

// Symmetric Hann window, w[n] = 0.5 - 0.5 cos(2 pi n / (N - 1)), as NeMo stores it.
Values hannWindow(int64_t length)
{
    // A length of 1 gives a single 1. Length 5 gives 0, 0.5, 1, 0.5, 0.
    auto w = std::make_shared<std::vector<float>>(static_cast<std::size_t>(length));
    for (int64_t n = 0; n < length; ++n)
        (*w)[n] = static_cast<float>(
            length > 1 ? 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / double(length - 1)) : 1.0);
    return w;
}

// Slaney-style mel filterbank with Slaney area normalisation (librosa's defaults with
// fmin 0 and fmax sample_rate / 2), [1, mels, n_fft / 2 + 1].
Values melFilterbank(int64_t sampleRate, int64_t fftSize, int64_t mels)
{
    // Below 1000 Hz the mel scale is linear at 200/3 Hz per mel, so 1000 Hz is mel 15. Above that
    // it is logarithmic.
    const double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp,
                 logStep = std::log(6.4) / 27.0;
    auto hzToMel
        = [&](double hz) { return hz < minLogHz ? hz / fSp : minLogMel + std::log(hz / minLogHz) / logStep; };
    auto melToHz = [&](double mel) {
        return mel < minLogMel ? mel * fSp : minLogHz * std::exp(logStep * (mel - minLogMel));
    };
    // For fftSize 512 and a 16000 Hz rate there are 257 bins, spaced 31.25 Hz apart.
    const int64_t bins = fftSize / 2 + 1;
    const double top = hzToMel(sampleRate / 2.0);
    std::vector<double> edges(static_cast<std::size_t>(mels + 2));
    // mels + 2 edges, evenly spaced in mel from 0 to Nyquist; filter m rises from edge m to m + 1
    // and falls to m + 2.
    for (int64_t i = 0; i < mels + 2; ++i)
        edges[i] = melToHz(top * double(i) / double(mels + 1));
    auto fb = std::make_shared<std::vector<float>>(static_cast<std::size_t>(mels * bins));
    for (int64_t m = 0; m < mels; ++m) {
        // Slaney normalisation scales each triangle by 2 over its width in Hz.
        const double norm = 2.0 / (edges[m + 2] - edges[m]);
        for (int64_t k = 0; k < bins; ++k) {
            const double f = double(k) * double(sampleRate) / double(fftSize);
            const double rise = (f - edges[m]) / (edges[m + 1] - edges[m]);
            const double fall = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
            (*fb)[m * bins + k] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * norm);
        }
    }
    return fb;
}

// Takes a copy because nth_element reorders it. An even count averages the middle element with the
// largest of the lower half: {4, 1, 3, 2} gives (3 + 2) / 2 = 2.5. Empty input gives 0.
double median(std::vector<float> values)
{
    if (values.empty())
        return 0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + mid, values.end());
    if (values.size() % 2 == 1)
        return values[mid];
    const float upper = values[mid];
    return 0.5 * (double(upper) + double(*std::max_element(values.begin(), values.begin() + mid)));
}

// y = W x + b for a row-major W [rows, cols].
void affine(const std::vector<float> &w, const std::vector<float> &b, const float *x, float *y, int64_t rows,
    int64_t cols)
{
    // The bias is copied into y first, and sgemv with beta 1 then adds W x to it. b must hold at
    // least rows values.
    std::copy(b.begin(), b.begin() + rows, y);
    cblas_sgemv(
        CblasRowMajor, CblasNoTrans, int(rows), int(cols), 1.0f, w.data(), int(cols), x, 1, 1.0f, y, 1);
}

// at throws when a name is missing rather than inserting an empty entry.
struct Weights {
    std::map<std::string, Values> held;
    const std::vector<float> &operator[](const std::string &name) const { return *held.at(name); }
};

// One LSTM step of the prediction network on token; state is [layers][h | c].
std::vector<float> lstmStep(
    const Weights &w, const ParakeetDims &d, int64_t token, std::vector<std::vector<float>> &state)
{
    // Every layer's input has width H, the embedding width included. Each weight matrix has 4H
    // rows, with gates in the order input, forget, cell, output. The token indexes a row of the
    // embedding, and token V is the blank's row.
    const int64_t H = d.predHidden;
    const auto &embed = w["decoder.prediction.embed.weight"];
    std::vector<float> x(embed.begin() + token * H, embed.begin() + (token + 1) * H);
    std::vector<float> z(static_cast<std::size_t>(4 * H)), hh(static_cast<std::size_t>(4 * H));
    for (int64_t l = 0; l < d.predLayers; ++l) {
        const std::string s = std::to_string(l);
        float *h = state[l].data();
        float *c = state[l].data() + H;
        affine(w["decoder.prediction.dec_rnn.lstm.weight_ih_l" + s],
            w["decoder.prediction.dec_rnn.lstm.bias_ih_l" + s], x.data(), z.data(), 4 * H, H);
        affine(w["decoder.prediction.dec_rnn.lstm.weight_hh_l" + s],
            w["decoder.prediction.dec_rnn.lstm.bias_hh_l" + s], h, hh.data(), 4 * H, H);
        auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        for (int64_t j = 0; j < H; ++j) {
            const double i = sigmoid(z[j] + hh[j]), f = sigmoid(z[H + j] + hh[H + j]);
            const double g = std::tanh(z[2 * H + j] + hh[2 * H + j]),
                         o = sigmoid(z[3 * H + j] + hh[3 * H + j]);
            c[j] = static_cast<float>(f * c[j] + i * g);
            h[j] = static_cast<float>(o * std::tanh(double(c[j])));
        }
        // Each layer's new hidden state is the input of the next; the last layer's h is returned.
        x.assign(h, h + H);
    }
    return x;
}

// Stand-ins for the encoder's output when the runtime cannot run the encoder: frames
// like the output of its final LayerNorm, strongly correlated in time as a random
// encoder's are (a common random direction plus a little per-frame noise).
std::vector<float> standInFrames(
    const Weights &w, const ParakeetDims &d, uint64_t seed, const std::string &lastNorm, int64_t frames)
{
    // Each frame is normalised to mean 0 and variance 1 over D, then scaled and shifted by the
    // last norm's gamma and beta.
    const int64_t D = d.dModel;
    Random random(streamSeed(seed, "stand-in frames"));
    const auto &gamma = w[lastNorm + ".weight"];
    const auto &beta = w[lastNorm + ".bias"];
    std::vector<double> common(static_cast<std::size_t>(D)), x(static_cast<std::size_t>(D));
    for (auto &c : common)
        c = random.normal();
    std::vector<float> out(static_cast<std::size_t>(frames * D));
    for (int64_t t = 0; t < frames; ++t) {
        double mean = 0, square = 0;
        for (int64_t k = 0; k < D; ++k) {
            // Every frame shares the common direction, with noise at 0.2 of its scale.
            x[k] = common[k] + 0.2 * random.normal();
            mean += x[k];
        }
        mean /= double(D);
        for (int64_t k = 0; k < D; ++k)
            square += (x[k] - mean) * (x[k] - mean);
        const double scale = 1.0 / std::sqrt(square / double(D) + 1e-5);
        for (int64_t k = 0; k < D; ++k)
            out[t * D + k] = static_cast<float>((x[k] - mean) * scale * gamma[k] + beta[k]);
    }
    return out;
}

// Sets the blank bias and the duration rows of the joint's output layer from the joint's
// hidden activations on encoder frames [frames, D] and the prediction network's states
// after the blank and 15 random tokens.
void calibrateJoint(Weights &w, const ParakeetDims &d, uint64_t seed, const std::vector<float> &encoderFrames)
{
    const int64_t D = d.dModel, H = d.predHidden, J = d.jointHidden, V = d.vocabulary;
    // states is 16: the prediction state after the blank, then after each of 15 random tokens.
    const int64_t frames = static_cast<int64_t>(encoderFrames.size()) / D, states = 16;
    Random random(streamSeed(seed, "calibration"));

    std::vector<float> f(static_cast<std::size_t>(frames * J));
    // The encoder-side projection of the joint, one J-vector per frame.
    for (int64_t t = 0; t < frames; ++t)
        affine(
            w["joint.enc.weight"], w["joint.enc.bias"], encoderFrames.data() + t * D, f.data() + t * J, J, D);
    // The LSTM state starts at zero and carries across all 16 steps, so state u follows the whole
    // token sequence before it.
    std::vector<std::vector<float>> state(
        static_cast<std::size_t>(d.predLayers), std::vector<float>(static_cast<std::size_t>(2 * H)));
    std::vector<float> p(static_cast<std::size_t>(states * J));
    for (int64_t u = 0; u < states; ++u) {
        // u = 0 feeds the blank (token V); later steps draw a token in [0, V).
        const int64_t token = u == 0 ? V : static_cast<int64_t>(random.next() % uint64_t(V));
        const auto g = lstmStep(w, d, token, state);
        affine(w["joint.pred.weight"], w["joint.pred.bias"], g.data(), p.data() + u * J, J, H);
    }
    // z is relu(f + p) for every pair of frame and prediction state, the joint's hidden layer.
    const int64_t rows = frames * states;
    std::vector<float> z(static_cast<std::size_t>(rows * J));
    for (int64_t t = 0; t < frames; ++t)
        for (int64_t u = 0; u < states; ++u)
            for (int64_t j = 0; j < J; ++j)
                z[(t * states + u) * J + j] = std::max(0.0f, f[t * J + j] + p[u * J + j]);

    const std::string out = d.jointOutputName();
    auto &weight = *w.held.at(out + ".weight");
    auto &bias = *w.held.at(out + ".bias");
    // Outputs are laid out as V token logits, then the blank at V, then the duration logits.
    const int64_t outputs = d.jointOutputs(), durations = outputs - V - 1;
    std::vector<float> logits(static_cast<std::size_t>(rows * outputs));
    // logits = z times the output weight transposed, with no bias; the weight is [outputs, J]
    // row-major.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(outputs), int(J), 1.0f, z.data(),
        int(J), weight.data(), int(J), 0.0f, logits.data(), int(outputs));

    std::vector<float> bestToken(static_cast<std::size_t>(rows)), blank(static_cast<std::size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
        const float *row = logits.data() + r * outputs;
        float best = -INFINITY;
        // Token logits include their biases, but the blank's is taken without bias, since that
        // bias is what is being set.
        for (int64_t k = 0; k < V; ++k)
            best = std::max(best, row[k] + bias[k]);
        bestToken[r] = best;
        blank[r] = row[V];
    }
    // Sets the blank bias so that the median blank logit equals the median best-token logit.
    bias[V] = static_cast<float>(median(bestToken) - median(blank));

    // Spread the duration logits like the token logits, then centre each on its median.
    double spread = 0;
    // The sample standard deviation of each duration column, averaged over the durations.
    for (int64_t k = 0; k < durations; ++k) {
        double mean = 0, square = 0;
        for (int64_t r = 0; r < rows; ++r)
            mean += logits[r * outputs + V + 1 + k];
        mean /= double(rows);
        for (int64_t r = 0; r < rows; ++r)
            square += std::pow(logits[r * outputs + V + 1 + k] - mean, 2);
        spread += std::sqrt(square / double(std::max<int64_t>(rows - 1, 1)));
    }
    spread /= double(std::max<int64_t>(durations, 1));
    // Scales the durations to an average spread of 3: a spread of 0.5 gives scale 6. A zero spread
    // leaves them unchanged.
    const double scale = spread > 0 ? 3.0 / spread : 1.0;
    for (int64_t k = 0; k < durations; ++k) {
        float *row = weight.data() + (V + 1 + k) * J;
        for (int64_t j = 0; j < J; ++j)
            row[j] = static_cast<float>(row[j] * scale);
        std::vector<float> column(static_cast<std::size_t>(rows));
        for (int64_t r = 0; r < rows; ++r)
            column[r] = static_cast<float>(logits[r * outputs + V + 1 + k] * scale);
        // Each duration bias is minus the median of its scaled column, so its median logit becomes
        // zero.
        bias[V + 1 + k] = static_cast<float>(-median(column));
    }
}

// A speech-like test signal in [-0.5, 0.5]: voiced harmonic bursts with gliding pitch,
// short pauses and light noise.
std::vector<float> syntheticSpeech(double seconds, int64_t sampleRate, uint64_t seed)
{
    Random random(streamSeed(seed, "synthetic speech"));
    const auto n = static_cast<std::size_t>(seconds * double(sampleRate));
    std::vector<double> y(n, 0.0);
    // Each clip starts with 0.15 s of silence, and bursts continue while more than 0.1 s remains.
    std::size_t pos = static_cast<std::size_t>(0.15 * sampleRate);
    while (pos + static_cast<std::size_t>(0.1 * sampleRate) < n) {
        const std::size_t length
            = std::min(n - pos, static_cast<std::size_t>((0.08 + 0.27 * random.uniform()) * sampleRate));
        // Fundamental in 90 to 220 Hz, pitch wobble at 1 to 4 Hz, formant centre in 300 to 2500
        // Hz.
        const double f0 = 90 + 130 * random.uniform(), glide = 1 + 3 * random.uniform();
        const double formant = 300 + 2200 * random.uniform();
        double phase = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const double t = double(i) / double(sampleRate);
            const double pitch = f0 * (1 + 0.2 * std::sin(2 * std::numbers::pi * glide * t));
            // The phase is accumulated rather than computed from t, so pitch changes stay
            // continuous.
            phase += 2 * std::numbers::pi * pitch / double(sampleRate);
            double v = 0;
            // 24 harmonics, each weighted by a Gaussian of width 900 Hz around the formant.
            for (int k = 1; k <= 24; ++k)
                v += std::sin(k * phase) * std::exp(-std::pow((k * f0 - formant) / 900.0, 2));
            // A sin² envelope brings each burst in from and back out to zero.
            const double envelope = std::pow(std::sin(std::numbers::pi * double(i) / double(length)), 2);
            y[pos + i] += v * envelope;
        }
        // A pause of 0 to 0.12 s follows each burst.
        pos += length + static_cast<std::size_t>(0.12 * random.uniform() * sampleRate);
    }
    // Starting above zero keeps the division defined for an all-silent signal.
    double peak = 1e-9;
    for (auto &v : y) {
        v += 0.01 * random.normal();
        peak = std::max(peak, std::abs(v));
    }
    std::vector<float> out(n);
    // Scaled so the largest magnitude is 0.5.
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(0.5 * y[i] / peak);
    return out;
}

// The encoder's output [frames, D] for a few clips of synthetic speech, computed by the
// runtime from the written preprocessor and encoder; empty when the runtime cannot run
// them. Several clips, because a random encoder's frames follow the character of the
// whole clip more than its details.
std::vector<float> encoderFrames(const std::filesystem::path &preprocessorFolder,
    const std::filesystem::path &encoderFolder, const ParakeetDims &d, uint64_t seed)
{
    // Runs on the CPU only.
    ModelConfiguration cpu;
    cpu.computeUnits = ComputeUnits::cpuOnly;
    auto preprocessor = Model::load(preprocessorFolder, cpu);
    auto encoder = Model::load(encoderFolder, cpu);
    if (!preprocessor.ok() || !encoder.ok())
        return {};
    std::vector<float> out;
    // Four clips of 1.5, 2, 2.5 and 3 s, each with its own seed.
    for (uint64_t clip = 0; clip < 4; ++clip) {
        const std::vector<float> audio
            = syntheticSpeech(1.5 + 0.5 * double(clip), d.sampleRate, seed * 4 + clip);
        MultiArray signal
            = MultiArray::allocate({ 1, static_cast<int64_t>(audio.size()) }, ElementType::float32, false);
        MultiArray length = MultiArray::allocate({ 1 }, ElementType::int32, false);
        // Any failure returns empty, and frames from earlier clips are discarded too.
        if (signal.empty() || length.empty())
            return {};
        std::copy(audio.begin(), audio.end(), signal.data<float>());
        length.data<int32_t>()[0] = static_cast<int32_t>(audio.size());
        auto features = preprocessor.value()->predict(
            FeatureProvider { { "audio_signal", signal }, { "audio_length", length } });
        if (!features.ok())
            return {};
        FeatureProvider encoderInputs;
        // Only the preprocessor outputs that the encoder declares as inputs are passed on.
        for (const auto &input : encoder.value()->description().inputs)
            if (const MultiArray *feature = features->find(input.name))
                encoderInputs.set(input.name, *feature);
        auto encoded = encoder.value()->predict(encoderInputs);
        if (!encoded.ok())
            return {};
        const MultiArray *output = encoded->find("encoder");
        const MultiArray *frames = encoded->find("encoder_length");
        if (output == nullptr || frames == nullptr || output->shape().size() != 3 || frames->count() < 1)
            return {};
        // [1, D, T] or [1, T, D]
        const bool channelsFirst = output->shape()[1] == d.dModel;
        const int64_t total = channelsFirst ? output->shape()[2] : output->shape()[1];
        // Only frames within encoder_length are used.
        const int64_t valid = std::min<int64_t>(total, static_cast<int64_t>(frames->get(0)));
        if (valid < 1 || (!channelsFirst && output->shape()[2] != d.dModel))
            return {};
        // Frames from all clips are appended as [frames, D], the layout calibrateJoint expects.
        for (int64_t t = 0; t < valid; ++t)
            for (int64_t k = 0; k < d.dModel; ++k)
                out.push_back(
                    static_cast<float>(output->get(channelsFirst ? k * total + t : t * d.dModel + k)));
    }
    return out;
}

// Distinct made-up pieces; about a third start a word ("\u2581").
std::vector<std::string> syntheticPieces(int64_t count)
{
    static const char *syllables[] = { "ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "ve", "zu", "ba", "de",
        "fi", "go", "hu", "ja", "ke", "li", "mo", "ny" };
    std::vector<std::string> pieces;
    pieces.reserve(static_cast<std::size_t>(count));
    // Id 0 is "<unk>".
    pieces.push_back("<unk>");
    for (int64_t id = 1; id < count; ++id) {
        // Ids 1, 4, 7 and so on get the word-start marker.
        std::string piece = id % 3 == 1 ? "\xE2\x96\x81" : "";
        // The id's base-20 digits, least significant first, pick syllables: id 20 gives "kalo" and
        // id 21 gives "lolo".
        for (int64_t n = id; n > 0; n /= 20)
            piece += syllables[n % 20];
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

} // namespace

Result<void> TestModelGenerator::write(const TestModelOptions &options, const std::filesystem::path &folder)
{
    // Only these two weight types are supported.
    if (options.weightType != ElementType::float32 && options.weightType != ElementType::float16)
        return ImportError::invalidConfig("test model", "weights must be float32 or float16");
    // The configuration is built from the requested dimensions through the same JSON path a real
    // checkpoint's config takes.
    auto config = NemoConfig::fromJson(NemoConfig::parakeetJson(options.dims), "test model");
    if (!config)
        return config.error();
    const ParakeetDims &d = config->dims();
    const uint64_t seed = options.seed;
    const ElementType type = options.weightType;

    ModelFolderWriter writer(*config);
    Weights held;
    const std::string lastNorm = "encoder.layers." + std::to_string(d.layers - 1) + ".norm_out";
    for (const auto &tensor : ParakeetLayout::checkpointTensors(d)) {
        const std::string &name = tensor.name;
        ModelFileWriter &file = writer.network(tensor.network);
        if (name.find(".conv.batch_norm.") != std::string::npos)
            continue; // the encoder file holds the folded depthwise convolution instead
        if (name == "preprocessor.featurizer.window") {
            // The window and filterbank are computed, not random, and are always stored as
            // float32.
            addHeld(file, name, ElementType::float32, tensor.shape, hannWindow(d.windowLength));
        } else if (name == "preprocessor.featurizer.fb") {
            addHeld(file, name, ElementType::float32, tensor.shape,
                melFilterbank(d.sampleRate, d.fftSize, d.melBins));
        } else if (tensor.network == NetworkKind::encoder) {
            // Encoder tensors are streamed and never held whole.
            addStreamed(file, name, type, tensor.shape, seed);
            // When the model has no biases, a depthwise bias of shape [dModel] is still added; its
            // name replaces the trailing "weight" with "bias".
            if (name.ends_with(".conv.depthwise_conv.weight") && !d.useBias) {
                const std::string bias = name.substr(0, name.size() - 6) + "bias";
                addStreamed(file, bias, type, { d.dModel }, seed);
            }
            if (name.rfind(lastNorm, 0) == 0)
                held.held[name] = generate(seed, name, tensor.shape);
        } else {
            // Decoder and joint tensors are held because calibrateJoint reads and changes them
            // before they are added to the files.
            held.held[name] = generate(seed, name, tensor.shape);
            if (name == "decoder.prediction.embed.weight") // the blank's row is the zero padding row
                std::fill_n(held.held[name]->begin() + d.vocabulary * d.predHidden, d.predHidden, 0.0f);
        }
    }
    // The joint is calibrated on what the written encoder makes of synthetic speech when
    // the runtime can run it, else on stand-in frames.
    if (auto begun = writer.begin(folder); !begun)
        return begun;
    // The preprocessor and encoder must be written before the joint is calibrated, because the
    // runtime loads them from their folders.
    auto preprocessorFolder = writer.writeNetwork(NetworkKind::preprocessor);
    if (!preprocessorFolder)
        return preprocessorFolder.error();
    auto encoderFolder = writer.writeNetwork(NetworkKind::encoder);
    if (!encoderFolder)
        return encoderFolder.error();
    std::vector<float> frames = encoderFrames(preprocessorFolder.value(), encoderFolder.value(), d, seed);
    if (frames.empty())
        frames = standInFrames(held, d, seed, lastNorm, 25);
    calibrateJoint(held, d, seed, frames);
    // A second pass adds the decoder and joint tensors, now calibrated, in layout order.
    for (const auto &tensor : ParakeetLayout::checkpointTensors(d))
        if (tensor.network == NetworkKind::decoder || tensor.network == NetworkKind::joint)
            addHeld(
                writer.network(tensor.network), tensor.name, type, tensor.shape, held.held.at(tensor.name));
    // The vocabulary has exactly d.vocabulary synthetic pieces.
    return writer.finish(TokenizerVocabulary(syntheticPieces(d.vocabulary)));
}

} // namespace korvane
