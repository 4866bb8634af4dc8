// SPDX-License-Identifier: MIT
#include "engine/runtime/ModelFile.h"
#include "engine/runtime/MultiArray.h"

#include "engine/runtime/ModelError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

// Every file begins with the header's byte length as an 8-byte little-endian integer. open()
// decodes it and write() encodes it.
constexpr uint64_t kHeaderLengthBytes = 8;
// Offsets are counted from the file start. The tensor data region and every non-empty tensor must
// begin on a multiple of this.
constexpr uint64_t kDataAlignment = 64;
// The JSON header of a real model file is a few hundred kilobytes; anything past
// this is a damaged length field, not a header.
constexpr uint64_t kMaxHeaderBytes = 100ull * 1024 * 1024;

// Callers pass an errno they saved beforehand, since close() or munmap() in between may overwrite
// errno.
std::string errnoText(int error)
{
    return std::strerror(error);
}

// count(shape) * element size, or nothing on a negative dimension or overflow. Every
// partial product stays within int64_t, so TensorView::count() cannot overflow either.
std::optional<uint64_t> byteCount(const std::vector<int64_t> &shape, ElementType type)
{
    // n is kept at most INT64_MAX, so any element count accepted here also fits TensorView's
    // int64_t product.
    constexpr auto limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0)
            return std::nullopt;
        // A zero dimension skips the division, which would divide by zero. It makes n zero, so no
        // later dimension can overflow.
        if (d != 0 && n > limit / static_cast<uint64_t>(d))
            return std::nullopt;
        n *= static_cast<uint64_t>(d);
    }
    // Only the final byte count may pass INT64_MAX; it is limited by uint64_t instead. Example:
    // shape [2, 3] float32 gives 6 * 4 = 24 bytes.
    if (n > std::numeric_limits<uint64_t>::max() / elementSize(type))
        return std::nullopt;
    return n * elementSize(type);
}

// Rounds up to the next multiple: alignUp(70, 64) = 128 and alignUp(64, 64) = 64. alignment must
// not be zero.
uint64_t alignUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

} // namespace

// An empty shape gives 1, a scalar. Shapes read by open() passed byteCount, so this product cannot
// overflow.
int64_t TensorView::count() const
{
    int64_t n = 1;
    for (int64_t d : shape)
        n *= d;
    return n;
}

// Every TensorView data pointer points into this mapping. The views must not outlive the file.
ModelFile::~ModelFile()
{
    if (mapping_)
        ::munmap(mapping_, mappingSize_);
}

// A missing key gives an empty string, not an error. Callers compare the result against the value
// they expect.
std::string ModelFile::metadataValue(const std::string &key) const
{
    auto it = metadata_.find(key);
    return it == metadata_.end() ? std::string() : it->second;
}

Result<TensorView> ModelFile::tensor(const std::string &name) const
{
    auto it = tensors_.find(name);
    if (it == tensors_.end())
        return ModelError::missingTensorError(path_, name);
    return it->second;
}

// The comparison checks rank as well as sizes, so [3] does not match [1, 3].
Result<TensorView> ModelFile::tensor(const std::string &name, const std::vector<int64_t> &expectedShape) const
{
    auto found = tensor(name);
    if (!found)
        return found;
    if (found->shape != expectedShape)
        return ModelError::tensorMismatchError(
            path_, name, "has shape " + shapeText(found->shape) + ", expected " + shapeText(expectedShape));
    return found;
}

std::vector<std::string> ModelFile::tensorNames() const
{
    std::vector<std::string> names;
    names.reserve(tensors_.size());
    for (const auto &[name, _] : tensors_)
        names.push_back(name);
    return names;
}

// The mapping is private and read-only, so the dropped pages are read again from the file on the
// next access. Views stay usable; only the resident memory is released.
void ModelFile::adviseDontNeed() const
{
    if (mapping_)
        ::madvise(mapping_, mappingSize_, MADV_DONTNEED);
}

