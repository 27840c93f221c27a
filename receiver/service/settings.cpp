/*
 * Makes the settings that connections are served with, and works out what a reload changes. A
 * reload parses the command line again, compares the fixed settings with those given at start-up,
 * puts the running values back over them and builds new settings on the running store. A failure
 * at either the parse or the build returns an error and no settings.
 */
#include "receiver/service/settings.h"

namespace {

// One text for three fields: while metrics are off, a changed address or port still reads "off"
// and counts as no change.
std::string metrics_text(const receiver_options& options) {
  return options.metrics ? options.metrics_listen + ":" + std::to_string(options.metrics_port)
                         : "off";
}

// A setting that takes a restart to change: its name, and its value as the lines show it.
struct fixed_setting {
  const char* name;
  std::string (*text)(const receiver_options&);
  void (*keep)(receiver_options& into, const receiver_options& from);
};

// Each row pairs the text a reload compares with the copy that undoes the change; an option
// without a row takes its new value at the reload.
const fixed_setting FIXED_SETTINGS[] = {
    {"listen", [](const receiver_options& o) { return o.listen; },
     [](receiver_options& into, const receiver_options& from) { into.listen = from.listen; }},
    {"port", [](const receiver_options& o) { return std::to_string(o.port); },
     [](receiver_options& into, const receiver_options& from) { into.port = from.port; }},
    {"root", [](const receiver_options& o) { return o.root; },
     [](receiver_options& into, const receiver_options& from) { into.root = from.root; }},
    {"metrics", metrics_text,
     [](receiver_options& into, const receiver_options& from) {
       into.metrics = from.metrics;
       into.metrics_listen = from.metrics_listen;
       into.metrics_port = from.metrics_port;
     }},
    {"discard", [](const receiver_options& o) { return std::string(o.discard ? "yes" : "no"); },
     [](receiver_options& into, const receiver_options& from) { into.discard = from.discard; }},
    // A log shipper reads one form: a change of form waits for a restart, never lands mid-log.
    {"log-format",
     [](const receiver_options& o) { return std::string(o.json_lines ? "json" : "text"); },
     [](receiver_options& into, const receiver_options& from) {
       into.json_lines = from.json_lines;
     }},
};

// The pointers lead into `words`, which must outlive them and stay unchanged; the closing null is
// not part of the count passed on.
std::vector<char*> as_argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

receiver_settings::receiver_settings(const receiver_options& given, const store_settings& store)
    : options(given),
      decoder(given.codepage),
      context{decoder, store, given.discard, given.max_file_size, given.min_free} {
  // On a reload `store` comes from the running settings and carries their sync, so the newly given
  // value has to replace it in this copy.
  context.store.sync = given.sync;
  if (!decoder.valid())
    error =
        "--codepage: code page " + std::to_string(given.codepage) + " is not known to this system";
}

settings_reload reload_settings(const std::vector<std::string>& command_line,
                                const receiver_options& started, const receiver_settings& running) {
  settings_reload reload;
  std::vector<std::string> words = command_line;
  std::vector<char*> argv = as_argv(words);
  options_result parsed = parse_options(static_cast<int>(words.size()), argv.data());
  if (parsed.action != options_action::run) {
    reload.error = parsed.error.starts_with("kelt-recv: ") ? parsed.error.substr(11) : parsed.error;
    return reload;
  }
  receiver_options& options = parsed.options;
  for (const fixed_setting& setting : FIXED_SETTINGS) {
    // Compared with the start-up value, not the running one: if port 0 was given and 40001 bound,
    // an unchanged 0 must not be reported at every reload.
    if (std::string wanted = setting.text(options); wanted != setting.text(started))
      reload.kept.push_back(std::string("reload: ") + setting.name + "=" + wanted +
                            " needs a restart; " + setting.name + "=" +
                            setting.text(running.options) + " kept");
    setting.keep(options, running.options);  // as running: with the port it bound, say
  }
  auto made = std::make_shared<const receiver_settings>(options, running.context.store);
  if (!made->error.empty()) {
    // Nothing takes effect now, so the lines about kept values go; the result is still `failed`
    // and the settings null.
    reload.kept.clear();
    reload.error = made->error;
    return reload;
  }
  reload.settings = std::move(made);
  // Even with restart_needed the new settings are handed over, and the changes outside the table
  // take effect.
  reload.result = reload.kept.empty() ? reload_result::ok : reload_result::restart_needed;
  return reload;
}
