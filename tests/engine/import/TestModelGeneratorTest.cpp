// SPDX-License-Identifier: MIT
#include "engine/import/TestModelGenerator.h"

#include "engine/import/ModelImporter.h"
#include "engine/runtime/FeatureProvider.h"
#include "engine/runtime/Model.h"
#include "engine/runtime/ModelFile.h"
#include "engine/runtime/MultiArray.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

using namespace korvane;
using pallex::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The four network folders that both the importer and the generator write, and that each test here
// walks one by one; the Preprocessor name is also matched as a string in the determinism test.
const char *networks[]
    = { "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc" };

// The widths of the reference fixture (tests/data/reference/small.nemo).
TestModelOptions smallModel(uint64_t seed)
{
    // Fields not set here, such as the vocabulary size and the weight type, keep their
    // TestModelOptions defaults. The layout test relies on those defaults matching the fixture.
    // The seed is the only argument, so tests can vary the randomness alone.
    TestModelOptions options;
    options.seed = seed;
    options.dims.layers = 2;
    options.dims.dModel = 64;
    options.dims.heads = 4;
    options.dims.subsamplingChannels = 32;
    options.dims.predHidden = 32;
    options.dims.jointHidden = 32;
    return options;
}

std::shared_ptr<const ModelFile> open(const fs::path &folder, const char *network)
{
    // Every network is read through its coremldata.bin. A failed open becomes nullptr, so callers
    // can assert on both folders at once and print the network's name.
    auto file = ModelFile::open(folder / network / "coremldata.bin");
    return file.ok() ? file.value() : nullptr;
}

// 16-bit PCM samples of a canonical 44-byte-header WAV, as floats.
std::vector<float> readWav(const fs::path &path)
{
    const std::string bytes = pallex::test::readFile(path);
    std::vector<float> samples;
    // The first 44 bytes are the header. The i + 1 bound keeps each two-byte read inside the
    // string, so a trailing odd byte is dropped.
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        int16_t v;
        std::memcpy(&v, bytes.data() + i, 2);
        // Dividing by 32768 maps the int16 range onto [-1, 1): 16384 becomes 0.5 and -32768
        // becomes -1.0.
        samples.push_back(static_cast<float>(v) / 32768.0f);
    }
    return samples;
}

} // namespace

