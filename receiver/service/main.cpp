// kelt-recv: receives the files that kelt uploads and stores them below a root directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "receiver/conversation/store.h"
#include "receiver/service/check.h"
#include "receiver/service/instance.h"
#include "receiver/service/listener.h"
#include "receiver/service/notify.h"
#include "receiver/service/options.h"
#include "receiver/service/reload_status.h"
#include "receiver/service/server.h"
#include "receiver/service/settings.h"
#include "receiver/service/signals.h"
#include "receiver/view/metrics.h"
#include "receiver/view/metrics_server.h"
#include "receiver/view/output.h"

namespace {

constexpr int EXIT_USAGE = 2;

int fail(const std::string& message) {
  print_line(stderr, "kelt-recv: " + message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Kept for a reload, which reads the command line and its settings file again.
  const std::vector<std::string> command_line(argv, argv + argc);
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
    case options_action::check: {
      settings_check check = check_settings(parsed.options);
      for (const std::string& line : check.lines) print_line(check.ok ? stdout : stderr, line);
      return check.ok ? 0 : EXIT_USAGE;
    }
    case options_action::run:
      break;
  }
  receiver_options& options = parsed.options;
  const receiver_options started = options;

  // Each file's time is read as local time. Without TZ the C library looks at /etc/localtime
  // again for every conversion; naming it once keeps that off the per-file path.
  setenv("TZ", ":/etc/localtime", 0);

  // What the settings name is made ready once before anything is opened, so that a setting
  // that cannot be used fails the start as a bad command line does.
  if (std::string error = receiver_settings(options, {}).error; !error.empty()) {
    print_line(stderr, "kelt-recv: " + error);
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
  int metrics_stop[2] = {-1, -1};
  std::thread metrics_thread;
  if (metrics_fd >= 0) {
    try {
      if (pipe2(metrics_stop, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::system_category());
      metrics_thread = std::thread(run_metrics_server, metrics_fd, metrics_stop[0]);
    } catch (const std::system_error& thread_error) {
      return fail(std::string("--metrics: no thread: ") + thread_error.what());
    }
  }

  const store_settings store{root_fd, folder.fd, folder.device, options.sync};
  server_hooks hooks;
  hooks.signal_fd = signal_fd();
  reload_status last_reload;
  hooks.reload = [&](const settings_ptr& running, std::size_t open) {
    notify_reloading();
    settings_reload reload = reload_settings(command_line, started, *running);
    count_reload(reload.result);
    for (const std::string& line : reload.kept) print_line(stderr, line);
    settings_ptr next = running;
    if (reload.settings) {
      next = reload.settings;
      const receiver_options& now = next->options;
      print_line(stdout, "reloaded " + settings_line(now));
      metrics_settings_changed(settings_line(now), now.max_clients, now.min_free);
      last_reload.succeeded();
    } else {
      print_line(stderr, "reload failed, every setting kept: " + reload.error);
      last_reload.failed(reload.error);
    }
    notify_ready(last_reload.with(service_status(open, false)));
    return next;
  };
  hooks.stopping = [&](std::size_t open) {
    notify_stopping(last_reload.with(service_status(open, true)));
  };
  hooks.tick = [&](std::size_t open, bool draining) {
    notify_status(last_reload.with(service_status(open, draining)));
  };
  hooks.tick_ms = notify_interval_ms();
  notify_ready(service_status(0, false));
  run_server(listen_fd, std::make_shared<const receiver_settings>(options, store), hooks);

  if (metrics_thread.joinable()) {
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(metrics_stop[1], &byte, 1);
    metrics_thread.join();
    close(metrics_stop[0]);
    close(metrics_stop[1]);
  }
  if (metrics_fd >= 0) close(metrics_fd);
  close_instance_folder(folder);
  close(root_fd);
  return 0;
}
