// SPDX-License-Identifier: MIT
#include "engine/import/NemoConfig.h"

#include "engine/import/ImportError.h"
#include "engine/runtime/Decoder.h"
#include "engine/runtime/Encoder.h"
#include "engine/runtime/JointDecision.h"
#include "engine/runtime/Preprocessor.h"
#include "engine/runtime/Subsampling.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace korvane {

using nlohmann::json;

// The qualified name is needed because this member hides the free function of the same name; the
// stage count comes from subsamplingFactor alone.
int64_t ParakeetDims::subsamplingStages() const
{
    return korvane::subsamplingStages(subsamplingFactor);
}

// The mel-bin count after the subsampling stages have each shortened that axis, found by applying
// subsampledLength to melBins with the stage count above.
int64_t ParakeetDims::subsampledMels() const
{
    return subsampledLength(melBins, subsamplingStages());
}

namespace {

// A config is read from an untrusted archive. Aliases let a few lines of YAML stand for
// billions of values, and may even refer to themselves, so the expansion is bounded: the
// largest real config (Parakeet's, with its 8192-piece vocabulary list) expands to about
// 20 000 values.
constexpr std::size_t maxExpandedValues = 250'000;
// The text of all values and keys as expanded, which a handful of aliases of one long
// value can also multiply; that config's is about 200 KB.
constexpr std::size_t maxExpandedBytes = 16 * 1024 * 1024;
// Each map or sequence level adds one to the depth that toJson carries, so the YAML may hold 64
// levels of containers below the root before it is refused.
constexpr int maxNesting = 64;
// Bounds each key and scalar on its own, before its bytes count toward maxExpandedBytes.
constexpr std::size_t maxScalarLength = 64 * 1024;

// Marks refusals whose message is already the whole reason; parse reports these as they are, while
// any other exception is reported as a YAML that does not parse.
struct ConfigRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// [-+]?[0-9]+
bool isIntegerText(std::string_view t)
{
    // One sign is allowed, and at least one digit must follow it, so "+" and "-" alone are not
    // integers.
    if (!t.empty() && (t[0] == '-' || t[0] == '+'))
        t.remove_prefix(1);
    return !t.empty() && std::all_of(t.begin(), t.end(), isDigit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isRealText(std::string_view t)
{
    // The text is scanned from left to right by one index, and each part may be absent: "5.", ".5"
    // and "1e3" pass, while ".", "1e" and "1.5x" fail.
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+'))
        ++i;
    const std::size_t integerStart = i;
    while (i < t.size() && isDigit(t[i]))
        ++i;
    // A number needs digits either before or after the point; whether they are there is recorded
    // for the check that follows the fraction.
    const bool integerDigits = i > integerStart;
    bool fractionDigits = false;
    if (i < t.size() && t[i] == '.') {
        const std::size_t fractionStart = ++i;
        while (i < t.size() && isDigit(t[i]))
            ++i;
        fractionDigits = i > fractionStart;
    }
    if (!integerDigits && !fractionDigits)
        return false;
    // The exponent is optional, but once an 'e' is seen it must carry at least one digit after its
    // optional sign.
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+'))
            ++i;
        const std::size_t exponentStart = i;
        while (i < t.size() && isDigit(t[i]))
            ++i;
        if (i == exponentStart)
            return false;
    }
    // Anything left over, such as a second point or a trailing space, makes the whole text a
    // string instead.
    return i == t.size();
}

// The number a text of the forms above stands for; a value out of double's range stays
// text (and is then refused wherever a number is expected).
json number(const std::string &text, bool integer)
{
    // std::from_chars does not accept a leading '+', so it is skipped here; callers pass only text
    // that matched one of the forms above, which is never empty.
    const char *begin = text.data() + (text[0] == '+' ? 1 : 0);
    const char *end = text.data() + text.size();
    if (integer) {
        int64_t value = 0;
        // An integer that does not fit int64_t, such as "9999999999999999999", fails here and is
        // read below as the double 1e19 instead.
        const auto parsed = std::from_chars(begin, end, value);
        if (parsed.ec == std::errc() && parsed.ptr == end)
            return value;
    }
    // Reals, and integers too large for int64_t, are parsed as double; from_chars rejects "1e400"
    // as out of range, so that text is returned as a string.
    double value = 0;
    const auto parsed = std::from_chars(begin, end, value);
    if (parsed.ec == std::errc() && parsed.ptr == end)
        return value;
    return text;
}

// Plain YAML scalars take their type from their text (YAML 1.2 core schema); quoted
// ones are strings.
// What an expansion has produced so far.
struct Expansion {
    // Every map, sequence and scalar that toJson visits counts here, including each time an alias
    // is visited again, so repeated aliases add up.
    std::size_t values = 0;
    std::size_t bytes = 0;

    // Counts the text of one value or key; the sections become JSON text in the model
    // files, so it must be UTF-8.
    void addText(const std::string &text)
    {
        // The byte total is checked before the UTF-8 test, so an oversized expansion is refused
        // even when its text is valid.
        bytes += text.size();
        if (bytes > maxExpandedBytes)
            throw ConfigRefused("it expands to more than " + std::to_string(maxExpandedBytes / (1024 * 1024))
                + " MiB of text (through aliases)");
        if (!isUtf8(text))
            throw ConfigRefused("it holds text that is not UTF-8");
    }

    // Checks that the text is well-formed UTF-8: each lead byte fixes the length of its sequence,
    // continuation bytes must have the form 10xxxxxx, and overlong forms, surrogates and values
    // above U+10FFFF are refused.
    static bool isUtf8(const std::string &text)
    {
        std::size_t i = 0;
        while (i < text.size()) {
            const auto c = static_cast<unsigned char>(text[i]);
            // A lead byte of the form 10xxxxxx, or 0xF8 and above, gives length 0 and is refused;
            // so is a sequence that would run past the end of the text.
            const std::size_t length = c < 0x80 ? 1
                : (c & 0xE0) == 0xC0            ? 2
                : (c & 0xF0) == 0xE0            ? 3
                : (c & 0xF8) == 0xF0            ? 4
                                                : 0;
            if (length == 0 || i + length > text.size())
                return false;
            // The mask keeps the payload bits of the lead byte: for length 2, 0x7F >> 2 is 0x1F,
            // which keeps 5 bits; for length 3 it keeps 4 bits, and for length 4 it keeps 3.
            uint32_t code = length == 1 ? c : c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80)
                    return false;
                code = (code << 6) | (next & 0x3F);
            }
            // The smallest code point each length may carry. For example, C0 80 decodes to 0,
            // which is below 0x80 and so is an overlong form of NUL that is refused.
            static constexpr uint32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
            if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                return false;
            i += length;
        }
        return true;
    }
};