// A generated folder has exactly the tensors, shapes and edges of an imported checkpoint
// of the same widths, so tests on generated models stand for imported ones.
TEST(TestModelGeneratorTest, MatchesTheLayoutOfAnImportedCheckpoint)
{
    TempDir dir;
    auto imported = ModelImporter::importCheckpoint(
        fs::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo", dir / "imported");
    ASSERT_TRUE(imported.ok()) << imported.error().description;
    // Seed 3 is arbitrary. Only weight values depend on the seed, so names, shapes and metadata
    // must match the import for any seed.
    ASSERT_TRUE(TestModelGenerator::write(smallModel(3), dir / "generated").ok());

    for (const char *network : networks) {
        auto want = open(imported->modelFolder, network);
        auto got = open(dir / "generated", network);
        ASSERT_TRUE(want && got) << network;
        // The generated file must hold the same tensor names as the import; shapes are then
        // compared name by name.
        EXPECT_EQ(got->tensorNames(), want->tensorNames()) << network;
        for (const auto &name : want->tensorNames())
            EXPECT_EQ(got->tensor(name)->shape, want->tensor(name)->shape) << name;
        // Only these metadata keys must agree between generated and imported files.
        for (const char *key : { "format", "version", "kind", "inputs", "outputs" })
            EXPECT_EQ(got->metadataValue(key), want->metadataValue(key)) << network << " " << key;
        // A matching layout is not enough: each generated folder must also load in the runtime.
        EXPECT_TRUE(Model::load(dir / "generated" / network).ok()) << network;
    }
    const std::string vocabulary = pallex::test::readFile(dir / "generated" / "parakeet_vocab.json");
    // With the default vocabulary, the file holds id 8191 but not 8192. The surrounding quotes
    // make each search match a whole JSON string rather than part of a longer number.
    EXPECT_NE(vocabulary.find("\"8191\""), std::string::npos);
    EXPECT_EQ(vocabulary.find("\"8192\""), std::string::npos);
}

TEST(TestModelGeneratorTest, IsDeterministicPerSeedAndHonoursTheWeightType)
{
    TempDir dir;
    TestModelOptions half = smallModel(1);
    half.weightType = ElementType::float16;
    // Folders a and b share seed 1, c uses seed 2, and half differs from a only in its weight
    // type.
    ASSERT_TRUE(TestModelGenerator::write(smallModel(1), dir / "a").ok());
    ASSERT_TRUE(TestModelGenerator::write(smallModel(1), dir / "b").ok());
    ASSERT_TRUE(TestModelGenerator::write(smallModel(2), dir / "c").ok());
    ASSERT_TRUE(TestModelGenerator::write(half, dir / "half").ok());
    for (const char *network : networks) {
        const std::string a = pallex::test::readFile(dir / "a" / network / "coremldata.bin");
        // The same seed must give byte-identical files for every network.
        EXPECT_EQ(a, pallex::test::readFile(dir / "b" / network / "coremldata.bin")) << network;
        if (std::string(network) != "Preprocessor.mlmodelc") { // the window and filterbank are not random
            EXPECT_NE(a, pallex::test::readFile(dir / "c" / network / "coremldata.bin")) << network;
        }
    }
    auto encoder = open(dir / "half", "Encoder.mlmodelc");
    auto preprocessor = open(dir / "half", "Preprocessor.mlmodelc");
    ASSERT_TRUE(encoder && preprocessor);
    // float16 applies to learned weights such as this attention projection, while the
    // preprocessor's computed filterbank stays float32.
    EXPECT_EQ(encoder->tensor("encoder.layers.1.self_attn.linear_q.weight")->type, ElementType::float16);
    EXPECT_EQ(preprocessor->tensor("preprocessor.featurizer.fb")->type, ElementType::float32);
    // Folders with float16 weights must load as well.
    for (const char *network : networks)
        EXPECT_TRUE(Model::load(dir / "half" / network).ok()) << network;
}

// Uncalibrated random weights pick a token with one fixed duration at every step. On
// speech it never saw, the calibrated joint picks both blanks and tokens and several
// durations from the start state.
TEST(TestModelGeneratorTest, CalibratesTheJointToMixBlanksTokensAndDurations)
{
    TempDir dir;
    const TestModelOptions options = smallModel(4);
    ASSERT_TRUE(TestModelGenerator::write(options, dir.path()).ok());
    ModelConfiguration cpu;
    cpu.computeUnits = ComputeUnits::cpuOnly;
    auto preprocessor = Model::load(dir / "Preprocessor.mlmodelc", cpu);
    auto encoder = Model::load(dir / "Encoder.mlmodelc", cpu);
    auto decoder = Model::load(dir / "Decoder.mlmodelc", cpu);
    auto joint = Model::load(dir / "JointDecision.mlmodelc", cpu);
    ASSERT_TRUE(preprocessor.ok() && encoder.ok() && decoder.ok() && joint.ok());

    const std::vector<float> audio = readWav(fs::path(PALLEX_TEST_DATA_DIR) / "reference" / "speech.wav");
    // The fixture must hold exactly 48000 samples, the length that the signal and length arrays
    // below are built for.
    ASSERT_EQ(audio.size(), 48000u);
    MultiArray signal = MultiArray::allocate({ 1, 48000 }, ElementType::float32);
    MultiArray length = MultiArray::allocate({ 1 }, ElementType::int32);
    std::copy(audio.begin(), audio.end(), signal.data<float>());
    length.data<int32_t>()[0] = 48000;
    auto mel = preprocessor.value()->predict({ { "audio_signal", signal }, { "audio_length", length } });
    ASSERT_TRUE(mel.ok()) << mel.error().description;
    auto encoded = encoder.value()->predict(
        { { "mel", *mel->find("mel") }, { "mel_length", *mel->find("mel_length") } });
    ASSERT_TRUE(encoded.ok()) << encoded.error().description;
    const MultiArray &frames = *encoded->find("encoder"); // [1, D, T]
    // T is the encoder's frame count, read from the last axis of its [1, D, T] output.
    const int64_t D = options.dims.dModel, H = options.dims.predHidden, T = frames.shape()[2];

    MultiArray target = MultiArray::allocate({ 1, 1 }, ElementType::int32);
    // The blank's id is the vocabulary size, one past the last token id. It is fed with length one
    // to get the decoder's start output.
    target.data<int32_t>()[0] = static_cast<int32_t>(options.dims.vocabulary); // the blank starts
    MultiArray one = MultiArray::allocate({ 1 }, ElementType::int32);
    one.data<int32_t>()[0] = 1;
    // The hidden and cell state inputs are both freshly allocated [2, 1, H] arrays.
    MultiArray state = MultiArray::allocate({ 2, 1, H }, ElementType::float32);
    auto start = decoder.value()->predict({ { "targets", target }, { "target_length", one },
        { "h_in", state }, { "c_in", MultiArray::allocate({ 2, 1, H }, ElementType::float32) } });
    ASSERT_TRUE(start.ok()) << start.error().description;

    int blanks = 0;
    std::set<int> durations;
    // Every frame is paired with the same start decoder output, so the decisions can differ only
    // through the encoder frames.
    for (int64_t t = 0; t < T; ++t) {
        MultiArray step = MultiArray::allocate({ 1, D, 1 }, ElementType::float32);
        for (int64_t k = 0; k < D; ++k)
            step.set(k, frames.get(k * T + t));
        auto decision = joint.value()->predict(
            { { "encoder_step", step }, { "decoder_step", *start->find("decoder") } });
        ASSERT_TRUE(decision.ok()) << decision.error().description;
        // A token id equal to the vocabulary size is the blank.
        blanks += decision->find("token_id")->get(0) == options.dims.vocabulary;
        durations.insert(static_cast<int>(decision->find("duration")->get(0)));
    }
    // Some steps must be blank and some must not, and at least two distinct durations must occur.
    EXPECT_GT(blanks, 0);
    EXPECT_LT(blanks, T);
    EXPECT_GE(durations.size(), 2u);
}

TEST(TestModelGeneratorTest, CommandLineExplainsItselfAndRefusesBadOptions)
{
    TempDir dir;
    const std::string cli = KORVANE_CLI;
    // The help text is redirected into a file in the temporary folder, so it can be searched
    // afterwards.
    const std::string help = cli + " make-test-model --help > '" + (dir / "help.txt").string() + "'";
    ASSERT_EQ(std::system(help.c_str()), 0);
    const std::string text = pallex::test::readFile(dir / "help.txt");
    for (const char *expected :
        { "--layers N", "(default 24", "--seed S", "--dtype", "(default 1024)", "(default 8192)" })
        EXPECT_NE(text.find(expected), std::string::npos) << expected;

    for (const char *bad : { "--dtype int8", "--layers 0", "--heads 3", "--wat 1", "" }) {
        // Apart from the inserted fragment, every command describes a small valid model. The
        // fragment goes right after --d-model 64, and the empty fragment leaves a command that
        // must succeed.
        const std::string command = cli + " make-test-model --out '" + (dir / "m").string()
            + "' --d-model 64 " + bad
            + " --layers 1 --subsampling-channels 8 --pred-hidden 8 --joint-hidden 8"
              " --vocab 16 > /dev/null 2>&1";
        const int status = std::system(command.c_str());
        // Expected exits: --heads 3 fails with 1, the other bad fragments fail with 2, and the
        // empty fragment exits with 0.
        const int expected = std::string(bad) == "--heads 3" ? 1 : std::string(bad).empty() ? 0 : 2;
        // std::system returns a wait status, and WEXITSTATUS extracts the program's own exit code
        // from it.
        EXPECT_EQ(WEXITSTATUS(status), expected) << bad;
    }
}
