// SPDX-License-Identifier: MIT
#include "engine/import/TorchCheckpoint.h"

#include "engine/import/ImportError.h"

namespace korvane {

// An empty shape gives 1, a scalar. There is no overflow check here; parse only admits tensors
// whose elementCount is non-negative, and that count stays at or below 2^50.
int64_t CheckpointTensor::count() const
{
    int64_t n = 1;
    for (const int64_t d : shape)
        n *= d;
    return n;
}

namespace {

// Element count of a shape, or -1 when it overflows.
int64_t elementCount(const std::vector<int64_t> &shape)
{
    // The running product is capped at 2^50 by dividing before multiplying, so it cannot wrap. A
    // zero dimension skips the division and makes the count 0. For example, {1024, 4096} gives
    // 4194304.
    int64_t n = 1;
    for (const int64_t d : shape) {
        if (d < 0 || (d != 0 && n > (int64_t(1) << 50) / d))
            return -1;
        n *= d;
    }
    return n;
}

} // namespace

Result<TorchCheckpoint> TorchCheckpoint::parse(
    const uint8_t *data, std::size_t size, const std::string &label)
{
    auto zip = ZipArchive::parse(data, size, label);
    if (!zip)
        return zip.error();

    // Every entry lives under one folder whose name varies between torch versions
    // ("archive/", the file's stem): find the pickle and take its folder.
    const ZipEntry *pickle = nullptr;
    for (const auto &entry : zip->entries()) {
        // "/data.pkl" is 9 characters, so size - 9 is the index of its slash. Requiring that slash
        // to be the first one accepts "archive/data.pkl" but not "a/b/data.pkl" or a bare
        // "data.pkl".
        if (entry.name.ends_with("/data.pkl") && entry.name.find('/') == entry.name.size() - 9) {
            pickle = &entry;
            break;
        }
    }
    if (pickle == nullptr)
        return ImportError::missingPart(label, "state dict (no entry <folder>/data.pkl)");
    // The prefix removes the 8 characters of "data.pkl" and keeps the slash: "archive/data.pkl"
    // gives "archive/".
    const std::string prefix = pickle->name.substr(0, pickle->name.size() - 8);
    auto pickleData = zip->dataOf(*pickle);
    if (!pickleData)
        return pickleData.error();
    // dataOf has already refused compressed entries, so the entry's size is the true byte length
    // of the pickle.
    auto pickled = PickleReader::readStateDict(pickleData.value(), pickle->size, label + ":" + pickle->name);
    if (!pickled)
        return pickled.error();

    TorchCheckpoint checkpoint;
    for (const auto &p : pickled.value()) {
        const ZipEntry *storage = zip->find(prefix + "data/" + p.storageKey);
        if (storage == nullptr)
            return ImportError::damaged(
                label, "the storage '" + p.storageKey + "' of tensor '" + p.name + "' is missing");
        auto bytes = zip->dataOf(*storage);
        if (!bytes)
            return bytes.error();
        const std::size_t itemSize = storageTypeSize(p.type);
        const int64_t count = elementCount(p.shape);
        // Each dimension needs its own stride, so a rank mismatch is rejected before the strides
        // are walked.
        if (count < 0 || p.stride.size() != p.shape.size())
            return ImportError::damaged(label, "tensor '" + p.name + "' has an impossible shape or stride");
        // Contiguous row-major strides; a dimension of size 1 may carry any stride.
        int64_t expected = 1;
        // The walk goes from the last dimension inward. For shape {3, 4}, the strides must be {4,
        // 1}, while {3, 1} may carry any first stride.
        for (std::size_t i = p.shape.size(); i-- > 0;) {
            if (p.shape[i] != 1 && p.stride[i] != expected)
                return ImportError::unsupported(label, "tensor '" + p.name + "' is not contiguous");
            expected *= p.shape[i];
        }
        // storage->size / itemSize, not storageCount * itemSize: a hostile count would wrap.
        if (p.offset < 0 || p.storageCount < 0 || uint64_t(p.storageCount) > storage->size / itemSize
            || p.offset > p.storageCount || count > p.storageCount - p.offset)
            return ImportError::damaged(
                label, "tensor '" + p.name + "' lies outside its storage '" + p.storageKey + "'");
        // Names must be unique so that find returns the only tensor of a name.
        if (checkpoint.index_.count(p.name) != 0)
            return ImportError::damaged(label, "tensor '" + p.name + "' appears twice");
        CheckpointTensor tensor;
        tensor.name = p.name;
        tensor.type = p.type;
        tensor.shape = p.shape;
        // The offset and counts are in elements, so they are scaled by the item size to get bytes.
        // data points into the caller's buffer, which must stay alive.
        tensor.data = bytes.value() + p.offset * itemSize;
        tensor.bytes = static_cast<std::size_t>(count) * itemSize;
        // index_ holds positions rather than pointers, so growing tensors_ during the loop does
        // not invalidate it.
        checkpoint.index_[tensor.name] = checkpoint.tensors_.size();
        checkpoint.tensors_.push_back(std::move(tensor));
    }
    return checkpoint;
}

// The returned pointer stays valid while the checkpoint lives, since tensors_ is not changed after
// parse.
const CheckpointTensor *TorchCheckpoint::find(const std::string &name) const
{
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &tensors_[it->second];
}

} // namespace korvane
