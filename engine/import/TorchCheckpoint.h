// SPDX-License-Identifier: MIT
#pragma once

#include "engine/import/PickleReader.h"
#include "engine/import/ZipArchive.h"
#include "engine/support/Error.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korvane {

// A tensor of a checkpoint: its values in place, inside the checkpoint's bytes.
struct CheckpointTensor {
    std::string name;
    StorageType type = StorageType::float32;
    std::vector<int64_t> shape;
    const uint8_t *data = nullptr; // little-endian, contiguous, row-major
    std::size_t bytes = 0;

    int64_t count() const;
};

// The state dict of a torch.save ZIP checkpoint ("model_weights.ckpt"), read without
// copying: the pickle gives names, shapes and storages; the storages are stored ZIP
// entries "<prefix>/data/<key>" whose bytes are used where they lie.
class TorchCheckpoint {
public:
    // The bytes must outlive the checkpoint. label names it in errors. Every tensor is
    // checked: its storage entry exists and is stored, it is contiguous and row-major,
    // and it lies inside its storage (ImportError damagedFile or unsupportedFile).
    static Result<TorchCheckpoint> parse(const uint8_t *data, std::size_t size, const std::string &label);

    // In state-dict order.
    const std::vector<CheckpointTensor> &tensors() const { return tensors_; }
    const CheckpointTensor *find(const std::string &name) const;

private:
    std::vector<CheckpointTensor> tensors_;
    std::map<std::string, std::size_t> index_;
};

} // namespace korvane
