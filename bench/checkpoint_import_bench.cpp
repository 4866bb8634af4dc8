// SPDX-License-Identifier: MIT
// The import of a full-size checkpoint against copying the same file on the same disk.
//
// Writes a NeMo checkpoint of the full Parakeet TDT 0.6B v3 shape (24 layers, d_model
// 1024, 2.5 GB of float32 random weights) in the official layout: an uncompressed tar
// of model_config.yaml, model_weights.ckpt (a stored ZIP of a state-dict pickle and one
// entry per tensor, 64-byte aligned) and the tokenizer files, which come with the config
// from the small reference checkpoint. Then copies it (read, write, fsync) and imports it
// (as `korvane import` does) in the same folder, one after the other, and prints both
// times, their ratio and the import's peak anonymous memory (memory beyond the mapped
// files, sampled from another process).
//
// The import writes the int8 encoder's cache into the cache folder as the application's
// does (with --cache-at-load it does not, and the first load writes it, as before). Then
// loads the imported folder twice in fresh processes, as the application's first and
// second starts do.
//
// Targets: import ≤ 2 × copy; peak memory beyond the mapped files < 600 MB; import and
// first load together at most 10 s beyond the download itself.
//
//   checkpoint_import_bench [--cache-at-load] [scratch folder]
//                                                 (default: the system's temporary folder)
//   checkpoint_import_bench --write-only FILE     only writes the checkpoint, for trying
//                                                 the import and the download by hand
//
// Needs about 7.5 GB free in the scratch folder; everything it writes is removed at the end.
#include "engine/asr/AsrManager.h"
#include "engine/import/ModelImporter.h"
#include "engine/import/NemoConfig.h"
#include "engine/import/ParakeetLayout.h"
#include "engine/import/TarArchive.h"
#include "engine/models/AsrModels.h"
#include "engine/runtime/QuantizedEncoderCache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace korvane;

namespace {

const fs::path kReferenceCheckpoint
    = fs::path(PALLEX_SOURCE_DIR) / "tests" / "data" / "reference" / "small.nemo";

[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "checkpoint_import_bench: %s\n", message.c_str());
    std::exit(1);
}

std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// --- writing the checkpoint ----------------------------------------------------------------

// Appends to an open file, counting the bytes.
struct Output {
    std::FILE *file = nullptr;
    uint64_t written = 0;
    void put(const void *data, std::size_t size)
    {
        if (std::fwrite(data, 1, size, file) != size)
            fail("cannot write the checkpoint (disk full?)");
        written += size;
    }
    void put(const std::string &bytes) { put(bytes.data(), bytes.size()); }
    void le(uint64_t value, int bytes)
    {
        unsigned char out[8];
        for (int i = 0; i < bytes; ++i)
            out[i] = static_cast<unsigned char>(value >> (8 * i));
        put(out, static_cast<std::size_t>(bytes));
    }
};

// A ustar header; the checksum is computed here.
std::string tarHeader(const std::string &name, uint64_t size)
{
    std::string header(512, '\0');
    std::memcpy(header.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(header.data() + 100, 8, "%07o", 0644);
    std::snprintf(header.data() + 108, 8, "%07o", 0);
    std::snprintf(header.data() + 116, 8, "%07o", 0);
    std::snprintf(header.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(header.data() + 136, 12, "%011o", 0);
    std::memset(header.data() + 148, ' ', 8);
    header[156] = '0';
    std::memcpy(header.data() + 257, "ustar", 6);
    std::memcpy(header.data() + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : header)
        sum += c;
    std::snprintf(header.data() + 148, 8, "%06o", sum);
    header[155] = ' ';
    return header;
}

void padTo512(Output &out)
{
    const std::string zeros(static_cast<std::size_t>((512 - out.written % 512) % 512), '\0');
    out.put(zeros);
}

// A protocol-2 pickle of an OrderedDict of _rebuild_tensor_v2 calls, as torch.save writes
// a state dict: one FloatStorage per tensor, keyed by its index.
std::string stateDictPickle(const std::vector<ExpectedTensor> &tensors)
{
    const auto text = [](const std::string &s) {
        std::string out = "X";
        const auto n = static_cast<uint32_t>(s.size());
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>(n >> (8 * i));
        return out + s;
    };
    const auto integer = [](int64_t v) {
        std::string out = "J";
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
        return out;
    };
    std::string p = "\x80\x02";
    p += "ccollections\nOrderedDict\n)R(";
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const auto &t = tensors[i];
        int64_t count = 1;
        for (int64_t d : t.shape)
            count *= d;
        std::vector<int64_t> stride(t.shape.size(), 1);
        for (std::size_t d = t.shape.size(); d-- > 1;)
            stride[d - 1] = stride[d] * t.shape[d];
        p += text(t.name);
        p += "ctorch._utils\n_rebuild_tensor_v2\n(";
        p += "(";
        p += text("storage");
        p += "ctorch\nFloatStorage\n";
        p += text(std::to_string(i));
        p += text("cpu");
        p += integer(count);
        p += "tQ";
        p += integer(0);
        p += "(";
        for (int64_t d : t.shape)
            p += integer(d);
        p += "t(";
        for (int64_t s : stride)
            p += integer(s);
        p += "t\x89";
        p += "ccollections\nOrderedDict\n)R";
        p += "tR";
    }
    p += "u.";
    return p;
}

// Deterministic random float32 values of order 1/sqrt(fan in), fast enough to make
// 2.5 GB in seconds; BatchNorm variances stay positive.
void fillTensor(std::vector<float> &buffer, const ExpectedTensor &tensor, uint64_t seed)
{
    const int64_t fanIn = tensor.shape.size() >= 2 ? tensor.shape[1] : 1;
    const float scale = 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(fanIn, 1)));
    const bool variance = tensor.name.find("running_var") != std::string::npos;
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (float &value : buffer) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const float unit = static_cast<float>(state >> 40) / static_cast<float>(1ull << 24); // [0, 1)
        value = variance ? 0.5f + unit : (2.0f * unit - 1.0f) * scale;
    }
}

