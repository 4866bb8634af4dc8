// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/ElementType.h"
#include "engine/support/Error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvane {

// A tensor stored in a model file: a read-only view into the mapped file.
struct TensorView {
    ElementType type = ElementType::float32;
    std::vector<int64_t> shape;
    const void *data = nullptr;
    std::size_t bytes = 0;

    int64_t count() const;
};

// "coremldata.bin": our runtime's model file, in the safetensors layout:
//   8 bytes   little-endian length N of the header
//   N bytes   JSON header: {"__metadata__": {string: string}, name: {"dtype", "shape",
//             "data_offsets": [begin, end]}, ...}, padded with spaces so that the data
//             starts on a 64-byte boundary
//   data      tensors, each starting on a 64-byte boundary of the file, in the
//             little-endian byte order, row-major
// Metadata keys: "format" = "korvane-model", "version" = "1", "kind" = "preprocessor" |
// "encoder" | "decoder" | "joint", "config" = JSON object text of the network's
// hyper-parameters, "inputs" / "outputs" = JSON array text of {"name", "shape", "type"}.
// Tensors are named after the checkpoint keys they come from
// ("encoder.layers.0.self_attn.linear_q.weight").
//
// The file is memory-mapped, never copied. open() checks the header and every tensor's
// range against the file's size, so a truncated file or a lying header is an error,
// never an out-of-bounds read.
class ModelFile {
public:
    static Result<std::shared_ptr<const ModelFile>> open(const std::filesystem::path &path);
    ~ModelFile();
    ModelFile(const ModelFile &) = delete;
    ModelFile &operator=(const ModelFile &) = delete;

    const std::filesystem::path &path() const { return path_; }
    const std::map<std::string, std::string> &metadata() const { return metadata_; }
    // The metadata value, or an empty string.
    std::string metadataValue(const std::string &key) const;

    bool hasTensor(const std::string &name) const { return tensors_.count(name) != 0; }
    // The tensor, or a ModelError naming the file and the tensor when it is missing.
    Result<TensorView> tensor(const std::string &name) const;
    // The tensor checked against an expected shape (ModelError on a mismatch).
    Result<TensorView> tensor(const std::string &name, const std::vector<int64_t> &expectedShape) const;
    std::vector<std::string> tensorNames() const;

    // Releases the pages of the mapping from memory (they are read again from the file
    // when touched); for networks that convert their weights at load time.
    void adviseDontNeed() const;

private:
    ModelFile() = default;
    std::filesystem::path path_;
    std::map<std::string, std::string> metadata_;
    std::map<std::string, TensorView> tensors_;
    void *mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
};

// Writes a model file. Tensors are copied in as they are added, borrowed, or filled
// by a callback straight into the output file (for weights too large to hold twice);
// write() puts the file in place atomically (temporary file, fsync, rename).
class ModelFileWriter {
public:
    // Fills the destination (the tensor's bytes inside the file being written) with
    // exactly `bytes` bytes. An error aborts the write and is returned by write().
    using TensorFill = std::function<Result<void>(void *destination, std::size_t bytes)>;

    void setMetadata(const std::string &key, const std::string &value) { metadata_[key] = value; }
    // A metadata value known only once the tensors are filled (a checksum of their bytes):
    // value() is called after every fill and must return exactly `width` characters that
    // need no escaping in JSON (hexadecimal digits, for example).
    void setMetadataAfterFill(const std::string &key, std::size_t width, std::function<std::string()> value)
    {
        metadata_[key] = std::string(width, '0');
        lateMetadata_[key] = { width, std::move(value) };
    }
    // Without durability the file is renamed into place without waiting for the disk
    // (for files whose contents are checked when read, like caches): after a crash it
    // may be missing or damaged, never partly replaced by an unfinished write.
    void setDurable(bool durable) { durable_ = durable; }
    // Copies count(shape) elements from data now.
    void addTensor(const std::string &name, ElementType type, std::vector<int64_t> shape, const void *data);
    // Keeps the pointer; the caller keeps the data alive and unchanged until write() returns.
    void addTensorReference(
        const std::string &name, ElementType type, std::vector<int64_t> shape, const void *data);
    // Calls fill during write() with the tensor's place in the output file.
    void addTensorFill(
        const std::string &name, ElementType type, std::vector<int64_t> shape, TensorFill fill);

    // Writes the file. Errors are ModelError writeFailed (also for a bad shape or a
    // repeated name found while adding); a fill callback's error is returned as it is.
    // Nothing is left at path, nor beside it, after a failure.
    Result<void> write(const std::filesystem::path &path) const;

private:
    struct Entry {
        ElementType type;
        std::vector<int64_t> shape;
        std::vector<unsigned char> bytes; // copied data
        const void *borrowed = nullptr; // or borrowed data
        TensorFill fill; // or a callback
    };
    bool addEntry(const std::string &name, ElementType type, std::vector<int64_t> &shape, std::size_t &bytes);

    struct LateMetadata {
        std::size_t width;
        std::function<std::string()> value;
    };
    std::map<std::string, std::string> metadata_;
    std::map<std::string, LateMetadata> lateMetadata_;
    std::map<std::string, Entry> tensors_;
    bool durable_ = true;
    std::string problem_; // first problem found while adding, reported by write()
};

} // namespace korvane
