// Every file is reached on both builds: names outside the ANSI code page, in files, directories,
// the directory argument, the mask and the prefix; paths far past the classic 260-character limit,
// given as absolute and as relative directories. The test runs with LANG=C.UTF-8, under which the
// OEM code page is 437 on both builds and Wine's ANSI code page is 1252.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

// A character outside ASCII and what becomes of it. On the wire: its byte in code page 437 where
// that has it; otherwise the Windows build puts the system's best-fit form in its place where
// there is one, and both builds put '?' where there is none. In a printed line the Windows build
// shows it in code page 1252 (best fit, '?'); POSIX prints the locale's bytes as they are.
struct character_rule {
  const char* utf8;
  char in_437;        // 0 when code page 437 lacks it
  char best_fit_437;  // 0 when Windows has no best-fit form for it in 437
  char in_1252;       // as printed by the Windows build
  // The '?' that Windows puts for it: one for each UTF-16 unit, two outside the BMP.
  std::size_t windows_units = 1;
};

const character_rule RULES[] = {
    {"\u00e9", '\x82', 0, '\xe9'},  // é: in both code pages
    {"\u03a9", '\xea', 0, 'O'},     // Ω: in 437, best-fit in 1252
    {"\u03b1", '\xe0', 0, 'a'},     // α
    {"\u00e3", 0, 'a', '\xe3'},     // ã: in 1252, best-fit in 437
    {"\u2013", 0, '-', '\x96'},     // – (en dash)
    {"\u041f", 0, 0, '?'},          // П and the rest of Привет: no form in either
    {"\u0440", 0, 0, '?'},         {"\u0438", 0, 0, '?'},
    {"\u0432", 0, 0, '?'},         {"\u0435", 0, 0, '?'},
    {"\u0442", 0, 0, '?'},         {"\u0444", 0, 0, '?'},  // ф, а, й, л of файл
    {"\u0430", 0, 0, '?'},         {"\u0439", 0, 0, '?'},
    {"\u043b", 0, 0, '?'},         {"\u65e5", 0, 0, '?'},  // 日本
    {"\u672c", 0, 0, '?'},         {"\u0417", 0, 0, '?'},
    {"\u0434", 0, 0, '?'},  // З, д, с, ь of Здрась
    {"\u0441", 0, 0, '?'},         {"\u044c", 0, 0, '?'},
    {"\u043f", 0, 0, '?'},         {"\u043a", 0, 0, '?'},  // п, к of Папка
    {"\u0410", 0, 0, '?'},         {"\u0445", 0, 0, '?'},  // А, х of Архив
    {"\u4e2d", 0, 0, '?'},         {"\u56fd", 0, 0, '?'},  // 中国
    {"\U0001F600", 0, 0, '?', 2},  {"\U0001F601", 0, 0, '?', 2},
};

bool windows() { return g_client == client_kind::WINDOWS; }

// `text` with each character outside ASCII replaced by `convert` of its rule.
template <typename Convert>
std::string each_character(const std::string& text, Convert convert) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += text[i++];
      continue;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::string character = text.substr(i, length);
    const character_rule* rule =
        std::find_if(std::begin(RULES), std::end(RULES),
                     [&](const character_rule& r) { return character == r.utf8; });
    if (rule == std::end(RULES)) throw std::runtime_error("no rule for " + character);
    out += convert(*rule);
    i += length;
  }
  return out;
}

// The bytes the name request carries for a path that holds characters outside ASCII.
std::string expected_wire(const std::string& posix_path) {
  return each_character(wire_path(posix_path), [](const character_rule& r) {
    if (r.in_437 != 0) return std::string(1, r.in_437);
    if (!windows()) return std::string("?");
    return r.best_fit_437 != 0 ? std::string(1, r.best_fit_437) : std::string(r.windows_units, '?');
  });
}

