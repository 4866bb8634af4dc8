// SPDX-License-Identifier: MIT
#include "engine/runtime/ModelWeights.h"

#include "engine/runtime/ModelError.h"

#include <cmath>

namespace korvane {

// Without a file, the error carries only the bare problem text; with one, it names the file's
// path, so readers can check a config before any model file exists.
Error ModelWeights::configError(const std::string &problem) const
{
    if (!file_)
        return ModelError::make(ModelError::invalidConfiguration, problem);
    return ModelError::invalidConfigurationError(file_->path(), problem);
}

Result<nlohmann::json> ModelWeights::config() const
{
    // An empty metadata value is treated as missing, since metadataValue gives an empty string for
    // an absent key.
    const std::string text = file_->metadataValue("config");
    if (text.empty())
        return configError("the \"config\" metadata is missing");
    // Parsing without exceptions turns malformed text into a discarded value, checked next instead
    // of thrown.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return configError("the \"config\" metadata is not a JSON object");
    return parsed;
}

Result<std::vector<float>> ModelWeights::floats(
    const std::string &name, const std::vector<int64_t> &shape) const
{
    auto tensor = file_->tensor(name, shape);
    if (!tensor)
        return tensor.error();
    // The output always holds count() floats, whichever element type the file stores.
    std::vector<float> out(static_cast<std::size_t>(tensor->count()));
    if (tensor->type == ElementType::int8) {
        // Rows are the first dimension, or one row for a rank-0 tensor. Example: an int8 tensor of
        // shape [4, 3] reads a "<name>.scale" tensor of shape [4], and element (2, 1) becomes q[7]
        // * scale[2].
        const int64_t rows = shape.empty() ? 1 : shape[0];
        // With zero rows the tensor has no elements, so columns stays 0 and the loops do nothing.
        const int64_t columns = rows > 0 ? tensor->count() / rows : 0;
        auto scales = floats(name + ".scale", { rows });
        if (!scales)
            return scales.error();
        const auto *q = static_cast<const int8_t *>(tensor->data);
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c = 0; c < columns; ++c)
                out[r * columns + c] = static_cast<float>(q[r * columns + c]) * (*scales)[r];
        return out;
    }
    // convertToFloat32 refuses non-floating types; int32 data, for example, ends here as a tensor
    // mismatch.
    if (!convertToFloat32(tensor->data, tensor->type, out.data(), out.size()))
        return ModelError::tensorMismatchError(file_->path(), name,
            "has the element type " + std::string(elementTypeName(tensor->type))
                + ", expected a floating-point type");
    return out;
}

// The dotted key is walked one part at a time. Example: "prednet.pred_hidden" looks up "prednet"
// in the root object, then "pred_hidden" inside it. A part missing from its object, a JSON null,
// or a non-object met before the last part all give nullptr, which the readers treat as a missing
// key.
const nlohmann::json *ModelWeights::find(const nlohmann::json &config, const std::string &key) const
{
    const nlohmann::json *node = &config;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = key.find('.', start);
        const std::string part
            = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!node->is_object())
            return nullptr;
        auto it = node->find(part);
        if (it == node->end() || it->is_null())
            return nullptr;
        node = &*it;
        if (dot == std::string::npos)
            return node;
        start = dot + 1;
    }
}

Result<int64_t> ModelWeights::integer(const nlohmann::json &config, const std::string &key, int64_t min,
    int64_t max, std::optional<int64_t> fallback) const
{
    const auto *value = find(config, key);
    if (!value) {
        if (fallback)
            return *fallback;
        return configError("\"" + key + "\" is missing");
    }
    if (!value->is_number())
        return configError("\"" + key + "\" is not a number");
    // The range check is done on the double, so a float literal such as 640.0 is accepted as 640,
    // while 640.5 or an infinite value is rejected.
    const double d = value->get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(min)
        || d > static_cast<double>(max))
        return configError("\"" + key + "\" is " + value->dump() + ", expected a whole number from "
            + std::to_string(min) + " to " + std::to_string(max));
    // An integer literal is read directly as int64_t, so it keeps its exact digits instead of
    // passing through the double.
    return value->is_number_integer() ? value->get<int64_t>() : static_cast<int64_t>(d);
}

Result<double> ModelWeights::number(
    const nlohmann::json &config, const std::string &key, std::optional<double> fallback) const
{
    const auto *value = find(config, key);
    if (!value) {
        if (fallback)
            return *fallback;
        return configError("\"" + key + "\" is missing");
    }
    // NaN and infinities are refused along with non-numbers.
    if (!value->is_number() || !std::isfinite(value->get<double>()))
        return configError("\"" + key + "\" is not a finite number");
    return value->get<double>();
}

Result<std::string> ModelWeights::text(
    const nlohmann::json &config, const std::string &key, std::optional<std::string> fallback) const
{
    const auto *value = find(config, key);
    if (!value) {
        if (fallback)
            return *fallback;
        return configError("\"" + key + "\" is missing");
    }
    if (!value->is_string())
        return configError("\"" + key + "\" is not a string");
    return value->get<std::string>();
}

Result<bool> ModelWeights::flag(
    const nlohmann::json &config, const std::string &key, std::optional<bool> fallback) const
{
    const auto *value = find(config, key);
    if (!value) {
        if (fallback)
            return *fallback;
        return configError("\"" + key + "\" is missing");
    }
    if (!value->is_boolean())
        return configError("\"" + key + "\" is not true or false");
    return value->get<bool>();
}

} // namespace korvane
