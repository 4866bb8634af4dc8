// SPDX-License-Identifier: MIT
#pragma once

#include "app/transcription/SpeechEngineHost.h"

#include <deque>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pallex::test {

// An engine host the test scripts: whether the models are present, whether a load
// succeeds (or waits until the test completes it), and what each transcription yields.
class FakeSpeechEngineHost : public SpeechEngineHost {
public:
    // One transcription: a text, or an error with this description.
    struct Outcome {
        QString text;
        bool fails = false;
        static Outcome text_(QString t) { return { std::move(t), false }; }
        static Outcome error(QString description) { return { std::move(description), true }; }
    };

    Task<bool> modelsExist() override { co_return present; }
    Task<void> initialize(bool forceRedownload) override
    {
        initializeCalls.push_back(forceRedownload);
        if (holdInitialize) {
            OneShot<std::exception_ptr> wait;
            pendingInitialize.push_back(wait);
            ++loadsUnderWay;
            auto error = co_await wait;
            --loadsUnderWay;
            if (serialLoads)
                for (const auto &waiter : std::exchange(waitingForLoad, {}))
                    waiter.resume(true);
            if (error)
                std::rethrow_exception(error);
        } else if (!initializeError.empty()) {
            throw std::runtime_error(initializeError);
        }
        initialized = true;
    }
    Task<void> importCheckpoint(std::filesystem::path checkpoint) override
    {
        imported.push_back(checkpoint);
        if (!initializeError.empty())
            throw std::runtime_error(initializeError);
        initialized = true;
        co_return;
    }
    Task<bool> isInitialized() override { co_return initialized; }
    Task<QString> transcribe(std::filesystem::path file) override
    {
        files.push_back(file);
        // As on the real host's executor: a transcription waits for the load before it.
        if (serialLoads && loadsUnderWay > 0) {
            OneShot<bool> wait;
            waitingForLoad.push_back(wait);
            co_await wait;
            if (!initialized)
                throw std::runtime_error("models not loaded");
        }
        if (outcomes.empty())
            throw std::runtime_error("nothing scripted");
        Outcome next = outcomes.front();
        outcomes.pop_front();
        if (next.fails)
            throw std::runtime_error(next.text.toStdString());
        co_return next.text;
    }

    Task<void> releaseModels() override
    {
        ++releaseCalls;
        initialized = false;
        co_return;
    }

    bool present = true;
    bool initialized = false;
    bool holdInitialize = false;
    std::string initializeError; // thrown by loads that are not held, when not empty
    std::vector<OneShot<std::exception_ptr>> pendingInitialize;
    std::vector<bool> initializeCalls;
    int releaseCalls = 0;
    // Transcriptions wait for a held load under way, as the real host serialises them.
    bool serialLoads = false;
    int loadsUnderWay = 0;
    std::vector<OneShot<bool>> waitingForLoad;
    std::vector<std::filesystem::path> imported;
    std::deque<Outcome> outcomes;
    std::vector<std::filesystem::path> files;
};

} // namespace pallex::test