Result<std::shared_ptr<const ModelFile>> ModelFile::open(const std::filesystem::path &path)
{
    // O_CLOEXEC keeps the descriptor out of child processes. It is closed as soon as the mapping
    // exists.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ModelError::unreadableFileError(path, errnoText(errno));
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return ModelError::unreadableFileError(path, errnoText(error));
    }
    // Directories, pipes and devices are refused before mmap, which needs a real file size.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return ModelError::unreadableFileError(path, "not a regular file");
    }
    const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
    // Shorter than 8 bytes means not even the length field fits. This check also keeps fileSize -
    // 8 below from wrapping.
    if (fileSize < kHeaderLengthBytes) {
        ::close(fd);
        return ModelError::corruptFileError(
            path, "the file is " + std::to_string(fileSize) + " bytes long, too short for a header");
    }
    // errno is saved before close(), which may change it. The mapping stays valid after the
    // descriptor is closed.
    void *mapping = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
    const int mapError = errno;
    ::close(fd);
    if (mapping == MAP_FAILED)
        return ModelError::unreadableFileError(path, "cannot map the file: " + errnoText(mapError));

    // The file owns the mapping from here on. Every early return below drops it, and the
    // destructor unmaps it.
    std::shared_ptr<ModelFile> file(new ModelFile());
    file->path_ = path;
    file->mapping_ = mapping;
    file->mappingSize_ = fileSize;
    const auto *base = static_cast<const unsigned char *>(mapping);

    // Little-endian decode: byte 0 is least significant, so the bytes 00 01 00 00 00 00 00 00 give
    // 256.
    uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | base[i];
    // Subtracting from fileSize, not adding to headerLength, avoids overflow on a huge length
    // field.
    if (headerLength > fileSize - kHeaderLengthBytes)
        return ModelError::corruptFileError(path,
            "the header length " + std::to_string(headerLength) + " runs past the end of the file ("
                + std::to_string(fileSize) + " bytes)");
    if (headerLength > kMaxHeaderBytes)
        return ModelError::corruptFileError(
            path, "the header length " + std::to_string(headerLength) + " is implausibly large");
    const uint64_t dataStart = kHeaderLengthBytes + headerLength;
    // Example: a 120-byte header gives dataStart 128, which passes. A 100-byte header gives 108,
    // which fails.
    if (dataStart % kDataAlignment != 0)
        return ModelError::corruptFileError(path, "the tensor data does not start on a 64-byte boundary");
    const uint64_t dataSize = fileSize - dataStart;

    const char *headerText = reinterpret_cast<const char *>(base + kHeaderLengthBytes);
    // Parsing without exceptions turns bad JSON into a discarded value rather than a throw. The
    // parse is bounded by headerLength, so the tensor bytes after it are never read as text.
    nlohmann::json header = nlohmann::json::parse(headerText, headerText + headerLength, nullptr, false);
    if (header.is_discarded())
        return ModelError::corruptFileError(path, "the header is not valid JSON");
    if (!header.is_object())
        return ModelError::corruptFileError(path, "the header is not a JSON object");

    // name points at the key stored in tensors_. Later insertions must leave that key where it is
    // for the overlap message below.
    struct Range {
        uint64_t begin, end;
        const std::string *name;
    };
    std::vector<Range> ranges;

    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string &name = it.key();
        const nlohmann::json &entry = it.value();
        // The reserved key holds only string metadata. Every other key describes one tensor.
        if (name == "__metadata__") {
            if (!entry.is_object())
                return ModelError::corruptFileError(path, "__metadata__ is not an object");
            for (auto m = entry.begin(); m != entry.end(); ++m) {
                if (!m.value().is_string())
                    return ModelError::corruptFileError(
                        path, "metadata value of '" + m.key() + "' is not a string");
                file->metadata_[m.key()] = m.value().get<std::string>();
            }
            continue;
        }
        const std::string where = "tensor '" + name + "'";
        if (!entry.is_object())
            return ModelError::corruptFileError(path, where + " is not described by an object");
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string())
            return ModelError::corruptFileError(path, where + " has no dtype");
        const auto type = elementTypeFromSafetensors(dtype->get<std::string>());
        if (!type)
            return ModelError::corruptFileError(
                path, where + " has the unknown dtype '" + dtype->get<std::string>() + "'");
        if (shape == entry.end() || !shape->is_array())
            return ModelError::corruptFileError(path, where + " has no shape");
        TensorView view;
        view.type = *type;
        // Each dimension must be a non-negative JSON integer no larger than INT64_MAX. Floats such
        // as 3.0 and negative numbers are refused.
        for (const auto &d : *shape) {
            if (!d.is_number_unsigned()
                || d.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return ModelError::corruptFileError(path, where + " has an invalid shape");
            view.shape.push_back(static_cast<int64_t>(d.get<uint64_t>()));
        }
        if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2
            || !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned())
            return ModelError::corruptFileError(path, where + " has no valid data_offsets");
        // Offsets are relative to dataStart and must satisfy begin <= end <= dataSize.
        const uint64_t begin = (*offsets)[0].get<uint64_t>();
        const uint64_t end = (*offsets)[1].get<uint64_t>();
        if (begin > end || end > dataSize)
            return ModelError::corruptFileError(path,
                where + " has data offsets [" + std::to_string(begin) + ", " + std::to_string(end)
                    + ") outside the " + std::to_string(dataSize) + " bytes of tensor data");
        // The byte span must match the shape exactly: a [2, 3] float32 tensor needs offsets such
        // as [0, 24).
        const auto expectedBytes = byteCount(view.shape, view.type);
        if (!expectedBytes || *expectedBytes != end - begin)
            return ModelError::corruptFileError(path,
                where + " of shape " + shapeText(view.shape) + " " + std::string(elementTypeName(view.type))
                    + " needs " + (expectedBytes ? std::to_string(*expectedBytes) : "too many")
                    + " bytes but has " + std::to_string(end - begin));
        // An empty tensor has no bytes to align, so any offset within the data is accepted for it.
        // It also takes no part in the overlap check.
        if (end > begin && (dataStart + begin) % kDataAlignment != 0)
            return ModelError::corruptFileError(path, where + " does not start on a 64-byte boundary");
        view.data = base + dataStart + begin;
        view.bytes = static_cast<std::size_t>(end - begin);
        auto [inserted, _] = file->tensors_.emplace(name, std::move(view));
        if (end > begin)
            ranges.push_back({ begin, end, &inserted->first });
    }

    // Once the ranges are sorted, checking neighbours is enough. If no neighbour overlaps, each
    // range ends before the next begins, so no two overlap.
    std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].begin < ranges[i - 1].end)
            return ModelError::corruptFileError(
                path, "tensors '" + *ranges[i - 1].name + "' and '" + *ranges[i].name + "' overlap");

    return std::shared_ptr<const ModelFile>(std::move(file));
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

