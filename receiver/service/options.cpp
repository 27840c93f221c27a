#include "receiver/service/options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <utility>

#include "receiver/service/clients.h"
#include "receiver/service/config_file.h"

const char* const USAGE =
    "Usage: kelt-recv [OPTION]...\n"
    "Receive the files that kelt uploads and store them below a root directory.\n"
    "\n"
    "  -l, --listen ADDR          IPv4 address to listen on (default 127.0.0.1)\n"
    "  -p, --port N               TCP port, 0 for any free one (default 9000)\n"
    "  -r, --root DIR             where received files are stored, created if missing\n"
    "                             (default ./received)\n"
    "  -m, --max-clients N        clients served at once; one more is closed at once\n"
    "                             (default 1024)\n"
    "  -t, --idle-timeout SECONDS drop a client silent, or making no progress, this\n"
    "                             long (default 30)\n"
    "  -c, --codepage N           the clients' OEM code page (default 437; 65001 is UTF-8)\n"
    "      --sync                 flush each file, and its directory, to stable storage\n"
    "                             before the client is told it arrived\n"
    "      --max-file-size BYTES  refuse a file larger than this (default: no limit)\n"
    "      --min-free BYTES       refuse files while the root's file system has less free\n"
    "                             (default: no reserve)\n"
    "      --max-per-address N    connections at once from one client address; more are\n"
    "                             closed (default: no limit)\n"
    "  -a, --allow ADDR[/BITS]    serve only clients from these addresses; repeatable\n"
    "                             (default: every address that reaches the port)\n"
    "      --proxy-protocol ADDR[/BITS]\n"
    "                             connections from these proxies begin with a PROXY\n"
    "                             header (v1 or v2) naming the client; repeatable\n"
    "      --clients FILE         give each client a folder of its own below the root, by\n"
    "                             its address or its certificate (see kelt-recv(8))\n"
    "      --roster FILE          the clients expected, each with how often it uploads;\n"
    "                             one on it without a clean run that often is missing\n"
    "      --client-retention DAYS\n"
    "                             how long a client not seen stays in the record of\n"
    "                             clients (default 90)\n"
    "      --metrics [ADDR:]PORT  serve metrics (GET /metrics) and a status page (GET /)\n"
    "                             over HTTP; ADDR defaults to 127.0.0.1 (default: off)\n"
    "      --discard              accept and count everything, store nothing\n"
    "      --summary              print the request counts of each connection at its end\n"
    "                             (always on with --discard)\n"
    "      --drain-timeout SECONDS\n"
    "                             on SIGTERM, how long open connections may go on\n"
    "                             before they are ended (default 60)\n"
    "      --log-format text|json\n"
    "                             the lines as prose (default) or as one JSON object\n"
    "                             a line, for a log shipper\n"
    "      --config FILE          read the long options from FILE, as NAME = VALUE\n"
    "                             lines; options given here replace the file's\n"
    "      --check                read the settings and the files they name, print\n"
    "                             what would run (or the first error) and exit\n"
    "  -h, --help                 print this help and exit\n"
    "  -V, --version              print the version and exit\n"
    "\n"
    "BYTES may end in K, M, G or T (powers of 1024).\n"
    "\n"
    "The first line printed is \"listening on ADDR:PORT\" (with --metrics, \"metrics on\n"
    "ADDR:PORT\" follows), then the settings in effect; then one line per file stored,\n"
    "skipped, refused or discarded. SIGTERM stops taking connections and lets the\n"
    "open ones finish (a second SIGTERM, or SIGINT, ends them at once); SIGHUP reads\n"
    "the settings again for the connections that follow.\n";

