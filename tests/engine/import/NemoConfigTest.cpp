// SPDX-License-Identifier: MIT
#include "engine/import/NemoConfig.h"

#include "engine/import/ImportError.h"
#include "engine/import/TarArchive.h"
#include "support/TempDir.h"
#include "tests/engine/import/ImportErrorAssertions.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace korvane;
using pallex::test::failsWithImportError;

namespace {

// model_config.yaml of the fixture archive (a small Parakeet TDT).
std::string fixtureConfig()
{
    // The fixture archive is read whole into memory. TarArchive::parse gets its raw bytes plus a
    // display name for the archive.
    const std::string nemo
        = pallex::test::readFile(std::filesystem::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo");
    auto tar = TarArchive::parse(reinterpret_cast<const uint8_t *>(nemo.data()), nemo.size(), "small.nemo");
    // An empty result stands for any failure to read, parse or locate the member. Every test
    // asserts a non-empty config first, so a broken fixture stops the test at once instead of
    // showing up as unrelated parse errors.
    if (!tar.ok() || tar->find("model_config.yaml") == nullptr)
        return {};
    // A TarMember holds an offset and size into the buffer given to parse, not a copy of the data,
    // so the member is sliced out of the same nemo string.
    const TarMember *member = tar->find("model_config.yaml");
    return nemo.substr(member->offset, member->size);
}

// Each edit is applied once, in order, to the first occurrence only. Later edits see the text as
// already changed by earlier ones.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>> &edits)
{
    for (const auto &[from, to] : edits) {
        const auto at = text.find(from);
        // If a key is not in the fixture, this marker text is returned in place of the config. The
        // case then does not run against the fixture's own unedited values.
        if (at == std::string::npos)
            return "not found: " + from;
        text.replace(at, from.size(), to);
    }
    return text;
}

// Fixes the source name, so every expected message in these tests starts with
// "m.nemo:model_config.yaml".
Result<NemoConfig> parse(const std::string &yaml)
{
    return NemoConfig::parse(yaml, "m.nemo:model_config.yaml");
}

} // namespace

// Plain scalars take the YAML 1.2 core types; numbers are read without a regular
// expression, whatever their length.
TEST(NemoConfigTest, TypesPlainScalars)
{
    // The tested keys are appended after a complete, valid fixture config, so only the added or
    // edited text can change the outcome.
    const std::string base = fixtureConfig();
    ASSERT_FALSE(base.empty());
    // The list mixes scalars that must become numbers with look-alikes that must stay text. '+5'
    // stays an integer, '0x10' and '12abc' stay strings, the quoted '3' stays a string, '~'
    // becomes null and 'True' becomes a boolean.
    auto config = parse(base
        + "extra: [1e3, +5, -7, .5, 1., -2.5E-1, 0x10, 12abc, 1e, '3', ~, True, .inf, "
          "99999999999999999999, 1e400]\n");
    ASSERT_TRUE(config.ok()) << config.error().description;
    const auto &extra = config->root()["extra"];
    EXPECT_EQ(extra[0], 1000.0);
    EXPECT_TRUE(extra[1].is_number_integer());
    EXPECT_EQ(extra[1], 5);
    EXPECT_EQ(extra[2], -7);
    EXPECT_EQ(extra[3], 0.5);
    EXPECT_EQ(extra[4], 1.0);
    EXPECT_EQ(extra[5], -0.25);
    EXPECT_EQ(extra[6], "0x10");
    EXPECT_EQ(extra[7], "12abc");
    EXPECT_EQ(extra[8], "1e");
    EXPECT_EQ(extra[9], "3");
    EXPECT_TRUE(extra[10].is_null());
    EXPECT_EQ(extra[11], true);
    EXPECT_TRUE(std::isinf(extra[12].get<double>()));
    // 99999999999999999999 exceeds the int64 maximum of about 9.22e18, so it is read as the double
    // 1e20.
    EXPECT_EQ(extra[13], 1e20); // too large for int64: a float
    EXPECT_EQ(extra[14], "1e400"); // too large for a double: left as text
    // The fixture's own fields must still be read correctly alongside the appended list.
    EXPECT_EQ(config->dims().dModel, 64);
}

// Configs that would exhaust the machine: aliases that multiply ("billion laughs") or
// refer to themselves, and a number of 40 000 digits (which once overflowed the stack).
TEST(NemoConfigTest, RefusesConfigsThatExpandWithoutBound)
{
    const std::string base = fixtureConfig();
    ASSERT_FALSE(base.empty());
    // lol0 anchors ten scalars and each later level lists ten aliases of the level before. The
    // level counts therefore grow as 10, 100, and so on up to 10^9 for lol8, far past the 250000
    // limit.
    std::string laughs = "lol0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int level = 1; level <= 8; ++level) {
        const std::string previous = "*a" + std::to_string(level - 1);
        laughs += "lol" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i)
            laughs += previous + (i < 9 ? ", " : "]\n");
    }
    // 60 KB of text that expands to 600 MB: one long anchor, four levels of ten aliases.
    std::string wide = "w0: &w0 " + std::string(60000, 'w') + "\n";
    // Every level holds ten aliases of the previous one, so levels one to four stand for about 600
    // KB, 6 MB, 60 MB and 600 MB of text. The 16 MiB limit is passed before the last level.
    for (int level = 1; level <= 4; ++level) {
        const std::string previous = "*w" + std::to_string(level - 1);
        wide += "w" + std::to_string(level) + ": &w" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i)
            wide += previous + (i < 9 ? ", " : "]\n");
    }
    // There are 100 opening brackets against a limit of 64, and the matching closing brackets keep
    // the YAML well formed, so depth is the only problem.
    std::string deep = "deep: ";
    for (int i = 0; i < 100; ++i)
        deep += "[";
    deep += std::string(100, ']') + "\n";
    // Each case gives only the text that follows the shared message prefix built in the loop.
    struct Case {
        const char *what;
        std::string yaml;
        const char *problem;
    } cases[] = {
        { "billion laughs", base + laughs, "it expands to more than 250000 values (through aliases)" },
        { "a long value aliased", base + wide, "it expands to more than 16 MiB of text (through aliases)" },
        { "nested too deeply", base + deep, "it nests more than 64 levels deep" },
        { "a long value", base + "note: " + std::string(70000, 'x') + "\n",
            "a value is longer than 65536 characters" },
        { "40 000 digits", replaced(base, { { "d_model: 64", "d_model: " + std::string(40000, '7') } }),
            "encoder.d_model is not an integer" },
    };
    // The 40000-digit case checks that an oversized number in a field that must be an integer is
    // reported as not an integer, with the same error code as the expansion limits.
    for (const auto &c : cases) {
        auto config = parse(c.yaml);
        EXPECT_TRUE(failsWithImportError(config, ImportError::invalidConfiguration,
            { "m.nemo:model_config.yaml has an invalid configuration: " + std::string(c.problem) }))
            << c.what;
    }
}

