// kelt-recv: receives the files that kelt uploads and stores them below a root directory.
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/base/text.h"
#include "receiver/base/unique_fd.h"
#include "receiver/conversation/store.h"
#include "receiver/service/check.h"
#include "receiver/service/client_record.h"
#include "receiver/service/instance.h"
#include "receiver/service/listener.h"
#include "receiver/service/notify.h"
#include "receiver/service/options.h"
#include "receiver/service/reload_status.h"
#include "receiver/service/server.h"
#include "receiver/service/settings.h"
#include "receiver/service/signals.h"
#include "receiver/view/clients_table.h"
#include "receiver/view/metrics.h"
#include "receiver/view/metrics_server.h"
#include "receiver/view/output.h"

namespace {

constexpr int EXIT_USAGE = 2;

int fail(const std::string& message) {
  print_line(stderr, log_line("error", "kelt-recv: " + message).add("reason", message));
  return 1;
}

// This instance's folder once it is open, removed with its lock when the receiver ends, on
// every way out.
struct instance_guard {
  instance_folder folder;
  ~instance_guard() { close_instance_folder(folder); }
};

// The descriptors the server and one connection need beyond those open at start: the pipe its
// handlers wake it with, and a connection's socket, its directory, its file, the directory beside
// it, the two a walk along a path holds at once, and the journal of a change to the record of
// clients.
constexpr int DESCRIPTORS_TO_SERVE = 9;

// Whether the descriptors to serve a client are there: a receiver that is up can store a file,
// rather than announce itself and fail at every accept.
bool descriptors_to_serve(int any_fd) {
  std::vector<unique_fd> taken;
  for (int i = 0; i < DESCRIPTORS_TO_SERVE; ++i) {
    taken.emplace_back(fcntl(any_fd, F_DUPFD_CLOEXEC, 0));
    if (!taken.back().valid()) return false;
  }
  return true;
}

// A connection holds a socket, and a directory and a file while it stores.
constexpr rlim_t DESCRIPTORS_PER_CLIENT = 3;

// The soft limit of open files (1024 where systemd starts a program) would cap the clients served
// long before --max-clients does: it is raised to the hard limit, where the system lets a process
// (the packaged unit forbids it, and sets LimitNOFILE= instead). A limit that still holds fewer
// clients gets a line, so that the administrator knows before the clients fail.
void raise_descriptor_limit(int max_clients) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t wanted = static_cast<rlim_t>(max_clients) * DESCRIPTORS_PER_CLIENT + 64;
  if (limit.rlim_cur < wanted) {
    const std::string served = std::to_string(limit.rlim_cur / DESCRIPTORS_PER_CLIENT);
    print_line(stderr,
               log_line("warning", "kelt-recv: the limit of " + std::to_string(limit.rlim_cur) +
                                       " open files (ulimit -n) serves about " + served +
                                       " clients at once, fewer than --max-clients " +
                                       std::to_string(max_clients)));
  }
}

// The roster and the retention time of the record of clients, at start and at each reload.
void take_client_settings(const receiver_options& options) {
  client_record& record = receiver_client_record();
  record.set_retention(std::int64_t(options.client_retention) * 86400);
  record.set_roster(options.roster);
}

// The record of clients in the root's reserved folder: empty for a receiver that stores
// nothing, which keeps it in memory only.
std::string client_record_path(const receiver_options& options) {
  if (options.discard) return {};
  return options.root + "/" + INSTANCES_FOLDER + "/" + CLIENT_RECORD_FILE;
}

// kelt-recv report [OPTION]...: the clients table of the record below the root the options
// name, missing clients first; 1 when any is missing, 2 when the record cannot be read.
int report(int argc, char** argv) {
  options_result parsed = parse_options(argc, argv);
  if (parsed.action == options_action::help) {
    std::fputs(REPORT_USAGE, stdout);
    return 0;
  }
  if (parsed.action != options_action::run) {
    print_plain_line(stderr, parsed.action == options_action::fail
                                 ? parsed.error
                                 : "report: --check is no report option");
    return EXIT_USAGE;
  }
  const receiver_options& options = parsed.options;
  const std::time_t now = std::time(nullptr);
  std::vector<client_row> rows;
  std::string error;
  if (!read_client_record(options.root + "/" + INSTANCES_FOLDER + "/" + CLIENT_RECORD_FILE, now,
                          rows, error)) {
    print_plain_line(stderr, "kelt-recv report: " + error);
    return EXIT_USAGE;
  }
  // The roster the options name replaces the one the record kept from the receiver.
  if (options.roster) {
    for (client_row& row : rows) row.expected = false;
    for (const roster_entry& entry : options.roster->clients) {
      auto found = std::find_if(rows.begin(), rows.end(),
                                [&entry](const client_row& row) { return row.name == entry.name; });
      if (found == rows.end()) {
        rows.emplace_back();
        found = rows.end() - 1;
        found->name = entry.name;
      }
      found->expected = true;
      found->period = entry.period;
    }
    mark_missing(rows, now);
  }
  std::fputs(clients_report(rows).c_str(), stdout);
  bool missing =
      std::any_of(rows.begin(), rows.end(), [](const client_row& row) { return row.missing; });
  return missing ? 1 : 0;
}