const char* const REPORT_USAGE =
    "Usage: kelt-recv report [OPTION]...\n"
    "Print the clients table from the record of clients below the root, missing\n"
    "clients first; a receiver need not be running.\n"
    "\n"
    "  -r, --root DIR             the receiver's root (default ./received)\n"
    "      --config FILE          the receiver's settings file, for its root and roster\n"
    "      --roster FILE          the clients expected (default: the roster the\n"
    "                             receiver last ran with)\n"
    "  -h, --help                 print this help and exit\n"
    "\n"
    "The receiver's other options are taken and have no effect. Exit status: 0 when\n"
    "no client is missing, 1 when one is, 2 when the record cannot be read.\n";

namespace {

enum long_only {
  DISCARD = 256,
  SUMMARY,
  SYNC,
  MAX_FILE_SIZE,
  MIN_FREE,
  MAX_PER_ADDRESS,
  PROXY_PROTOCOL,
  CLIENTS,
  ROSTER,
  CLIENT_RETENTION,
  METRICS,
  DRAIN_TIMEOUT,
  LOG_FORMAT,
  CONFIG,
  CHECK
};

const option LONG_OPTIONS[] = {
    {"listen", required_argument, nullptr, 'l'},
    {"port", required_argument, nullptr, 'p'},
    {"root", required_argument, nullptr, 'r'},
    {"max-clients", required_argument, nullptr, 'm'},
    {"idle-timeout", required_argument, nullptr, 't'},
    {"codepage", required_argument, nullptr, 'c'},
    {"sync", no_argument, nullptr, SYNC},
    {"max-file-size", required_argument, nullptr, MAX_FILE_SIZE},
    {"min-free", required_argument, nullptr, MIN_FREE},
    {"max-per-address", required_argument, nullptr, MAX_PER_ADDRESS},
    {"allow", required_argument, nullptr, 'a'},
    {"proxy-protocol", required_argument, nullptr, PROXY_PROTOCOL},
    {"clients", required_argument, nullptr, CLIENTS},
    {"roster", required_argument, nullptr, ROSTER},
    {"client-retention", required_argument, nullptr, CLIENT_RETENTION},
    {"metrics", required_argument, nullptr, METRICS},
    {"discard", no_argument, nullptr, DISCARD},
    {"summary", no_argument, nullptr, SUMMARY},
    {"drain-timeout", required_argument, nullptr, DRAIN_TIMEOUT},
    {"log-format", required_argument, nullptr, LOG_FORMAT},
    {"config", required_argument, nullptr, CONFIG},
    {"check", no_argument, nullptr, CHECK},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// A plain decimal number from `low` to `high`: no sign, no blanks, nothing after the digits.
bool parse_number(const char* text, long low, long high, long& value) {
  const char* end = text + std::char_traits<char>::length(text);
  // The first character is tested by hand because from_chars() accepts a leading minus for a
  // signed type, so "-0" would otherwise pass as 0.
  if (text == end || *text < '0' || *text > '9') return false;
  auto [stop, error] = std::from_chars(text, end, value);
  // A number too long for the type comes back as an error from from_chars(), and trailing text
  // leaves `stop` short of the end, so "80x" fails. `value` may have been written even when the
  // result is false.
  return error == std::errc() && stop == end && value >= low && value <= high;
}

// A byte count: decimal digits, optionally followed by K, M, G or T (powers of 1024).
bool parse_bytes(const char* text, std::uint64_t& value) {
  const char* end = text + std::char_traits<char>::length(text);
  if (text == end || *text < '0' || *text > '9') return false;
  auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc()) return false;
  // No suffix: the number is the byte count itself. Zero is accepted here, and a caller that
  // cannot use it has to refuse it.
  if (stop == end) return true;
  // Exactly one character may follow the digits, so "10KB" and "10 K" fail.
  if (stop + 1 != end) return false;
  int shift = 0;
  switch (*stop) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    case 'T':
      shift = 40;
      break;
    default:
      return false;
  }
  // Tests for overflow before shifting, as the shift would silently drop the high bits: with T the
  // limit is 2^64 / 2^40 - 1, so 16777215T passes and 16777216T is refused.
  if (value > (UINT64_MAX >> shift)) return false;
  value <<= shift;
  return true;
}