// Streams model_weights.ckpt: a ZIP of stored entries under "model_weights/".
void writeWeights(Output &out, const std::vector<ExpectedTensor> &tensors)
{
    struct Entry {
        std::string name;
        uint64_t offset;
        uint64_t size;
    };
    std::vector<Entry> entries;
    // Offsets inside the ZIP count from its first byte (a tar member starts at a multiple
    // of 512, so the 64-byte alignment holds in the whole file too).
    const uint64_t base = out.written;
    const auto entry
        = [&](const std::string &name, const std::function<void(Output &)> &body, uint64_t size) {
              const uint64_t offset = out.written - base;
              // Pad the data to 64 bytes with an extra field, as torch does.
              const uint64_t dataAt = offset + 30 + name.size() + 4;
              const auto padding = static_cast<uint16_t>((64 - dataAt % 64) % 64);
              out.le(0x04034b50, 4);
              out.le(20, 2); // version needed
              out.le(0, 2); // flags
              out.le(0, 2); // stored
              out.le(0, 4); // time, date
              out.le(0, 4); // CRC-32: the importer does not check it
              out.le(size, 4);
              out.le(size, 4);
              out.le(name.size(), 2);
              out.le(4u + padding, 2);
              out.put(name);
              out.le(0x4246, 2); // "FB"
              out.le(padding, 2);
              out.put(std::string(padding, 'Z'));
              const uint64_t before = out.written;
              body(out);
              if (out.written - before != size)
                  fail("entry " + name + " has the wrong size");
              entries.push_back({ name, offset, size });
          };

    const std::string pickle = stateDictPickle(tensors);
    entry(
        "model_weights/data.pkl", [&](Output &o) { o.put(pickle); }, pickle.size());
    std::vector<float> buffer;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        int64_t count = 1;
        for (int64_t d : tensors[i].shape)
            count *= d;
        buffer.resize(static_cast<std::size_t>(count));
        fillTensor(buffer, tensors[i], i + 1);
        entry(
            "model_weights/data/" + std::to_string(i),
            [&](Output &o) { o.put(buffer.data(), buffer.size() * 4); }, static_cast<uint64_t>(count) * 4);
    }
    entry(
        "model_weights/version", [](Output &o) { o.put(std::string("3\n")); }, 2);

    const uint64_t directoryAt = out.written - base;
    for (const Entry &e : entries) {
        out.le(0x02014b50, 4);
        out.le(20, 2); // made by
        out.le(20, 2); // needed
        out.le(0, 2);
        out.le(0, 2);
        out.le(0, 4);
        out.le(0, 4);
        out.le(e.size, 4);
        out.le(e.size, 4);
        out.le(e.name.size(), 2);
        out.le(0, 2); // extra
        out.le(0, 2); // comment
        out.le(0, 2); // disk
        out.le(0, 2); // internal attributes
        out.le(0, 4); // external attributes
        out.le(e.offset, 4);
        out.put(e.name);
    }
    const uint64_t directorySize = out.written - base - directoryAt;
    out.le(0x06054b50, 4);
    out.le(0, 2);
    out.le(0, 2);
    out.le(entries.size(), 2);
    out.le(entries.size(), 2);
    out.le(directorySize, 4);
    out.le(directoryAt, 4);
    out.le(0, 2);
}