bool ModelFileWriter::addEntry(
    const std::string &name, ElementType type, std::vector<int64_t> &shape, std::size_t &bytes)
{
    // The first problem sticks. Every later add does nothing, and write() reports that first
    // problem.
    if (!problem_.empty())
        return false;
    // "__metadata__" names the metadata object in the header, so a tensor cannot use it.
    if (name.empty() || name == "__metadata__") {
        problem_ = "invalid tensor name '" + name + "'";
        return false;
    }
    if (tensors_.count(name)) {
        problem_ = "tensor '" + name + "' is added twice";
        return false;
    }
    // The size must fit size_t as well as byteCount's limits, because it is used as an in-memory
    // length.
    const auto count = byteCount(shape, type);
    if (!count || *count > std::numeric_limits<std::size_t>::max()) {
        problem_ = "tensor '" + name + "' has the invalid shape " + shapeText(shape);
        return false;
    }
    bytes = static_cast<std::size_t>(*count);
    return true;
}

// The bytes are copied now, so data may be freed after the call. data is only read when the size
// is non-zero.
void ModelFileWriter::addTensor(
    const std::string &name, ElementType type, std::vector<int64_t> shape, const void *data)
{
    std::size_t bytes = 0;
    if (!addEntry(name, type, shape, bytes))
        return;
    Entry entry { type, std::move(shape), {}, nullptr, {} };
    const auto *p = static_cast<const unsigned char *>(data);
    if (bytes)
        entry.bytes.assign(p, p + bytes);
    tensors_.emplace(name, std::move(entry));
}

// Only the pointer is kept. data must stay valid and unchanged until write() has finished.
void ModelFileWriter::addTensorReference(
    const std::string &name, ElementType type, std::vector<int64_t> shape, const void *data)
{
    std::size_t bytes = 0;
    if (!addEntry(name, type, shape, bytes))
        return;
    tensors_.emplace(name, Entry { type, std::move(shape), {}, data, {} });
}

// fill runs during write() with the destination in the mapped file and the tensor's byte size.
void ModelFileWriter::addTensorFill(
    const std::string &name, ElementType type, std::vector<int64_t> shape, TensorFill fill)
{
    std::size_t bytes = 0;
    if (!addEntry(name, type, shape, bytes))
        return;
    tensors_.emplace(name, Entry { type, std::move(shape), {}, nullptr, std::move(fill) });
}

