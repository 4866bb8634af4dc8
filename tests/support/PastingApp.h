// SPDX-License-Identifier: MIT
#pragma once

#include "fakes/FakeAudioDevices.h"
#include "fakes/FakeTranscriber.h"
#include "fakes/MainLoopWait.h"
#include "support/AppStateServices.h"

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <memory>

namespace pallex::test {

// AppState on the desktop's real clipboard, keys and focused window, with fakes for all
// else: its transcriber answers with the texts the test queues, so that a whole dictation
// ends in a real paste. Give it the desktop's services, and let it go before them.
struct PastingApp : AppStateServices {
    PastingApp(Pasteboard &pasteboard, KeystrokePoster &keystrokes, Workspace &workspace)
        : app(services(audioDevices, pasteboard, keystrokes, workspace), makeTranscriber())
    {
        app.setModelLoaded(true);
    }

    // A whole dictation of `text`, through the press and the release, ending in the paste.
    void dictate(const QString &text)
    {
        transcriber->texts.push_back(text);
        auto start = app.startRecording();
        ASSERT_TRUE(waitUntil([&] { return start.isDone(); }));
        auto stop = app.stopRecording();
        ASSERT_TRUE(waitUntil([&] { return stop.isDone(); }));
    }

    FakeAudioDevices audioDevices;
    FakeTranscriber *transcriber = nullptr;
    AppState app;

private:
    std::unique_ptr<FakeTranscriber> makeTranscriber()
    {
        auto service = std::make_unique<FakeTranscriber>();
        transcriber = service.get();
        return service;
    }
};

// A small PNG of one colour, as another application's copied image.
inline QByteArray smallPng(int width, int height, const QColor &color)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace pallex::test
