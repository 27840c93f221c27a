/*
 * Turns the command line into a receiver_options, or into an action that ends the program: help,
 * version or a one-line error. parse_options walks the arguments with getopt_long, and the first
 * bad value, or the first request for help or the version, ends the scan. Numbers go through
 * parse_number, whose bounds make the later narrowing casts lossless. The scan uses getopt's
 * global variables, so two threads must not parse at once.
 */
#include "receiver/options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <charconv>
#include <climits>

// The defaults named here repeat the initial values in receiver_options; change both together. The
// extern declaration in the header is what gives this const pointer external linkage.
const char* const USAGE =
    "Usage: kelt-recv [OPTION]...\n"
    "Receive the files that kelt uploads and store them below a root directory.\n"
    "\n"
    "  -l, --listen ADDR          IPv4 address to listen on (default 127.0.0.1)\n"
    "  -p, --port N               TCP port, 0 for any free one (default 9000)\n"
    "  -r, --root DIR             where received files are stored, created if missing\n"
    "                             (default ./received)\n"
    "  -m, --max-clients N        clients served at once; more wait (default 64)\n"
    "  -t, --idle-timeout SECONDS drop a client silent this long (default 30)\n"
    "  -c, --codepage N           the clients' OEM code page (default 437; 65001 is UTF-8)\n"
    "      --discard              accept and count everything, store nothing\n"
    "      --summary              print the request counts of each connection at its end\n"
    "                             (always on with --discard)\n"
    "  -h, --help                 print this help and exit\n"
    "  -V, --version              print the version and exit\n"
    "\n"
    "The first line printed is \"listening on ADDR:PORT\"; then one line per file stored,\n"
    "skipped, refused or discarded. SIGINT or SIGTERM stops the receiver.\n";

namespace {

// Options without a short letter start above every char value, so they cannot collide with a
// letter in the switch.
enum long_only { DISCARD = 256, SUMMARY };

// The last field is what getopt_long returns, so a long option and its letter share one case. The
// zero entry ends the table.
const option LONG_OPTIONS[] = {
    {"listen", required_argument, nullptr, 'l'},
    {"port", required_argument, nullptr, 'p'},
    {"root", required_argument, nullptr, 'r'},
    {"max-clients", required_argument, nullptr, 'm'},
    {"idle-timeout", required_argument, nullptr, 't'},
    {"codepage", required_argument, nullptr, 'c'},
    {"discard", no_argument, nullptr, DISCARD},
    {"summary", no_argument, nullptr, SUMMARY},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// A plain decimal number from `low` to `high`: no sign, no blanks, nothing after the digits.
bool parse_number(const char* text, long low, long high, long& value) {
  const char* end = text + std::char_traits<char>::length(text);
  // from_chars would take a leading minus, so the first character must be a digit; this also
  // refuses an empty string.
  if (text == end || *text < '0' || *text > '9') return false;
  auto [stop, error] = std::from_chars(text, end, value);
  // A number too big for long sets error, and "80x" stops before the end. The value may be written
  // even when the answer is false, as with 70000 for a port.
  return error == std::errc() && stop == end && value >= low && value <= high;
}

// Starts from a fresh result, so options already read are not passed on with an error.
options_result failure(std::string error) {
  options_result result;
  result.action = options_action::fail;
  result.error = "kelt-recv: " + std::move(error);
  return result;
}

}  // namespace

options_result parse_options(int argc, char** argv) {
  options_result result;
  receiver_options& options = result.options;
  opterr = 0;  // the messages are ours, one line each
  optind = 0;  // a fresh scan, also on a second call
  for (;;) {
    // getopt_long sets the index for long options and leaves it alone for short ones, so it must
    // be reset on each round.
    int index = -1;
    // The leading colon makes a missing value come back as ':' instead of '?', which gives it a
    // message of its own.
    int option = getopt_long(argc, argv, ":l:p:r:m:t:c:hV", LONG_OPTIONS, &index);
    if (option == -1) break;
    const std::string value = optarg != nullptr ? optarg : "";
    // Taken from the table, so an abbreviated "--por" is reported as "--port".
    const std::string name =
        index >= 0 ? std::string("--") + LONG_OPTIONS[index].name : std::string("-") + char(option);
    long number = 0;
    switch (option) {
      case 'l': {
        in_addr address;
        // Accepts four decimal parts, so "localhost" and "127.1" fail. The parsed address is
        // dropped and the text is kept.
        if (inet_pton(AF_INET, optarg, &address) != 1)
          return failure(name + ": not an IPv4 address: '" + value + "'");
        options.listen = value;
        break;
      }
      case 'p':
        if (!parse_number(optarg, 0, 65535, number))
          return failure(name + ": not a port number: '" + value + "'");
        options.port = static_cast<std::uint16_t>(number);
        break;
      case 'r':
        if (value.empty()) return failure(name + ": empty directory name");
        options.root = value;
        break;
      case 'm':
        if (!parse_number(optarg, 1, 100000, number))
          return failure(name + ": not a client count from 1 to 100000: '" + value + "'");
        options.max_clients = static_cast<int>(number);
        break;
      case 't':
        // The upper bound lets the time-out be held in milliseconds in an int: 2147483 seconds are
        // 2147483000 ms, just below INT_MAX.
        if (!parse_number(optarg, 1, INT_MAX / 1000, number))
          return failure(name + ": not a number of seconds from 1: '" + value + "'");
        options.idle_timeout = static_cast<int>(number);
        break;
      case 'c':
        if (!parse_number(optarg, 1, 65535, number))
          return failure(name + ": not a code page number: '" + value + "'");
        options.codepage = static_cast<int>(number);
        break;
      case DISCARD:
        options.discard = true;
        break;
      case SUMMARY:
        options.summary = true;
        break;
      // Later arguments are not looked at: "-h -p x" prints the help, while "-p x -h" fails on the
      // port.
      case 'h':
        result.action = options_action::help;
        return result;
      case 'V':
        result.action = options_action::version;
        return result;
      case ':':
        // The option lacking its value was the last argument, and optind has already moved past
        // it.
        return failure(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        // optopt holds the letter of an unknown short option but is 0 for an unknown long one,
        // which is then quoted from argv.
        if (optopt != 0 && optopt < 256)
          return failure(std::string("unknown option -") + char(optopt));
        return failure(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // GNU getopt moves plain arguments behind the options, so a stray one is found here wherever it
  // stood.
  if (optind < argc) return failure(std::string("unexpected argument '") + argv[optind] + "'");
  return result;
}
