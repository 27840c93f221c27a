// The lines as JSON (--log-format json, here from the settings file): every kind of line the
// receiver prints, read back by jq, one object a line, with hostile names in them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "receiver/base/text.h"
#include "stored_files.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/receiver_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"
#include "time_zone.h"
#include "transport/packet.h"

namespace fs = std::filesystem;

namespace {

// For each line: its event, then checks (a word each, "ok" when it holds) and the fields a test
// compares, tab-separated. jq reads each line on its own, so a line that is not one whole JSON
// object fails it.
constexpr const char* JQ_PROGRAM = R"JQ(
  fromjson as $o
  | ($o | keys_unsorted) as $k
  | [ $o.event,
      (if $k[0] == "time" and $k[1] == "event" and $k[-1] == "message" then "ok" else "order" end),
      (if ($o.time | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z$"))
          and (($o.time | sub("\\.[0-9]+Z$"; "Z") | fromdateiso8601) - now | fabs) < 600
       then "ok" else "time" end),
      (if ($o.event | IN("stored", "skipped", "refused", "discarded"))
       then (if ($o.message | startswith($o.event + " " + $o.name)) then "ok" else "name" end)
       else "ok" end),
      ($o.name // "-"), ($o.bytes // "-" | tostring), ($o.client // "-"), ($o.code // "-")
    ] | join("\t")
)JQ";

struct line_fields {
  std::string event, name, bytes, client, code;
};

// Every line of `lines` through jq; fails the test for a line jq cannot read or whose checks fail.
std::vector<line_fields> read_with_jq(const std::vector<std::string>& lines, const fs::path& file) {
  std::ofstream(file) << [&] {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }();
  program_result read = run_program({JQ_PATH, "-R", "-r", JQ_PROGRAM, file.string()}, 30);
  EXPECT_EQ(read.status, 0) << read.errors;
  std::vector<line_fields> fields;
  for (const std::string& row : split_lines(read.output)) {
    std::vector<std::string> cells;
    for (std::size_t at = 0;;) {
      std::size_t tab = row.find('\t', at);
      cells.push_back(row.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (cells.size() != 8) {
      ADD_FAILURE() << row;
      continue;
    }
    for (std::size_t check = 1; check <= 3; ++check)
      EXPECT_EQ(cells[check], "ok") << "line of " << cells[0];
    fields.push_back({cells[0], cells[4], cells[5], cells[6], cells[7]});
  }
  EXPECT_EQ(fields.size(), lines.size());
  return fields;
}

class JsonLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(JQ_PATH).empty()) GTEST_SKIP() << "jq is not installed";
  }
  fs::path root() const { return scratch_.path() / "root"; }
  fs::path config() const { return scratch_.path() / "kelt-recv.conf"; }

  temp_dir scratch_;
};

TEST_F(JsonLinesTest, EveryKindOfLineIsOneJsonObjectWithItsFacts) {
  // Whatever the receiver's time zone, the times are UTC.
  time_zone far_east("Pacific/Kiritimati");
  const std::string settings =
      "log-format = json\nsummary = yes\ncodepage = 65001\nallow = 127.0.0.1\n";
  write_file(config(), settings);
  receiver_process receiver({"--config", config().string(), "--root", root().string()});
  ASSERT_NE(receiver.port(), 0) << receiver.error_output();
  EXPECT_EQ(receiver.first_line(), "listening on 127.0.0.1:" + std::to_string(receiver.port()));
  std::vector<std::string> out = {receiver.settings_line()};
  auto take = [&](std::size_t count) {
    for (std::string& line : receiver.lines(count)) out.push_back(std::move(line));
  };

  // Stored, skipped, skipped again; a file cut short, and one whose connection ends mid-file.
  {
    raw_client client(receiver.port());
    ASSERT_TRUE(upload(client, "in\\a.txt", "abc"));
    for (int again = 0; again < 2; ++again) {
      ASSERT_EQ(client.exchange(PKT_NAME, name_payload("in\\a.txt")), REPLY_OK);
      ASSERT_EQ(client.exchange(PKT_INFO, info_payload(3)), REPLY_SKIP);
      ASSERT_EQ(client.exchange(PKT_END, ""), REPLY_OK);
    }
    ASSERT_EQ(client.exchange(PKT_NAME, name_payload("in\\short.bin")), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_INFO, info_payload(10)), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_DATA, "12345"), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_END, ""), REPLY_FAIL);
    ASSERT_EQ(client.exchange(PKT_END, ""), REPLY_FAIL);  // out of order: a request problem
    ASSERT_EQ(client.exchange(PKT_NAME, name_payload("in\\cut.bin")), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_INFO, info_payload(10)), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_DATA, "1"), REPLY_OK);
  }
  take(6);  // 3 files, the short one, the cut one, the summary

  // Hostile names, refused, then more refusals than a connection may print.
  const std::vector<std::string> hostile = {
      "..\\escape.txt",
      "C:\\..\\escape.txt",
      "bell\x07.txt",
      std::string("nul\0in.txt", 10),
      "line\nbreak.txt",
      "cr\rhere",
      "esc\x1b[31mred",
      "del\x7f",
      "c1\xC2\x85",
      "quote\"back\\slash\\..\\x",
      "bad\xFF\xFEutf8",
      "overlong\xC0\xAF",
      "surrogate\xED\xA0\x80",
      "in\\..\\rtl\u202Etxt.exe",
      "zero\u200Bwidth\\..\\x",
      ".KELT-RECV\\x",
      std::string(300, 'n'),
  };
  constexpr std::size_t REFUSED = 104;
  {
    raw_client client(receiver.port());
    for (std::size_t i = 0; i < REFUSED; ++i) {
      const std::string& name = i < hostile.size() ? hostile[i] : "..\\again";
      ASSERT_EQ(client.exchange(PKT_NAME, name_payload(name)), REPLY_FAIL) << i;
      ASSERT_EQ(client.exchange(PKT_END, ""), REPLY_OK);
    }
  }
  take(101);  // the 100 refusals a connection may print, and its summary

  // A broken request; a client outside the allow list.
  {
    raw_client client(receiver.port());
    ASSERT_TRUE(client.send_bytes(std::string(HEADER_SIZE, 'x')));
    EXPECT_TRUE(client.closed_by_peer());
  }
  take(1);  // its summary
  {
    raw_client stranger(receiver.port(), "127.0.0.3");
    EXPECT_TRUE(stranger.closed_by_peer());
  }

  // Over capacity, on a receiver of one slot that no connection held before: a burst of two, its
  // line at once, the other counted once the slot is free.
  std::vector<std::string> full_err;
  {
    receiver_process full(
        {"--root", root().string(), "--log-format", "json", "--max-clients", "1"});
    auto held = std::make_unique<raw_client>(full.port());
    ASSERT_EQ(held->exchange(PKT_NAME, name_payload("held")), REPLY_OK);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(raw_client(full.port()).closed_by_peer());
    held.reset();
    EXPECT_TRUE(full.wait_for_error("1 more connection refused")) << full.error_output();
    EXPECT_EQ(full.stop(SIGTERM), 0);
    full_err = split_lines(full.error_output());
  }

  // Reloads: one that keeps a setting that needs a restart (the form of the lines among them),
  // one that fails.
  write_file(config(), "log-format = text\n" + settings.substr(settings.find('\n') + 1));
  std::optional<std::string> reloaded = receiver.signal_for_line(SIGHUP, "reload failed");
  ASSERT_TRUE(reloaded) << receiver.error_output();
  out.push_back(*reloaded);
  write_file(config(), "log-format = yaml\n");
  EXPECT_EQ(receiver.signal_for_line(SIGHUP, "reload failed"), std::nullopt);
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  take(2);  // draining, and stopped at once (the drain time-out is 0)

  std::vector<std::string> err = split_lines(receiver.error_output());
  err.insert(err.end(), full_err.begin(), full_err.end());
  for (const auto& [lines, name] : {std::pair{&out, "out"}, std::pair{&err, "err"}})
    for (const std::string& line : *lines) EXPECT_TRUE(is_plain_text(line)) << name << ": " << line;
  const std::vector<line_fields> out_fields = read_with_jq(out, scratch_.path() / "out.jsonl");
  const std::vector<line_fields> err_fields = read_with_jq(err, scratch_.path() / "err.jsonl");

  auto events = [](const std::vector<line_fields>& fields) {
    std::set<std::string> kinds;
    for (const line_fields& f : fields) kinds.insert(f.event);
    return kinds;
  };
  EXPECT_EQ(events(out_fields),
            (std::set<std::string>{"settings", "stored", "skipped", "refused", "discarded",
                                   "summary", "reload", "draining", "stopped"}));
  EXPECT_EQ(events(err_fields), (std::set<std::string>{"request_problem", "connection",
                                                       "lines_not_shown", "connection_refused",
                                                       "over_capacity", "reload_kept", "reload"}));

  // The facts of the file lines, names as the prose lines show them, decoded from JSON.
  struct expected {
    const char* event;
    std::string name, bytes, code;
  };
  const std::vector<expected> files = {
      {"stored", "in/a.txt", "3", "-"},
      {"skipped", "in/a.txt", "3", "-"},
      {"skipped", "in/a.txt", "3", "-"},
      {"discarded", "in/short.bin", "10", "incomplete"},
      {"discarded", "in/cut.bin", "10", "connection_closed"},
      {"refused", "..\\escape.txt", "-", "name"},
      {"refused", "C:\\..\\escape.txt", "-", "name"},
      {"refused", "bell\\x07.txt", "-", "name"},
      {"refused", "nul\\x00in.txt", "-", "name"},
      {"refused", "line\\x0Abreak.txt", "-", "name"},
      {"refused", "cr\\x0Dhere", "-", "name"},
      {"refused", "esc\\x1B[31mred", "-", "name"},
      {"refused", "del\\x7F", "-", "name"},
      {"refused", "c1\\u0085", "-", "name"},
      {"refused", "quote\"back\\slash\\..\\x", "-", "name"},
      {"refused", "bad\\xFF\\xFEutf8", "-", "name"},
      {"refused", "overlong\\xC0\\xAF", "-", "name"},
      {"refused", "surrogate\\xED\\xA0\\x80", "-", "name"},
      {"refused", "in\\..\\rtl\\u202Etxt.exe", "-", "name"},
      {"refused", "zero\\u200Bwidth\\..\\x", "-", "name"},
      {"refused", ".KELT-RECV\\x", "-", "name"},
  };
  std::vector<line_fields> file_lines;
  for (const line_fields& f : out_fields)
    if (f.event == "stored" || f.event == "skipped" || f.event == "discarded" ||
        (f.event == "refused" && file_lines.size() < files.size()))
      file_lines.push_back(f);
  ASSERT_GE(file_lines.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(file_lines[i].event, files[i].event) << i;
    EXPECT_EQ(file_lines[i].name, files[i].name) << i;
    EXPECT_EQ(file_lines[i].bytes, files[i].bytes) << files[i].name;
    EXPECT_EQ(file_lines[i].code, files[i].code) << files[i].name;
    EXPECT_EQ(file_lines[i].client, "127.0.0.1") << files[i].name;
  }
  std::multiset<std::string> refusals;
  for (const line_fields& f : err_fields)
    if (f.event == "connection_refused") refusals.insert(f.code + " " + f.client);
  EXPECT_EQ(refusals,
            (std::multiset<std::string>{"allow_list 127.0.0.3", "over_capacity 127.0.0.1"}));
}

}  // namespace
