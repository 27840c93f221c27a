#include "receiver/service/client_name.h"

std::string client_name(const client_identity& identity, const client_placement* placement) {
  if (placement == nullptr || placement->rule == nullptr) return identity.address;
  if (placement->rule->by_certificate) return identity.certificate;
  return placement->folder_text;
}
