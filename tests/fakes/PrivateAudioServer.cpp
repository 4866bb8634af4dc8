// SPDX-License-Identifier: MIT
#include "fakes/PrivateAudioServer.h"

#include "fakes/MainLoopWait.h"

#include <QProcessEnvironment>

#include <cstdlib>

namespace pallex::test {

PrivateAudioServer::PrivateAudioServer()
{
    // The saved value lets the destructor put PULSE_SERVER back as it was; hadServer_ is kept
    // apart so that an unset variable is unset again rather than restored as an empty string.
    if (const char *server = std::getenv("PULSE_SERVER")) {
        hadServer_ = true;
        previousServer_ = server;
    }
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "runtime");
    // The runtime folder gets owner-only permissions: read, write and search for the owner and
    // nothing for anyone else.
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    // The socket in the script is the same path that PULSE_SERVER names below, so clients of this
    // process reach exactly this server. Whatever plays into micfeed shows up on its monitor,
    // which is remapped as vmic, the default source.
    writeFile(dir_ / "pa.pa",
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string()
            + "\n"
              "load-module module-null-sink sink_name=speaker rate=44100 channels=2 norewinds=1\n"
              "load-module module-null-sink sink_name=micfeed rate=44100 channels=1 norewinds=1\n"
              "load-module module-remap-source master=micfeed.monitor source_name=vmic\n"
              "set-default-sink speaker\n"
              "set-default-source vmic\n");
    // The variable is set at construction, before start(), so a client made while the server is
    // stopped fails instead of reaching another server.
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
}

PrivateAudioServer::~PrivateAudioServer()
{
    // A no-op when the server is already stopped, so an explicit stop() before destruction is
    // fine.
    stop();
    if (hadServer_)
        setenv("PULSE_SERVER", previousServer_.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
}

bool PrivateAudioServer::start()
{
    // A copy of this process's environment, which already holds the PULSE_SERVER set by the
    // constructor.
    auto environment = QProcessEnvironment::systemEnvironment();
    // Its own home and runtime folder: PulseAudio refuses to start where another server
    // keeps its pid file.
    environment.insert(QStringLiteral("HOME"), QString::fromStdString((dir_ / "home").string()));
    environment.insert(
        QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString((dir_ / "runtime").string()));
    // No display and no session bus: through them it would meet the rig's own server on
    // a shared bus (one that dbus-launch starts for the display) and quit, its name there
    // being taken.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // Append mode keeps one pa.log across restarts: the output of each start follows that of the
    // earlier runs.
    process_.setStandardOutputFile(QString::fromStdString((dir_ / "pa.log").string()), QIODevice::Append);
    // -n skips the default script and -F loads pa.pa in its place; --exit-idle-time=-1 keeps the
    // server alive with no clients.
    process_.start(QStringLiteral("pulseaudio"),
        { QStringLiteral("--daemonize=no"), QStringLiteral("--system=false"),
            QStringLiteral("--exit-idle-time=-1"), QStringLiteral("-n"), QStringLiteral("-F"),
            QString::fromStdString((dir_ / "pa.pa").string()), QStringLiteral("--log-target=stderr") });
    if (!process_.waitForStarted())
        return false;
    // waitForStarted only says the process was launched. pactl info follows PULSE_SERVER and
    // succeeds only once the socket answers, polled for up to 10 seconds.
    return waitUntil([] { return std::system("pactl info >/dev/null 2>&1") == 0; }, std::chrono::seconds(10));
}

void PrivateAudioServer::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    // SIGTERM first, with 5 seconds to end; SIGKILL only if that runs out.
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

} // namespace pallex::test
