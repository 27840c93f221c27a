/*
 * Checks the receiver's counters and the two ways they are shown, the metrics text and the HTML
 * status page, from the inside out. First a session is driven with parsed requests and the totals
 * before and after are compared. Then a snapshot filled by hand is rendered, so that the expected
 * numbers are known exactly, and HTTP heads and responses are checked without a socket. The last
 * tests start a real receiver, upload to its main port and scrape its metrics port. The counters
 * belong to the whole process, so the session tests look at differences, while each started
 * receiver begins at zero.
 */
#include "receiver/view/metrics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "receiver/conversation/session.h"
#include "receiver/view/metrics_server.h"
#include "stored_files.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/receiver_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"
#include "time_zone.h"

namespace {

// --- What a session counts -------------------------------------------------------------------

struct step {
  // One request; the test loop derives the length in its header from the payload.
  std::int32_t code;
  std::string payload;
};

// One conversation and the counters it should move. Any counter not named in counts, apart from
// requests and durations, has to stay where it was.
struct counting_case {
  const char* what;
  std::vector<step> steps;
  // Every count that must move, and by how much, but the requests: each step counts once under
  // its type.
  std::map<std::size_t, std::uint64_t> counts;
  // Zero sets no limit: the first case stores 3000 bytes with it.
  std::uint64_t max_file_size = 0;
};

// A complete upload in protocol order. The announced size is that of the content, sent in a single
// data request, so the file is whole when the end arrives.
std::vector<step> file_steps(const std::string& name, const std::string& content) {
  return {{PKT_NAME, name_payload(name)},
          {PKT_INFO, info_payload(content.size())},
          {PKT_DATA, content},
          {PKT_END, ""}};
}

// The counters for one kind of outcome lie side by side, in the order of its enum, so a reason's
// index is the first index plus the reason's value. The next two functions rely on the same
// layout.
constexpr std::size_t refused(file_refusal why) { return stat_index::REFUSED + std::size_t(why); }
constexpr std::size_t discarded(file_discard why) {
  return stat_index::DISCARDED + std::size_t(why);
}
// Any code other than the four known ones is counted as unknown.
constexpr std::size_t requests(std::int32_t code) {
  request_type type = code == PKT_NAME   ? request_type::name
                      : code == PKT_INFO ? request_type::info
                      : code == PKT_DATA ? request_type::data
                      : code == PKT_END  ? request_type::end
                                         : request_type::unknown;
  return stat_index::REQUESTS + std::size_t(type);
}

// Each case is a whole conversation in a fresh root, followed by a comparison of the full array of
// totals. Looking at every index also catches an outcome counted under a second reason by mistake.
TEST(MetricsCounts, EachOutcomeOfAFileIsCountedOnceUnderItsReason) {
  time_zone utc("UTC0");
  const std::string content(3000, 'k');
  // The second round repeats name, size and content, so the file is skipped. Its bytes still came
  // over the wire: 3000 are stored but 6000 received.
  std::vector<step> stored_twice = file_steps("a.txt", content);
  for (const step& again : file_steps("a.txt", content)) stored_twice.push_back(again);
  // Data without a preceding info request, which breaks the protocol.
  std::vector<step> out_of_order = {{PKT_NAME, name_payload("b.txt")}, {PKT_DATA, "x"}};

  // Received bytes move even when nothing is kept: the file over the limit of 1000 still adds
  // 3000, and the incomplete one its 3. A file that was wanted but ended before any data counts as
  // withdrawn, not as discarded.
  const counting_case cases[] = {
      {"stored, then skipped when sent again",
       stored_twice,
       {{stat_index::STORED, 1},
        {stat_index::SKIPPED, 1},
        {stat_index::STORED_BYTES, 3000},
        {stat_index::RECEIVED_BYTES, 6000},
        {stat_index::SIZE_BUCKETS + 1, 1}}},  // 1 KiB < 3000 bytes <= 16 KiB
      {"over the size limit",
       file_steps("big.txt", content),
       {{refused(file_refusal::size_limit), 1}, {stat_index::RECEIVED_BYTES, 3000}},
       1000},
      {"a name that leaves the root",
       file_steps("..\\up.txt", "u"),
       {{refused(file_refusal::name), 1}, {stat_index::RECEIVED_BYTES, 1}}},
      {"fewer bytes than announced",
       {{PKT_NAME, name_payload("short.txt")},
        {PKT_INFO, info_payload(10)},
        {PKT_DATA, "abc"},
        {PKT_END, ""}},
       {{discarded(file_discard::incomplete), 1}, {stat_index::RECEIVED_BYTES, 3}}},
      {"ended without size and time",
       {{PKT_NAME, name_payload("bare.txt")}, {PKT_END, ""}},
       {{discarded(file_discard::no_size_and_time), 1}}},
      {"wanted, then ended without data",
       {{PKT_NAME, name_payload("later.txt")}, {PKT_INFO, info_payload(10)}, {PKT_END, ""}},
       {{stat_index::WITHDRAWN, 1}}},
      {"data before its size",
       out_of_order,
       {{refused(file_refusal::protocol), 1}, {stat_index::RECEIVED_BYTES, 1}}},
      {"cut off in the middle",
       {{PKT_NAME, name_payload("cut.txt")}, {PKT_INFO, info_payload(10)}, {PKT_DATA, "abc"}},
       {{discarded(file_discard::client_silent), 1}, {stat_index::RECEIVED_BYTES, 3}}},
  };
  for (const counting_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case keeps a file stored by one from turning an upload in another
    // into a skip.
    temp_dir scratch;
    int root_fd = open_root((scratch.path() / "root").string());
    ASSERT_GE(root_fd, 0);
    oem_decoder decoder(437);
    receiver_context context{decoder, {}, false, c.max_file_size};
    // The store was left at its defaults above, so the root has to be set before the session uses
    // the context.
    context.store.root_fd = root_fd;

    // Totals add up over the cases and over other tests in this process, so their absolute values
    // say nothing here.
    const stat_totals before = take_metrics_snapshot().totals;
    {
      // The inner block ends the session, and then the board it refers to, before the totals are
      // read again.
      connection_board board(1, "127.0.0.1:5000");
      session conversation(context, board);
      for (const step& s : c.steps) {
        request_header header{s.code, static_cast<std::uint32_t>(s.payload.size())};
        request_result parsed = parse_request(
            header, {reinterpret_cast<const unsigned char*>(s.payload.data()), s.payload.size()});
        // The cases test the order and the outcome of requests, so each single request has to
        // parse; a fault would mean the case itself is malformed.
        ASSERT_EQ(parsed.fault, nullptr);
        conversation.handle(parsed.req);
      }
      // Closing happens in each case, also after a finished file. The reason given here is counted
      // only when a file is still open, as in the case cut off in the middle; the others expect no
      // client_silent.
      conversation.close("client silent too long", file_discard::client_silent);
    }
    const stat_totals after = take_metrics_snapshot().totals;
    std::map<std::size_t, std::uint64_t> expected = c.counts;
    // Adds the requests to the expected counts: the file sent twice has eight steps, so name,
    // info, data and end each go up by 2.
    for (const step& s : c.steps) ++expected[requests(s.code)];
    // How long a file took decides its duration bucket: on a busy machine even a small file
    // can take more than the first bucket's millisecond, so only their sum is certain.
    std::uint64_t durations = 0;
    for (std::size_t i = 0; i < stat_index::COUNT; ++i) {
      if (i == stat_index::DURATION_MICROSECONDS) continue;  // a time, not a count
      // The duration buckets lie directly before the sum of microseconds, so this range covers
      // exactly them.
      if (i >= stat_index::DURATION_BUCKET_COUNTS && i < stat_index::DURATION_MICROSECONDS) {
        durations += after[i] - before[i];
        continue;
      }
      // The lookup by count keeps operator[] from adding an entry for each index that is not
      // expected to move.
      EXPECT_EQ(after[i] - before[i], expected.count(i) != 0 ? expected[i] : 0) << "count " << i;
    }
    // One duration per stored file: a skipped, refused or discarded one adds none. Where the case
    // names no stored file, operator[] yields 0.
    EXPECT_EQ(durations, expected[stat_index::STORED]);
    close(root_fd);
  }
}

// --- The exposition ---------------------------------------------------------------------------

metrics_snapshot sample_snapshot() {
  // Fixed values throughout, the clock included, so that the rendered text does not depend on when
  // or where the test runs.
  metrics_snapshot snapshot;
  // The 64 is shown as the limit of open connections, and 1 << 20 as the minimum of free bytes,
  // 1048576.
  snapshot.settings = {"settings: root=/srv/in", "1.2.3", 64, 1 << 20, -1};
  snapshot.started = 1700000000;
  snapshot.now = 1700000100;
  snapshot.accepted = 3;
  snapshot.refused[std::size_t(connection_refusal::allow_list)] = 2;
  snapshot.totals[stat_index::STORED] = 4;
  snapshot.totals[stat_index::STORED_BYTES] = 5 << 20;
  // Each slot holds its own files, not a running sum, and together they make the 4 stored: 1 + 2 +
  // 1. The slot at FILE_SIZE_BUCKETS.size(), one past the last bound, takes files larger than that
  // bound.
  snapshot.totals[stat_index::SIZE_BUCKETS + 0] = 1;
  snapshot.totals[stat_index::SIZE_BUCKETS + 3] = 2;
  snapshot.totals[stat_index::SIZE_BUCKETS + FILE_SIZE_BUCKETS.size()] = 1;
  snapshot.totals[stat_index::DURATION_BUCKET_COUNTS + 2] = 4;
  snapshot.totals[stat_index::DURATION_MICROSECONDS] = 250000;
  snapshot.totals[refused(file_refusal::free_space)] = 7;
  snapshot.connections.push_back({9, "127.0.0.1:40000", 1700000050, true, "in/a.bin", 100, 400});
  snapshot.free_bytes = 123456789;
  return snapshot;
}

// Reads the text as a scraper would, collecting types and samples, and then looks up single
// values. A malformed line, a family typed twice or a sample ahead of its TYPE line fails while
// reading.
TEST(MetricsText, EveryFamilyIsTypedAndEveryReasonShown) {
  std::string text = metrics_text(sample_snapshot());
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> samples;  // name{labels} -> value
  std::istringstream lines(text);
  std::string line;
  // A name, at most one label in braces, and a value without spaces. A sample with two labels
  // would not match.
  const std::regex sample_form(R"(^([a-z_]+)(\{[a-z_]+="[^"]*"\})? (\S+)$)");
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream fields(line.substr(7));
      std::string name, type;
      fields >> name >> type;
      EXPECT_TRUE(types.emplace(name, type).second) << "typed twice: " << name;
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) continue;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, sample_form)) << line;
    std::string name = match[1];
    // A histogram has one TYPE line but samples with three suffixes, so
    // kelt_recv_file_size_bytes_bucket has to be traced back to kelt_recv_file_size_bytes. The
    // suffix is dropped only if the shorter name has been typed, which leaves alone a family whose
    // own name ends that way.
    std::string family = name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string s = suffix;
      if (family.size() > s.size() && family.compare(family.size() - s.size(), s.size(), s) == 0 &&
          types.count(family.substr(0, family.size() - s.size())) != 0)
        family = family.substr(0, family.size() - s.size());
    }
    EXPECT_EQ(family.rfind("kelt_recv_", 0), 0u) << name;
    EXPECT_EQ(types.count(family), 1u) << "no TYPE before " << name;
    // Without labels the second group is empty and the key is the bare name.
    samples[name + std::string(match[2])] = match[3];
  }
  for (const auto& [name, type] : types) {
    if (type == "counter") {
      EXPECT_EQ(name.substr(name.size() - 6), "_total") << name;
    }
  }

  // A missing sample would read as an empty string, so comparing with "0" also proves that reasons
  // which never occurred are listed. A rate can then be computed from the first refusal on.
  EXPECT_EQ(samples["kelt_recv_connections_refused_total{reason=\"allow_list\"}"], "2");
  EXPECT_EQ(samples["kelt_recv_connections_refused_total{reason=\"over_capacity\"}"], "0");
  EXPECT_EQ(samples["kelt_recv_connections_refused_total{reason=\"no_rule\"}"], "0");
  EXPECT_EQ(samples["kelt_recv_connections_refused_total{reason=\"folder\"}"], "0");
  EXPECT_EQ(samples["kelt_recv_files_refused_total{reason=\"free_space\"}"], "7");
  // Walks the enum up to its count, so a reason added later is checked without a change here.
  for (std::size_t i = 0; i < std::size_t(file_discard::count); ++i)
    EXPECT_EQ(samples.count("kelt_recv_files_discarded_total{reason=\"" +
                            std::string(reason_label(file_discard(i))) + "\"}"),
              1u);
  // Both come from the single entry in connections, which also has a file; the 3 accepted
  // connections do not matter.
  EXPECT_EQ(samples["kelt_recv_connections_open"], "1");
  EXPECT_EQ(samples["kelt_recv_files_in_progress"], "1");
  EXPECT_EQ(samples["kelt_recv_min_free_bytes"], "1048576");
  EXPECT_EQ(samples["kelt_recv_build_info{version=\"1.2.3\"}"], "1");

  // Buckets are cumulative and end at +Inf with the count.
  EXPECT_EQ(samples["kelt_recv_file_size_bytes_bucket{le=\"1024\"}"], "1");
  // The running sum stays at 1 here, reaches 1 + 2 = 3 at 4194304, and gains the file beyond the
  // last bound only at +Inf, for 4.
  EXPECT_EQ(samples["kelt_recv_file_size_bytes_bucket{le=\"16384\"}"], "1");
  EXPECT_EQ(samples["kelt_recv_file_size_bytes_bucket{le=\"4194304\"}"], "3");
  EXPECT_EQ(samples["kelt_recv_file_size_bytes_bucket{le=\"17179869184\"}"], "3");
  EXPECT_EQ(samples["kelt_recv_file_size_bytes_bucket{le=\"+Inf\"}"], "4");
  EXPECT_EQ(samples["kelt_recv_file_size_bytes_count"], "4");
  EXPECT_EQ(samples["kelt_recv_file_size_bytes_sum"], "5242880");
  // The four durations sit in the third slot, so 0.1 s includes them and 0.01 s does not. Their
  // sum is kept in microseconds and shown in seconds: 250000 becomes 0.25.
  EXPECT_EQ(samples["kelt_recv_upload_duration_seconds_bucket{le=\"0.1\"}"], "4");
  EXPECT_EQ(samples["kelt_recv_upload_duration_seconds_bucket{le=\"0.01\"}"], "0");
  EXPECT_EQ(samples["kelt_recv_upload_duration_seconds_sum"], "0.25");
}

