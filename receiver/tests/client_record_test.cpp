// The record of clients, as the running receiver keeps it: each client named as its rule names
// it, its clean and failed runs, the roster's missing clients, the record kept across a restart
// and a kill in the middle of a change, and kelt-recv report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <sstream>
#include <thread>

#include "relayed_header.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/receiver_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"
#include "transport/packet.h"

namespace fs = std::filesystem;

namespace {

class ClientRecordTest : public ::testing::Test {
 protected:
  ClientRecordTest() { fs::create_directories(root()); }
  fs::path root() const { return scratch_.path() / "root"; }
  fs::path record() const { return root() / ".kelt-recv" / "clients.db"; }
  std::string file(const std::string& name, const std::string& text) const {
    write_file(scratch_.path() / name, text);
    return (scratch_.path() / name).string();
  }
  // kelt-recv report on the root, with `more` options.
  program_result report(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> argv = {KELT_RECV_PATH, "report", "--root", root().string()};
    argv.insert(argv.end(), more.begin(), more.end());
    return run_program(argv);
  }

  temp_dir scratch_;
};

std::uint16_t metrics_port(const receiver_process& receiver) {
  for (const std::string& line : receiver.startup_lines())
    if (line.starts_with("metrics on 127.0.0.1:"))
      return static_cast<std::uint16_t>(std::stoi(line.substr(21)));
  return 0;
}

// The body of GET `path` from the endpoint on `port`.
std::string http_get(std::uint16_t port, const std::string& path) {
  raw_client client(port);
  if (!client.connected() || !client.send_bytes("GET " + path + " HTTP/1.1\r\n\r\n")) return {};
  std::string response = client.read_to_end();
  std::size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// Asks `get` again until `wanted` holds of what it gives (the record takes in a connection's
// end once the client has seen its last reply), for at most 5 s; what it gave last.
std::string until(const std::function<std::string()>& get,
                  const std::function<bool(const std::string&)>& wanted) {
  std::string seen;
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < give_up;
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    if (wanted(seen = get())) break;
  return seen;
}

// /clients.json read by jq, one line a client: name, last connection and last clean run (epoch
// seconds, or null), missing, the last failure's reason (or -), files and bytes stored.
std::string clients_through_jq(const std::string& json, const fs::path& scratch) {
  write_file(scratch / "clients.json", json);
  program_result parsed = run_program(
      {"jq", "-r",
       ".clients[] | [.client, (.last_connection | if . then fromdate else null end), "
       "(.last_clean_run | if . then fromdate else null end), .missing, "
       "(.last_failure | if . then .reason else \"-\" end), .stored_files, .stored_bytes] "
       "| map(tostring) | join(\" | \")",
       (scratch / "clients.json").string()});
  return parsed.status == 0 ? parsed.output : "jq failed: " + parsed.errors + json;
}

// Sends a file as kelt does when its info is refused: NAME, INFO, then END.
void refused_upload(raw_client& client, const std::string& name, std::size_t size) {
  ASSERT_EQ(client.exchange(PKT_NAME, name_payload(name)), REPLY_OK);
  ASSERT_EQ(client.exchange(PKT_INFO, info_payload(static_cast<std::uint32_t>(size))), REPLY_FAIL);
  ASSERT_EQ(client.exchange(PKT_END, ""), REPLY_OK);
}

// The times of a /clients.json line are within the test's run: "NAME | T | T | ..." with each T
// replaced by "now" (or left as null).
std::string with_times_named(const std::string& lines, std::time_t from, std::time_t to) {
  std::istringstream in(lines);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
      std::size_t bar = line.find(" | ", at);
      fields.push_back(line.substr(at, bar - at));
      if (bar == std::string::npos) break;
      at = bar + 3;
    }
    for (std::size_t i = 1; i <= 2 && i < fields.size(); ++i)
      if (fields[i] != "null")
        fields[i] = std::stol(fields[i]) >= from && std::stol(fields[i]) <= to ? "now" : "when?";
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i == 0 ? "" : " | ") + fields[i];
    out += "\n";
  }
  return out;
}

