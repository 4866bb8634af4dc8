// SPDX-License-Identifier: MIT
#include "support/ChildProcess.h"

#include "support/TempDir.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace pallex::test {

namespace {

// Names are sorted by the map, and a later duplicate in environ overwrites an earlier one. Entries
// without '=' are dropped. An empty override removes the variable, so no variable can be set to an
// empty value.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string> &overrides)
{
    std::map<std::string, std::string> merged;
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto &[name, value] : overrides) {
        if (value.empty())
            merged.erase(name);
        else
            merged[name] = value;
    }
    std::vector<std::string> out;
    for (const auto &[name, value] : merged)
        out.push_back(name + "=" + value);
    return out;
}

// The pointers point into `strings`, which must outlive the result and not change in between. The
// trailing null is the terminator that argv and envp arrays need.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (auto &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// An exit with 3 gives 3, and death by SIGTERM (15) gives 143, as shells report it. Any other
// status gives -1.
int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

pid_t spawn(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &environment,
    int stdoutFd, int stderrFd)
{
    std::vector<std::string> argv = arguments;
    std::vector<std::string> envp = mergedEnvironment(environment);
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(envp);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is always /dev/null. A descriptor of -1 leaves that stream inherited from the
    // test.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0] and returns an error number; on any error, spawn
    // returns -1.
    const int error
        = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &arguments,
    const std::map<std::string, std::string> &environment, std::filesystem::path outputFile)
    : outputFile_(std::move(outputFile))
{
    // The file is truncated on each start. O_CLOEXEC only marks the parent's descriptor, because
    // the dup2 actions give the child fresh descriptors 1 and 2. If the open fails, pid_ stays -1
    // and isStarted() is false.
    const int fd = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // The parent closes its copy at once; the child keeps its own.
    pid_ = spawn(arguments, environment, fd, fd);
    ::close(fd);
}

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::isRunning()
{
    return isStarted() && !exitStatus().has_value();
}

std::optional<int> ChildProcess::exitStatus()
{
    // Once reaped, the status is kept in status_, because waitpid can reap a child only once.
    // Before a start it stays absent.
    if (status_ || !isStarted())
        return status_;
    int status = 0;
    // WNOHANG makes this a check that does not block: it returns 0 while the child still runs.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_)
        status_ = decodeStatus(status);
    return status_;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace)
{
    // A program that never started gives an empty optional; one that already ended gives its kept
    // status.
    if (!isRunning())
        return status_;
    ::kill(pid_, SIGTERM);
    // isRunning reaps the child when it ends, so status_ gets filled during this poll every 20 ms.
    if (!pollUntil([this] { return !isRunning(); }, grace, std::chrono::milliseconds(20))) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // After SIGKILL the wait blocks until the child is gone.
        if (::waitpid(pid_, &status, 0) == pid_)
            status_ = decodeStatus(status);
    }
    return status_;
}

std::string ChildProcess::output() const
{
    return readFile(outputFile_);
}

int runProgram(const std::vector<std::string> &arguments, std::string *output,
    const std::map<std::string, std::string> &environment)
{
    int pipeFds[2] = { -1, -1 };
    // O_CLOEXEC stops the child from inheriting a read end, so the only write end in the child is
    // its standard output.
    if (output && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = spawn(arguments, environment, output ? pipeFds[1] : -1, -1);
    if (output) {
        ::close(pipeFds[1]);
        if (pid > 0) {
            char buffer[65536];
            for (;;) {
                // The pipe is read to its end before waitpid, so a child that writes more than the
                // pipe holds is never left blocked.
                const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
                if (n > 0)
                    output->append(buffer, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EINTR)
                    break;
            }
        }
        ::close(pipeFds[0]);
    }
    if (pid <= 0)
        return -1;
    int status = 0;
    // The wait is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return decodeStatus(status);
}

bool pollUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit,
    std::chrono::milliseconds interval)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is checked before the deadline, so a limit of 0 still checks once. The
        // last sleep can run past the limit by up to one interval.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
}

} // namespace pallex::test
