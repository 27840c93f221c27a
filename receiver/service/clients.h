// Who may write where: the rules of a --clients file. Each rule gives the clients it matches, by
// their address or by the name of the certificate a proxy verified, a folder of their own below
// the root; a client's names are stored below its folder exactly as they would be below the
// root. The loader reads one file; matching touches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/service/address_block.h"

struct client_rule {
  bool by_certificate = false;
  address_block block;              // the clients' addresses, for a rule by address
  std::string pattern;              // the certificate name, * and ? in it, for a rule by name
  std::vector<std::string> folder;  // below the root, {addr} and {cert} still in it
  int line = 0;                     // in its file
};

struct client_rules {
  std::string file;  // where the rules were read from
  std::vector<client_rule> rules;
};

// Reads rules from `text`, the contents of `file`: one a line, `ADDR[/BITS] FOLDER` or
// `cert NAME FOLDER`, and `#` comments. False, with `error` "FILE:LINE: why", at the first bad
// one, or for a file without rules.
bool parse_client_rules(std::string_view text, const std::string& file, client_rules& rules,
                        std::string& error);
// Reads the rules file at `path`; false, with `error` set, when it cannot be read or is bad.
bool load_client_rules(const std::string& path, client_rules& rules, std::string& error);

// What a connection knows of its client.
struct client_identity {
  std::string address;                // without the port
  std::optional<std::uint32_t> ipv4;  // host byte order, for an IPv4 client
  std::string certificate;            // the name of a certificate the proxy verified, or empty
};

struct client_placement {
  const client_rule* rule = nullptr;  // the first rule that matches; nullptr when none does
  std::vector<std::string> folder;    // below the root, with the client's values filled in
  std::string folder_text;            // the same joined with '/' and escaped, for lines
  std::string fault;                  // why the rule's folder cannot be used; empty when it can
};

// The folder of `client`: the first rule that matches it, its folder filled in. A value put in
// for {addr} or {cert} must be a safe single folder name of plain text (see is_plain_text), else
// the fault says why.
client_placement place_client(const client_rules& rules, const client_identity& client);

// Whether `name` matches `pattern`, in which * stands for any run of characters, ? for one
// character (of UTF-8), and every other byte for itself.
bool name_matches(std::string_view pattern, std::string_view name);