// File names and messages come from clients, so they must reach the page neither as markup nor as
// invisible or invalid characters.
TEST(StatusPage, ShowsConnectionsAndFilesWithClientTextEscaped) {
  metrics_snapshot snapshot = sample_snapshot();
  snapshot.connections[0].file = "<script>alert('x')</script>&\"\x01.txt";
  snapshot.recent.push_back({1700000090, "refused", "refused <b>x</b>: larger than the limit"});
  // A right-to-left override, a C1 control and a byte that is no UTF-8.
  snapshot.recent.push_back({1700000091, "stored", "stored a\u202Etxt.exe\u0085\xFF (1 bytes)"});
  std::string page = status_page_html(snapshot);
  // This holds for the page as a whole, so it must not contain a script of its own either.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  // Both escapes apply: the control byte turns into the visible \x01, and the characters special
  // to HTML into entities. The ampersand of an entity must not be escaped again, or &lt; would
  // show up as &amp;lt;.
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;\\x01.txt"),
            std::string::npos);
  EXPECT_NE(page.find("stored a\\u202Etxt.exe\\u0085\\xFF (1 bytes)"), std::string::npos);
  EXPECT_EQ(page.find("\u202E"), std::string::npos);
  EXPECT_EQ(page.find('\xFF'), std::string::npos);
  EXPECT_NE(page.find("refused &lt;b&gt;x&lt;/b&gt;: larger than the limit"), std::string::npos);
  EXPECT_NE(page.find("127.0.0.1:40000"), std::string::npos);
  EXPECT_NE(page.find("settings: root=/srv/in"), std::string::npos);
  EXPECT_NE(page.find("Connections open: 1 of 64"), std::string::npos);
  // Checked before the flags are set, so that the same texts found below are known to depend on
  // them.
  EXPECT_EQ(page.find("Draining"), std::string::npos);
  EXPECT_EQ(page.find("The last reload failed"), std::string::npos);

  snapshot.draining = true;
  snapshot.last_reload_failed = true;
  page = status_page_html(snapshot);
  EXPECT_NE(page.find("Draining: the port is closed"), std::string::npos);
  EXPECT_NE(page.find("The last reload failed"), std::string::npos);
}

