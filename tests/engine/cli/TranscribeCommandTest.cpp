// SPDX-License-Identifier: MIT
// `korvane transcribe` as a user runs it: transcripts on standard output, everything
// else on standard error, bad usage refused with exit code 2.
#include "engine/runtime/CpuFeatures.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

const fs::path smallModel = fs::path(PALLEX_TEST_DATA_DIR) / "small-model" / "parakeet-tdt-0.6b-v3";
const fs::path speech = fs::path(PALLEX_TEST_DATA_DIR) / "reference" / "speech.wav";
// As a named string: GCC 12 warns falsely (-Wrestrict) about "text" + a temporary string.
const std::string speechFile = speech.string();

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readAll(const fs::path &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TranscribeCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A copy, so that nothing the tool does can touch the committed model.
        fs::copy(smallModel, dir_ / "parakeet-tdt-0.6b-v3", fs::copy_options::recursive);
    }

    fs::path models() const { return dir_ / "parakeet-tdt-0.6b-v3"; }

    // environment: assignments put before the command ("NAME=value ").
    Outcome run(const std::string &arguments, const std::string &environment = {}) const
    {
        const fs::path out = dir_ / "out.txt";
        const fs::path err = dir_ / "err.txt";
        const std::string command = environment + "'" KORVANE_CLI "' transcribe " + arguments + " >'"
            + out.string() + "' 2>'" + err.string() + "'";
        const int status = std::system(command.c_str());
        return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, readAll(out), readAll(err) };
    }

    pallex::test::TempDir dir_ { "korvane-cli-transcribe" };
};

} // namespace

TEST_F(TranscribeCommandTest, TranscriptsGoToStandardOutputAndStatusToStandardError)
{
    const std::string files = "'" + speechFile + "' '" + speechFile + "'";
    const Outcome plain = run("--models '" + models().string() + "' " + files);
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_NE(plain.err.find("loaded models from"), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("s of audio in"), std::string::npos) << plain.err;

    const Outcome json = run("--json --precision float32 --models '" + models().string() + "' " + files);
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // One line per file, nothing else: each JSON line parses and carries the plain line.
    std::istringstream plainLines(plain.out), jsonLines(json.out);
    std::string plainLine, jsonLine;
    int lines = 0;
    while (std::getline(jsonLines, jsonLine)) {
        ASSERT_TRUE(std::getline(plainLines, plainLine));
        const auto record = nlohmann::json::parse(jsonLine, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << jsonLine;
        EXPECT_EQ(record.at("text").get<std::string>(), plainLine);
        ++lines;
    }
    EXPECT_EQ(lines, 2);
    EXPECT_FALSE(std::getline(plainLines, plainLine));

    const Outcome quiet = run("--quiet --models '" + models().string() + "' " + files);
    EXPECT_EQ(quiet.out, plain.out);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(TranscribeCommandTest, OptionsWithoutAUsableValueAreBadUsage)
{
    struct Case {
        std::string arguments;
        std::string error;
    };
    const Case cases[] = {
        { "'" + speechFile + "' --models", "error: --models needs a folder\n" },
        { "--models --json '" + speechFile + "'", "error: --models needs a folder\n" },
        { "--precision int3 '" + speechFile + "'",
            "error: --precision needs one of auto|float32|bfloat16|int8\n" },
        { "--precision", "error: --precision needs one of auto|float32|bfloat16|int8\n" },
    };
    for (const Case &c : cases) {
        const Outcome outcome = run(c.arguments);
        EXPECT_EQ(outcome.exitCode, 2) << c.arguments;
        EXPECT_EQ(outcome.out, "") << c.arguments;
        EXPECT_TRUE(outcome.err.starts_with(c.error)) << c.arguments << ": " << outcome.err;
        EXPECT_NE(outcome.err.find("usage: korvane transcribe"), std::string::npos) << c.arguments;
    }
}

TEST_F(TranscribeCommandTest, Int8BelowBfloat16ProductsGivesFloat32sText)
{
    // A processor with VNNI but without bfloat16 products (made so here by keeping oneDNN
    // below bfloat16): the int8 encoder computes its convolution products in float32.
    if (!korvane::int8ProductsNative())
        GTEST_SKIP() << "no int8 products on this processor";
    const std::string files = "'" + speechFile + "'";
    const Outcome exact = run("--precision float32 --models '" + models().string() + "' " + files);
    ASSERT_EQ(exact.exitCode, 0) << exact.err;
    const Outcome int8 = run("--precision int8 --models '" + models().string() + "' " + files,
        "ONEDNN_MAX_CPU_ISA=AVX512_CORE_VNNI ");
    ASSERT_EQ(int8.exitCode, 0) << int8.err;
    EXPECT_FALSE(exact.out.empty());
    EXPECT_EQ(int8.out, exact.out);
}