// The order of the tests decides the type: null and boolean words come first, then integers before
// reals, so "10" becomes an integer and "1.0" a double; any other text, ".nan" included, stays a
// string.
json scalar(const YAML::Node &node, Expansion &expansion)
{
    const std::string &text = node.Scalar();
    if (text.size() > maxScalarLength)
        throw ConfigRefused("a value is longer than " + std::to_string(maxScalarLength) + " characters");
    expansion.addText(text);
    // yaml-cpp gives quoted scalars the non-specific tag "!"; these stay strings even when their
    // text reads as "true" or "12".
    if (node.Tag() == "!")
        return text;
    // An empty plain scalar, as in "key:", becomes null, and Reader treats null as absent, so the
    // key takes its fallback.
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
        return nullptr;
    if (text == "true" || text == "True" || text == "TRUE")
        return true;
    if (text == "false" || text == "False" || text == "FALSE")
        return false;
    if (isIntegerText(text))
        return number(text, true);
    if (isRealText(text))
        return number(text, false);
    if (text == ".inf" || text == "+.inf" || text == ".Inf")
        return HUGE_VAL;
    if (text == "-.inf" || text == "-.Inf")
        return -HUGE_VAL;
    return text;
}

// Converts the parsed YAML tree to JSON recursively. Every visited node is charged to the
// expansion budget before its depth is checked, so an alias that refers to itself is stopped by
// one of these limits.
json toJson(const YAML::Node &node, Expansion &expansion, int depth)
{
    if (++expansion.values > maxExpandedValues)
        throw ConfigRefused(
            "it expands to more than " + std::to_string(maxExpandedValues) + " values (through aliases)");
    // The root is at depth 0, so containers are refused from depth 65 down.
    if (depth > maxNesting)
        throw ConfigRefused("it nests more than " + std::to_string(maxNesting) + " levels deep");
    switch (node.Type()) {
    case YAML::NodeType::Map: {
        json out = json::object();
        for (const auto &item : node) {
            const YAML::Node &key = item.first;
            // JSON object keys must be strings, so a key that is a map or a sequence cannot be
            // carried over.
            if (!key.IsScalar())
                throw ConfigRefused("a mapping key is not a plain value");
            if (key.Scalar().size() > maxScalarLength)
                throw ConfigRefused(
                    "a key is longer than " + std::to_string(maxScalarLength) + " characters");
            expansion.addText(key.Scalar());
            // When a key is repeated, the later value replaces the earlier one in the JSON object.
            out[key.Scalar()] = toJson(item.second, expansion, depth + 1);
        }
        return out;
    }
    case YAML::NodeType::Sequence: {
        json out = json::array();
        for (const auto &item : node)
            out.push_back(toJson(item, expansion, depth + 1));
        return out;
    }
    case YAML::NodeType::Scalar:
        return scalar(node, expansion);
    // Null and undefined nodes, such as an empty document, become null; fromJson then refuses a
    // root that is not a mapping.
    default:
        return nullptr;
    }
}