ParakeetDims writeCheckpoint(const fs::path &path)
{
    const std::string small = readFile(kReferenceCheckpoint);
    if (small.empty())
        fail("cannot read " + kReferenceCheckpoint.string());
    auto tar = TarArchive::parse(reinterpret_cast<const uint8_t *>(small.data()), small.size(), "small.nemo");
    if (!tar)
        fail(tar.error().description);

    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        fail("cannot create " + path.string());
    Output out { file };
    ParakeetDims dims;
    for (const TarMember &member : tar->members()) {
        std::string bytes = small.substr(member.offset, member.size);
        if (member.name == "model_config.yaml" || member.name == "./model_config.yaml") {
            // The reference checkpoint's config with the full widths and depth.
            for (const auto &[from, to] :
                std::vector<std::pair<std::string, std::string>> { { "enc_hidden: 64", "enc_hidden: 1024" },
                    { "d_model: 64", "d_model: 1024" }, { "encoder_hidden: 64", "encoder_hidden: 1024" },
                    { "pred_hidden: 32", "pred_hidden: 640" }, { "joint_hidden: 32", "joint_hidden: 640" },
                    { "\n  n_layers: 2\n", "\n  n_layers: 24\n" }, { "n_heads: 4", "n_heads: 8" },
                    { "subsampling_conv_channels: 32", "subsampling_conv_channels: 256" } })
                bytes = replaceAll(bytes, from, to);
            auto config = NemoConfig::parse(bytes, "model_config.yaml");
            if (!config)
                fail(config.error().description);
            dims = config->dims();
        }
        if (member.name.find("model_weights.ckpt") != std::string::npos)
            continue;
        out.put(tarHeader(member.name, bytes.size()));
        out.put(bytes);
        padTo512(out);
    }
    if (dims.dModel != 1024 || dims.layers != 24)
        fail("the reference config did not become the full shape");

    std::vector<ExpectedTensor> tensors;
    for (auto &tensor : ParakeetLayout::checkpointTensors(dims))
        if (!tensor.ignored)
            tensors.push_back(std::move(tensor));
    // The weights member's size is known once it is written: its header is patched then.
    const long headerAt = std::ftell(file);
    out.put(tarHeader("./model_weights.ckpt", 0));
    const uint64_t start = out.written;
    writeWeights(out, tensors);
    const uint64_t size = out.written - start;
    padTo512(out);
    out.put(std::string(1024, '\0'));
    std::fseek(file, headerAt, SEEK_SET);
    const std::string header = tarHeader("./model_weights.ckpt", size);
    std::fwrite(header.data(), 1, header.size(), file);
    if (std::fflush(file) != 0 || ::fsync(fileno(file)) != 0 || std::fclose(file) != 0)
        fail("cannot finish " + path.string());
    return dims;
}

// --- measuring -----------------------------------------------------------------------------

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Copies with one buffer and syncs the copy to the disk, as the import syncs its files.
double copyFile(const fs::path &from, const fs::path &to)
{
    const auto started = std::chrono::steady_clock::now();
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0)
        fail("cannot open the files to copy");
    std::vector<char> buffer(8 << 20);
    while (true) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0)
            fail("cannot read " + from.string());
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w <= 0)
                fail("cannot write " + to.string());
            done += w;
        }
    }
    if (::fsync(out) != 0)
        fail("cannot sync " + to.string());
    ::close(in);
    ::close(out);
    return seconds(std::chrono::steady_clock::now() - started);
}