// Zero is how the byte limits are stored when they are off, so it is shown as the word `none`
// instead of a number.
std::string bytes_or(std::uint64_t value, const char* none) {
  return value == 0 ? std::string(none) : std::to_string(value);
}

options_result failure(std::string error) {
  options_result result;
  result.action = options_action::fail;
  result.error = "kelt-recv: " + std::move(error);
  return result;
}

bool is_repeatable(int code) { return code == 'a' || code == PROXY_PROTOCOL; }

// The option of the settings file called `name`: every long option but those of the command
// line alone.
const option* file_option(const std::string& name) {
  for (const option* entry = LONG_OPTIONS; entry->name != nullptr; ++entry)
    if (name == entry->name && entry->val != CONFIG && entry->val != CHECK && entry->val != 'h' &&
        entry->val != 'V')
      return entry;
  return nullptr;
}

// "not WHAT: 'VALUE'", the reason a value is refused.
std::string not_a(const char* what, const std::string& value) {
  return std::string("not ") + what + ": '" + value + "'";
}

std::string take_flag(const std::string& value, bool& flag) {
  if (value != "yes" && value != "no") return not_a("yes or no", value);
  flag = value == "yes";
  return {};
}

template <typename Number>
std::string take_number(const std::string& value, long low, long high, const char* what,
                        Number& into) {
  long number = 0;
  if (!parse_number(value.c_str(), low, high, number)) return not_a(what, value);
  into = static_cast<Number>(number);
  return {};
}

std::string take_bytes(const std::string& value, std::uint64_t low, const char* what,
                       std::uint64_t& into) {
  std::uint64_t bytes = 0;
  if (!parse_bytes(value.c_str(), bytes) || bytes < low) return not_a(what, value);
  into = bytes;
  return {};
}

std::string take_name(const std::string& value, const char* empty, std::string& into) {
  if (value.empty()) return empty;
  into = value;
  return {};
}

