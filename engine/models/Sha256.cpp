// SPDX-License-Identifier: MIT
#include "engine/models/Sha256.h"

#include "engine/support/Error.h"
#include "engine/support/FileError.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace korvane {

// Owns the OpenSSL digest context; the destructor frees it.
struct Sha256::Context {
    EVP_MD_CTX *digest = nullptr;
};

Sha256::Sha256()
    : context_(std::make_unique<Context>())
{
    context_->digest = EVP_MD_CTX_new();
    // A failure to allocate or to initialise the context is thrown as std::bad_alloc.
    if (!context_->digest || EVP_DigestInit_ex(context_->digest, EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context_->digest);
}

void Sha256::update(const void *data, std::size_t size)
{
    EVP_DigestUpdate(context_->digest, data, size);
}

std::string Sha256::hexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalises the digest. For SHA-256 the length is 32 bytes, which gives 64 lower-case hex
    // characters.
    EVP_DigestFinal_ex(context_->digest, digest, &length);
    static const char *digits = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0f];
    }
    return text;
}

Result<std::string> Sha256::ofFile(const std::filesystem::path &file, std::stop_token stop)
{
    // The fclose deleter closes the file on every return, including cancellation and read errors.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in) {
        return FileError::fromSystem(
            std::error_code(errno, std::generic_category()), "Could not open", file, false);
    }
    Sha256 hash;
    // The file is read in 1 MiB chunks, and cancellation is checked before each chunk.
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        if (stop.stop_requested()) {
            return cancellationError();
        }
        const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), in.get());
        hash.update(buffer.data(), read);
        // A short read ends the loop, either at end of file or on an error, and ferror tells the
        // two apart. fread gives no cause, so EIO is reported.
        if (read < buffer.size()) {
            if (std::ferror(in.get())) {
                return FileError::fromSystem(
                    std::error_code(EIO, std::generic_category()), "Could not read", file, false);
            }
            break;
        }
    }
    return hash.hexDigest();
}

// Hashes the whole text in one update; an empty text still yields a full 64-character digest.
std::string Sha256::ofText(const std::string &text)
{
    Sha256 hash;
    hash.update(text.data(), text.size());
    return hash.hexDigest();
}

} // namespace korvane
