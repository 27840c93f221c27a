// The signals the receiver acts on, taken one at a time by the thread that accepts connections:
// the handler only writes a byte to a pipe.
#pragma once

enum class received_signal { none, terminate, interrupt, hangup };

// SIGTERM, SIGINT and SIGHUP go to the pipe; SIGPIPE and SIGXFSZ are ignored, so that a write to
// a closed connection or past the file size limit fails instead of killing the process.
bool install_signals();

// Readable while a signal waits to be taken.
int signal_fd();

// The next signal that came, or none.
received_signal take_signal();
