/*
 * Decides at the door whether a connection goes on, by address in admit and by client rule in
 * take_folder, and builds the texts that name it in log lines. take_folder prints the line of a
 * refusal itself, while admit hands the reason back. A connection that admit lets in holds a place
 * in address_counts until remove is called with the address left in `counted_as`.
 */
#include "receiver/service/admission.h"

#include <arpa/inet.h>

#include "receiver/base/text.h"
#include "receiver/base/unique_fd.h"
#include "receiver/conversation/store.h"
#include "receiver/view/metrics.h"
#include "receiver/view/output.h"

std::string host_text(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

std::string peer_text(const sockaddr_in& peer) {
  return host_text(peer) + ":" + std::to_string(ntohs(peer.sin_port));
}

std::string source_text(const proxy_source& source) {
  const std::string port = std::to_string(source.port);
  // A colon marks an IPv6 address, whose port would otherwise run into it: ::1 with port 80 gives
  // [::1]:80.
  return source.address.find(':') == std::string::npos ? source.address + ":" + port
                                                       : "[" + source.address + "]:" + port;
}

log_line door_line(const door_client& client, const char* verb, const std::string& why,
                   connection_refusal code) {
  log_line line("connection_refused", "connection " + std::to_string(client.id) + " from " +
                                          client.who + ": " + verb + ": " + why);
  line.add("connection", client.id);
  if (!client.client.empty()) line.add("client", client.client);
  line.add("from", client.who).add("reason", why).add("code", reason_label(code));
  return line;
}

bool address_counts::add(const std::string& address, int limit) {
  std::lock_guard guard(lock_);
  int& open = counts_[address];
  // With a limit of 2 the third connection finds `open` at 2 and is refused, the count unchanged.
  // With 0 it is still counted, so that remove has its match.
  if (limit > 0 && open >= limit) {
    if (open == 0) counts_.erase(address);
    return false;
  }
  ++open;
  return true;
}

void address_counts::remove(const std::string& address) {
  std::lock_guard guard(lock_);
  auto it = counts_.find(address);
  // Erased at zero, so that the map holds only addresses with open connections.
  if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
}

const char* admit(const std::string& host, std::optional<std::uint32_t> ipv4,
                  const receiver_options& settings, address_counts& per_address,
                  std::string& counted_as, connection_refusal& code) {
  // An empty list lets everyone pass; any other refuses a client without an IPv4 address. Tested
  // before add, so that this refusal leaves no count to give back.
  if (!settings.allow.empty() && !(ipv4 && in_blocks(settings.allow, *ipv4))) {
    code = connection_refusal::allow_list;
    count_connection_refused(code);
    return "not in the allow list";
  }
  if (!per_address.add(host, settings.max_per_address)) {
    code = connection_refusal::per_address_limit;
    count_connection_refused(code);
    return "too many connections from this address";
  }
  counted_as = host;
  return nullptr;
}

bool take_folder(const client_rules& rules, const client_identity& identity, bool health_check,
                 const door_client& client, const receiver_context& context,
                 client_placement& placed, client_folder& folder) {
  placed = place_client(rules, identity);
  if (placed.rule == nullptr) {
    if (!health_check) {
      count_connection_refused(connection_refusal::no_rule);
      print_line(stderr, door_line(client, "refused", "no rule for this client",
                                   connection_refusal::no_rule));
    }
    return false;
  }
  std::string fault = placed.fault;
  // A fault from the placement is reported as it is, without touching the disk.
  if (fault.empty() && !context.discard) {
    // Made now, and proven free of links, so that a bad folder is refused before any request.
    unique_fd folder_fd(
        open_folder(context.store.root_fd, placed.folder, context.store.sync, fault));
    if (!folder_fd.valid()) fault = "folder " + placed.folder_text + ": " + fault;
  }
  if (!fault.empty()) {
    count_connection_refused(connection_refusal::folder);
    print_line(stderr,
               door_line(client, "refused",
                         fault + " (rule at " + printable(rules.file, false, std::string::npos) +
                             ":" + std::to_string(placed.rule->line) + ")",
                         connection_refusal::folder));
    return false;
  }
  // Filled in only on success, unlike `placed`, which is set on a refusal too.
  folder.components = placed.folder;
  folder.name = placed.folder_text;
  return true;
}
