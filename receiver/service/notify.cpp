#include "receiver/service/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "receiver/conversation/board.h"

namespace {

constexpr int STATUS_INTERVAL_MS = 5000;

bool watchdog_on() {
  std::uint64_t usec = 0;
  return sd_watchdog_enabled(0, &usec) > 0 && usec > 0;
}

void send(const std::string& message) { sd_notify(0, message.c_str()); }

}  // namespace

void notify_ready(const std::string& status) { send("READY=1\nSTATUS=" + status); }

void notify_reloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds, the fraction dropped: 12 s and 345678 ns give 12000345.
  std::uint64_t usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                       static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) + "\nSTATUS=reloading the settings");
}

void notify_stopping(const std::string& status) { send("STOPPING=1\nSTATUS=" + status); }

void notify_status(const std::string& status) {
  send((watchdog_on() ? "WATCHDOG=1\nSTATUS=" : "STATUS=") + status);
}

int notify_interval_ms() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return -1;
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // Half the time-out, turned from microseconds into milliseconds: 4000000 gives 2000. A
    // time-out of 30 s gives 15000, cut to 5000; one below 2000 microseconds gives 0, raised to 1.
    std::uint64_t half = usec / 2000;
    return half < 1 ? 1 : half < STATUS_INTERVAL_MS ? static_cast<int>(half) : STATUS_INTERVAL_MS;
  }
  return STATUS_INTERVAL_MS;
}

std::string service_status(std::size_t connections, bool draining) {
  const std::uint64_t stored = files_stored_total();
  return std::string(draining ? "draining: " : "") + std::to_string(connections) +
         (connections == 1 ? " connection" : " connections") + " open, " + std::to_string(stored) +
         (stored == 1 ? " file" : " files") + " stored";
}
