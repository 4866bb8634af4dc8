// SPDX-License-Identifier: MIT
#include "engine/models/AsrModelVersion.h"

namespace korvane {

namespace {

// One version's facts. versionRows holds one row per enumerator, and row() indexes it by the
// enumerator's integer, so the table order must follow the order of AsrModelVersion::Value.
struct VersionRow {
    Repo::Value repo;
    int decoderLayers;
    int encoderHiddenSize;
    bool hasFusedEncoder;
    bool isCtcOnly;
    int blankId;
    const char *name;
};

// Indexed by AsrModelVersion::Value.
constexpr VersionRow versionRows[] = {
    { Repo::parakeetV2, 2, 1024, false, false, 1024, "v2" },
    { Repo::parakeet, 2, 1024, false, false, 8192, "v3" },
    { Repo::parakeetTdtCtc110m, 1, 512, true, false, 1024, "tdtCtc110m" },
    { Repo::parakeetCtcZhCn, 2, 1024, false, true, 7000, "ctcZhCn" },
    { Repo::parakeetCtcJa, 2, 1024, false, true, 3072, "ctcJa" },
    // Shares the repository and folder of ctcJa.
    { Repo::parakeetCtcJa, 2, 1024, false, false, 3072, "tdtJa" },
};

const VersionRow &row(AsrModelVersion::Value value)
{
    // The value must be one of the six enumerators because its integer is the array index: v2
    // reads the first row and tdtJa the sixth.
    return versionRows[static_cast<int>(value)];
}

} // namespace

Repo AsrModelVersion::repo() const
{
    return row(value_).repo;
}
std::string AsrModelVersion::folderName() const
{
    // Derived from the repository, so ctcJa and tdtJa, which share Repo::parakeetCtcJa, also share
    // a folder.
    return repo().folderName();
}
int AsrModelVersion::decoderLayers() const
{
    return row(value_).decoderLayers;
}
int AsrModelVersion::encoderHiddenSize() const
{
    return row(value_).encoderHiddenSize;
}
bool AsrModelVersion::hasFusedEncoder() const
{
    return row(value_).hasFusedEncoder;
}
bool AsrModelVersion::isCtcOnly() const
{
    return row(value_).isCtcOnly;
}
int AsrModelVersion::blankId() const
{
    return row(value_).blankId;
}
std::string AsrModelVersion::name() const
{
    // Each call builds a new std::string from the row's C string.
    return row(value_).name;
}

} // namespace korvane
