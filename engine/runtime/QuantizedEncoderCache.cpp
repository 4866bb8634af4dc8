// SPDX-License-Identifier: MIT
#include "engine/runtime/QuantizedEncoderCache.h"

#include "engine/runtime/CpuFeatures.h"
#include "engine/runtime/Encoder.h"
#include "engine/runtime/EncoderKernels.h"
#include "engine/runtime/ModelError.h"
#include "engine/runtime/Networks.h"
#include "engine/runtime/WeightQuantization.h"
#include "engine/support/AppLogger.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <sys/stat.h>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Built on first use and shared by every message this file logs, all under the category
// QuantizedEncoderCache.
const AppLogger &logger()
{
    static const AppLogger instance("QuantizedEncoderCache");
    return instance;
}

// These are the metadata keys that write() records and staleness() compares. Each tensor's
// checksum sits under kChecksumPrefix plus the tensor's name, as kChecksumWidth lowercase hex
// digits.
constexpr const char *kVersionKey = "quantizedCache";
constexpr const char *kSourceKey = "source";
constexpr const char *kSourceStatKey = "sourceStat";
constexpr const char *kIsaKey = "isa";
constexpr const char *kChecksumPrefix = "checksum:";
constexpr std::size_t kChecksumWidth = 16;

// The process-wide cache folder, read and set only while holding processFolderMutex. An empty
// value means encoders load without a cache.
std::mutex processFolderMutex;
std::optional<fs::path> processFolderValue;

// Fills the 16 digits from the right, four bits at a time, so the text always has full width: 0x1F
// gives "000000000000001f".
std::string hex64(uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(kChecksumWidth, '0');
    for (int i = 15; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = digits[value & 0xF];
    return text;
}

// If the path cannot be made absolute, the path as given is used. Normalising means "./a/../b" and
// "b", resolved from the same directory, both name one cache file.
fs::path absoluteSource(const fs::path &source)
{
    std::error_code ignored;
    fs::path absolute = fs::absolute(source, ignored);
    return (absolute.empty() ? source : absolute).lexically_normal();
}

// What changes when the source file is replaced or rewritten.
std::string sourceStat(const fs::path &source)
{
    // Joins size, modification time to the nanosecond, inode and device with colons. If stat
    // fails, the result is "missing", which never equals the digit-led text of a file that exists.
    struct stat info { };
    if (::stat(source.c_str(), &info) != 0)
        return "missing";
    return std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "."
        + std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ino) + ":"
        + std::to_string(info.st_dev);
}