Result<void> ModelFileWriter::write(const std::filesystem::path &path) const
{
    if (!problem_.empty())
        return ModelError::writeFailedError(path, problem_);

    // Lay the tensors out in name order, each on a 64-byte boundary.
    nlohmann::json header = nlohmann::json::object();
    nlohmann::json metadata = nlohmann::json::object();
    // The header's first key is always "__metadata__". A late value is patched in only if its key
    // is also here with a placeholder of width zeros.
    for (const auto &[key, value] : metadata_)
        metadata[key] = value;
    header["__metadata__"] = metadata;
    struct Placement {
        const Entry *entry;
        uint64_t offset;
        uint64_t bytes;
    };
    std::vector<Placement> placements;
    uint64_t dataSize = 0;
    // Example: a 24-byte tensor goes at offset 0, making dataSize 24. A 100-byte tensor after it
    // goes at alignUp(24) = 64, making dataSize 164.
    for (const auto &[name, entry] : tensors_) {
        // addEntry already made byteCount succeed for every stored entry.
        const uint64_t bytes = *byteCount(entry.shape, entry.type);
        const uint64_t offset = alignUp(dataSize, kDataAlignment);
        header[name] = { { "dtype", std::string(safetensorsDtype(entry.type)) }, { "shape", entry.shape },
            { "data_offsets", { offset, offset + bytes } } };
        placements.push_back({ &entry, offset, bytes });
        dataSize = offset + bytes;
    }
    std::string headerText = header.dump();
    // The header is padded with spaces, which JSON allows, until 8 + its length is a multiple of
    // 64. Example: a 100-byte dump gains 20 spaces, so dataStart is 128.
    headerText.append(alignUp(kHeaderLengthBytes + headerText.size(), kDataAlignment) - kHeaderLengthBytes
            - headerText.size(),
        ' ');
    const uint64_t dataStart = kHeaderLengthBytes + headerText.size();
    const uint64_t fileSize = dataStart + dataSize;

    std::error_code ec;
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The temporary file lives in the target's folder so that the rename below stays on one
    // filesystem. mkstemp replaces the XXXXXX.
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return ModelError::writeFailedError(path, "cannot create a temporary file: " + errnoText(errno));
    // Undoes the descriptor and the temporary file on every failure after the file is created.
    auto fail = [&](const std::string &reason) -> Result<void> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return ModelError::writeFailedError(path, reason);
    };
    ::fchmod(fd, 0644);
    // Reserve the blocks now: a full disk must be an error here, not a SIGBUS when a
    // page of the mapping below is first written.
    if (const int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(fileSize)); reserved != 0)
        return fail("cannot reserve " + std::to_string(fileSize) + " bytes: " + errnoText(reserved));
    // A shared mapping makes the stores below reach the file itself.
    void *mapping = ::mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED)
        return fail("cannot map the file: " + errnoText(errno));
    auto *out = static_cast<unsigned char *>(mapping);
    uint64_t length = headerText.size();
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(length >> (8 * i));
    std::memcpy(out + kHeaderLengthBytes, headerText.data(), headerText.size());
    for (const auto &placement : placements) {
        unsigned char *destination = out + dataStart + placement.offset;
        const Entry &entry = *placement.entry;
        // A fill wins over a borrowed pointer, which wins over owned bytes. Zero-byte owned
        // entries copy nothing.
        if (entry.fill) {
            auto filled = entry.fill(destination, static_cast<std::size_t>(placement.bytes));
            // A failed fill returns its own error, not a writeFailed error.
            if (!filled) {
                ::munmap(mapping, fileSize);
                ::close(fd);
                ::unlink(temporary.c_str());
                Error error = filled.error();
                return error;
            }
        } else if (entry.borrowed) {
            std::memcpy(destination, entry.borrowed, placement.bytes);
        } else if (placement.bytes) {
            std::memcpy(destination, entry.bytes.data(), placement.bytes);
        }
    }
    // Example: key "n" with width 4 gives the placeholder "n":"0000", 10 bytes long. The value is
    // written at at + 10 - 4 - 1 = at + 5, just after the opening quote.
    for (const auto &[key, late] : lateMetadata_) {
        // The placeholder's place in the header: the key with its value of zeros.
        const std::string placeholder
            = nlohmann::json(key).dump() + ":\"" + std::string(late.width, '0') + "\"";
        const auto at = headerText.find(placeholder);
        const std::string value = late.value();
        // The new value must be exactly width bytes long and need no JSON escaping. Otherwise the
        // header's length and alignment would change.
        if (at == std::string::npos || value.size() != late.width
            || nlohmann::json(value).dump().size() != late.width + 2) {
            ::munmap(mapping, fileSize);
            return fail("metadata '" + key + "' does not fit its reserved width");
        }
        std::memcpy(
            out + kHeaderLengthBytes + at + placeholder.size() - late.width - 1, value.data(), late.width);
    }
    // Durable writes flush the mapped pages, then the descriptor. errno is saved before munmap can
    // change it.
    if (durable_) {
        const bool synced = ::msync(mapping, fileSize, MS_SYNC) == 0;
        const int syncError = errno;
        ::munmap(mapping, fileSize);
        if (!synced)
            return fail("cannot flush the file: " + errnoText(syncError));
        if (::fsync(fd) != 0)
            return fail("cannot flush the file: " + errnoText(errno));
    } else {
        ::munmap(mapping, fileSize);
    }
    // close() can report delayed write errors, so its result is checked before the file is renamed
    // into place.
    if (::close(fd) != 0) {
        ::unlink(temporary.c_str());
        return ModelError::writeFailedError(path, "cannot close the file: " + errnoText(errno));
    }
    // rename replaces any existing file at path in one step. Readers see either the old file or
    // the complete new one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return ModelError::writeFailedError(path, "cannot move the file into place: " + errnoText(error));
    }
    // Syncing the folder makes the rename itself durable. Failures of this last step are not
    // reported.
    const int dirFd = durable_ ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

} // namespace korvane