// What kelt prints for a path or argument it holds.
std::string expected_printed(const std::string& text) {
  if (!windows()) return text;
  return each_character(
      text, [](const character_rule& r) { return std::string(r.windows_units, r.in_1252); });
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Reach, NamesOutsideTheAnsiCodePageReachTheServer) {
  temp_dir tree;
  const std::vector<std::string> files = {
      tree.file("\u00e9t\u00e9/caf\u00e9.txt", "cafe"),
      tree.file("\u041f\u0440\u0438\u0432\u0435\u0442.txt", "privet"),
      tree.file("plain.TXT", "plain"),
      tree.file("\u65e5\u672c/\u03a9\u03b1.txt", "greek"),
      tree.file("S\u00e3o \u2013 x.txt", "sao"),
  };
  script_server server;
  client_result result = upload(server, tree.root(), "*.txt");
  const auto& requests = server.finish();
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.exit_status, 0);
  std::vector<std::string> expected;
  for (const auto& file : files) expected.push_back("\\" + expected_wire(file));
  EXPECT_EQ(sorted(names_of(requests)), sorted(expected));
  EXPECT_EQ(conversation(requests), "NIDENIDENIDENIDENIDE");
}

TEST(Reach, ALineAboutANameOutsideTheAnsiCodePageShowsItAsTheConsoleDoes) {
  temp_dir tree;
  std::string file = tree.file("\u041f\u0440\u0438\u0432\u0435\u0442_\u00e9.txt", "x");
  script_server server([](std::size_t, const recorded_request& r) {
    return reply_action::reply(r.code == PKT_NAME ? REPLY_FAIL : REPLY_OK);
  });
  client_result result = upload(server, tree.root(), "*.txt");
  EXPECT_EQ(result.output, expected_printed(client_path(file)) + ": server error.\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(conversation(server.finish()), "NE");
}

TEST(Reach, ADirectoryAMaskAndAPrefixOutsideTheAnsiCodePageAreTakenAsTyped) {
  temp_dir tree;
  std::string wanted =
      tree.file("\u041f\u0440\u0438\u0432\u0435\u0442/\u0444\u0430\u0439\u043b.txt", "f");
  tree.file("\u041f\u0440\u0438\u0432\u0435\u0442/other.txt", "o");
  std::string directory = tree.root() + "/\u041f\u0440\u0438\u0432\u0435\u0442";
  const std::string prefix = "\u00e9\u0444";
  script_server server;
  client_result result = upload(server, directory, "\u0444*", {prefix});
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.exit_status, 0);
  // The prefix goes as the narrow command line holds it: the locale's bytes on POSIX, the ANSI
  // code page on Windows, never converted to the OEM code page.
  std::string sent_prefix = expected_printed(prefix);
  EXPECT_EQ(names_of(server.finish()),
            std::vector<std::string>{sent_prefix + "\\" + expected_wire(wanted)});
}