bool is_ipv4(const std::string& text) {
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string take_address(const std::string& value, std::string& into) {
  if (!is_ipv4(value)) return not_a("an IPv4 address", value);
  into = value;
  return {};
}

std::string take_block(const std::string& value, std::vector<address_block>& into) {
  address_block block;
  if (!parse_address_block(value, block)) return not_a("an IPv4 address or ADDR/BITS", value);
  into.push_back(block);
  return {};
}

// [ADDR:]PORT of the metrics endpoint.
std::string take_metrics(const std::string& value, receiver_options& options) {
  std::size_t colon = value.rfind(':');
  std::string address = colon == std::string::npos ? "127.0.0.1" : value.substr(0, colon);
  std::string port = colon == std::string::npos ? value : value.substr(colon + 1);
  long number = 0;
  if (!is_ipv4(address) || !parse_number(port.c_str(), 0, 65535, number))
    return not_a("[ADDR:]PORT with an IPv4 address", value);
  options.metrics = true;
  options.metrics_listen = address;
  options.metrics_port = static_cast<std::uint16_t>(number);
  return {};
}

// Sets the option `code` to `value` (a flag's value is "yes" or "no"). Empty when the value is
// well formed, else why it is not.
std::string apply(receiver_options& options, int code, const std::string& value) {
  switch (code) {
    case SYNC:
      return take_flag(value, options.sync);
    case DISCARD:
      return take_flag(value, options.discard);
    case SUMMARY:
      return take_flag(value, options.summary);
    case 'l':
      return take_address(value, options.listen);
    case 'p':
      return take_number(value, 0, 65535, "a port number", options.port);
    case 'r':
      return take_name(value, "empty directory name", options.root);
    case 'm':
      return take_number(value, 1, 100000, "a client count from 1 to 100000", options.max_clients);
    case 't':
      return take_number(value, 1, INT_MAX / 1000, "a number of seconds from 1",
                         options.idle_timeout);
    case 'c':
      return take_number(value, 1, 65535, "a code page number", options.codepage);
    case MAX_FILE_SIZE:
      return take_bytes(value, 1, "a byte count from 1", options.max_file_size);
    case MIN_FREE:
      return take_bytes(value, 0, "a byte count", options.min_free);
    case MAX_PER_ADDRESS:
      return take_number(value, 1, 100000, "a connection count from 1 to 100000",
                         options.max_per_address);
    case DRAIN_TIMEOUT:
      return take_number(value, 0, INT_MAX / 1000, "a number of seconds", options.drain_timeout);
    case 'a':
      return take_block(value, options.allow);
    case PROXY_PROTOCOL:
      return take_block(value, options.proxies);
    case CLIENTS:
      return take_name(value, "empty file name", options.clients_file);
    case ROSTER:
      return take_name(value, "empty file name", options.roster_file);
    case CLIENT_RETENTION:
      return take_number(value, 1, 36500, "a number of days from 1 to 36500",
                         options.client_retention);
    case METRICS:
      return take_metrics(value, options);
    case LOG_FORMAT:
      if (value != "text" && value != "json") return not_a("text or json", value);
      options.json_lines = value == "json";
      return {};
    default:
      return "not a setting";
  }
}

// The settings file's options, but those the command line names (`given`), which replace them.
std::string apply_file(receiver_options& options, const std::string& path,
                       const std::vector<int>& given) {
  std::string text;
  std::string error;
  if (!read_config_file(path, text, error)) return error;
  config_parse parsed = parse_config_text(text);
  if (!parsed.error.empty()) return path + ":" + parsed.error;
  std::vector<std::pair<int, int>> seen;  // option code, first line
  for (const config_entry& entry : parsed.entries) {
    const std::string where = path + ":" + std::to_string(entry.line) + ": ";
    const option* known = file_option(entry.name);
    if (known == nullptr) return where + "unknown setting '" + entry.name + "'";
    const int code = known->val;
    if (!is_repeatable(code)) {
      for (auto [earlier, line] : seen)
        if (earlier == code)
          return where + entry.name + ": given again (first on line " + std::to_string(line) + ")";
      seen.emplace_back(code, entry.line);
    }
    if (std::find(given.begin(), given.end(), code) != given.end()) {
      if (std::find(options.overridden.begin(), options.overridden.end(), entry.name) ==
          options.overridden.end())
        options.overridden.push_back(entry.name);
      continue;
    }
    if (std::string why = apply(options, code, entry.value); !why.empty())
      return where + entry.name + ": " + why;
  }
  return {};
}

// An option of the command line, as given.
struct given_option {
  int code;
  std::string name;  // as given, for messages
  std::string value;
};

// Reads the command line into `given`, in its order, but for --config and --check, which are
// taken at once. The action is help, version or fail when the reading ends there.
options_result read_command_line(int argc, char** argv, std::vector<given_option>& given) {
  options_result result;
  opterr = 0;  // the messages are ours, one line each
  optind = 0;  // a fresh scan, also on a second call
  for (;;) {
    int index = -1;
    int option = getopt_long(argc, argv, ":l:p:r:m:t:c:a:hV", LONG_OPTIONS, &index);
    if (option == -1) break;
    std::string value = optarg != nullptr ? optarg : "yes";
    std::string name =
        index >= 0 ? std::string("--") + LONG_OPTIONS[index].name : std::string("-") + char(option);
    switch (option) {
      case 'h':
        result.action = options_action::help;
        return result;
      case 'V':
        result.action = options_action::version;
        return result;
      case CONFIG:
        if (value.empty()) return failure(name + ": empty file name");
        result.options.config = value;
        break;
      case CHECK:
        result.action = options_action::check;
        break;
      case ':':
        return failure(std::string("option ") + argv[optind - 1] + " needs a value");
      case '?':
        if (optopt != 0 && optopt < 256)
          return failure(std::string("unknown option -") + char(optopt));
        return failure(std::string("unknown option ") + argv[optind - 1]);
      default:
        given.push_back({option, std::move(name), std::move(value)});
    }
  }
  if (optind < argc) return failure(std::string("unexpected argument '") + argv[optind] + "'");
  return result;
}

// Sets the options the command line gives, over the settings file's: a repeatable option on the
// command line replaces all of the file's values. Empty, else why an option is refused.
std::string apply_given(receiver_options& options, const std::vector<given_option>& given) {
  bool allow_reset = false;
  bool proxies_reset = false;
  for (const given_option& entry : given) {
    if (entry.code == 'a' && !std::exchange(allow_reset, true)) options.allow.clear();
    if (entry.code == PROXY_PROTOCOL && !std::exchange(proxies_reset, true))
      options.proxies.clear();
    if (std::string why = apply(options, entry.code, entry.value); !why.empty())
      return entry.name + ": " + why;
  }
  return {};
}

}  // namespace