// kB of a /proc/<pid>/status field, or -1.
long statusField(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

struct ImportRun {
    double seconds = 0;
    long baseAnonKb = 0;
    long peakAnonKb = 0;
    long peakRssKb = 0;
};

// Imports in a child process and samples its memory from here.
ImportRun importFile(const fs::path &checkpoint, const fs::path &modelsRoot, const fs::path &cache)
{
    int ready[2];
    if (::pipe(ready) != 0)
        fail("pipe");
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        ::close(ready[0]);
        const char go = 1;
        (void)::write(ready[1], &go, 1);
        ::close(ready[1]);
        if (!cache.empty())
            QuantizedEncoderCache::setProcessFolder(cache);
        auto imported = ModelImporter::importCheckpoint(checkpoint, modelsRoot);
        if (!imported) {
            std::fprintf(stderr, "import failed: %s\n", imported.error().description.c_str());
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char go = 0;
    (void)::read(ready[0], &go, 1);
    ::close(ready[0]);
    ImportRun run;
    run.baseAnonKb = statusField(child, "RssAnon");
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        run.peakAnonKb = std::max(run.peakAnonKb, statusField(child, "RssAnon"));
        run.peakRssKb = std::max(run.peakRssKb, statusField(child, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.seconds = seconds(std::chrono::steady_clock::now() - started);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the import failed");
    return run;
}

// A load of the imported folder in a child process as the application's start: the
// models loaded with the default configuration (the int8 encoder read from the cache
// folder, or quantized and written there when it is not yet), the transcription manager
// built and one silent second transcribed. Seconds.
double firstLoad(const fs::path &folder, const fs::path &cache)
{
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        QuantizedEncoderCache::setProcessFolder(cache);
        auto models = AsrModels::loadFolder(folder, AsrModels::defaultConfiguration());
        if (!models) {
            std::fprintf(stderr, "load failed: %s\n", models.error().description.c_str());
            ::_exit(1);
        }
        AsrManager manager;
        manager.loadModels(std::move(*models));
        const std::vector<float> silence(16000, 0.0f);
        ::_exit(manager.transcribe(std::span<const float>(silence)) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the first load failed");
    return seconds(std::chrono::steady_clock::now() - started);
}

uint64_t folderBytes(const fs::path &folder)
{
    uint64_t total = 0;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            total += entry.file_size();
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--write-only") {
        writeCheckpoint(argv[2]);
        return 0;
    }
    const bool cacheAtLoad = argc > 1 && std::string(argv[1]) == "--cache-at-load";
    const int folderArgument = cacheAtLoad ? 2 : 1;
    const fs::path parent
        = argc > folderArgument ? fs::path(argv[folderArgument]) : fs::temp_directory_path();
    std::string pattern = (parent / "checkpoint-import-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        fail("cannot create a scratch folder in " + parent.string());
    const fs::path scratch = pattern;
    struct Cleanup {
        fs::path folder;
        ~Cleanup()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup { scratch };

    const fs::path checkpoint = scratch / "parakeet-tdt-0.6b-v3.nemo";
    std::printf("writing a full-size random checkpoint into %s ...\n", scratch.c_str());
    std::fflush(stdout);
    const auto writeStarted = std::chrono::steady_clock::now();
    writeCheckpoint(checkpoint);
    const auto size = fs::file_size(checkpoint);
    std::printf("  %.2f GB in %.1f s\n", static_cast<double>(size) / 1e9,
        seconds(std::chrono::steady_clock::now() - writeStarted));
    std::fflush(stdout);

    // Read once, so that the copy and the import both start from the page cache.
    (void)copyFile(checkpoint, scratch / "warm-up");
    fs::remove(scratch / "warm-up");

    const double copySeconds = copyFile(checkpoint, scratch / "copy.nemo");
    fs::remove(scratch / "copy.nemo");
    const ImportRun import
        = importFile(checkpoint, scratch / "models", cacheAtLoad ? fs::path() : scratch / "cache");
    const uint64_t importedBytes = folderBytes(scratch / "models" / ModelImporter::modelFolderName);
    const double firstLoadSeconds
        = firstLoad(scratch / "models" / ModelImporter::modelFolderName, scratch / "cache");
    const double cachedLoadSeconds
        = firstLoad(scratch / "models" / ModelImporter::modelFolderName, scratch / "cache");

    std::printf("\ncheckpoint        %.2f GB, imported folder %.2f GB\n", static_cast<double>(size) / 1e9,
        static_cast<double>(importedBytes) / 1e9);
    std::printf("copy (fsync)      %8.2f s\n", copySeconds);
    std::printf("import            %8.2f s   (%s)\n", import.seconds,
        cacheAtLoad ? "the float32 folder" : "the float32 folder and the int8 encoder's cache");
    std::printf("import / copy     %8.2f x   (target <= 2.00)\n", import.seconds / copySeconds);
    std::printf("import peak anonymous memory %.0f MB (at start %.0f MB; target < 600 MB)\n",
        static_cast<double>(import.peakAnonKb) / 1024.0, static_cast<double>(import.baseAnonKb) / 1024.0);
    std::printf("import peak resident memory  %.0f MB (with the mapped files' pages)\n",
        static_cast<double>(import.peakRssKb) / 1024.0);
    std::printf("first load        %8.2f s   (%s)\n", firstLoadSeconds,
        cacheAtLoad ? "writes the int8 encoder's cache" : "from the cache the import wrote");
    std::printf("second load       %8.2f s   (from the cache)\n", cachedLoadSeconds);
    std::printf("import + first load %6.2f s   (target: at most 10 s beyond the download)\n",
        import.seconds + firstLoadSeconds);
    return 0;
}