// Reads typed values out of a config section, remembering the first problem.
class Reader {
public:
    // Only a reference to the section is kept, so the json passed in must outlive the Reader; in
    // fromJson the prednet and jointnet copies are locals that do.
    Reader(const json &section, std::string path)
        : section_(section)
        , path_(std::move(path))
    {
    }

    // A missing or null key yields the fallback without a problem being noted. A problem is noted
    // only for a value of the wrong type, and the fallback is still returned so that reading can
    // go on.
    int64_t integer(const char *key, int64_t fallback, std::string &problem) const
    {
        const json *value = find(key);
        if (value == nullptr)
            return fallback;
        if (value->is_number_integer())
            return value->get<int64_t>();
        // A float with no fraction is accepted, so 16000.0 reads as 16000. The limit of 2^62 keeps
        // the cast inside int64_t's range; 2.5 is noted as a problem instead.
        if (value->is_number_float() && std::floor(value->get<double>()) == value->get<double>()
            && std::fabs(value->get<double>()) < 0x1p62)
            return static_cast<int64_t>(value->get<double>());
        note(problem, std::string(key) + " is not an integer");
        return fallback;
    }
    double real(const char *key, double fallback, std::string &problem) const
    {
        const json *value = find(key);
        if (value == nullptr)
            return fallback;
        // Both integer and float JSON numbers convert to double here.
        if (value->is_number())
            return value->get<double>();
        note(problem, std::string(key) + " is not a number");
        return fallback;
    }
    bool boolean(const char *key, bool fallback, std::string &problem) const
    {
        const json *value = find(key);
        if (value == nullptr)
            return fallback;
        if (value->is_boolean())
            return value->get<bool>();
        note(problem, std::string(key) + " is not true or false");
        return fallback;
    }
    std::string text(const char *key, const std::string &fallback) const
    {
        const json *value = find(key);
        // A value of the wrong type falls back silently; fromJson uses this only for the choice
        // strings it then compares against their expected values.
        return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
    }
    // Keeps only the first problem, prefixed with the section path, for example "encoder.n_layers
    // is not an integer"; every later problem is dropped.
    void note(std::string &problem, const std::string &what) const
    {
        if (problem.empty())
            problem = path_ + "." + what;
    }

private:
    const json *find(const char *key) const
    {
        const auto it = section_.find(key);
        // An explicit null counts the same as a missing key, so "n_fft: ~" falls back to computing
        // n_fft from the window.
        if (it == section_.end() || it->is_null())
            return nullptr;
        return &*it;
    }
    const json &section_;
    std::string path_;
};