std::string settings_line(const receiver_options& options) {
  auto blocks = [](const std::vector<address_block>& list) {
    std::string text;
    for (const address_block& block : list) {
      if (!text.empty()) text += ',';
      text += address_block_text(block);
    }
    return text;
  };
  std::string allow = blocks(options.allow);
  std::string proxies = blocks(options.proxies);
  std::string overridden;
  for (const std::string& name : options.overridden)
    overridden += (overridden.empty() ? "" : ",") + name;
  return "settings: root=" + options.root + " max-clients=" + std::to_string(options.max_clients) +
         " idle-timeout=" + std::to_string(options.idle_timeout) +
         "s drain-timeout=" + std::to_string(options.drain_timeout) +
         "s codepage=" + std::to_string(options.codepage) +
         " sync=" + (options.sync ? "on" : "off") +
         " max-file-size=" + bytes_or(options.max_file_size, "none") +
         " min-free=" + bytes_or(options.min_free, "none") + " max-per-address=" +
         (options.max_per_address == 0 ? std::string("none")
                                       : std::to_string(options.max_per_address)) +
         " allow=" + (allow.empty() ? std::string("any") : allow) +
         (proxies.empty() ? "" : " proxy-protocol=" + proxies) +
         (options.clients_file.empty() ? "" : " clients=" + options.clients_file) +
         (options.roster_file.empty() ? "" : " roster=" + options.roster_file) +
         (options.client_retention == receiver_options{}.client_retention
              ? ""
              : " client-retention=" + std::to_string(options.client_retention) + "d") +
         (options.metrics
              ? " metrics=" + options.metrics_listen + ":" + std::to_string(options.metrics_port)
              : "") +
         (options.discard ? " discard=on" : "") + (options.json_lines ? " log-format=json" : "") +
         (options.config.empty() ? "" : " config=" + options.config) +
         (options.overridden.empty() ? "" : " command-line-overrides=" + overridden);
}

options_result parse_options(int argc, char** argv) {
  std::vector<given_option> given;
  options_result result = read_command_line(argc, argv, given);
  if (result.action != options_action::run && result.action != options_action::check) return result;
  receiver_options& options = result.options;
  if (!options.config.empty()) {
    std::vector<int> named;
    for (const given_option& entry : given) named.push_back(entry.code);
    if (std::string error = apply_file(options, options.config, named); !error.empty())
      return failure(error);
  }
  if (std::string error = apply_given(options, given); !error.empty()) return failure(error);
  // The files the options name are loaded with them, so that a reload reads them again too.
  if (!options.clients_file.empty()) {
    auto rules = std::make_shared<client_rules>();
    std::string error;
    if (!load_client_rules(options.clients_file, *rules, error)) return failure(error);
    options.clients = std::move(rules);
  }
  if (!options.roster_file.empty()) {
    auto roster = std::make_shared<client_roster>();
    std::string error;
    if (!load_roster(options.roster_file, *roster, error)) return failure(error);
    options.roster = std::move(roster);
  }
  return result;
}
