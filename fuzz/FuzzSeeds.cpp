// SPDX-License-Identifier: MIT
// Writes the seed corpus of every fuzz target from the committed test fixtures:
//   fuzz-seeds <tests/data folder> <corpus root>
// makes <corpus root>/<target>/ for tar, zip, pickle, config, vocabulary and modelfile.
// Seeds are kept small (a fixture's long vocabulary lists are cut), so that mutations
// stay quick.
#include "engine/import/NemoConfig.h"
#include "engine/import/TarArchive.h"
#include "engine/import/TorchCheckpoint.h"
#include "engine/import/ZipArchive.h"
#include "engine/runtime/ModelFile.h"
#include "tests/engine/import/CheckpointBuilder.h"
#include "tests/engine/import/TarBuilder.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using namespace korvane;

namespace {

std::string readFile(const fs::path &path)
{
    // Reads the whole file as bytes into one string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeSeed(const fs::path &folder, const std::string &name, const std::string &bytes)
{
    // create_directories without an error_code throws on failure. The ofstream is a temporary, so
    // the file is closed at the end of the statement, and a failed write goes unreported.
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
}

// The first `lines` lines of text.
std::string firstLines(const std::string &text, int lines)
{
    // Each step looks for the next newline after pos. For "a\nb\nc\n" and 2 lines, pos goes to 1
    // and then 3, giving "a\nb\n". Text with fewer lines comes back whole.
    std::size_t pos = 0;
    for (int i = 0; i < lines && pos != std::string::npos; ++i)
        pos = text.find('\n', pos + 1);
    return pos == std::string::npos ? text : text.substr(0, pos + 1);
}

// The config without the entries of its "vocabulary:" list but the first few.
std::string shortConfig(const std::string &config)
{
    // A config without the list is returned unchanged.
    const auto list = config.find("  vocabulary:\n");
    if (list == std::string::npos)
        return config;
    // 14 is the length of "  vocabulary:\n", so end starts at the first list entry.
    std::size_t end = list + 14;
    int kept = 0;
    // Keeps at most 8 entries that begin with "  - ". An entry without a closing newline stops the
    // scan where it is.
    while (end < config.size() && config.compare(end, 4, "  - ") == 0) {
        const std::size_t next = config.find('\n', end);
        if (next == std::string::npos)
            break;
        end = next + 1;
        if (++kept == 8)
            break;
    }
    std::size_t rest = end;
    // Then skips every further entry, so a list of 20 keeps 8 and drops 12, and the text after the
    // list is joined back on.
    while (rest < config.size() && config.compare(rest, 4, "  - ") == 0)
        rest = config.find('\n', rest) + 1;
    return config.substr(0, end) + config.substr(rest);
}

// A SentencePiece model in protobuf wire form: the pieces (field 1: piece, score, type)
// and nothing else, so that the library's defaults (unigram, identity normaliser)
// apply. The fixture's model is 370 KB, mostly its normaliser's tables, and too slow
// to load for fuzzing.
std::string sentencePieceModel(const std::vector<std::pair<std::string, int>> &pieces)
{
    // Base-128 varint: the low seven bits come first, and the high bit is set while more bytes
    // follow, so 300 gives 0xAC 0x02.
    auto varint = [](std::string &out, uint64_t v) {
        do {
            out += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
            v >>= 7;
        } while (v != 0);
    };
    std::string model;
    float score = 0.0f;
    // Each piece is built in its own string first, because the outer record needs the piece's
    // length before its bytes.
    for (const auto &[text, type] : pieces) {
        std::string piece;
        piece += '\x0A';
        varint(piece, text.size());
        piece += text;
        piece += '\x15';
        // The score is copied as the float's four bytes. Scores fall by 1 per piece (0, -1, -2 and
        // so on), so earlier pieces score higher.
        piece.append(reinterpret_cast<const char *>(&score), 4);
        piece += '\x18';
        varint(piece, static_cast<uint64_t>(type));
        score -= 1.0f;
        model += '\x0A';
        varint(model, piece.size());
        model += piece;
    }
    return model;
}

Result<void> writeModelFile(const fs::path &folder, const std::string &name, const std::string &kind,
    const nlohmann::json &config, const std::vector<std::pair<std::string, std::vector<int64_t>>> &tensors)
{
    // The metadata (format, version, kind and the config as JSON text) goes into one file together
    // with the tensors.
    ModelFileWriter writer;
    writer.setMetadata("format", "korvane-model");
    writer.setMetadata("version", "1");
    writer.setMetadata("kind", kind);
    writer.setMetadata("config", config.dump());
    for (const auto &[tensor, shape] : tensors) {
        // The element count is the product of the dimensions: {8, 2} gives 16 values, and an empty
        // shape gives 1. Every value is 0.25.
        int64_t count = 1;
        for (const int64_t d : shape)
            count *= d;
        std::vector<float> values(static_cast<std::size_t>(count), 0.25f);
        writer.addTensor(tensor, ElementType::float32, shape, values.data());
    }
    fs::create_directories(folder);
    return writer.write(folder / name);
}

} // namespace

int main(int argc, char **argv)
{
    // The exit status is 2 for wrong usage, and 1 when the fixture archive does not parse or a
    // model file fails to write.
    if (argc != 3) {
        std::cerr << "usage: fuzz-seeds <tests/data folder> <corpus root>\n";
        return 2;
    }
    const fs::path data = argv[1];
    const fs::path root = argv[2];
    const std::string nemo = readFile(data / "reference" / "small.nemo");
    auto tar = TarArchive::parse(reinterpret_cast<const uint8_t *>(nemo.data()), nemo.size(), "small.nemo");
    if (!tar) {
        std::cerr << tar.error().description << "\n";
        return 1;
    }
    // A member missing from the archive yields an empty string rather than an error, so seeds
    // built from it just come out short.
    auto member = [&](const std::string &suffix) {
        const TarMember *m = tar->findSuffix(suffix);
        return m ? nemo.substr(m->offset, m->size) : std::string();
    };
    const std::string config = member("model_config.yaml");
    const std::string vocab = member("_tokenizer.vocab");
    const std::string weights = member("model_weights.ckpt");

    // The model config, whole and cut, and in its JSON form (JSON is YAML too).
    writeSeed(root / "config", "fixture.yaml", shortConfig(config));
    // Small dimensions keep the generated JSON config small; dump(1) below indents it by one
    // space.
    ParakeetDims dims;
    dims.layers = 1;
    dims.dModel = 16;
    dims.heads = 2;
    dims.vocabulary = 4;
    dims.predHidden = 8;
    dims.jointHidden = 8;
    writeSeed(root / "config", "small.json", NemoConfig::parakeetJson(dims).dump(1));

    // Types: 1 normal, 2 unknown, 3 control.
    writeSeed(root / "vocabulary", "small.model",
        sentencePieceModel({ { "<unk>", 2 }, { "<s>", 3 }, { "</s>", 3 }, { "\xE2\x96\x81the", 1 },
            { "\xE2\x96\x81"
              "a",
                1 },
            { "st", 1 }, { "e", 1 }, { "t", 1 }, { "h", 1 } }));
    writeSeed(root / "vocabulary", "fixture.vocab", firstLines(vocab, 200));

    // A tar in the layout NeMo writes, with PAX headers and a GNU long name.
    pallex::test::TarBuilder archive;
    // Type '5' marks a directory entry in the tar format; it is the archive's first entry here.
    archive.add("./", "", { '5' });
    // The PAX record carries the same path as the member added right after it.
    archive.pax(pallex::test::TarBuilder::record("path", "./model_config.yaml"));
    archive.add("./model_config.yaml", firstLines(config, 20));
    // 120 'a' characters plus the suffix exceed the 100-byte name field of a tar header. The
    // long-name entry gives the real name of the member added as "./long".
    archive.longName("./" + std::string(120, 'a') + "_tokenizer.vocab");
    archive.add("./long", firstLines(vocab, 10));
    writeSeed(root / "tar", "nemo.tar", archive.finish());

    // Checkpoints: a small one from the builder and the fixture's pickle.
    using pallex::test::CheckpointBuilder;
    // The storage byte strings below match their types: 24 bytes for FloatStorage "0" (6 four-byte
    // floats) and 8 for HalfStorage "1" (4 two-byte halves).
    const std::vector<pallex::test::FakeTensor> tensors = {
        { "encoder.w", "0", "FloatStorage", 6, 0, { 2, 3 }, { 3, 1 } },
        { "encoder.b", "0", "FloatStorage", 6, 4, { 2 }, { 1 } },
        { "decoder.h", "1", "HalfStorage", 4, 0, { 4 }, { 1 } },
    };
    writeSeed(root / "zip", "small.ckpt",
        CheckpointBuilder::checkpoint(
            tensors, { { "0", std::string(24, '\x01') }, { "1", std::string(8, '\x02') } }));
    writeSeed(root / "pickle", "small.pkl", CheckpointBuilder::stateDictPickle(tensors));
    // A fixture checkpoint that does not parse as a zip just leaves out fixture.pkl, without
    // failing the run.
    if (auto zip
        = ZipArchive::parse(reinterpret_cast<const uint8_t *>(weights.data()), weights.size(), "ckpt")) {
        for (const auto &entry : zip->entries()) {
            // 9 is the length of "/data.pkl". Only entries ending in it are written, and each such
            // entry overwrites the same seed name.
            if (entry.name.size() >= 9 && entry.name.compare(entry.name.size() - 9, 9, "/data.pkl") == 0) {
                auto bytes = zip->dataOf(entry);
                if (bytes)
                    writeSeed(root / "pickle", "fixture.pkl",
                        std::string(reinterpret_cast<const char *>(bytes.value()), entry.size));
            }
        }
    }

    // Model files of miniature networks.
    const fs::path files = root / "modelfile";
    // All three files are written before any result is checked; the first failure in order is
    // reported.
    Result<void> written[] = {
        writeModelFile(files, "preprocessor.bin", "preprocessor",
            { { "sample_rate", 16000 }, { "n_window_size", 6 }, { "n_window_stride", 4 }, { "n_fft", 8 },
                { "features", 2 } },
            { { "preprocessor.featurizer.window", { 6 } }, { "preprocessor.featurizer.fb", { 1, 2, 5 } } }),
        writeModelFile(files, "decoder.bin", "decoder",
            { { "vocab_size", 3 }, { "prednet", { { "pred_hidden", 2 }, { "pred_rnn_layers", 1 } } } },
            { { "decoder.prediction.embed.weight", { 4, 2 } },
                { "decoder.prediction.dec_rnn.lstm.weight_ih_l0", { 8, 2 } },
                { "decoder.prediction.dec_rnn.lstm.weight_hh_l0", { 8, 2 } },
                { "decoder.prediction.dec_rnn.lstm.bias_ih_l0", { 8 } },
                { "decoder.prediction.dec_rnn.lstm.bias_hh_l0", { 8 } } }),
        writeModelFile(files, "joint.bin", "joint",
            { { "num_classes", 3 }, { "num_extra_outputs", 2 }, { "durations", { 0, 1 } },
                { "jointnet", { { "joint_hidden", 2 }, { "encoder_hidden", 2 }, { "pred_hidden", 2 } } } },
            { { "joint.enc.weight", { 2, 2 } }, { "joint.enc.bias", { 2 } },
                { "joint.pred.weight", { 2, 2 } }, { "joint.pred.bias", { 2 } },
                { "joint.joint_net.2.weight", { 6, 2 } }, { "joint.joint_net.2.bias", { 6 } } }),
    };
    for (const auto &result : written) {
        if (!result) {
            std::cerr << result.error().description << "\n";
            return 1;
        }
    }
    return 0;
}
