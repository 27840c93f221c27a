/*
 * Picks a connection's label, testing for a null rule before reading it.
 */
#include "receiver/service/client_name.h"

std::string client_name(const client_identity& identity, const client_placement& placement) {
  if (placement.rule == nullptr) return identity.address;
  return placement.rule->by_certificate ? identity.certificate : placement.folder_text;
}
