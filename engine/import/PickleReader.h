// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Element types of torch storages, named after their storage classes.
enum class StorageType { float32, float16, bfloat16, float64, int64, int32, int16, int8, uint8, boolean };

std::size_t storageTypeSize(StorageType type);
// "float32", "float16", ..., "bool".
std::string_view storageTypeName(StorageType type);
// For the class name inside module torch ("FloatStorage" -> float32).
std::optional<StorageType> storageTypeFromClass(std::string_view className);

// One tensor of a pickled state dict: where its values live, not the values.
struct PickledTensor {
    std::string name; // state-dict key
    StorageType type = StorageType::float32;
    std::string storageKey; // entry "<prefix>/data/<key>" of the checkpoint
    int64_t storageCount = 0; // elements in the whole storage
    int64_t offset = 0; // in elements
    std::vector<int64_t> shape;
    std::vector<int64_t> stride; // in elements
};

// Reads the pickle of a torch.save(state_dict) checkpoint. It is a data reader, not an
// unpickler: it knows the few opcodes and globals a state dict is made of
// (collections.OrderedDict, torch._utils._rebuild_tensor_v2 and _rebuild_parameter, the
// torch storage classes) and calls nothing. Any other opcode or global is refused with
// an ImportError forbiddenContent naming it and its byte position; malformed input is
// damagedFile. A top-level "state_dict" key holding a dict is descended into. Entries
// that are not tensors are left out.
class PickleReader {
public:
    // label names the pickle in errors ("model.nemo:model_weights.ckpt:archive/data.pkl").
    static Result<std::vector<PickledTensor>> readStateDict(
        const uint8_t *data, std::size_t size, const std::string &label);
};

} // namespace korvane
