// SPDX-License-Identifier: MIT
#pragma once

// Small random-weight model files for the network tests, written through the real
// writer, with the weights kept for the tests' own plain reference computations.

#include "engine/runtime/ElementType.h"
#include "engine/runtime/ModelConfiguration.h"
#include "engine/runtime/ModelFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace korvane::test {

// Keeps every network's arithmetic in float32 (the others may store weights as bfloat16).
inline ModelConfiguration exactConfiguration()
{
    ModelConfiguration configuration;
    configuration.computeUnits = ComputeUnits::cpuOnly;
    return configuration;
}

struct FixtureTensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
};

class NetworkFixture {
public:
    explicit NetworkFixture(std::string kind, unsigned seed = 42)
        : kind_(std::move(kind))
        , rng_(seed)
    {
    }

    nlohmann::json config = nlohmann::json::object();
    std::map<std::string, FixtureTensor> tensors;

    // Uniform values in [-scale, scale].
    std::vector<float> &random(const std::string &name, std::vector<int64_t> shape, float scale = 0.5f)
    {
        int64_t n = 1;
        for (auto d : shape)
            n *= d;
        std::uniform_real_distribution<float> dist(-scale, scale);
        FixtureTensor t { std::move(shape), std::vector<float>(static_cast<std::size_t>(n)) };
        for (auto &v : t.values)
            v = dist(rng_);
        return tensors[name] = std::move(t), tensors[name].values;
    }

    // Writes the folder's coremldata.bin with every tensor stored as `storage`
    // (float32, float16 or bfloat16; or int8 for matrices, with one scale per row in
    // "<name>.scale" unless withScales is false, and float32 vectors).
    Result<void> write(const std::filesystem::path &folder, ElementType storage = ElementType::float32,
        bool withScales = true)
    {
        std::filesystem::create_directories(folder);
        ModelFileWriter writer;
        writer.setMetadata("format", "korvane-model");
        writer.setMetadata("version", "1");
        writer.setMetadata("kind", kind_);
        writer.setMetadata("config", config.dump());
        for (const auto &[name, t] : tensors) {
            if (storage == ElementType::float32 || (storage == ElementType::int8 && t.shape.size() < 2)) {
                writer.addTensor(name, ElementType::float32, t.shape, t.values.data());
                continue;
            }
            if (storage == ElementType::int8) {
                const int64_t rows = t.shape[0];
                const int64_t columns = static_cast<int64_t>(t.values.size()) / rows;
                std::vector<int8_t> q(t.values.size());
                std::vector<float> scales(static_cast<std::size_t>(rows));
                for (int64_t r = 0; r < rows; ++r) {
                    float largest = 0.0f;
                    for (int64_t c = 0; c < columns; ++c)
                        largest = std::max(largest, std::abs(t.values[r * columns + c]));
                    scales[r] = largest > 0.0f ? largest / 127.0f : 1.0f;
                    for (int64_t c = 0; c < columns; ++c)
                        q[r * columns + c]
                            = static_cast<int8_t>(std::lround(t.values[r * columns + c] / scales[r]));
                }
                writer.addTensor(name, ElementType::int8, t.shape, q.data());
                if (withScales)
                    writer.addTensor(name + ".scale", ElementType::float32, { rows }, scales.data());
                continue;
            }
            std::vector<uint16_t> narrow(t.values.size());
            for (std::size_t i = 0; i < narrow.size(); ++i)
                narrow[i] = storage == ElementType::float16 ? floatToHalf(t.values[i])
                                                            : floatToBfloat16(t.values[i]);
            writer.addTensor(name, storage, t.shape, narrow.data());
        }
        return writer.write(folder / "coremldata.bin");
    }

private:
    std::string kind_;
    std::mt19937 rng_;
};

} // namespace korvane::test