// Looks for the TDT duration list in three places in order: model_defaults.tdt_durations, then
// decoding.durations, then loss.tdt_kwargs.durations. The first entry that is an array is used,
// even when a later place holds a different list.
std::vector<int64_t> durationsOf(const json &root)
{
    const json *candidates[] = {
        root.contains("model_defaults") ? &root["model_defaults"] : nullptr,
        root.contains("decoding") ? &root["decoding"] : nullptr,
        root.contains("loss") && root["loss"].is_object() && root["loss"].contains("tdt_kwargs")
            ? &root["loss"]["tdt_kwargs"]
            : nullptr,
    };
    const char *keys[] = { "tdt_durations", "durations", "durations" };
    for (int i = 0; i < 3; ++i) {
        const json *section = candidates[i];
        if (section == nullptr || !section->is_object() || !section->contains(keys[i]))
            continue;
        const json &list = (*section)[keys[i]];
        if (!list.is_array())
            continue;
        std::vector<int64_t> out;
        for (const auto &item : list) {
            // A single non-integer item empties the result instead of falling through to the next
            // place, so fromJson then refuses the config as having no durations.
            if (!item.is_number_integer())
                return {};
            out.push_back(item.get<int64_t>());
        }
        return out;
    }
    return {};
}

} // namespace

// Parsing runs in two stages, each under its own try: the YAML is converted to JSON within the
// expansion limits, and then the sections are read and checked. Every failure becomes an
// invalidConfig error carrying the label.
Result<NemoConfig> NemoConfig::parse(const std::string &yamlText, const std::string &label)
{
    json root;
    try {
        Expansion expansion;
        // YAML::Load throws on a syntax error; toJson throws ConfigRefused once a limit is passed.
        root = toJson(YAML::Load(yamlText), expansion, 0);
    } catch (const ConfigRefused &e) {
        return ImportError::invalidConfig(label, e.what());
    } catch (const std::exception &e) {
        return ImportError::invalidConfig(label, std::string("the YAML does not parse: ") + e.what());
    }
    try {
        return fromJson(std::move(root), label);
    } catch (const std::exception &e) {
        // A value of a type no reader expected; nothing of an untrusted file may throw past here.
        return ImportError::invalidConfig(label, e.what());
    }
}

