// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

namespace korvane {

// SHA-256 digests (libcrypto).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(const void *data, std::size_t size);
    // The digest of everything passed to update, as 64 lower-case hex digits. Call once.
    std::string hexDigest();

    // The digest of a whole file; stops early with the cancellation error once `stop`
    // is requested.
    static Result<std::string> ofFile(const std::filesystem::path &file, std::stop_token stop = {});
    static std::string ofText(const std::string &text);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace korvane
