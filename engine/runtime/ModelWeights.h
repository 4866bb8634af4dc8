// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/ModelFile.h"
#include "engine/support/Error.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// A network's view of its model file: the hyper-parameters of the "config" metadata
// (JSON text) and the weights by checkpoint name, converted to float32 once at load.
// Every error is a ModelError naming the file. Without a file (a config checked before
// any model file exists), only the config readers may be used, and their errors carry
// the bare problem.
class ModelWeights {
public:
    explicit ModelWeights(std::shared_ptr<const ModelFile> file)
        : file_(std::move(file))
    {
    }

    const ModelFile &file() const { return *file_; }

    // The "config" metadata parsed as a JSON object (invalidConfiguration otherwise).
    Result<nlohmann::json> config() const;

    // The tensor converted to float32, checked against the expected shape. Stored as
    // float32, float16, bfloat16 or float64; or as int8 with a float tensor
    // "<name>.scale" of one scale per row (per index of the first dimension), each value
    // being its int8 times its row's scale.
    Result<std::vector<float>> floats(const std::string &name, const std::vector<int64_t> &shape) const;

    // A value of the config by dotted path ("prednet.pred_hidden"). Integers must be
    // whole numbers within [min, max]; a missing key gives the fallback when there is
    // one, otherwise an invalidConfiguration error naming the key. A JSON null counts
    // as missing.
    Result<int64_t> integer(const nlohmann::json &config, const std::string &key, int64_t min, int64_t max,
        std::optional<int64_t> fallback = std::nullopt) const;
    Result<double> number(const nlohmann::json &config, const std::string &key,
        std::optional<double> fallback = std::nullopt) const;
    Result<std::string> text(const nlohmann::json &config, const std::string &key,
        std::optional<std::string> fallback = std::nullopt) const;
    Result<bool> flag(const nlohmann::json &config, const std::string &key,
        std::optional<bool> fallback = std::nullopt) const;

    Error configError(const std::string &problem) const;

    // The config read by a network's own reader (`Config::configFrom`); a reader's
    // complaint becomes an invalidConfiguration error of this file.
    template <typename Config>
    Result<Config> readConfig(Result<Config> (*reader)(const nlohmann::json &)) const
    {
        auto json = config();
        if (!json)
            return json.error();
        auto read = reader(*json);
        if (!read)
            return configError(read.error().description);
        return read;
    }

private:
    const nlohmann::json *find(const nlohmann::json &config, const std::string &key) const;
    std::shared_ptr<const ModelFile> file_;
};

} // namespace korvane