Result<NemoConfig> NemoConfig::fromJson(json root, const std::string &label)
{
    // Some checkpoints wrap the model config in a top-level "cfg" mapping. The inner mapping is
    // copied into a temporary before it replaces root, because root["cfg"] refers into root
    // itself.
    if (root.is_object() && root.contains("cfg") && !root.contains("encoder"))
        root = json(root["cfg"]);
    if (!root.is_object())
        return ImportError::invalidConfig(label, "it is not a mapping");
    // The four sections must exist as mappings before the Readers are made, because each Reader
    // keeps a reference to its section.
    for (const char *section : { "preprocessor", "encoder", "decoder", "joint" })
        if (!root.contains(section) || !root[section].is_object())
            return ImportError::invalidConfig(label, std::string("the section '") + section + "' is missing");

    NemoConfig config;
    ParakeetDims &d = config.dims_;
    std::string problem;
    const Reader pre(root["preprocessor"], "preprocessor");
    const Reader top(root, "");
    std::string ignored; // a top-level rate that is not an integer only loses its say
    // The preprocessor's sample_rate takes precedence, and a top-level one is used only when the
    // preprocessor has none; with neither, the rate is 16000.
    d.sampleRate = pre.integer("sample_rate", top.integer("sample_rate", 16000, ignored), problem);
    d.melBins = pre.integer("features", 64, problem);
    // An explicit sample count takes precedence; otherwise the window is window_size seconds times
    // the rate, for example 0.025 × 16000 = 400 samples.
    if (const int64_t n = pre.integer("n_window_size", 0, problem); n > 0)
        d.windowLength = n;
    else {
        // Seconds times the rate, truncated as NeMo does; nonsense gives -1 and is refused below.
        const double samples = pre.real("window_size", 0.02, problem) * double(d.sampleRate);
        d.windowLength = samples >= 0 && samples < 0x1p40 ? static_cast<int64_t>(samples) : -1;
    }
    // When n_fft is missing or not positive, it becomes the smallest power of two that holds the
    // window: a window of 400 gives 512, and the default of 0.02 s at 16000 Hz gives 320, which
    // also gives 512.
    d.fftSize = pre.integer("n_fft", 0, problem);
    if (d.fftSize <= 0) {
        d.fftSize = 1;
        while (d.fftSize < d.windowLength)
            d.fftSize *= 2;
    }

    const Reader enc(root["encoder"], "encoder");
    // feat_in defaults to the mel count, so it fails the check below only when it is given and
    // disagrees.
    const int64_t featIn = enc.integer("feat_in", d.melBins, problem);
    d.layers = enc.integer("n_layers", 0, problem);
    d.dModel = enc.integer("d_model", 0, problem);
    d.heads = enc.integer("n_heads", 4, problem);
    d.ffExpansion = enc.integer("ff_expansion_factor", 4, problem);
    d.convKernel = enc.integer("conv_kernel_size", 31, problem);
    d.subsamplingFactor = enc.integer("subsampling_factor", 4, problem);
    d.subsamplingChannels = enc.integer("subsampling_conv_channels", -1, problem);
    // -1, given explicitly or as the fallback, means the subsampling convolutions use d_model
    // channels.
    if (d.subsamplingChannels == -1)
        d.subsamplingChannels = d.dModel;
    d.useBias = enc.boolean("use_bias", true, problem);

    const Reader dec(root["decoder"], "decoder");
    d.vocabulary = dec.integer("vocab_size", 0, problem);
    // value() returns a copy, or an empty object when the key is missing; every prednet key then
    // takes its fallback.
    const json prednet = root["decoder"].value("prednet", json::object());
    const Reader pred(prednet, "decoder.prednet");
    d.predHidden = pred.integer("pred_hidden", 0, problem);
    d.predLayers = pred.integer("pred_rnn_layers", 1, problem);

    const Reader joint(root["joint"], "joint");
    const json jointnet = root["joint"].value("jointnet", json::object());
    const Reader jn(jointnet, "joint.jointnet");
    d.jointHidden = jn.integer("joint_hidden", 0, problem);
    // Only whether dropout is positive is kept, and parakeetJson writes back either 0.2 or 0.0.
    d.jointDropout = jn.real("dropout", 0.0, problem) > 0.0;
    d.durations = durationsOf(root);
    // num_extra_outputs defaults to the number of durations found, so it fails its check below
    // only when it is given and disagrees.
    const int64_t extraOutputs
        = joint.integer("num_extra_outputs", static_cast<int64_t>(d.durations.size()), problem);
    const int64_t jointEncoder = jn.integer("encoder_hidden", d.dModel, problem);
    const int64_t jointPred = jn.integer("pred_hidden", d.predHidden, problem);

    // Range checks run only after all the reads, and the first failure wins: a type problem
    // already noted by a Reader is reported ahead of any range failure.
    auto check = [&](bool good, const std::string &what) {
        if (!good && problem.empty())
            problem = what;
    };
    check(d.sampleRate > 0, "preprocessor.sample_rate must be positive");
    check(d.melBins > 0 && d.melBins <= 1024, "preprocessor.features must be between 1 and 1024");
    check(d.windowLength > 0 && d.windowLength <= d.fftSize && d.fftSize <= 65536,
        "preprocessor window length and n_fft do not fit (window " + std::to_string(d.windowLength)
            + ", n_fft " + std::to_string(d.fftSize) + ")");
    check(featIn == d.melBins, "encoder.feat_in differs from preprocessor.features");
    check(d.layers >= 1 && d.layers <= 256, "encoder.n_layers must be between 1 and 256");
    check(d.dModel >= 1 && d.dModel <= 16384, "encoder.d_model must be between 1 and 16384");
    check(d.heads >= 1 && d.dModel % d.heads == 0, "encoder.n_heads must divide encoder.d_model");
    check(d.ffExpansion >= 1 && d.ffExpansion <= 64, "encoder.ff_expansion_factor must be between 1 and 64");
    check(d.convKernel >= 1 && d.convKernel % 2 == 1 && d.convKernel <= 255,
        "encoder.conv_kernel_size must be odd");
    // The test x & (x - 1) == 0 holds only for powers of two, for example 8 & 7 = 0, while 6 & 5 =
    // 4; together with the bounds, this allows 2 through 64.
    check(d.subsamplingFactor >= 2 && (d.subsamplingFactor & (d.subsamplingFactor - 1)) == 0
            && d.subsamplingFactor <= 64,
        "encoder.subsampling_factor must be a power of two");
    check(d.subsamplingChannels >= 1 && d.subsamplingChannels <= 16384,
        "encoder.subsampling_conv_channels is out of range");
    // The config must state use_bias: false; because the fallback is true, leaving the key out is
    // refused too.
    check(!d.useBias, "encoder.use_bias is true (NeMo's default); layers with biases are not supported");
    check(enc.text("subsampling", "dw_striding") == "dw_striding", "encoder.subsampling must be dw_striding");
    check(enc.text("self_attention_model", "rel_pos") == "rel_pos",
        "encoder.self_attention_model must be rel_pos");
    check(enc.text("conv_norm_type", "batch_norm") == "batch_norm",
        "encoder.conv_norm_type must be batch_norm");
    check(d.vocabulary >= 1 && d.vocabulary <= 1000000, "decoder.vocab_size is out of range");
    check(d.predHidden >= 1 && d.predHidden <= 16384, "decoder.prednet.pred_hidden is out of range");
    check(d.predLayers >= 1 && d.predLayers <= 16, "decoder.prednet.pred_rnn_layers is out of range");
    check(d.jointHidden >= 1 && d.jointHidden <= 16384, "joint.jointnet.joint_hidden is out of range");
    check(jointEncoder == d.dModel, "joint.jointnet.encoder_hidden differs from encoder.d_model");
    check(jointPred == d.predHidden, "joint.jointnet.pred_hidden differs from decoder.prednet.pred_hidden");
    check(!d.durations.empty(), "model_defaults.tdt_durations is missing");
    check(extraOutputs == static_cast<int64_t>(d.durations.size()),
        "joint.num_extra_outputs differs from the number of durations");
    // Each duration is checked in turn, so a single negative value or one above 1000 fails the
    // whole list.
    for (const int64_t duration : d.durations)
        check(duration >= 0 && duration <= 1000, "a duration is out of range");
    if (!problem.empty())
        return ImportError::invalidConfig(label, problem);
    // The config is stored before the runtime checks below, because the section accessors they
    // call read root_.
    config.root_ = std::move(root);

    // The sections go into the model files as they are: the runtime's own readers decide
    // whether it can run them, so that an import that succeeds always loads.
    const auto refused = [&](const char *section, const Error &error) {
        return ImportError::invalidConfig(label, std::string(section) + ": " + error.description);
    };
    // Each section is handed to the reader the runtime uses at load time; any section it refuses
    // fails the import here.
    if (auto read = Preprocessor::configFrom(config.preprocessorConfig()); !read)
        return refused("preprocessor", read.error());
    if (auto read = EncoderConfig::configFrom(config.encoderConfig()); !read)
        return ImportError::invalidConfig(label, read.error().description); // starts "encoder: "
    if (auto read = Decoder::configFrom(config.decoderConfig()); !read)
        return refused("decoder", read.error());
    if (auto read = JointDecision::configFrom(config.jointConfig()); !read)
        return refused("joint", read.error());
    return config;
}

