// What connections are served with: the options in effect and everything they name, made ready.
// Each connection keeps the settings it was accepted under for its whole life; a reload (SIGHUP)
// reads the command line's settings file and the files it names again, the same way as at
// start-up, and makes new settings for the connections that follow.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "receiver/conversation/name_map.h"
#include "receiver/conversation/session.h"
#include "receiver/conversation/store.h"
#include "receiver/service/options.h"

// Everything the options name is made ready here, once for each settings, at start-up and at
// every reload alike: files they name are read here too.
struct receiver_settings {
  // `store` holds the receiver's root and its folder, which stay for its whole life.
  receiver_settings(const receiver_options& options, const store_settings& store);
  receiver_settings(const receiver_settings&) = delete;
  receiver_settings& operator=(const receiver_settings&) = delete;

  receiver_options options;
  oem_decoder decoder;
  receiver_context context;  // for the sessions; refers to the decoder
  std::string error;         // what could not be made ready (one line); empty when all was
};

using settings_ptr = std::shared_ptr<const receiver_settings>;

// The settings of the command line, read again for a reload.
struct settings_reload {
  settings_ptr settings;  // null when nothing changed: the files could not be read or parsed
  reload_result result = reload_result::failed;
  // One line for each setting that takes a restart to change, kept at its running value.
  std::vector<std::string> kept;
  std::string error;  // why the reload failed
};

// `started` is what the command line and its file gave at start-up; `running`, the settings in
// effect. The listening address and port, the root, the metrics endpoint and --discard take a
// restart to change: the new settings keep those of `running`.
settings_reload reload_settings(const std::vector<std::string>& command_line,
                                const receiver_options& started, const receiver_settings& running);
