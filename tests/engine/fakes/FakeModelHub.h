// SPDX-License-Identifier: MIT
#pragma once

// A stand-in for the model hosting service on 127.0.0.1, for the download and loading
// tests. It answers the listing path (/api/models/{owner}/{repo}/tree/main[/{folder}])
// and the file path (/{owner}/{repo}/resolve/main/{file}) from a folder on disk laid out
// as {root}/{owner}/{repo}/..., and can be told to answer a path with a status, an HTML
// page, any body, or a body cut short. Files of 1 MiB and more are listed with their
// SHA-256 as large-file object id, and their answers carry it as ETag ("\"{sha}\"");
// file answers honour range requests (and If-Range against that ETag) unless told not
// to, can be cut off after a number of bytes, stalled, and slowed down.

#include "engine/models/Sha256.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

class FakeModelHub {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string contentType = "text/plain";
        bool truncated = false; // announce more bytes than are sent, then hang up
        int times = -1; // how often to answer so; -1 for always
        std::string location; // a redirect to this URL (status 302 unless given)
    };

    struct Request {
        std::string path;
        bool hasAuthorization = false;
        std::string authorization;
        std::string range; // the Range header, if any
        std::string ifRange; // the If-Range header, if any
    };

    explicit FakeModelHub(std::filesystem::path root)
        : root_(std::move(root))
    {
        server_.Get(R"(/api/models/([^/]+)/([^/]+)/tree/main(/.*)?)",
            [this](const httplib::Request &request, httplib::Response &response) {
                if (record(request, response)) {
                    return;
                }
                std::string folder = request.matches[3];
                if (!folder.empty()) {
                    folder.erase(0, 1);
                }
                list(std::string(request.matches[1]) + "/" + std::string(request.matches[2]), folder,
                    response);
            });
        server_.Get(R"(/([^/]+)/([^/]+)/resolve/main/(.+))",
            [this](const httplib::Request &request, httplib::Response &response) {
                if (record(request, response)) {
                    return;
                }
                const auto file = root_ / std::string(request.matches[1]) / std::string(request.matches[2])
                    / std::string(request.matches[3]);
                if (!std::filesystem::is_regular_file(file)) {
                    response.status = 404;
                    response.set_content("Entry not found", "text/plain");
                    return;
                }
                std::ifstream in(file, std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                std::string body = bytes.str();
                size_t cutAfter = 0;
                size_t stallAfter = 0;
                bool ignoreRanges = false;
                std::chrono::milliseconds pace {};
                if (body.size() >= (1u << 20)) {
                    // Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + temporary.
                    std::string etag = "\"";
                    etag += Sha256::ofFile(file).value();
                    etag += '"';
                    response.set_header("ETag", etag);
                    // A range of another version than the one asked for is never sent.
                    if (request.has_header("If-Range") && request.get_header_value("If-Range") != etag) {
                        const_cast<httplib::Request &>(request).ranges.clear();
                    }
                }
                {
                    std::lock_guard lock(mutex_);
                    ignoreRanges = ignoreRanges_;
                    pace = pace_;
                    stallAfter = stallAfter_;
                    if (dropTimes_ != 0) {
                        cutAfter = dropAfter_;
                        if (dropTimes_ > 0) {
                            --dropTimes_;
                        }
                    }
                }
                // The server cuts a single range out of the provider's bytes itself.
                if (!ignoreRanges && request.ranges.size() == 1) {
                    const auto first = request.ranges.front().first;
                    if (first >= static_cast<ssize_t>(body.size())) {
                        response.status = 416;
                        return;
                    }
                    response.status = 206;
                } else if (ignoreRanges && !request.ranges.empty()) {
                    // Without a length the server cannot cut the range out itself.
                    response.status = 200;
                    response.set_chunked_content_provider("application/octet-stream",
                        [body = std::move(body)](size_t at, httplib::DataSink &sink) {
                            if (at >= body.size()) {
                                sink.done();
                                return true;
                            }
                            sink.write(body.data() + at, std::min<size_t>(64 * 1024, body.size() - at));
                            return true;
                        });
                    return;
                } else {
                    response.status = 200;
                }
                const size_t length = body.size();
                response.set_content_provider(length, "application/octet-stream",
                    [this, body = std::move(body), cutAfter, stallAfter, pace](
                        size_t at, size_t, httplib::DataSink &sink) {
                        if (cutAfter > 0 && at >= cutAfter) {
                            return false; // hang up short of the announced length
                        }
                        if (stallAfter > 0 && at >= stallAfter) {
                            // Silence until told otherwise or the client goes, then hang up.
                            std::unique_lock lock(mutex_);
                            stallEnded_.wait_for(lock, std::chrono::seconds(30),
                                [this] { return stallAfter_ == 0 || stopping_; });
                            return false;
                        }
                        if (pace.count() > 0) {
                            std::this_thread::sleep_for(pace);
                        }
                        const size_t limit = cutAfter > 0 ? std::min(cutAfter, body.size()) : body.size();
                        const size_t chunk = std::min<size_t>(64 * 1024, limit - at);
                        sink.write(body.data() + at, chunk);
                        return true;
                    });
            });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The socket already listens once bound: requests wait until the loop accepts them.
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            listenEnded_ = true;
        });
    }

    ~FakeModelHub()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stallEnded_.notify_all();
        // stop() ends only a loop that already runs: a hub torn down before its thread got
        // there (a test that sent it nothing) would otherwise listen on for ever.
        while (!server_.is_running() && !listenEnded_) {
            std::this_thread::yield();
        }
        server_.stop();
        thread_.join();
    }

    FakeModelHub(const FakeModelHub &) = delete;
    FakeModelHub &operator=(const FakeModelHub &) = delete;

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path &root() const { return root_; }

    // Answers every request whose path ends with `pathSuffix` with `answer`.
    void answer(const std::string &pathSuffix, Answer answer)
    {
        std::lock_guard lock(mutex_);
        answers_[pathSuffix] = std::move(answer);
    }
    void clearAnswers()
    {
        std::lock_guard lock(mutex_);
        answers_.clear();
    }
    // Listings leave out every file's size.
    void omitSizes(bool omit)
    {
        std::lock_guard lock(mutex_);
        omitSizes_ = omit;
    }

    // File answers send the whole file whatever range was asked for.
    void ignoreRanges(bool ignore)
    {
        std::lock_guard lock(mutex_);
        ignoreRanges_ = ignore;
    }
    // The next `times` file answers (-1: all) hang up after `bytes` bytes of the body.
    void dropFilesAfter(size_t bytes, int times = 1)
    {
        std::lock_guard lock(mutex_);
        dropAfter_ = bytes;
        dropTimes_ = times;
    }

    // File answers send nothing more once `bytes` bytes of the body are out (0: no
    // stall), until the stall is lifted; then they hang up.
    void stallFilesAfter(size_t bytes)
    {
        {
            std::lock_guard lock(mutex_);
            stallAfter_ = bytes;
        }
        stallEnded_.notify_all();
    }

    // File answers send their bytes in 64 KiB pieces, one every `perPiece`.
    void paceFiles(std::chrono::milliseconds perPiece)
    {
        std::lock_guard lock(mutex_);
        pace_ = perPiece;
    }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    size_t fileRequestCount() const
    {
        size_t count = 0;
        for (const auto &request : requests()) {
            count += request.path.find("/resolve/main/") != std::string::npos ? 1 : 0;
        }
        return count;
    }
    void clearRequests()
    {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

private:
    // Records the request; true when a configured answer was sent.
    bool record(const httplib::Request &request, httplib::Response &response)
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(
            { request.path, request.has_header("Authorization"), request.get_header_value("Authorization"),
                request.get_header_value("Range"), request.get_header_value("If-Range") });
        for (auto &[suffix, answer] : answers_) {
            const auto &path = request.path;
            if (answer.times == 0 || path.size() < suffix.size()
                || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            if (answer.times > 0) {
                --answer.times;
            }
            response.status = answer.status;
            if (!answer.location.empty()) {
                response.set_redirect(answer.location, answer.status == 200 ? 302 : answer.status);
            } else if (answer.truncated) {
                const std::string body = answer.body;
                response.set_content_provider(body.size() * 2, answer.contentType,
                    [body](size_t offset, size_t, httplib::DataSink &sink) {
                        if (offset == 0) {
                            sink.write(body.data(), body.size());
                            return true;
                        }
                        return false; // hang up short of the announced length
                    });
            } else {
                response.set_content(answer.body, answer.contentType);
            }
            return true;
        }
        return false;
    }

    void list(const std::string &repo, const std::string &folder, httplib::Response &response)
    {
        const auto directory = root_ / repo / folder;
        if (!std::filesystem::is_directory(directory)) {
            response.status = 404;
            response.set_content(R"({"error":"Entry not found"})", "application/json");
            return;
        }
        std::vector<std::filesystem::path> entries;
        for (const auto &entry : std::filesystem::directory_iterator(directory)) {
            entries.push_back(entry.path());
        }
        std::sort(entries.begin(), entries.end());
        nlohmann::json listing = nlohmann::json::array();
        bool omit = false;
        {
            std::lock_guard lock(mutex_);
            omit = omitSizes_;
        }
        for (const auto &entry : entries) {
            const std::string path
                = folder.empty() ? entry.filename().string() : folder + "/" + entry.filename().string();
            nlohmann::json item = { { "path", path }, { "oid", "0" } };
            if (std::filesystem::is_directory(entry)) {
                item["type"] = "directory";
                item["size"] = 0;
            } else {
                item["type"] = "file";
                const auto size = std::filesystem::file_size(entry);
                if (!omit) {
                    item["size"] = size;
                }
                if (size >= (1u << 20)) {
                    item["lfs"] = { { "oid", Sha256::ofFile(entry).value() }, { "size", size },
                        { "pointerSize", 134 } };
                }
            }
            listing.push_back(item);
        }
        response.set_content(listing.dump(), "application/json");
    }

    std::filesystem::path root_;
    httplib::Server server_;
    std::thread thread_;
    std::atomic<bool> listenEnded_ { false };
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<Request> requests_;
    bool omitSizes_ = false;
    bool ignoreRanges_ = false;
    size_t dropAfter_ = 0;
    int dropTimes_ = 0;
    std::chrono::milliseconds pace_ {};
    size_t stallAfter_ = 0;
    bool stopping_ = false;
    std::condition_variable stallEnded_;
};

} // namespace korvane::test
