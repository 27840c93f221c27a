// The roster's form, when a client is missing, and the clients table as JSON and as metrics
// whatever bytes a client's name holds.
#include "receiver/view/clients_table.h"

#include <gtest/gtest.h>

#include <regex>

#include "receiver/base/text.h"
#include "receiver/service/client_record.h"
#include "receiver/service/roster.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

// One text mixes the accepted forms, then each bad text must fail with its exact message. The
// roster and error variables are shared by all the parses, so each call starts from what the one
// before left.
TEST(Roster, TakesNamesWithTheirPeriodsAndRefusesWhatItCannotRead) {
  client_roster roster;
  std::string error;
  // The input starts with a UTF-8 byte order mark and has leading spaces, a tab as separator, a
  // comment after a period and an empty line. None of these may end up in a name or count as a
  // client.
  ASSERT_TRUE(
      parse_roster("\xEF\xBB\xBFshop-01\n  shop-02\t12h # the cellar\n# none\n\n"
                   "10.1.0.9 weekly\nbranch/10.2.0.7 2d\nhq 90m\nold 1w\nnight hourly\n",
                   "roster", roster, error))
      << error;
  // Periods are held in seconds: 12h is 12 * 3600 = 43200 and 90m is 90 * 60 = 5400. A name with
  // no period, as shop-01, gets a day.
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"shop-01", 86400}, {"shop-02", 43200}, {"10.1.0.9", 604800}, {"branch/10.2.0.7", 172800},
      {"hq", 5400},       {"old", 604800},    {"night", 3600}};
  ASSERT_EQ(roster.clients.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(roster.clients[i].name, expected[i].first);
    EXPECT_EQ(roster.clients[i].period, expected[i].second) << expected[i].first;
  }
  // A roster of comments alone is valid. As the variable still held seven clients, the empty list
  // also shows that a parse replaces the roster instead of adding to it.
  EXPECT_TRUE(parse_roster("# nobody yet\n", "roster", roster, error));
  EXPECT_TRUE(roster.clients.empty());

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"a 1d extra\n", "roster:1: a client is: NAME [PERIOD]"},
      {"a\nb 0d\n",
       "roster:2: '0d' is not a period: a number and m, h, d or w, or hourly, daily, weekly"},
      {"a -1d\n",
       "roster:1: '-1d' is not a period: a number and m, h, d or w, or hourly, daily, weekly"},
      {"a 1y\n",
       "roster:1: '1y' is not a period: a number and m, h, d or w, or hourly, daily, weekly"},
      {"a d\n",
       "roster:1: 'd' is not a period: a number and m, h, d or w, or hourly, daily, weekly"},
      {"a 99999999999999999999d\n",
       "roster:1: '99999999999999999999d' is not a period: a number and m, h, d or w, or hourly, "
       "daily, weekly"},
      {"a 3651d\n",
       "roster:1: '3651d' is not a period: a number and m, h, d or w, or hourly, daily, weekly"},
      {"shop\n\nshop 2h\n", "roster:3: shop is on the roster already (line 1)"},
      {"bad\x01name\n", "roster:1: the name is not plain UTF-8 text"},
      {"\xff\xfe\n", "roster:1: the name is not plain UTF-8 text"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(parse_roster(c.text, "roster", roster, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

// The clean run doubles as the last connection; a time of 0 means there was none. The missing flag
// is left for mark_missing to set.
client_row row(const std::string& name, std::time_t clean, bool expected, std::int64_t period) {
  client_row r;
  r.name = name;
  r.last_clean_run = clean;
  r.last_connection = clean;
  r.expected = expected;
  r.period = period;
  return r;
}

// Missing: on the roster, and its last clean run older than its period or none; first in the
// table, then every client by name.
TEST(ClientsTable, AClientOnTheRosterIsMissingOnceItsPeriodHasPassed) {
  // A fixed time makes each age exact to the second, which the one-second difference between the
  // first two rows depends on.
  const std::time_t now = 1'800'000'000;
  std::vector<client_row> rows = {
      row("b-just-in-time", now - 3600, true, 3600),  // exactly one period ago
      row("a-late", now - 3601, true, 3600),
      row("c-never", 0, true, 86400),
      row("d-seen-long-ago", now - 10 * 86400, false, 0),  // not on the roster
      row("e-recent", now - 10, true, 86400),
  };
  // This sets the flags and also reorders the rows in place. An age of 3600 s against a period of
  // 3600 s is still in time, 3601 s is not.
  mark_missing(rows, now);
  std::vector<std::string> order;
  for (const client_row& r : rows) order.push_back(r.name + (r.missing ? " missing" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"a-late missing", "c-never missing", "b-just-in-time",
                                             "d-seen-long-ago", "e-recent"}));
}

// Names with quotes, backslashes, controls, a line break, invisible and bidirectional
// characters and bytes of no character: /clients.json still parses, with each name as every
// line shows it, and every metrics line is one sample with one well-formed label.
TEST(ClientsTable, JsonAndMetricsHoldAnyNameWhole) {
  // The name with a zero byte is given its length, 8, because a plain literal would end at that
  // byte.
  const std::vector<std::string> names = {
      "plain",           "quote\"d",     "back\\slash", std::string("nul\0byte", 8),
      "line\nbreak",     "tab\tand\x7f", "\xff\xfe",    "bidi\u202Eevil",
      "zero\u200Bwidth", "caf\xc3\xa9",  "</td><b>x"};
  std::vector<client_row> rows;
  for (const std::string& name : names) {
    client_row r = row(name, 1'800'000'000, true, 86400);
    // The name goes into the failure reason as well, unescaped, so the JSON writer has to escape
    // it in both fields.
    r.last_failure = 1'800'000'100;
    r.failure = "refused " + name;
    rows.push_back(r);
  }
  temp_dir scratch;
  write_file(scratch.path() / "clients.json", clients_json(rows));
  // With -r, jq prints the decoded strings, three lines for each client, so a line break left in a
  // name would shift the output.
  program_result parsed =
      run_program({"jq", "-r", ".clients[] | .client, .last_clean_run, .last_failure.reason",
                   (scratch.path() / "clients.json").string()});
  ASSERT_EQ(parsed.status, 0) << parsed.errors << clients_json(rows);
  std::string expected;
  for (const std::string& name : names)
    expected += printable(name, false, std::string::npos) + "\n2027-01-15T08:00:00Z\nrefused " +
                printable(name, false, std::string::npos) + "\n";
  EXPECT_EQ(parsed.output, expected);

  const std::string metrics = clients_metrics(rows);
  // Inside the label a quote, backslash or line break may appear only in its escaped form; a bare
  // quote would end the label early and fail the match.
  static const std::regex sample(
      R"(^kelt_recv_client_[a-z_]+\{client="(?:[^"\\\n]|\\["\\n])*"\} -?\d+$)");
  std::size_t samples = 0;
  // Each step starts after the newline just found, so the walk relies on the metrics text ending
  // with one.
  for (std::size_t start = 0, end; start < metrics.size(); start = end + 1) {
    end = metrics.find('\n', start);
    std::string line = metrics.substr(start, end - start);
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    EXPECT_TRUE(std::regex_match(line, sample)) << line;
    ++samples;
  }
  // Eleven names give 44 samples. The count catches a client left out, which the match on each
  // line cannot.
  EXPECT_EQ(samples, 4 * names.size()) << "four samples for each client on the roster";
  EXPECT_EQ(clients_json({}), "{\"clients\": []}\n");
}

}  // namespace
