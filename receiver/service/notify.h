// What the receiver tells systemd about itself, through the socket the service manager names
// in $NOTIFY_SOCKET (nothing is sent without it): ready, reloading, stopping, a status line, and
// the watchdog's keep-alive when the unit sets WatchdogSec=.
#pragma once

#include <string>

// READY=1 with the status line: once listening, and again when a reload is done.
void notify_ready(const std::string& status);
// RELOADING=1 with the time it began (MONOTONIC_USEC), before the settings are read again.
void notify_reloading();
// STOPPING=1 with the status line, when the receiver stops taking connections.
void notify_stopping(const std::string& status);
// STATUS= alone; WATCHDOG=1 too when the watchdog is on.
void notify_status(const std::string& status);

// How often the status and the keep-alive are sent, in milliseconds: half the watchdog's
// time-out when it is on, else a few seconds; -1 without a service manager to tell.
int notify_interval_ms();

// The status line: "N connections open, M files stored" (draining, when it is).
std::string service_status(std::size_t connections, bool draining);