TEST(StatusPage, ShowsEachConnectionsFolderWhenClientsHaveFoldersOfTheirOwn) {
  metrics_snapshot snapshot = sample_snapshot();
  // No connection has a folder yet, so the column is left out; a single one that has brings it in
  // for the whole table.
  EXPECT_EQ(status_page_html(snapshot).find("<th>folder</th>"), std::string::npos);
  snapshot.connections.push_back(snapshot.connections[0]);
  snapshot.connections[1].client = "10.1.2.3:4444 via 127.0.0.1:3000 as shop-<01>";
  snapshot.connections[1].folder = "shops/shop-<01>";
  std::string page = status_page_html(snapshot);
  EXPECT_NE(page.find("<th>client</th><th>folder</th>"), std::string::npos);
  EXPECT_NE(page.find("<td>10.1.2.3:4444 via 127.0.0.1:3000 as shop-&lt;01&gt;</td>"
                      "<td>shops/shop-&lt;01&gt;</td>"),
            std::string::npos);
  // The connection without a folder still gets an empty cell, which keeps its later cells under
  // the right headings.
  EXPECT_NE(page.find("<td>127.0.0.1:40000</td><td></td>"), std::string::npos);
}

// --- HTTP --------------------------------------------------------------------------------------

TEST(HttpHead, RequestsAreReadStrictly) {
  struct head_case {
    const char* head;
    int status;
    http_target target;
    bool head_only;
  };
  // The path must match exactly once the query is cut off, so /metrics/ is not found. Lines may
  // end in a bare newline, but the request line needs exactly three parts with single spaces
  // between them. Another HTTP major version gives 505, while a different protocol or none at all
  // gives 400.
  const head_case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, http_target::metrics, false},
      {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", 200, http_target::metrics, false},
      {"HEAD / HTTP/1.1\r\n\r\n", 200, http_target::status_page, true},
      {"GET / HTTP/1.1\n\n", 200, http_target::status_page, false},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", 404, http_target::not_found, false},
      {"GET /../etc/passwd HTTP/1.1\r\n\r\n", 404, http_target::not_found, false},
      {"POST /metrics HTTP/1.1\r\n\r\n", 405, http_target::not_found, false},
      {"DELETE / HTTP/1.1\r\n\r\n", 405, http_target::not_found, false},
      {"GET /metrics\r\n\r\n", 400, http_target::not_found, false},
      {"GET  /metrics HTTP/1.1\r\n\r\n", 400, http_target::not_found, false},
      {"GET metrics HTTP/1.1\r\n\r\n", 400, http_target::not_found, false},
      {"GET http://host/metrics HTTP/1.1\r\n\r\n", 400, http_target::not_found, false},
      {"GET /metrics HTTP/1.1 extra\r\n\r\n", 400, http_target::not_found, false},
      {"GET /metrics FTP/1.1\r\n\r\n", 400, http_target::not_found, false},
      {"GET /metrics HTTP/2.0\r\n\r\n", 505, http_target::not_found, false},
      {"\r\n\r\n", 400, http_target::not_found, false},
  };
  for (const head_case& c : cases) {
    SCOPED_TRACE(c.head);
    http_request request = parse_http_head(c.head);
    EXPECT_EQ(request.status, c.status);
    // For a rejected head just the status is compared; the other two columns then have no effect.
    if (c.status == 200) {
      EXPECT_EQ(request.target, c.target);
      EXPECT_EQ(request.head_only, c.head_only);
    }
  }
}

