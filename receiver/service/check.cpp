/*
 * Tries the settings without starting the service: receiver_settings is called for its error
 * alone, and the result goes back as lines for the caller to show. An error ends the check with
 * that single line and `ok` still false; otherwise the lines tell the addresses, the settings and
 * the sizes of the clients file and roster.
 */
#include "receiver/service/check.h"

#include "receiver/service/clients.h"
#include "receiver/service/settings.h"

settings_check check_settings(const receiver_options& options) {
  settings_check check;
  // An empty store: the receiver's root is not opened for a check.
  if (std::string error = receiver_settings(options, {}).error; !error.empty()) {
    check.lines.push_back("kelt-recv: " + error);
    return check;
  }
  // Nothing below can fail the check; it only describes.
  check.ok = true;
  check.lines.push_back("would listen on " + options.listen + ":" + std::to_string(options.port));
  if (options.metrics)
    check.lines.push_back("would serve metrics on " + options.metrics_listen + ":" +
                          std::to_string(options.metrics_port));
  check.lines.push_back(settings_line(options));
  if (options.clients) {
    const std::size_t count = options.clients->rules.size();
    check.lines.push_back("clients: " + options.clients->file + ": " + std::to_string(count) +
                          (count == 1 ? " rule" : " rules"));
  }
  if (options.roster) {
    const std::size_t count = options.roster->clients.size();
    check.lines.push_back("roster: " + options.roster->file + ": " + std::to_string(count) +
                          (count == 1 ? " client" : " clients"));
  }
  return check;
}
