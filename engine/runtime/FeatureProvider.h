// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/MultiArray.h"

#include <map>
#include <string>
#include <vector>

namespace korvane {

// Named multi-arrays: the inputs and outputs of a prediction.
class FeatureProvider {
public:
    FeatureProvider() = default;
    FeatureProvider(std::initializer_list<std::pair<const std::string, MultiArray>> features)
        : features_(features)
    {
    }

    void set(const std::string &name, MultiArray array) { features_[name] = std::move(array); }
    bool has(const std::string &name) const { return features_.count(name) != 0; }
    // The feature, or nullptr when there is none of that name.
    const MultiArray *find(const std::string &name) const
    {
        auto it = features_.find(name);
        return it == features_.end() ? nullptr : &it->second;
    }
    // Names in sorted order.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &[name, _] : features_)
            out.push_back(name);
        return out;
    }
    const std::map<std::string, MultiArray> &features() const { return features_; }

private:
    std::map<std::string, MultiArray> features_;
};

} // namespace korvane