// Two entries of one folder whose names the wire cannot tell apart: the same bytes once converted
// to the OEM code page (characters it lacks, best-fit forms on Windows), as two files or two
// folders. The server would keep one under the other's name, so the one listed first goes and
// the other is reported, neither sent nor walked. Names are compared as the bytes they become,
// so names that differ in case both go.
TEST(Reach, EntriesWhoseNamesTheWireCannotTellApartAreReported) {
  struct {
    const char* what;
    const char* names[2];  // files, or folders that hold a file each
    bool folders;
    bool collide_native;
    bool collide_windows;
  } cases[] = {
      {"Cyrillic",
       {"\u041f\u0440\u0438\u0432\u0435\u0442.txt", "\u0417\u0434\u0440\u0430\u0441\u044c.txt"},
       false,
       true,
       true},
      {"Chinese", {"\u65e5\u672c.txt", "\u4e2d\u56fd.txt"}, false, true, true},
      {"emoji", {"\U0001F600.txt", "\U0001F601.txt"}, false, true, true},
      {"folders",
       {"\u041f\u0430\u043f\u043a\u0430", "\u0410\u0440\u0445\u0438\u0432"},
       true,
       true,
       true},
      {"best fit", {"S\u00e3o.txt", "Sao.txt"}, false, false, true},
      {"case", {"Case.txt", "case.txt"}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir tree;
    std::string sent_path[2];
    for (int i = 0; i < 2; ++i) {
      std::string relative =
          std::string(c.names[i]) + (c.folders ? "/\u0444\u0430\u0439\u043b.txt" : "");
      sent_path[i] = tree.file(relative, "entry " + std::to_string(i));
    }
    script_server server;
    client_result result = upload(server, tree.root());
    const auto& requests = server.finish();
    bool collide = windows() ? c.collide_windows : c.collide_native;
    if (!collide) {
      EXPECT_EQ(result.output, "");
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(sorted(names_of(requests)),
                sorted({"\\" + expected_wire(sent_path[0]), "\\" + expected_wire(sent_path[1])}));
      continue;
    }
    // The one that went is the one listed first, whichever the system lists first.
    std::string data = server.data();
    ASSERT_TRUE(data == "entry 0" || data == "entry 1") << data;
    int went = data == "entry 0" ? 0 : 1;
    std::string other = tree.root() + "/" + c.names[1 - went];
    EXPECT_EQ(result.output, expected_printed(client_path(other)) +
                                 ": same name on the server as another entry.\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(names_of(requests), std::vector<std::string>{"\\" + expected_wire(sent_path[went])});
    EXPECT_EQ(conversation(requests), "NIDE");
  }
}

// A chain of directories below `top` (relative to the tree) whose path from the tree's root has
// at least `length` bytes.
std::string deep_directory(std::size_t length) {
  std::string path = "deep";
  for (int i = 1; path.size() < length; ++i) path += "/dir_number_" + std::to_string(i);
  return path;
}

TEST(Reach, FilesFarPastTheClassicPathLimitAreSent) {
  struct {
    std::size_t length;
    bool relative;
    bool start_deep;  // the directory argument itself is the long one
  } cases[] = {
      {300, false, false}, {700, false, false}, {300, true, false},
      {700, true, false},  {700, false, true},  {700, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.relative ? " relative" : " absolute") +
                 (c.start_deep ? " deep argument" : ""));
    temp_dir tree;
    std::string deep = deep_directory(c.length);
    tree.file(deep + "/f.txt", "deep file");
    tree.file(deep + "/dir_more/g.txt", "below it");
    tree.file("top.txt", "top");
    std::string start = c.start_deep ? deep : "";
    std::string argument = c.relative
                               ? client_relative_path(start.empty() ? "." : start)
                               : client_path(tree.root() + (start.empty() ? "" : "/" + start));
    script_server server;
    client_result result = run_kelt({"127.0.0.1", std::to_string(server.port()), argument, "*.txt"},
                                    {}, 180, c.relative ? tree.root() : "");
    const auto& requests = server.finish();
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.exit_status, 0);
    std::string head = "\\" + argument + "\\";
    std::string below = start.empty() ? deep : "";
    auto sent = [&](const std::string& relative) {
      std::string path = head + client_relative_path(relative);
      std::replace(path.begin(), path.end(), '/', '\\');
      return path;
    };
    std::vector<std::string> expected = {
        sent((below.empty() ? "" : below + "/") + "dir_more/g.txt"),
        sent((below.empty() ? "" : below + "/") + "f.txt")};
    if (!c.start_deep) expected.push_back(sent("top.txt"));
    EXPECT_EQ(sorted(names_of(requests)), sorted(expected));
    EXPECT_EQ(conversation(requests).size(), expected.size() * 4);
    EXPECT_GE(expected.front().size(), c.length);
  }
}

// The name request holds at most 1024 bytes of path: a file deeper than that is reported, never
// passed over in silence, and the rest of the tree is still sent.
TEST(Reach, APathTooLongForTheNameRequestIsReported) {
  temp_dir tree;
  std::string deep = deep_directory(1100);
  std::string too_deep = tree.file(deep + "/f.txt", "never sent");
  std::string top = tree.file("top.txt", "top");
  script_server server;
  client_result result = upload(server, tree.root(), "*.txt");
  EXPECT_EQ(result.output, client_path(too_deep) + ": file name too long.\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(names_of(server.finish()), std::vector<std::string>{sent_name(top)});
}

}  // namespace
