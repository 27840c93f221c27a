// kelt-recv: receives the files that kelt uploads and stores them below a root directory.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "receiver/instance.h"
#include "receiver/listener.h"
#include "receiver/metrics.h"
#include "receiver/metrics_server.h"
#include "receiver/options.h"
#include "receiver/output.h"
#include "receiver/server.h"
#include "receiver/store.h"

namespace {

constexpr int EXIT_USAGE = 2;

// Written to by the signal handler; every thread polls the read end, which is never drained, so
// once a signal has come it stays readable for all of them.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = write(stop_pipe[1], &byte, 1);
  errno = saved;
}

bool install_signals() {
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // A file over the size limit fails its write (and is refused) instead of killing the process.
  return sigaction(SIGINT, &stop, nullptr) == 0 && sigaction(SIGTERM, &stop, nullptr) == 0 &&
         sigaction(SIGPIPE, &ignore, nullptr) == 0 && sigaction(SIGXFSZ, &ignore, nullptr) == 0;
}

int fail(const std::string& message) {
  print_line(stderr, "kelt-recv: " + message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  options_result parsed = parse_options(argc, argv);
  switch (parsed.action) {
    case options_action::help:
      std::fputs(USAGE, stdout);
      return 0;
    case options_action::version:
      std::puts("kelt-recv " KELT_VERSION);
      return 0;
    case options_action::fail:
      print_line(stderr, parsed.error);
      return EXIT_USAGE;
    case options_action::run:
      break;
  }
  receiver_options& options = parsed.options;

  // Each file's time is read as local time. Without TZ the C library looks at /etc/localtime
  // again for every conversion; naming it once keeps that off the per-file path.
  setenv("TZ", ":/etc/localtime", 0);

  oem_decoder decoder(options.codepage);
  if (!decoder.valid()) {
    print_line(stderr, "kelt-recv: --codepage: code page " + std::to_string(options.codepage) +
                           " is not known to this system");
    return EXIT_USAGE;
  }
  if (!install_signals()) return fail("cannot set up signal handling: " + error_text(errno));

  int root_fd = open_root(options.root);
  if (root_fd < 0) return fail("cannot open root " + options.root + ": " + error_text(errno));

  std::string error;
  // Files in progress live in a folder of this instance's own; what receivers that died left
  // behind is removed first. A receiver that stores nothing needs neither.
  instance_folder folder;
  cleanup_report cleaned;
  if (!options.discard && open_instance_folder(root_fd, folder, cleaned, error) != 0)
    return fail("root " + options.root + ": " + error);

  int listen_fd = open_listener(options.listen, options.port, error);
  if (listen_fd < 0) {
    close_instance_folder(folder);
    return fail(error);
  }
  int metrics_fd = -1;
  if (options.metrics) {
    metrics_fd = open_listener(options.metrics_listen, options.metrics_port, error);
    if (metrics_fd < 0) {
      close(listen_fd);
      close_instance_folder(folder);
      return fail("--metrics: " + error);
    }
    options.metrics_port = bound_port(metrics_fd);
  }
  print_line(stdout,
             "listening on " + options.listen + ":" + std::to_string(bound_port(listen_fd)));
  if (options.metrics)
    print_line(stdout,
               "metrics on " + options.metrics_listen + ":" + std::to_string(options.metrics_port));
  if (std::string line = cleanup_line(cleaned); !line.empty()) print_line(stdout, line);
  print_line(stdout, settings_line(options));

  metrics_start({settings_line(options), KELT_VERSION, options.max_clients, options.min_free,
                 root_fd, options.metrics});
  std::thread metrics_thread;
  if (metrics_fd >= 0) {
    try {
      metrics_thread = std::thread(run_metrics_server, metrics_fd, stop_pipe[0]);
    } catch (const std::system_error& thread_error) {
      return fail(std::string("--metrics: no thread: ") + thread_error.what());
    }
  }

  receiver_context context{decoder, {}, options.discard, options.max_file_size, options.min_free};
  context.store = {root_fd, folder.fd, folder.device, options.sync};
  server_settings settings;
  settings.max_clients = options.max_clients;
  settings.max_per_address = options.max_per_address;
  settings.allow = options.allow;
  settings.proxies = options.proxies;
  settings.clients = options.clients;
  settings.connection.stop_fd = stop_pipe[0];
  settings.connection.idle_timeout_seconds = options.idle_timeout;
  settings.connection.summary = options.summary;
  run_server(listen_fd, context, settings);

  if (metrics_thread.joinable()) metrics_thread.join();
  if (metrics_fd >= 0) close(metrics_fd);
  close(listen_fd);
  close_instance_folder(folder);
  close(root_fd);
  return 0;
}
