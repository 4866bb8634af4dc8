// SPDX-License-Identifier: MIT
#pragma once

// Helpers of the model cache, download and loading tests: environment overrides, tiny
// model folders, a stand-in for the networks, and capture of warning lines.

#include "engine/models/ModelCache.h"
#include "engine/models/ModelRegistry.h"
#include "engine/runtime/ModelFile.h"
#include "engine/support/AppLogger.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

// Sets (or, with nullopt, unsets) environment variables and puts them back afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<const char *, std::optional<std::string>>> values)
    {
        for (const auto &[name, value] : values) {
            set(name, value);
        }
    }
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    void set(const std::string &name, const std::optional<std::string> &value)
    {
        const char *old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes a minimal model file of the given network kind into folder/coremldata.bin.
inline void writeTinyModel(const std::filesystem::path &folder, const std::string &kind)
{
    std::filesystem::create_directories(folder);
    ModelFileWriter writer;
    writer.setMetadata("format", "korvane-model");
    writer.setMetadata("version", "1");
    writer.setMetadata("kind", kind);
    const float weights[4] = { 0.5f, -0.25f, 1.0f, 2.0f };
    writer.addTensor("weight", ElementType::float32, { 4 }, weights);
    auto written = writer.write(folder / "coremldata.bin");
    if (!written) {
        throw std::runtime_error(written.error().description);
    }
}

inline void writeText(const std::filesystem::path &file, const std::string &text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A JSON array vocabulary of `count` pieces "t0", "t1", ...
inline std::string vocabularyJson(int count)
{
    std::string json = "[";
    for (int i = 0; i < count; ++i) {
        json += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    }
    return json + "]";
}

// A complete split-frontend model folder: the four networks, the vocabulary, a CTC
// head and a few side files the way the hosting service holds them.
inline void writeModelRepository(const std::filesystem::path &folder, int vocabularySize = 8192)
{
    writeTinyModel(folder / "Preprocessor.mlmodelc", "preprocessor");
    writeTinyModel(folder / "Encoder.mlmodelc", "encoder");
    writeTinyModel(folder / "Decoder.mlmodelc", "decoder");
    writeTinyModel(folder / "JointDecision.mlmodelc", "joint");
    writeTinyModel(folder / "CtcHead.mlmodelc", "joint");
    writeText(folder / "Encoder.mlmodelc" / "weights" / "metadata.json", R"({"layers": 24})");
    writeText(folder / "Encoder.mlmodelc" / "empty.txt", "");
    writeText(folder / "parakeet_vocab.json", vocabularyJson(vocabularySize));
    writeText(folder / "config.json", R"({"model": "tdt"})");
    writeText(folder / "README.md", "# Parakeet\n");
}

// A network stand-in: loading one opens and checks its model file, as the real runtime
// does, without needing the networks themselves.
class FakeModel : public Model {
public:
    explicit FakeModel(std::string kind) { description_.kind = std::move(kind); }
    const ModelDescription &description() const override { return description_; }
    Result<FeatureProvider> predict(const FeatureProvider &, const PredictionOptions &) override
    {
        return Error { "ModelError", 9, "fake model" };
    }

private:
    ModelDescription description_;
};

// Replaces the model loader with FakeModel for the object's lifetime and records each
// load's folder name and compute units.
class FakeLoaderScope {
public:
    struct Load {
        std::string folder;
        ComputeUnits computeUnits;
        bool allowLowPrecision;
    };

    FakeLoaderScope()
    {
        ModelCache::setModelLoader([this](const std::filesystem::path &folder,
                                       const ModelConfiguration &config) -> Result<std::shared_ptr<Model>> {
            {
                std::lock_guard lock(mutex_);
                loads_.push_back({ folder.filename().string(), config.computeUnits,
                    config.allowLowPrecisionAccumulationOnGPU });
            }
            auto file = ModelFile::open(folder / "coremldata.bin");
            if (!file) {
                return file.error();
            }
            return std::shared_ptr<Model>(std::make_shared<FakeModel>((*file)->metadataValue("kind")));
        });
    }
    ~FakeLoaderScope() { ModelCache::setModelLoader({}); }

    std::vector<Load> loads() const
    {
        std::lock_guard lock(mutex_);
        return loads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Load> loads_;
};

// Collects the warning and error lines the engine writes while the object lives.
class CapturedLogLines {
public:
    CapturedLogLines()
        : file_(std::tmpfile())
    {
        previous_ = AppLogger::setErrorStream(file_);
    }
    ~CapturedLogLines()
    {
        AppLogger::setErrorStream(previous_);
        std::fclose(file_);
    }
    std::string text() const
    {
        std::fflush(file_);
        std::rewind(file_);
        std::string text;
        char buffer[4096];
        size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            text.append(buffer, read);
        }
        std::fseek(file_, 0, SEEK_END);
        return text;
    }

private:
    std::FILE *file_;
    std::FILE *previous_ = nullptr;
};

// Points the engine at a hub for the object's lifetime.
class ScopedRegistry {
public:
    explicit ScopedRegistry(const std::string &baseURL) { ModelRegistry::setBaseURL(baseURL); }
    ~ScopedRegistry() { ModelRegistry::setBaseURL(std::nullopt); }
};

} // namespace korvane::test