// The section accessors return copies of the stored sections, so callers may change them without
// altering root_.
json NemoConfig::preprocessorConfig() const
{
    return root_["preprocessor"];
}
json NemoConfig::encoderConfig() const
{
    return root_["encoder"];
}
json NemoConfig::decoderConfig() const
{
    return root_["decoder"];
}

json NemoConfig::jointConfig() const
{
    // Starts from a copy of the joint section, so the erase and the assignment below leave root_
    // unchanged.
    json out = root_["joint"];
    // Any vocabulary list in the joint section is dropped from the output; erase does nothing when
    // the key is missing.
    out.erase("vocabulary");
    // The durations found by durationsOf are written under "durations", whichever of the three
    // places they came from.
    out["durations"] = dims_.durations;
    return out;
}

// Builds a complete NeMo-style config from the dimensions alone. Fields that are not derived from
// the dimensions take the fixed values written here, and the window is stored in seconds, for
// example 400 / 16000 = 0.025.
json NemoConfig::parakeetJson(const ParakeetDims &d)
{
    json root = {
        { "sample_rate", d.sampleRate },
        { "model_defaults",
            { { "enc_hidden", d.dModel }, { "pred_hidden", d.predHidden }, { "joint_hidden", d.jointHidden },
                { "tdt_durations", d.durations }, { "num_tdt_durations", d.durations.size() } } },
        { "preprocessor",
            { { "_target_", "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor" },
                { "sample_rate", d.sampleRate }, { "normalize", "per_feature" },
                { "window_size", double(d.windowLength) / double(d.sampleRate) }, { "window_stride", 0.01 },
                { "window", "hann" }, { "features", d.melBins }, { "n_fft", d.fftSize }, { "log", true },
                { "frame_splicing", 1 }, { "dither", 1.0e-05 }, { "pad_to", 0 }, { "pad_value", 0.0 },
                { "preemph", 0.97 }, { "lowfreq", 0 }, { "highfreq", nullptr },
                { "log_zero_guard_type", "add" }, { "log_zero_guard_value", 5.960464477539063e-08 },
                { "mag_power", 2.0 }, { "mel_norm", "slaney" }, { "exact_pad", false } } },
        { "encoder",
            { { "_target_", "nemo.collections.asr.modules.ConformerEncoder" }, { "feat_in", d.melBins },
                { "feat_out", -1 }, { "n_layers", d.layers }, { "d_model", d.dModel },
                { "use_bias", d.useBias }, { "subsampling", "dw_striding" },
                { "subsampling_factor", d.subsamplingFactor },
                { "subsampling_conv_channels", d.subsamplingChannels }, { "causal_downsampling", false },
                { "reduction", nullptr }, { "reduction_position", nullptr }, { "reduction_factor", 1 },
                { "ff_expansion_factor", d.ffExpansion }, { "self_attention_model", "rel_pos" },
                { "n_heads", d.heads }, { "att_context_size", { -1, -1 } },
                { "att_context_style", "regular" }, { "xscaling", false }, { "untie_biases", true },
                { "pos_emb_max_len", 5000 }, { "conv_kernel_size", d.convKernel },
                { "conv_norm_type", "batch_norm" }, { "conv_context_size", nullptr }, { "dropout", 0.1 },
                { "dropout_pre_encoder", 0.1 }, { "dropout_emb", 0.0 }, { "dropout_att", 0.1 } } },
        { "decoder",
            { { "_target_", "nemo.collections.asr.modules.RNNTDecoder" }, { "normalization_mode", nullptr },
                { "random_state_sampling", false }, { "blank_as_pad", true }, { "vocab_size", d.vocabulary },
                { "prednet",
                    { { "pred_hidden", d.predHidden }, { "pred_rnn_layers", d.predLayers },
                        { "t_max", nullptr }, { "dropout", 0.2 } } } } },
        { "joint",
            { { "_target_", "nemo.collections.asr.modules.RNNTJoint" }, { "log_softmax", nullptr },
                { "preserve_memory", false }, { "fuse_loss_wer", true }, { "fused_batch_size", 4 },
                { "jointnet",
                    { { "joint_hidden", d.jointHidden }, { "activation", "relu" },
                        { "dropout", d.jointDropout ? 0.2 : 0.0 }, { "encoder_hidden", d.dModel },
                        { "pred_hidden", d.predHidden } } },
                { "num_extra_outputs", d.durations.size() }, { "num_classes", d.vocabulary },
                { "vocabulary", json::array() } } },
        { "decoding",
            { { "strategy", "greedy_batch" }, { "model_type", "tdt" }, { "durations", d.durations },
                { "greedy", { { "max_symbols", 10 } } } } },
        { "target", "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel" },
    };
    // The result contains every section that fromJson requires and no "cfg" wrapper.
    return root;
}

} // namespace korvane
