// SPDX-License-Identifier: MIT
#pragma once

#include "app/transcription/SpeechEngineHost.h"

#include <deque>
#include <exception>
#include <functional>
#include <stdexcept>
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
            if (auto error = co_await wait)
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
        if (outcomes.empty())
            throw std::runtime_error("nothing scripted");
        Outcome next = outcomes.front();
        outcomes.pop_front();
        if (next.fails)
            throw std::runtime_error(next.text.toStdString());
        co_return next.text;
    }

    bool present = true;
    bool initialized = false;
    bool holdInitialize = false;
    std::string initializeError; // thrown by loads that are not held, when not empty
    std::vector<OneShot<std::exception_ptr>> pendingInitialize;
    std::vector<bool> initializeCalls;
    std::vector<std::filesystem::path> imported;
    std::deque<Outcome> outcomes;
    std::vector<std::filesystem::path> files;
};

} // namespace pallex::test
