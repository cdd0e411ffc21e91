// Tracker launch on POSIX: posix_spawnp (no shell), signals passed on while
// the tracker runs, exit status read back.

#include "track_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

/// A child ended by signal N is reported as 128 + N, as shells do.
constexpr int status_signal_base = 128;

/// Signals that end a process by default and that a user or a supervising
/// program sends to stop the run. The launcher must outlive the tracker, so
/// it takes these itself and passes them on.
constexpr int stopping_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

void reportFailure(const char* what, int error) {
  std::fprintf(stderr, "trackbeats: %s: %s\n", what, std::strerror(error));
}

bool isIgnored(int signal_number) {
  struct sigaction current {};
  return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

/// Whether a signal was sent by a process (kill, sigqueue, tgkill) rather
/// than by the kernel. Linux numbers every process-sent code at or below
/// zero; keys pressed on a terminal arrive as SI_KERNEL.
bool sentByProcess(const siginfo_t& info) { return info.si_code <= 0; }

/// Whether the tracker already got this signal itself: Ctrl+C and Ctrl+\ go
/// to the whole foreground process group, the tracker included, so passing
/// them on would deliver them twice.
bool reachedWholeGroup(const siginfo_t& info) {
  return (info.si_signo == SIGINT || info.si_signo == SIGQUIT) && !sentByProcess(info);
}

int statusOf(int wait_status) {
  if (WIFSIGNALED(wait_status)) return status_signal_base + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

/// Blocks until the child has ended, passing stopping signals on; returns
/// its status. Every signal of interest stays blocked and is taken with
/// sigwaitinfo, so none can end the launcher or slip in between the checks.
int waitPassingSignalsOn(pid_t child, const sigset_t& awaited) {
  int wait_status = 0;
  for (;;) {
    siginfo_t info{};
    if (sigwaitinfo(&awaited, &info) < 0) {
      if (errno == EINTR) continue;
      reportFailure("sigwaitinfo", errno);
      break;  // fall back to a plain wait below
    }
    if (info.si_signo == SIGCHLD) {
      // SIGCHLD also reports a stopped child, and signals do not queue:
      // ask for an ended child without blocking, and wait on otherwise.
      const pid_t ended = waitpid(child, &wait_status, WNOHANG);
      if (ended == child) return statusOf(wait_status);
      if (ended < 0 && errno != EINTR) break;
      continue;
    }
    if (!reachedWholeGroup(info)) kill(child, info.si_signo);
  }
  while (waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      reportFailure("waitpid", errno);
      return status_cannot_start;
    }
  }
  return statusOf(wait_status);
}

}  // namespace

int trackProcess(const native_string& music, const native_string& save_file) {
  // posix_spawn takes non-const pointers but changes nothing they point to.
  char* const argv[] = {
      const_cast<char*>("python"), const_cast<char*>("DBNBeatTracker.py"),
      const_cast<char*>("single"), const_cast<char*>("-o"),
      const_cast<char*>(save_file.c_str()), const_cast<char*>(music.c_str()),
      nullptr};

  // A SIGCHLD ignored by whoever started us would make the system reap the
  // child itself and its status would be lost.
  if (isIgnored(SIGCHLD)) std::signal(SIGCHLD, SIG_DFL);

  // Block, before the start, the signals the wait takes, so that one sent
  // at once cannot end the launcher. A stopping signal that was ignored
  // stays ignored (and the child inherits that); it is not waited for.
  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGCHLD);
  for (const int signal_number : stopping_signals) {
    if (!isIgnored(signal_number)) sigaddset(&awaited, signal_number);
  }
  sigset_t inherited_mask;
  if (const int error = pthread_sigmask(SIG_BLOCK, &awaited, &inherited_mask)) {
    reportFailure("pthread_sigmask", error);
    return status_cannot_start;
  }

  // The child gets the signal mask the launcher was started with. Handlers
  // need no reset: the launcher installs none.
  posix_spawnattr_t attributes;
  if (const int error = posix_spawnattr_init(&attributes)) {
    reportFailure("posix_spawnattr_init", error);
    return status_cannot_start;
  }
  const char* failed_call = "posix_spawnattr_setsigmask";
  int error = posix_spawnattr_setsigmask(&attributes, &inherited_mask);
  if (error == 0) {
    failed_call = "posix_spawnattr_setflags";
    error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  if (error != 0) {
    reportFailure(failed_call, error);
    posix_spawnattr_destroy(&attributes);
    return status_cannot_start;
  }

  pid_t child = 0;
  error = posix_spawnp(&child, argv[0], nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    reportFailure("cannot start python", error);
    return status_cannot_start;
  }

  // The signals stay blocked after the wait: one that arrives after the
  // child has ended must not end the launcher before it reports the status.
  return waitPassingSignalsOn(child, awaited);
}

int main(int argc, char* argv[]) { return launcherMain(argc, argv); }
