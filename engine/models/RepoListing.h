// SPDX-License-Identifier: MIT
#pragma once

#include "engine/models/Repo.h"
#include "engine/support/Error.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace korvane {

// The file listings of the hosting service's repositories.
class RepoListing {
public:
    // One file of a listing.
    struct File {
        std::string path; // relative to the repository root, "/"-separated
        int64_t size = -1; // bytes; -1 when the listing gave none
        std::optional<std::string> sha256; // the large-file object id, lower-case hex
    };

    // The files of `repo` that a repository download fetches, in listing order.
    static Result<std::vector<File>> list(
        Repo repo, const std::optional<std::string> &variant = {}, std::stop_token stop = {});

    // The entry of one file of the repository `repoId` ("owner/name"), found in the
    // listing of its folder; modelNotFound when the listing has no such file.
    static Result<File> find(const std::string &repoId, const std::string &path, std::stop_token stop = {});
};

} // namespace korvane