// What the importer accepts, the runtime's loaders accept: every config the networks
// would refuse at load is refused at import.
TEST(NemoConfigTest, RefusesWhatTheRuntimeCannotRun)
{
    const std::string base = fixtureConfig();
    ASSERT_FALSE(base.empty());
    // The unedited fixture is shown to parse, so each refusal below comes from its edits alone.
    ASSERT_TRUE(parse(base).ok());
    struct Case {
        const char *what;
        // Some cases need several edits. "odd d_model" also sets n_heads to 3, which divides 63,
        // and encoder_hidden to 63, so the reported refusal concerns d_model. "biases by default"
        // removes use_bias entirely and expects the same message as use_bias: true. The "\n  " in
        // the hop case places n_window_stride inside the same mapping as window_stride.
        std::vector<std::pair<std::string, std::string>> edits;
        const char *problem;
    } cases[] = {
        { "layer biases", { { "use_bias: false", "use_bias: true" } }, "encoder.use_bias is true" },
        { "biases by default", { { "use_bias: false", "note: none" } }, "encoder.use_bias is true" },
        { "odd d_model",
            { { "d_model: 64", "d_model: 63" }, { "n_heads: 4", "n_heads: 3" },
                { "encoder_hidden: 64", "encoder_hidden: 63" } },
            "encoder: config value d_model = 63 is not supported" },
        { "wide d_model",
            { { "d_model: 64", "d_model: 10240" }, { "encoder_hidden: 64", "encoder_hidden: 10240" } },
            "encoder: config value d_model = 10240 is not supported" },
        { "wide feed-forward", { { "ff_expansion_factor: 4", "ff_expansion_factor: 32" } },
            "encoder: config value ff_expansion_factor = 32 is not supported" },
        { "subsampling by 16", { { "subsampling_factor: 8", "subsampling_factor: 16" } },
            "encoder: config value subsampling_factor = 16 is not supported" },
        { "xscaling missing", { { "xscaling: false", "xscaled: false" } }, "encoder: config key xscaling" },
        { "hop of one sample, huge FFT",
            { { "window_stride: 0.01", "window_stride: 0.01\n  n_window_stride: 1" },
                { "n_fft: 512", "n_fft: 65536" } },
            "preprocessor: a hop of 1 samples with \"n_fft\" 65536" },
        { "no blank padding", { { "blank_as_pad: true", "blank_as_pad: false" } },
            "decoder: \"blank_as_pad\" is false" },
    };
    for (const auto &c : cases) {
        auto config = parse(replaced(base, c.edits));
        EXPECT_TRUE(failsWithImportError(config, ImportError::invalidConfiguration, { c.problem })) << c.what;
    }
}

// Values of a kind or size no reader expects are refused (or ignored), never thrown or
// converted out of range.
TEST(NemoConfigTest, ReadsValuesOfUnexpectedKinds)
{
    const std::string base = fixtureConfig();
    ASSERT_FALSE(base.empty());
    // Only the first "sample_rate: 16000" is replaced. A text value there does not make parsing
    // fail.
    auto textRate = parse(replaced(base, { { "sample_rate: 16000", "sample_rate: fast" } }));
    ASSERT_TRUE(textRate.ok()) << textRate.error().description; // the preprocessor's own rate holds
    EXPECT_EQ(textRate->dims().sampleRate, 16000);

    struct Case {
        std::string from, to;
        const char *problem;
    } cases[] = {
        { "d_model: 64", "d_model: 1.0e300", "encoder.d_model is not an integer" },
        { "window_size: 0.025", "window_size: 1.0e300", "preprocessor window length and n_fft do not fit" },
        { "n_heads: 4", "n_heads: [4]", "encoder.n_heads is not an integer" },
        // Found by fuzzing: a byte that is not UTF-8 made writing the model files throw.
        { "activation: relu", "activation: rel\xFF", "it holds text that is not UTF-8" },
    };
    // Unlike the cases above, these use one edit each and check only a substring of the message.
    for (const auto &c : cases) {
        auto config = parse(replaced(base, { { c.from, c.to } }));
        // ASSERT stops the loop before error() is read from a result that unexpectedly succeeded.
        ASSERT_FALSE(config.ok()) << c.to;
        EXPECT_NE(config.error().description.find(c.problem), std::string::npos)
            << c.to << ": " << config.error().description;
    }
}
