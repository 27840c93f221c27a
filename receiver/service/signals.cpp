/*
 * Turns signals into single letters in a pipe, which take_signal reads back one for each call.
 * install_signals has to succeed first, since both pipe ends are -1 until then.
 */
#include "receiver/service/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_signal(int number) {
  // The write may change errno under the code that the signal interrupted.
  int saved = errno;
  char byte = number == SIGTERM ? 'T' : number == SIGINT ? 'I' : 'H';
  [[maybe_unused]] ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool install_signals() {
  // Non-blocking at both ends: a full pipe cannot hang the handler, and an empty one makes
  // take_signal return none instead of waiting.
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction taken {};
  taken.sa_handler = on_signal;
  sigemptyset(&taken.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGINT, &taken, nullptr) == 0 && sigaction(SIGTERM, &taken, nullptr) == 0 &&
         sigaction(SIGHUP, &taken, nullptr) == 0 && sigaction(SIGPIPE, &ignore, nullptr) == 0 &&
         sigaction(SIGXFSZ, &ignore, nullptr) == 0;
}

int signal_fd() { return g_signal_pipe[0]; }

received_signal take_signal() {
  char byte = 0;
  for (;;) {
    ssize_t count = read(g_signal_pipe[0], &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count != 1) return received_signal::none;
    switch (byte) {
      case 'T':
        return received_signal::terminate;
      case 'I':
        return received_signal::interrupt;
      default:
        return received_signal::hangup;
    }
  }
}
