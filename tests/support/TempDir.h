// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>

namespace pallex::test {

// A fresh folder under the system's temporary directory, removed with everything
// in it when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "pallex-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Reads a whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path &path);
// Writes bytes to a file, replacing it.
void writeFile(const std::filesystem::path &path, const std::string &bytes);

} // namespace pallex::test