// Each client as its rule names it, by its certificate through the PROXY v2 header, by its
// address rule (the folder, its address in it) and directly; a clean run with what it stored, a
// run with a file refused, and one cut short in the middle of a file, each with its reason.
TEST_F(ClientRecordTest, NamesEachClientByItsRuleAndRecordsCleanAndFailedRuns) {
  const std::time_t from = std::time(nullptr);
  receiver_process receiver({"--root", root().string(), "--proxy-protocol", "127.0.0.2",
                             "--max-file-size", "10", "--metrics", "0", "--clients",
                             file("clients",
                                  "cert shop-* shops/{cert}\n"
                                  "10.9.0.0/16 hosts/{addr}\n"
                                  "127.0.0.3 direct\n")});
  const std::uint16_t port = metrics_port(receiver);
  ASSERT_NE(port, 0);
  {
    raw_client shop(receiver.port(), "127.0.0.2");
    ASSERT_TRUE(shop.send_bytes(relayed(std::string("\x0a\x01\x02\x03", 4), 4444, "shop-01")));
    ASSERT_TRUE(upload(shop, "a.txt", "1"));
    ASSERT_TRUE(upload(shop, "b.txt", "22"));
  }
  {
    raw_client host(receiver.port(), "127.0.0.2");
    ASSERT_TRUE(host.send_bytes(relayed(std::string("\x0a\x09\x01\x01", 4), 5000)));
    refused_upload(host, "big.txt", 20);
    ASSERT_TRUE(upload(host, "small.txt", "s"));
  }
  {
    raw_client direct(receiver.port(), "127.0.0.3");
    ASSERT_EQ(direct.exchange(PKT_NAME, name_payload("cut.bin")), REPLY_OK);
    ASSERT_EQ(direct.exchange(PKT_INFO, info_payload(8)), REPLY_OK);
    ASSERT_EQ(direct.exchange(PKT_DATA, "half"), REPLY_OK);
  }
  // A clean run, then a failed one: both are kept.
  for (bool clean : {true, false}) {
    raw_client shop(receiver.port(), "127.0.0.2");
    ASSERT_TRUE(shop.send_bytes(relayed(std::string("\x0a\x01\x02\x04", 4), 4445, "shop-02")));
    if (clean)
      ASSERT_TRUE(upload(shop, "c.txt", "333"));
    else
      refused_upload(shop, "d.txt", 11);
  }
  const std::string expected =
      "direct | now | null | false | 1 discarded; last: discarded cut.bin: connection closed "
      "after 4 bytes | null | null\n"
      "hosts/10.9.1.1 | now | null | false | 1 refused; last: refused big.txt: larger than the "
      "limit of 10 bytes | null | null\n"
      "shop-01 | now | now | false | - | 2 | 3\n"
      "shop-02 | now | now | false | 1 refused; last: refused d.txt: larger than the limit of 10 "
      "bytes | 1 | 3\n";
  std::string seen = until(
      [&] {
        return with_times_named(
            clients_through_jq(http_get(port, "/clients.json"), scratch_.path()), from,
            std::time(nullptr));
      },
      [&](const std::string& table) { return table == expected; });
  EXPECT_EQ(seen, expected);

  const std::string metrics = http_get(port, "/metrics");
  for (const char* name : {"direct", "hosts/10.9.1.1", "shop-01", "shop-02"}) {
    EXPECT_NE(
        metrics.find(std::string("kelt_recv_client_last_connection_timestamp_seconds{client=\"") +
                     name + "\"} "),
        std::string::npos)
        << name << "\n"
        << metrics;
    EXPECT_NE(metrics.find(std::string("kelt_recv_client_missing{client=\"") + name + "\"} 0"),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(metrics.find("kelt_recv_client_last_connection_timestamp_seconds{client=\"10.1.2.3"),
            std::string::npos)
      << "a client named by its certificate has no series by its address";
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

// Without rules a client is its address. A client on the roster is missing until it has had a
// clean run; the report says so by its exit status, missing clients first, from the record alone
// once the receiver is gone; a reload takes up a new roster; and the record outlives a restart.
TEST_F(ClientRecordTest, ARosterClientIsMissingUntilItsCleanRunAndTheRecordOutlivesARestart) {
  const std::string roster = file("roster", "127.0.0.1 daily\n# the office\npc-absent 12h\n");
  receiver_process receiver({"--root", root().string(), "--metrics", "0", "--roster", roster});
  const std::uint16_t port = metrics_port(receiver);
  ASSERT_NE(port, 0);
  auto metrics = [&] { return http_get(port, "/metrics"); };
  auto has = [](const std::string& sample) {
    return [sample](const std::string& text) { return text.find(sample) != std::string::npos; };
  };
  std::string before = metrics();
  EXPECT_TRUE(has("\nkelt_recv_client_missing{client=\"127.0.0.1\"} 1\n")(before)) << before;
  EXPECT_TRUE(has("\nkelt_recv_client_period_seconds{client=\"pc-absent\"} 43200\n")(before));
  EXPECT_TRUE(
      has("\nkelt_recv_client_last_clean_run_timestamp_seconds{client=\"pc-absent\"} 0\n")(before));
  program_result first = report();
  EXPECT_EQ(first.status, 1) << first.output << first.errors;

  {
    raw_client client(receiver.port());
    ASSERT_TRUE(upload(client, "a.txt", "a"));
  }
  std::string after = until(metrics, has("\nkelt_recv_client_missing{client=\"127.0.0.1\"} 0\n"));
  EXPECT_TRUE(has("\nkelt_recv_client_missing{client=\"127.0.0.1\"} 0\n")(after)) << after;
  EXPECT_TRUE(has("\nkelt_recv_client_missing{client=\"pc-absent\"} 1\n")(after));

  // While the receiver runs, and after it stopped: pc-absent first, and missing.
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    if (!running) {
      EXPECT_EQ(receiver.stop(SIGTERM), 0);
    }
    until([&] { return report().output; },
          [](const std::string& out) { return out.find("127.0.0.1  ok/1d") != std::string::npos; });
    program_result table = report();
    EXPECT_EQ(table.status, 1) << table.output << table.errors;
    std::istringstream lines(table.output);
    std::string header, missing, present;
    std::getline(lines, header);
    std::getline(lines, missing);
    std::getline(lines, present);
    EXPECT_TRUE(header.starts_with("client")) << table.output;
    EXPECT_TRUE(missing.starts_with("pc-absent  MISSING  never")) << table.output;
    EXPECT_TRUE(present.starts_with("127.0.0.1  ok/1d")) << table.output;
    if (!running) break;
    // A roster without pc-absent, taken up by a reload, then the first one again.
    write_file(roster, "127.0.0.1\n");
    ASSERT_TRUE(receiver.signal_for_line(SIGHUP, "reload failed"));
    EXPECT_EQ(
        until([&] { return report().output; },
              [](const std::string& out) { return out.find("pc-absent") == std::string::npos; })
            .find("pc-absent"),
        std::string::npos);
    EXPECT_EQ(report().status, 0);
    write_file(roster, "127.0.0.1 daily\npc-absent 12h\n");
    ASSERT_TRUE(receiver.signal_for_line(SIGHUP, "reload failed"));
    until([&] { return report().output; },
          [](const std::string& out) { return out.find("pc-absent") != std::string::npos; });
  }

  // A roster given to the report replaces the one the receiver left.
  EXPECT_EQ(report({"--roster", file("fewer", "127.0.0.1 1w\n")}).status, 0);

  // Started again without a roster: the client and its clean run are still known.
  receiver_process again({"--root", root().string(), "--metrics", "0"});
  std::string kept =
      clients_through_jq(http_get(metrics_port(again), "/clients.json"), scratch_.path());
  EXPECT_TRUE(kept.starts_with("127.0.0.1 | ")) << kept;
  EXPECT_EQ(kept.find(" | null | "), std::string::npos) << "both times kept: " << kept;
  EXPECT_EQ(again.stop(SIGTERM), 0);

  program_result unreadable =
      run_program({KELT_RECV_PATH, "report", "--root", (scratch_.path() / "elsewhere").string()});
  EXPECT_EQ(unreadable.status, 2);
  EXPECT_TRUE(unreadable.errors.starts_with("kelt-recv report: client record "))
      << unreadable.errors;
}

// A client still connected when the receiver stops may have had more to send: its run is no
// clean one, and the record, written as the receiver ends, says why.
TEST_F(ClientRecordTest, AConnectionEndedByTheReceiversStopIsNoCleanRun) {
  receiver_process receiver({"--root", root().string()});
  raw_client client(receiver.port(), "127.0.0.6");
  ASSERT_TRUE(upload(client, "first.txt", "1"));
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  program_result table = report();
  EXPECT_EQ(table.status, 0) << "no roster, none missing";
  std::istringstream lines(table.output);
  std::string header, line;
  std::getline(lines, header);
  std::getline(lines, line);
  EXPECT_TRUE(line.starts_with("127.0.0.6  seen     20")) << table.output;
  EXPECT_NE(line.find("  never                 20"), std::string::npos) << "no clean run: " << line;
  EXPECT_TRUE(line.ends_with("Z ended by the receiver's stop")) << line;
}

// The rows of the record's clients table, and whether the database holds together.
std::string record_rows(const fs::path& path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    auto each = [](void* into, int columns, char** values, char**) {
      std::string& text = *static_cast<std::string*>(into);
      for (int i = 0; i < columns; ++i)
        text += std::string(i ? "," : "") + (values[i] ? values[i] : "-");
      text += "\n";
      return 0;
    };
    sqlite3_exec(db, "PRAGMA integrity_check", each, &out, nullptr);
    sqlite3_exec(db, "SELECT name, last_clean_run > 0 FROM clients ORDER BY name", each, &out,
                 nullptr);
  }
  sqlite3_close(db);
  return out;
}

// A receiver killed in the middle of a change to the record (between two of the pages one
// change writes, say) leaves it whole: the next start rolls the change back and reads every
// client written before it. The kill comes from strace at the Nth write to the record's file.
TEST_F(ClientRecordTest, AKillInTheMiddleOfAChangeLeavesTheRecordWhole) {
  if (std::string(STRACE_PATH).empty()) GTEST_SKIP() << "strace is not installed";
  {
    receiver_process receiver({"--root", root().string()});
    {
      raw_client client(receiver.port(), "127.0.0.5");
      ASSERT_TRUE(upload(client, "before.txt", "b"));
    }
    until([&] { return report().output; },
          [](const std::string& out) {
            return out.find("\n127.0.0.5  seen     2") != std::string::npos;
          });
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
  }
  ASSERT_EQ(record_rows(record()), "ok\n127.0.0.5,1\n");
  for (int write = 1; write <= 4; ++write) {
    SCOPED_TRACE("killed at write " + std::to_string(write));
    {
      receiver_process killed(
          {"--root", root().string()}, RLIM_INFINITY,
          {STRACE_PATH, "-f", "-qq", "-o", "/dev/null", "-P", record().string(), "-e",
           "trace=pwrite64", "-e", "inject=pwrite64:signal=SIGKILL:when=" + std::to_string(write)});
      // Connections until the kill, each a change as it begins and one as it ends. The pause
      // after each lets the record's writer take its changes in a transaction of their own, so
      // that the writes come however fast the connections go; a count of connections alone let
      // a busy writer take them all in one transaction of fewer writes than the kill waits for.
      bool gone = false;
      for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           !gone && std::chrono::steady_clock::now() < give_up;
           std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        raw_client client(killed.port());
        gone = !client.connected();
        if (!gone) upload(client, "f.txt", "x");
      }
      EXPECT_TRUE(gone) << "never killed";
      EXPECT_EQ(killed.wait_for_exit(10000), -1) << "ended by its signal";
    }
    receiver_process next({"--root", root().string()});
    EXPECT_EQ(next.startup_lines(),
              std::vector<std::string>{
                  "removed 0 partial files (0 bytes) left by 1 receiver no longer running"})
        << "and no word of a damaged record";
    EXPECT_EQ(next.stop(SIGTERM), 0);
    EXPECT_EQ(next.error_output(), "");
    std::string rows = record_rows(record());
    EXPECT_TRUE(rows.starts_with("ok\n")) << rows;
    EXPECT_TRUE(rows.ends_with("127.0.0.5,1\n")) << rows;
  }
}

}  // namespace