TEST(HttpResponse, ErrorsNameThemselvesAndHeadHasNoBody) {
  // A response needs nothing but the parsed request, so an error can be tested by setting its
  // status. HTTP asks that a 405 list the allowed methods.
  http_request not_allowed;
  not_allowed.status = 405;
  std::string response = http_response(not_allowed);
  EXPECT_EQ(response.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u);
  EXPECT_NE(response.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);

  http_request head = parse_http_head("HEAD / HTTP/1.1\r\n\r\n");
  std::string head_response = http_response(head);
  std::string get_response = http_response(parse_http_head("GET / HTTP/1.1\r\n\r\n"));
  std::size_t head_end = head_response.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // The blank line that ends the head is also the end of the response.
  EXPECT_EQ(head_end + 4, head_response.size());
  std::smatch length;
  ASSERT_TRUE(std::regex_search(get_response, length, std::regex("Content-Length: (\\d+)")));
  // The body is what follows the four bytes of the blank line, and its length must equal the
  // announced one.
  EXPECT_EQ(std::stoul(length[1]), get_response.size() - get_response.find("\r\n\r\n") - 4);
  EXPECT_NE(get_response.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
}

// --- The endpoint of a running receiver ---------------------------------------------------------

// Sends `request` and reads the answer to its end (at most `timeout_ms`).
std::string http_exchange(std::uint16_t port, const std::string& request, int timeout_ms = 5000) {
  raw_client client(port);
  // A failed connection or send gives an empty string, in which sample() finds nothing and returns
  // -1, so the caller's check fails with a clear value.
  if (!client.connected() || !client.send_bytes(request)) return {};
  return client.read_to_end(timeout_ms);
}

// The tests pass port 0, so the real port is known only from the startup output. The prefix is 21
// characters long, and the number follows it. A result of 0 means that no such line was printed.
std::uint16_t metrics_port(const receiver_process& receiver) {
  for (const std::string& line : receiver.startup_lines())
    if (line.rfind("metrics on 127.0.0.1:", 0) == 0)
      return static_cast<std::uint16_t>(std::stoi(line.substr(21)));
  return 0;
}

// The value of one sample in an exposition, or -1.
long sample(const std::string& text, const std::string& name) {
  // The newline and the space around the name make it match a whole sample, not a HELP line or a
  // longer name. The value starts after both of them, hence the + 2. Labels have to be part of the
  // name passed in.
  std::size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + name.size() + 2));
}