float floatFromBits(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Widens an IEEE half to float exactly by rebiasing the exponent from 15 to 127, which is the +112
// below. For example, 0x3C00 has exponent 15 and mantissa 0, giving float exponent 127, which is
// 1.0f.
float halfToFloat(uint16_t h)
{
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    // An all-ones exponent is infinity when the mantissa is zero and NaN otherwise; the mantissa
    // moves up 13 bits.
    if (exponent == 0x1F)
        return floatFromBits(sign | 0x7F800000u | (mantissa << 13));
    if (exponent == 0) {
        if (mantissa == 0)
            return floatFromBits(sign);
        // A subnormal half is normalised by shifting until its hidden bit appears. For 0x0001 the
        // shift is 10, so the exponent is 1 − 10 = −9; unsigned wrap plus 112 gives 103, which is
        // 2^-24.
        int shift = 0;
        while (!(mantissa & 0x400u)) {
            mantissa <<= 1;
            ++shift;
        }
        mantissa &= 0x3FFu;
        exponent = static_cast<uint32_t>(1 - shift);
    }
    return floatFromBits(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

// Rows [begin, end) of a float matrix as float32 (exact for float16 and bfloat16).
void floatRows(const TensorView &view, int64_t columns, int64_t begin, int64_t end, std::vector<float> &out)
{
    // Converts (end − begin) × columns values starting at row begin. Any type other than the two
    // half formats is copied raw as float32.
    const int64_t n = (end - begin) * columns;
    out.resize(static_cast<std::size_t>(n));
    const int64_t first = begin * columns;
    switch (view.type) {
    case ElementType::float16: {
        const auto *src = static_cast<const uint16_t *>(view.data) + first;
        for (int64_t i = 0; i < n; ++i)
            out[i] = halfToFloat(src[i]);
        break;
    }
    case ElementType::bfloat16: {
        const auto *src = static_cast<const uint16_t *>(view.data) + first;
        for (int64_t i = 0; i < n; ++i)
            out[i] = floatFromBits(static_cast<uint32_t>(src[i]) << 16);
        break;
    }
    default:
        std::memcpy(out.data(), static_cast<const float *>(view.data) + first, sizeof(float) * n);
        break;
    }
}

bool isFloat(ElementType type)
{
    return type == ElementType::float32 || type == ElementType::float16 || type == ElementType::bfloat16;
}

// Hands the encoder the cache file's tensors, each checked against its checksum first.
class CheckedWeightSource final : public EncoderWeightSource {
public:
    explicit CheckedWeightSource(std::shared_ptr<const ModelFile> file)
        : file_(std::move(file))
    {
    }
    bool has(const std::string &name) const override { return file_->hasTensor(name); }
    // The tensor is looked up with the expected shape first, and a lookup error is passed on
    // unchanged. Only then are its bytes hashed.
    Result<TensorView> tensor(const std::string &name, const std::vector<int64_t> &shape) override
    {
        auto view = file_->tensor(name, shape);
        if (!view)
            return view;
        const std::string expected = file_->metadataValue(kChecksumPrefix + name);
        // A missing checksum entry counts as a failure, just like a mismatch, so a tensor added
        // without a checksum is never handed to the encoder.
        if (expected.empty() || expected != hex64(QuantizedEncoderCache::checksum(view->data, view->bytes)))
            return ModelError::corruptFileError(file_->path(), "tensor '" + name + "' fails its checksum");
        return view;
    }
    // The views point into the mapped file, so release() only advises the kernel that the pages
    // may be dropped.
    void release() override { file_->adviseDontNeed(); }
    bool viewsLast() const override { return true; }

private:
    std::shared_ptr<const ModelFile> file_;
};

// Removes temporary files of writers that died before renaming them into place.
void removeLeftovers(const fs::path &cacheFile)
{
    // For a cache file named X.int8, leftovers are the dot files beginning with ".X.int8." in the
    // same folder.
    const std::string prefix = "." + cacheFile.filename().string() + ".";
    std::error_code error;
    // If the folder cannot be listed, the iterator starts at its end and nothing is removed.
    for (const auto &entry : fs::directory_iterator(cacheFile.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        std::error_code ignored;
        const auto age = fs::file_time_type::clock::now() - fs::last_write_time(entry.path(), ignored);
        // A file younger than ten minutes, or one whose time cannot be read, stays in place, since
        // it may belong to a writer still at work.
        if (!ignored && age > std::chrono::minutes(10))
            fs::remove(entry.path(), ignored);
    }
}

// The name of a source's cache file comes from this hash of its path (four lanes of
// xxHash64's multiply-rotate steps), the first cache format's checksum, kept so that a
// cache file of an older format is found and replaced rather than left beside the new.
uint64_t pathHash(const void *data, std::size_t bytes)
{
    constexpr uint64_t p1 = 0x9E3779B185EBCA87ull, p2 = 0xC2B2AE3D27D4EB4Full, p3 = 0x165667B19E3779F9ull;
    auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
    const auto *p = static_cast<const unsigned char *>(data);
    uint64_t lane[4] = { p1 + p2, p2, 0, 0 - p1 };
    std::size_t i = 0;
    // Whole 32-byte blocks go through the four lanes. The remaining 0 to 31 bytes are mixed in one
    // at a time below.
    for (; i + 32 <= bytes; i += 32)
        for (int j = 0; j < 4; ++j) {
            uint64_t word;
            std::memcpy(&word, p + i + 8 * j, 8);
            lane[j] = rotl(lane[j] + word * p2, 31) * p1;
        }
    uint64_t h = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18);
    h += static_cast<uint64_t>(bytes);
    for (; i < bytes; ++i)
        h = rotl(h ^ (p[i] * p3), 11) * p1;
    h ^= h >> 33;
    h *= p2;
    h ^= h >> 29;
    h *= p3;
    h ^= h >> 32;
    return h;
}

} // namespace

// formatVersion is tied to this function, so changing it means the stored checksums no longer
// match.
uint64_t QuantizedEncoderCache::checksum(const void *data, std::size_t bytes)
{
    return kernels::checksum64(data, bytes);
}

QuantizedEncoderCache::QuantizedEncoderCache(fs::path folder)
    : folder_(std::move(folder))
{
}

// The name depends only on the normalised absolute path, so a file replaced at the same path maps
// to the same cache file and is caught by staleness().
fs::path QuantizedEncoderCache::fileFor(const fs::path &source) const
{
    const std::string path = absoluteSource(source).string();
    return folder_ / ("Encoder-" + hex64(pathHash(path.data(), path.size())) + ".int8");
}

std::optional<std::string> QuantizedEncoderCache::staleness(
    const ModelFile &cached, const fs::path &source) const
{
    // The format version is compared first, so a file of another format is reported as such before
    // its other keys are read.
    if (cached.metadataValue(kVersionKey) != std::to_string(formatVersion))
        return "cache format " + cached.metadataValue(kVersionKey) + ", expected "
            + std::to_string(formatVersion);
    if (cached.metadataValue(kSourceKey) != absoluteSource(source).string())
        return "made from " + cached.metadataValue(kSourceKey);
    if (cached.metadataValue(kSourceStatKey) != sourceStat(source))
        return "the source file changed";
    if (cached.metadataValue(kIsaKey) != dnnlIsaName())
        return "made for the instruction set " + cached.metadataValue(kIsaKey) + ", this is " + dnnlIsaName();
    // A file whose "kind" metadata is not "encoder" is rejected even when the other keys match.
    if (cached.metadataValue("kind") != "encoder")
        return "not an encoder";
    return std::nullopt;
}

Result<void> QuantizedEncoderCache::write(const ModelFile &source, const std::stop_token &stop) const
{
    const fs::path cacheFile = fileFor(source.path());
    std::error_code error;
    // create_directories succeeds when the folder already exists; only a real error stops the
    // write.
    fs::create_directories(folder_, error);
    if (error)
        return ModelError::writeFailedError(cacheFile, "cannot create the folder: " + error.message());
    removeLeftovers(cacheFile);

    ModelFileWriter writer;
    writer.setDurable(false); // every tensor is checked when read
    // The source's own checksum entries are left out, since this file's checksums cover the
    // tensors as written here, int8 ones included.
    for (const auto &[key, value] : source.metadata())
        if (!key.starts_with(kChecksumPrefix))
            writer.setMetadata(key, value);
    writer.setMetadata(kVersionKey, std::to_string(formatVersion));
    writer.setMetadata(kSourceKey, absoluteSource(source.path()).string());
    writer.setMetadata(kSourceStatKey, sourceStat(source.path()));
    writer.setMetadata(kIsaKey, dnnlIsaName());

    // The fills run one after another while the file is written; each records its
    // tensor's checksum for the header.
    auto checksums = std::make_shared<std::map<std::string, uint64_t>>();
    // Reserves a fixed-width header slot that is filled once all fills have run. A tensor whose
    // fill never recorded a checksum gets the hex of 0.
    auto addChecksum = [&](const std::string &name) {
        writer.setMetadataAfterFill(kChecksumPrefix + name, kChecksumWidth,
            [checksums, name] { return hex64(checksums->count(name) ? checksums->at(name) : 0); });
    };
    // checksums and scales are held by shared_ptr because the fill lambdas run later, inside
    // writer.write(), after this loop has ended.
    for (const std::string &name : source.tensorNames()) {
        auto found = source.tensor(name);
        if (!found)
            return found.error();
        const TensorView view = *found;
        // Only float matrices the encoder runs in int8 are quantized, and shape[0] > 0 keeps the
        // division below from dividing by zero. Every other tensor falls through to the plain
        // copy.
        if (isEncoderInt8Matrix(name) && isFloat(view.type) && view.shape.size() >= 2 && view.shape[0] > 0) {
            // All trailing dimensions fold into columns: shape [512, 3, 3] gives 512 rows of 9.
            const int64_t rows = view.shape[0], columns = view.count() / rows;
            // The matrix fill writes these row scales and the ".scale" fill copies them out, so
            // both fills share one vector.
            auto scales = std::make_shared<std::vector<float>>(static_cast<std::size_t>(rows));
            // By the rule the runtime quantizes a float matrix at load, before any
            // factor is folded in: the same int8 rows and scales.
            writer.addTensorFill(name, ElementType::int8, view.shape,
                [view, rows, columns, scales, checksums, name, stop](
                    void *destination, std::size_t bytes) -> Result<void> {
                    // Cancellation is checked once, before the matrix is quantized.
                    if (stop.stop_requested()) {
                        return cancellationError();
                    }
                    auto *q = static_cast<int8_t *>(destination);
                    // Float32 rows straight from the source, others widened a block
                    // at a time.
                    std::vector<float> block;
                    // With 1000 rows, the blocks are rows 0–63, 64–127, and so on, up to 960–999.
                    // Only non-float32 sources use the block buffer, which caps the widened copy
                    // at 64 rows.
                    constexpr int64_t rowsPerBlock = 64;
                    for (int64_t begin = 0; begin < rows; begin += rowsPerBlock) {
                        const int64_t end = std::min(rows, begin + rowsPerBlock);
                        const float *values = static_cast<const float *>(view.data) + begin * columns;
                        if (view.type != ElementType::float32) {
                            floatRows(view, columns, begin, end, block);
                            values = block.data();
                        }
                        quantizeWeightRows(
                            values, end - begin, columns, q + begin * columns, scales->data() + begin);
                    }
                    (*checksums)[name] = checksum(destination, bytes);
                    return {};
                });
            // The scales are a float32 vector with one entry per row, stored under the matrix's
            // name plus ".scale".
            writer.addTensorFill(name + ".scale", ElementType::float32, { rows },
                [scales, checksums, name](void *destination, std::size_t bytes) -> Result<void> {
                    // The writer fills in name order, so the matrix (a prefix of this
                    // name) has made its scales by now.
                    if (!checksums->count(name))
                        return ModelError::make(
                            ModelError::writeFailed, "scales of '" + name + "' before the matrix");
                    // Only the scales are copied here; the matrix fill computed them.
                    std::memcpy(destination, scales->data(), bytes);
                    (*checksums)[name + ".scale"] = checksum(destination, bytes);
                    return {};
                });
            // Both entries are registered after their fills, so each tensor has a header slot.
            addChecksum(name);
            addChecksum(name + ".scale");
            continue;
        }
        // A tensor that is not quantized is copied byte for byte, with its stored type and shape.
        writer.addTensorFill(
            name, view.type, view.shape, [view, checksums, name](void *destination, std::size_t) {
                std::memcpy(destination, view.data, view.bytes);
                (*checksums)[name] = checksum(destination, view.bytes);
                return Result<void> {};
            });
        addChecksum(name);
    }
    auto written = writer.write(cacheFile);
    // The source's pages are advised away whether or not the write succeeded.
    source.adviseDontNeed();
    return written;
}

Result<std::shared_ptr<Model>> QuantizedEncoderCache::loadCached(
    const fs::path &cacheFile, const fs::path &source, std::string &reason) const
{
    // Each early return stores its error text in reason, so load() can log why the file was not
    // used.
    auto opened = ModelFile::open(cacheFile);
    if (!opened) {
        reason = opened.error().description;
        return opened.error();
    }
    std::shared_ptr<const ModelFile> cached = std::move(opened).value();
    // A stale file is reported as unsupported, not corrupt, and no tensor is read.
    if (auto stale = staleness(*cached, source)) {
        reason = *stale;
        return ModelError::unsupportedFileError(cacheFile, *stale);
    }
    auto config = EncoderConfig::fromJson(cached->metadataValue("config"));
    if (!config) {
        reason = config.error().description;
        return config.error();
    }
    // The weight source holds a shared reference to the mapped file, so its views stay valid while
    // the encoder reads them.
    CheckedWeightSource weights(cached);
    auto encoder = Encoder::create(*config, weights, EncoderPrecision::int8);
    if (!encoder) {
        reason = encoder.error().description;
        return encoder.error();
    }
    return std::shared_ptr<Model>(std::move(*encoder));
}

Result<QuantizedEncoderCache::Loaded> QuantizedEncoderCache::load(
    const std::shared_ptr<const ModelFile> &source) const
{
    // If the existence check fails, the file is treated as absent and a new one is built.
    const fs::path cacheFile = fileFor(source->path());
    Loaded loaded;
    std::error_code ignored;
    const bool present = fs::exists(cacheFile, ignored);
    if (present) {
        if (auto encoder = loadCached(cacheFile, source->path(), loaded.reason)) {
            loaded.encoder = std::move(*encoder);
            loaded.outcome = Outcome::loaded;
            logger().info("Loaded the int8 encoder from " + cacheFile.string());
            return loaded;
        }
        // An unusable file is removed before rebuilding, so the new write does not collide with
        // it.
        logger().warning("Rebuilding " + cacheFile.string() + ": " + loaded.reason);
        fs::remove(cacheFile, ignored);
    }
    // This outcome stays as set even if the write or read-back below fails and the encoder is
    // quantized at load instead.
    loaded.outcome = present ? Outcome::rebuilt : Outcome::built;

    const auto started = std::chrono::steady_clock::now();
    // The source is quantized and written, and the result is then loaded back through the checksum
    // path. The returned encoder therefore comes from the file that later loads will use.
    if (auto written = write(*source); !written) {
        logger().warning("Cannot keep the int8 encoder: " + written.error().description);
    } else {
        std::string failure;
        if (auto encoder = loadCached(cacheFile, source->path(), failure)) {
            loaded.encoder = std::move(*encoder);
            const auto ms
                = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
            logger().info("Wrote the int8 encoder to " + cacheFile.string() + " and loaded it in "
                + std::to_string(static_cast<long long>(ms.count())) + " ms");
            return loaded;
        }
        // A file that fails right after being written is deleted, so the next load does not try it
        // again.
        logger().warning("The int8 encoder just written cannot be read back: " + failure);
        fs::remove(cacheFile, ignored);
    }
    // Without a cache file: quantized at load, as without a cache.
    ModelConfiguration int8;
    // The fallback loads the source itself in int8, leaving reason and outcome as set above.
    int8.precision = ComputePrecision::int8;
    auto encoder = loadEncoder(source, int8);
    if (!encoder)
        return encoder.error();
    loaded.encoder = std::move(*encoder);
    return loaded;
}

void QuantizedEncoderCache::setProcessFolder(std::optional<fs::path> folder)
{
    // The caller's path is moved in under the mutex; the getter returns a copy under the same
    // mutex.
    std::lock_guard lock(processFolderMutex);
    processFolderValue = std::move(folder);
}

std::optional<fs::path> QuantizedEncoderCache::processFolder()
{
    std::lock_guard lock(processFolderMutex);
    return processFolderValue;
}

std::optional<fs::path> QuantizedEncoderCache::defaultFolder()
{
    // Only an absolute value is used. An empty or relative XDG_CACHE_HOME falls back to HOME, and
    // without either there is no folder.
    if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        return fs::path(xdg) / "Korvane";
    if (const char *home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".cache" / "Korvane";
    return std::nullopt;
}

bool QuantizedEncoderCache::keepsInt8Form(const ModelFile &file, const ModelConfiguration &configuration)
{
    // Only a float encoder that runs in int8 has a quantized form worth keeping.
    const ElementType stored = encoderStoredType(file);
    auto config = EncoderConfig::fromJson(file.metadataValue("config"));
    auto precision = chooseEncoderPrecision(configuration, stored);
    // Every condition must hold, and a config that fails to parse or a precision that cannot be
    // chosen means the plain load is used. The last check limits caching to encoders whose ffWidth
    // is within int8InputsLimit.
    return isFloat(stored) && config && precision && *precision == EncoderPrecision::int8
        && config->ffWidth() <= config->int8InputsLimit();
}

Result<std::shared_ptr<Model>> QuantizedEncoderCache::loadEncoder(
    std::shared_ptr<const ModelFile> file, const ModelConfiguration &configuration)
{
    const auto folder = processFolder();
    // The call is qualified with korvane:: so that it reaches the free loadEncoder and not this
    // static member of the same name.
    if (!folder)
        return korvane::loadEncoder(std::move(file), configuration);
    // Every other case (and every error) is the plain load's.
    if (!keepsInt8Form(*file, configuration))
        return korvane::loadEncoder(std::move(file), configuration);
    // A cache object is made per call from the current process folder, so setProcessFolder affects
    // the next load.
    auto loaded = QuantizedEncoderCache(*folder).load(file);
    if (!loaded)
        return loaded.error();
    return loaded->encoder;
}

} // namespace korvane
