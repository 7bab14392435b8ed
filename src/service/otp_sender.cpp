#include "otp_sender.h"

#include "log.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace corvan::service {

namespace {

constexpr auto commandTimeout = std::chrono::seconds(10);

}  // namespace

bool OtpSender::deliver(const std::string& email, const std::string& code) const
{
    if (m_delivery == OtpDelivery::Log) {
        logLine("One-time code for " + email + ": " + code);
        return true;
    }
    return runCommand(email, code);
}

bool OtpSender::runCommand(const std::string& email, const std::string& code) const
{
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
        logLine("Code delivery failed: no pipe");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    // Sockets, the database and blob files stay with the service.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv {const_cast<char*>(m_command.c_str()), const_cast<char*>(email.c_str()), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, m_command.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    if (spawned != 0) {
        ::close(input[1]);
        logLine("Code delivery failed: cannot start the delivery program");
        return false;
    }
    const std::string line = code + "\n";
    // A program that exits without reading gives EPIPE here (SIGPIPE is ignored by the service).
    const ssize_t written = ::write(input[1], line.data(), line.size());
    ::close(input[1]);

    const auto deadline = std::chrono::steady_clock::now() + commandTimeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            logLine("Code delivery failed: lost the delivery program");
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            logLine("Code delivery failed: the delivery program took longer than 10 s");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        logLine("Code delivery failed: the delivery program exited with "
            + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
        return false;
    }
    return written == static_cast<ssize_t>(line.size());
}

}  // namespace corvan::service