// What the server asks of the rest of the receiver: a reload reads `command_line` and its
// settings file again, keeping what only a restart changes as `started` had it; the service
// status tells of the last reload that failed, in `last_reload`, until one succeeds.
server_hooks make_hooks(const std::vector<std::string>& command_line,
                        const receiver_options& started, reload_status& last_reload) {
  server_hooks hooks;
  hooks.signal_fd = signal_fd();
  hooks.reload = [&command_line, &started, &last_reload](const settings_ptr& running,
                                                         std::size_t open) {
    notify_reloading();
    settings_reload reload = reload_settings(command_line, started, *running);
    count_reload(reload.result);
    for (const std::string& line : reload.kept) print_line(stderr, log_line("reload_kept", line));
    settings_ptr next = running;
    if (reload.settings) {
      next = reload.settings;
      const receiver_options& now = next->options;
      take_client_settings(now);
      print_line(stdout, log_line("reload", "reloaded " + settings_line(now))
                             .add("result", reason_label(reload.result)));
      metrics_settings_changed(settings_line(now), now.max_clients, now.min_free);
      last_reload.succeeded();
    } else {
      print_line(stderr, log_line("reload", "reload failed, every setting kept: " + reload.error)
                             .add("result", reason_label(reload.result))
                             .add("reason", reload.error));
      last_reload.failed(reload.error);
    }
    notify_ready(last_reload.with(service_status(open, false)));
    return next;
  };
  hooks.stopping = [&last_reload](std::size_t open) {
    notify_stopping(last_reload.with(service_status(open, true)));
  };
  hooks.tick = [&last_reload](std::size_t open, bool draining) {
    notify_status(last_reload.with(service_status(open, draining)));
  };
  hooks.tick_ms = notify_interval_ms();
  return hooks;
}

// Opens what the options name, serves until a signal stops the receiver, and closes it all
// again: every descriptor is owned here, so that each way out closes what was opened.
int run(const std::vector<std::string>& command_line, receiver_options options) {
  const receiver_options started = options;
  const unique_fd root(open_root(options.root));
  if (!root.valid()) return fail("cannot open root " + options.root + ": " + error_text(errno));

  std::string error;
  // Files in progress live in a folder of this instance's own; what receivers that died left
  // behind is removed first. A receiver that stores nothing needs neither.
  instance_folder folder;
  cleanup_report cleaned;
  if (!options.discard && open_instance_folder(root.get(), folder, cleaned, error) != 0)
    return fail("root " + options.root + ": " + error);
  const instance_guard instance{std::move(folder)};

  // The record of clients, opened before the descriptors are counted: it holds one.
  client_record& record = receiver_client_record();
  std::string note;
  if (!record.open(client_record_path(options), options.sync, error, note)) return fail(error);
  take_client_settings(options);
  set_clients_source([&record] { return record.rows(std::time(nullptr)); });

  unique_fd listener = open_listener(options.listen, options.port, error);
  if (!listener.valid()) return fail(error);
  unique_fd metrics_listener;
  if (options.metrics) {
    metrics_listener = open_listener(options.metrics_listen, options.metrics_port, error);
    if (!metrics_listener.valid()) return fail("--metrics: " + error);
    options.metrics_port = bound_port(metrics_listener.get());
  }
  raise_descriptor_limit(options.max_clients);
  if (!descriptors_to_serve(root.get())) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return fail("too few file descriptors to serve a client: the limit is " +
                std::to_string(limit.rlim_cur) + " (ulimit -n), " +
                std::to_string(DESCRIPTORS_TO_SERVE) + " more than are open at start are needed");
  }
  // The first line is the same in either form: scripts wait for it and read the port from it.
  print_plain_line(
      stdout, "listening on " + options.listen + ":" + std::to_string(bound_port(listener.get())));
  if (options.metrics)
    print_line(stdout, log_line("metrics", "metrics on " + options.metrics_listen + ":" +
                                               std::to_string(options.metrics_port))
                           .add("address", options.metrics_listen)
                           .add("port", std::uint64_t{options.metrics_port}));
  if (std::string line = cleanup_line(cleaned); !line.empty())
    print_line(stdout, log_line("cleanup", line)
                           .add("files", cleaned.files)
                           .add("bytes", cleaned.bytes)
                           .add("receivers", cleaned.instances));
  print_line(stdout, log_line("settings", settings_line(options)));
  if (!note.empty()) print_line(stderr, log_line("warning", note));

  metrics_start({settings_line(options), KELT_VERSION, options.max_clients, options.min_free,
                 root.get(), options.metrics});
  metrics_thread metrics;
  if (metrics_listener.valid())
    if (std::string why = metrics.start(metrics_listener.get()); !why.empty())
      return fail("--metrics: " + why);

  const store_settings store{root.get(), instance.folder.fd.get(), instance.folder.device,
                             options.sync};
  reload_status last_reload;
  const server_hooks hooks = make_hooks(command_line, started, last_reload);
  notify_ready(service_status(0, false));
  const bool served = run_server(std::move(listener),
                                 std::make_shared<const receiver_settings>(options, store), hooks);
  record.close();  // what the last connections changed is written
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "report") return report(argc - 1, argv + 1);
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
      print_plain_line(stderr, parsed.error);
      return EXIT_USAGE;
    case options_action::check: {
      settings_check check = check_settings(parsed.options);
      for (const std::string& line : check.lines)
        print_plain_line(check.ok ? stdout : stderr, line);
      return check.ok ? 0 : EXIT_USAGE;
    }
    case options_action::run:
      break;
  }

  // Each file's time is read as local time. Without TZ the C library looks at /etc/localtime
  // again for every conversion; naming it once keeps that off the per-file path.
  setenv("TZ", ":/etc/localtime", 0);
  set_line_form(parsed.options.json_lines ? line_form::json : line_form::prose);

  // What the settings name is made ready once before anything is opened, so that a setting
  // that cannot be used fails the start as a bad command line does.
  if (std::string error = receiver_settings(parsed.options, {}).error; !error.empty()) {
    fail(error);
    return EXIT_USAGE;
  }
  if (!install_signals()) return fail("cannot set up signal handling: " + error_text(errno));
  return run(command_line, parsed.options);
}
