// What the service status says about the last reload: a failed one is shown, with its time and
// reason, until a later reload succeeds, so that `systemctl status` does not read as all well.
#pragma once

#include <string>

class reload_status {
 public:
  void failed(const std::string& why);
  void succeeded() { failure_.clear(); }
  // `status` with the failure after it, if the last reload failed.
  std::string with(const std::string& status) const;

 private:
  std::string failure_;  // "the reload at TIME failed: WHY"; empty when none failed
};