TEST(MetricsEndpoint, ShowsAFileInProgressAndCountsItWhenDone) {
  temp_dir scratch;
  receiver_process receiver({"--root", (scratch.path() / "root").string(), "--metrics", "0"});
  std::uint16_t port = metrics_port(receiver);
  ASSERT_NE(port, 0) << receiver.error_output();
  EXPECT_NE(receiver.settings_line().find(" metrics=127.0.0.1:" + std::to_string(port)),
            std::string::npos);

  raw_client client(receiver.port());
  // The client separates folders with a backslash, which the page shows as a slash; the tags in
  // the name test the escaping on a live page.
  ASSERT_EQ(client.exchange(PKT_NAME, name_payload("in\\<b>half</b>.bin")), REPLY_OK);
  ASSERT_EQ(client.exchange(PKT_INFO, info_payload(5000)), REPLY_OK);
  // Only 1200 of the 5000 announced bytes are sent, so the scrapes below find the file half done.
  // Waiting for the reply makes sure the receiver has handled them.
  ASSERT_EQ(client.exchange(PKT_DATA, std::string(1200, 'h')), REPLY_OK);

  std::string metrics = http_exchange(port, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(sample(metrics, "kelt_recv_connections_open"), 1) << metrics;
  EXPECT_EQ(sample(metrics, "kelt_recv_files_in_progress"), 1);
  // Received bytes grow with each data request, whereas the stored counters wait for the end of
  // the file.
  EXPECT_EQ(sample(metrics, "kelt_recv_received_bytes_total"), 1200);
  EXPECT_EQ(sample(metrics, "kelt_recv_files_stored_total"), 0);
  std::string page = http_exchange(port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(page.find("in/&lt;b&gt;half&lt;/b&gt;.bin"), std::string::npos) << page;
  EXPECT_NE(page.find(">1200<"), std::string::npos);
  EXPECT_NE(page.find(client.local_address()), std::string::npos);

  // 1200 + 3800 makes up the 5000 announced, so the end request completes the file.
  ASSERT_EQ(client.exchange(PKT_DATA, std::string(3800, 'h')), REPLY_OK);
  ASSERT_EQ(client.exchange(PKT_END, ""), REPLY_OK);
  metrics = http_exchange(port, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(sample(metrics, "kelt_recv_files_stored_total"), 1);
  EXPECT_EQ(sample(metrics, "kelt_recv_stored_bytes_total"), 5000);
  EXPECT_EQ(sample(metrics, "kelt_recv_files_in_progress"), 0);
  page = http_exchange(port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(page.find("stored in/&lt;b&gt;half&lt;/b&gt;.bin (5000 bytes) from " +
                      client.local_address()),
            std::string::npos);
}

// With UTF-8 names, what is no UTF-8 is refused, and a name with a right-to-left override is
// stored as sent but shown escaped, in its line and on the page, which stays UTF-8.
TEST(MetricsEndpoint, TextFromClientsIsCheckedAndShownEscaped) {
  temp_dir scratch;
  const std::filesystem::path root = scratch.path() / "root";
  receiver_process receiver({"--root", root.string(), "--codepage", "65001", "--metrics", "0"});
  std::uint16_t port = metrics_port(receiver);
  ASSERT_NE(port, 0) << receiver.error_output();
  raw_client client(receiver.port());
  // Three sequences that look like UTF-8 but are not: a code point above U+10FFFF, a five-byte
  // form, and a surrogate half. The expected line keeps the client's own backslash and then
  // escapes each bad byte, so two backslashes stand before xF4.
  struct {
    std::string name;
    std::string line;
  } refused[] = {
      {"in\\\xF4\x90\x80\x80", "refused in\\\\xF4\\x90\\x80\\x80: not valid in code page 65001"},
      {"in\\\xF8\x88\x80\x80\x80",
       "refused in\\\\xF8\\x88\\x80\\x80\\x80: not valid in code page 65001"},
      {"in\\\xED\xA0\x80", "refused in\\\\xED\\xA0\\x80: not valid in code page 65001"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(client.exchange(PKT_NAME, name_payload(r.name)), REPLY_FAIL);
    // A refused name does not end the connection: the end request is answered as usual, and the
    // next name goes over the same client.
    EXPECT_EQ(client.exchange(PKT_END, ""), REPLY_OK);
    EXPECT_EQ(without_client(receiver.next_line()), r.line);
  }
  ASSERT_TRUE(upload(client, "in\\invoice\u202Etxt.exe", "x"));
  EXPECT_EQ(without_client(receiver.next_line()), "stored in/invoice\\u202Etxt.exe (1 bytes)");
  // The file on disk has the real character in its name; the escape belongs to the output alone.
  EXPECT_EQ(read_file(root / "in/invoice\u202Etxt.exe"), "x");

  std::string page = http_exchange(port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(page.find("stored in/invoice\\u202Etxt.exe (1 bytes)"), std::string::npos) << page;
  EXPECT_NE(page.find("refused in\\\\xF4\\x90\\x80\\x80: not valid"), std::string::npos);
  EXPECT_EQ(page.find("\u202E"), std::string::npos);
  // These lead bytes were sent by the client, and finding one on the page would mean that it was
  // passed on raw.
  for (char byte : {'\xF4', '\xF8', '\xED'}) EXPECT_EQ(page.find(byte), std::string::npos);
}

TEST(MetricsEndpoint, AProxyWithoutAValidHeaderIsCountedAHealthCheckIsNot) {
  temp_dir scratch;
  // Connections from loopback are now treated as coming from a proxy and have to begin with a
  // PROXY header.
  receiver_process receiver({"--root", (scratch.path() / "root").string(), "--metrics", "0",
                             "--proxy-protocol", "127.0.0.1"});
  std::uint16_t port = metrics_port(receiver);
  ASSERT_NE(port, 0) << receiver.error_output();
  {
    raw_client check(receiver.port());  // connects and leaves without a byte
  }
  raw_client broken(receiver.port());
  // A complete line that is no PROXY header: the receiver closes the connection. Waiting for that
  // close also makes sure the refusal is over before the scrape.
  ASSERT_TRUE(broken.send_bytes("HELLO 127.0.0.9\r\n"));
  EXPECT_TRUE(broken.closed_by_peer());
  raw_client relayed(receiver.port());
  // After a valid header the same connection carries an ordinary upload.
  ASSERT_TRUE(relayed.send_bytes("PROXY TCP4 127.0.0.9 127.0.0.1 4000 9000\r\n"));
  ASSERT_TRUE(upload(relayed, "via.txt", "v"));

  std::string metrics = http_exchange(port, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(sample(metrics, "kelt_recv_connections_refused_total{reason=\"proxy_header\"}"), 1)
      << metrics;
  // Only the relayed client counts as accepted; neither the broken one nor the health check does.
  EXPECT_EQ(sample(metrics, "kelt_recv_connections_accepted_total"), 1);
  EXPECT_EQ(sample(metrics, "kelt_recv_files_stored_total"), 1);
}

TEST(MetricsEndpoint, BoundedRequestsAndSilentScrapersLeaveUploadsAlone) {
  temp_dir scratch;
  receiver_process receiver({"--root", (scratch.path() / "root").string(), "--metrics", "0"});
  std::uint16_t port = metrics_port(receiver);
  ASSERT_NE(port, 0) << receiver.error_output();

  // A head larger than the limit is answered with 431 once the limit is passed.
  std::string huge = "GET /metrics HTTP/1.1\r\nX: " + std::string(HTTP_REQUEST_MAX, 'a');
  // The padding alone is as long as the limit, so the request line in front of it takes the head
  // past it. No blank line follows, so the answer cannot come from a head that was complete.
  EXPECT_EQ(http_exchange(port, huge).rfind("HTTP/1.1 431 ", 0), 0u);

  // Every scrape slot held by a client that sends nothing: uploads go on all the same.
  std::vector<std::unique_ptr<raw_client>> silent;
  // The clients stay in the vector until the test ends, so that a slot becomes free by the
  // receiver's doing and not by theirs.
  for (std::size_t i = 0; i < HTTP_MAX_CONNECTIONS; ++i)
    silent.push_back(std::make_unique<raw_client>(port));
  raw_client client(receiver.port());
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(upload(client, "f" + std::to_string(i) + ".txt", std::string(100, 'u')));
  EXPECT_EQ(list_tree(scratch.path() / "root").size(), 20u);

  // The silent ones are dropped after the time-out; then scrapes are answered again.
  std::string answer = http_exchange(port, "GET /metrics HTTP/1.1\r\n\r\n", HTTP_TIMEOUT_MS * 3);
  // The scrape may have to wait for a slot, hence a reading time of three time-outs. The 20 shows
  // that the uploads were counted while no scrape could be served.
  EXPECT_EQ(sample(answer, "kelt_recv_files_stored_total"), 20) << answer;
  for (const auto& scraper : silent)
    EXPECT_TRUE(scraper->closed_by_peer(1000)) << "a silent scraper is still connected";
}

// Clients beyond --max-clients are closed at once, kelt among them (its first file fails, it
// exits 1, long before its 5 s wait for a reply is over), each counted, with one line for the
// burst when it begins and one that counts the rest once a slot is free again. A proxy's health
// check whose header has arrived is no client refused.
TEST(MetricsEndpoint, ClientsOverCapacityAreClosedAtOnceCountedAndReportedOncePerBurst) {
  temp_dir scratch;
  write_file(scratch.path() / "tree/a.txt", "a");
  receiver_process receiver({"--root", (scratch.path() / "root").string(), "--metrics", "0",
                             "--max-clients", "1", "--proxy-protocol", "127.0.0.2"});
  const std::uint16_t port = metrics_port(receiver);
  ASSERT_NE(port, 0) << receiver.error_output();
  // The reply proves that this client has the only slot before the others start. It is held by
  // pointer so that it can be dropped in mid-test.
  auto holder = std::make_unique<raw_client>(receiver.port());
  ASSERT_EQ(holder->exchange(PKT_NAME, name_payload("\\held")), REPLY_OK);

  constexpr std::size_t CLIENTS = 6;
  struct run {
    program_result result;
    double seconds = 0;
  };
  // Sized before the threads start, as each keeps a reference to its own element, which a growing
  // vector would invalidate. With one element per thread no lock is needed, and the join comes
  // before the results are read.
  std::vector<run> runs(CLIENTS);
  std::vector<std::thread> threads;
  for (run& r : runs)
    threads.emplace_back([&r, &scratch, &receiver] {
      const auto start = std::chrono::steady_clock::now();
      r.result = run_program({KELT_PATH, "127.0.0.1", std::to_string(receiver.port()),
                              (scratch.path() / "tree").string(), "*", "in"},
                             30);
      r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  for (std::thread& thread : threads) thread.join();
  {
    // HAProxy's check-send-proxy, its header there before the receiver takes the connection.
    receiver.send_signal(SIGSTOP);
    raw_client check(receiver.port(), "127.0.0.2");
    ASSERT_TRUE(check.send_bytes("PROXY UNKNOWN\r\n"));
    receiver.send_signal(SIGCONT);
    EXPECT_TRUE(check.closed_by_peer());
  }
  for (const run& r : runs) {
    EXPECT_EQ(r.result.status, 1) << r.result.output;
    EXPECT_EQ(split_lines(r.result.output),
              std::vector<std::string>{(scratch.path() / "tree/a.txt").string() +
                                       ": error sending file name."});
    EXPECT_LT(r.seconds, 5.0) << "kelt waited for a reply that never came";
  }
  std::string metrics = http_exchange(port, "GET /metrics HTTP/1.1\r\n\r\n");
  // Six programs were turned away and the check came on top of them, so a total of exactly six
  // shows that the check was left out.
  EXPECT_EQ(sample(metrics, "kelt_recv_connections_refused_total{reason=\"over_capacity\"}"),
            long{CLIENTS})
      << metrics;
  EXPECT_EQ(sample(metrics, "kelt_recv_connections_accepted_total"), 1);

  holder.reset();  // a slot is free: once no one has been refused for a second, the burst ends
  // The holder had sent no more than a name, so its file is dropped with 0 bytes.
  EXPECT_EQ(without_client(receiver.next_line()),
            "discarded held: connection closed after 0 bytes");
  EXPECT_TRUE(receiver.wait_for_error("over capacity: 5 more connections refused in "))
      << receiver.error_output();
  // One line for the first refusal and one for the other five make up the six. A line for each
  // client or for the health check would raise the count, and the assertion also guards the access
  // to lines[1].
  std::vector<std::string> lines = split_lines(receiver.error_output());
  ASSERT_EQ(lines.size(), 2u) << receiver.error_output();
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("connection [0-9]+ from 127\\.0\\.0\\.1:[0-9]+: refused: over capacity "
                           "\\(--max-clients 1\\)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1],
                               std::regex("over capacity: 5 more connections refused in [0-9]+ s")))
      << lines[1];

  // With the slot free again, the same command succeeds, so the refusals left nothing behind.
  program_result served = run_program({KELT_PATH, "127.0.0.1", std::to_string(receiver.port()),
                                       (scratch.path() / "tree").string(), "*", "in"},
                                      30);
  EXPECT_EQ(served.status, 0) << served.output;
  // The program sends the full path of the file below "in", so /tmp/x/tree/a.txt would be stored
  // as in/tmp/x/tree/a.txt; relative_path drops the leading slash.
  EXPECT_EQ(without_client(receiver.next_line()),
            "stored in/" + (scratch.path() / "tree/a.txt").relative_path().string() + " (1 bytes)");
}

}  // namespace
