// The directory walk: what is sent, in which order, and the status the whole run ends with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/e2e/e2e.h"

namespace {

// The names sent, each relative to `root` and with '/' separators, in the order sent.
std::vector<std::string> relative_names(const std::vector<recorded_request>& requests,
                                        const std::string& root) {
  std::vector<std::string> names;
  std::string head = "\\" + wire_path(root) + "\\";
  for (std::string name : names_of(requests)) {
    if (name.rfind(head, 0) == 0) name.erase(0, head.size());
    std::replace(name.begin(), name.end(), '\\', '/');
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

reply_action refuse_name(const std::string& suffix, const recorded_request& r) {
  bool match = r.code == PKT_NAME && r.text().find(suffix + '\0') != std::string::npos;
  return reply_action::reply(match ? -1 : 0);
}

TEST(Walk, SubdirectoryFilesComeFirstAndTheMaskAppliesToFilesOnly) {
  temp_dir tree;
  tree.file("a.txt", "a");
  tree.file("logs/b.txt", "b");
  tree.file("logs/deeper/c.txt", "c");
  tree.file("logs/skip.dat", "no");
  tree.file("skip.dat", "no");
  script_server server;
  client_result result = upload(server, tree.root(), "*.txt");
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(relative_names(server.finish(), tree.root()),
            (std::vector<std::string>{"logs/deeper/c.txt", "logs/b.txt", "a.txt"}));
}

TEST(Walk, DotDirectoriesAreWalkedAndMasksFollowTheWindowsRules) {
  temp_dir tree;
  tree.file(".hidden/h.txt", "h");
  tree.file("README", "r");
  tree.file("Upper.TXT", "u");
  tree.file("x.dat", "x");
  struct {
    const char* mask;
    std::vector<std::string> sent;
  } cases[] = {
      {"*.txt", {".hidden/h.txt", "Upper.TXT"}},
      {"*.*", {".hidden/h.txt", "README", "Upper.TXT", "x.dat"}},
      {"*", {".hidden/h.txt", "README", "Upper.TXT", "x.dat"}},
      {"?.DAT", {"x.dat"}},
      {".", {".hidden/h.txt", "README", "Upper.TXT", "x.dat"}},
  };
  for (const auto& c : cases) {
    script_server server;
    client_result result = upload(server, tree.root(), c.mask);
    EXPECT_EQ(result.exit_status, 0) << c.mask << ": " << result.output;
    EXPECT_EQ(sorted(relative_names(server.finish(), tree.root())), sorted(c.sent)) << c.mask;
  }
}

TEST(Walk, ATrailingSeparatorIsKeptInEveryName) {
  temp_dir tree;
  tree.file("s/a.txt", "a");
  script_server server;
  client_result result = run_kelt({"127.0.0.1", std::to_string(server.port()),
                                   client_path(tree.root()) + client_separator(), "*.*"});
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_EQ(names_of(server.finish()),
            std::vector<std::string>{"\\" + wire_path(tree.root()) + "\\\\s\\a.txt"});
}

TEST(Walk, AnEmptyDirectorySendsNothingAndSucceeds) {
  temp_dir tree;
  tree.directory("empty/inner");
  script_server server;
  client_result result = upload(server, tree.root());
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(server.finish().empty());
}

TEST(Walk, ADirectoryArgumentThatIsNoDirectoryFallsBackToSendingAFile) {
  temp_dir tree;
  std::string file = tree.file("single.txt", "one");
  std::string missing = tree.root() + "/missing";
  {
    script_server server;
    client_result result = upload(server, missing);
    std::string held = client_path(missing);
    EXPECT_EQ(result.output, held + ": failed as directory. Trying as file.\nCreateFile(\"" + held +
                                 "\",GENERIC_READ,,OPENEXISTING,..) Failed.\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(server.finish().empty());
  }
  {
    script_server server;
    client_result result = upload(server, file);
    EXPECT_EQ(result.output, client_path(file) + ": failed as directory. Trying as file.\n");
    EXPECT_EQ(result.exit_status, 0);
    const auto& requests = server.finish();
    EXPECT_EQ(conversation(requests), "NIDE");
    EXPECT_EQ(names_of(requests), std::vector<std::string>{sent_name(file)});
  }
}

// s/a.txt is always sent before b.txt, so refusing one or the other puts the refusal in the
// middle or at the end of the run. Either way the run fails, and the directory is not sent.
TEST(Walk, ARefusedFileFailsTheRunWhereverItComes) {
  for (const char* refused : {"a.txt", "b.txt"}) {
    temp_dir tree;
    tree.file("s/a.txt", "a");
    tree.file("b.txt", "b");
    script_server server(
        [&](std::size_t, const recorded_request& r) { return refuse_name(refused, r); });
    client_result result = upload(server, tree.root());
    const auto& requests = server.finish();
    EXPECT_EQ(result.exit_status, 1) << refused;
    ASSERT_EQ(result.lines().size(), 1u) << result.output;
    EXPECT_NE(result.output.find(refused + std::string(": server error.")), std::string::npos);
    EXPECT_EQ(relative_names(requests, tree.root()),
              (std::vector<std::string>{"s/a.txt", "b.txt"}));
  }
}

// The end request of the first file sent gets no valid reply: the server closes, resets or
// garbles its answer. That file fails (the server may never have put it in place), and with the
// connection gone nothing more is sent, whether the file was the last or more were to follow.
TEST(Walk, AnEndWithoutAValidReplyFailsTheFileAndEndsTheWalk) {
  reply_action reset, garbled;
  reset.kind = reply_action::RESET;
  garbled.kind = reply_action::WRONG_MAGIC;
  struct answer {
    const char* what;
    reply_action action;
  };
  const answer answers[] = {
      {"closed", reply_action::close()}, {"reset", reset}, {"garbled", garbled}};
  for (const answer& a : answers) {
    for (bool more_to_follow : {false, true}) {
      SCOPED_TRACE(std::string(a.what) + (more_to_follow ? ", more to follow" : ", the last file"));
      temp_dir tree;
      std::string first = tree.file("s/a.txt", "a");
      if (more_to_follow) tree.file("b.txt", "b");
      script_server server([&](std::size_t, const recorded_request& r) {
        return r.code == PKT_END ? a.action : reply_action::reply(0);
      });
      client_result result = upload(server, tree.root());
      EXPECT_EQ(result.output, client_path(first) + ": error sending file end.\n");
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(conversation(server.finish()), "NIDE");
    }
  }
}

// Folders the walk cannot list (mode 000) or can list but not enter (mode 644, so that no entry
// can be examined), below the directory argument and as the argument itself, with kelt run
// without root's override. Each is told of, by a line naming the folder or each entry it cannot
// examine, and fails the run; the rest of the tree is still sent. Wine lists no folder it cannot
// enter, so there both kinds are folders that cannot be listed.
TEST(Walk, AFolderThatCannotBeListedOrEnteredIsReported) {
  const char* const LISTING = ": error listing directory.";
  const char* const EXAMINING = ": error examining entry.";
  struct reported {
    const char* at;  // relative to the locked folder; "" for the folder itself
    const char* message;
  };
  struct {
    const char* what;
    mode_t mode;
    bool is_argument;
    std::vector<reported> native_lines;
  } cases[] = {
      {"a subfolder of mode 000", 0, false, {{"", LISTING}}},
      {"a subfolder of mode 644",
       0644,
       false,
       {{"/deeper", EXAMINING}, {"/inside.txt", EXAMINING}}},
      {"an argument of mode 000", 0, true, {{"", LISTING}}},
      {"an argument of mode 644", 0644, true, {{"/deeper", EXAMINING}, {"/inside.txt", EXAMINING}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir tree;
    std::string readable = tree.file("readable.txt", "fine");
    tree.file("locked/inside.txt", "unseen");
    tree.file("locked/deeper/more.txt", "unseen");
    std::string locked = tree.root() + "/locked";
    ASSERT_EQ(chmod(locked.c_str(), c.mode), 0);
    script_server server;
    client_result result = [&] {
      without_permission_override guard;
      return upload(server, c.is_argument ? locked : tree.root());
    }();
    const auto& requests = server.finish();
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);  // so that the tree can be removed

    std::vector<reported> lines = c.native_lines;
    if (g_client == client_kind::WINDOWS) lines = {{"", LISTING}};
    std::string expected;
    for (const reported& line : lines)
      expected += client_path(locked + line.at) + line.message + "\n";
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.exit_status, 1);
    std::vector<std::string> sent = relative_names(requests, tree.root());
    EXPECT_EQ(sent, c.is_argument ? std::vector<std::string>{}
                                  : std::vector<std::string>{"readable.txt"});
  }
}

}  // namespace

namespace {

// POSIX names may hold what the listing's patterns use, '*' and '?': an entry the listing
// returned is a name like any other, found, examined, opened and walked into as itself, while
// `qxdir` beside `q?dir` is not taken for it. A name holding a backslash, which the wire takes
// for a separator, would be stored as a path that may be another file's: it is reported and
// neither sent nor walked.
TEST(Walk, ListedNamesAreNamesWildcardsAndAll) {
  if (g_client != client_kind::NATIVE) GTEST_SKIP() << "POSIX names";
  const char* const BACKSLASH = ": name holds a backslash.";
  struct {
    const char* path;  // a file, relative to the tree
    const char* line;  // after its first component when that is reported, or null when sent
  } entries[] = {
      {"what?.txt", nullptr},       {"star*.txt", nullptr},       {"page?id=3.html", nullptr},
      {"q?dir/inner.txt", nullptr}, {"qxdir/other.txt", nullptr}, {"a/b.txt", nullptr},
      {"a\\b.txt", BACKSLASH},      {"c\\d/e.txt", BACKSLASH},
  };
  temp_dir tree;
  std::vector<std::string> expected_sent, expected_lines;
  for (const auto& e : entries) {
    tree.file(e.path, std::string("content of ") + e.path);
    if (e.line == nullptr) {
      expected_sent.push_back(e.path);
    } else {
      std::string first = std::string(e.path).substr(0, std::string(e.path).find('/'));
      expected_lines.push_back(tree.root() + "/" + first + e.line);
    }
  }
  script_server server;
  client_result result = upload(server, tree.root());
  const auto& requests = server.finish();
  EXPECT_EQ(sorted(result.lines()), sorted(expected_lines));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(sorted(relative_names(requests, tree.root())), sorted(expected_sent));
  // Each went with its own status and contents.
  for (std::size_t i = 0; i + 3 < requests.size(); i += 4) {
    ASSERT_EQ(requests[i].code, PKT_NAME);
    std::string name = requests[i].text();
    std::string content = requests[i + 2].text();
    EXPECT_EQ(load_u32(requests[i + 1].payload.data()), content.size()) << name;
    std::string relative = content.substr(std::string("content of ").size());
    std::replace(relative.begin(), relative.end(), '/', '\\');
    EXPECT_EQ(name, "\\" + wire_path(tree.root()) + "\\" + relative + '\0');
  }
}

}  // namespace

namespace {

// POSIX entries that are no regular file or directory, and links, under masks that let the
// listing's entry type stand in for a status call and masks that do not.
TEST(Walk, OnlyRegularFilesAreSentAndLinksAreFollowed) {
  if (g_client != client_kind::NATIVE) GTEST_SKIP() << "POSIX file kinds";
  temp_dir tree;
  tree.file("real.txt", "r");
  tree.file("dir/inner.txt", "i");
  ASSERT_EQ(mkfifo((tree.root() + "/pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(symlink("real.txt", (tree.root() + "/alias.txt").c_str()), 0);
  ASSERT_EQ(symlink("dir", (tree.root() + "/via").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (tree.root() + "/null.txt").c_str()), 0);
  for (const char* mask : {"*.txt", "*", "."}) {
    script_server server;
    client_result result = upload(server, tree.root(), mask);
    EXPECT_EQ(result.output, "") << mask;
    EXPECT_EQ(result.exit_status, 0) << mask;
    std::vector<std::string> expected = {"alias.txt", "dir/inner.txt", "real.txt", "via/inner.txt"};
    EXPECT_EQ(sorted(relative_names(server.finish(), tree.root())), expected) << mask;
  }
}

// A link whose status fails for a reason other than its target being gone (here a target name
// too long for the system) is neither a file nor a directory the walk can tell: it is reported,
// once, whichever pass looks at it, and the rest goes on.
TEST(Walk, AnEntryWhoseStatusFailsIsReportedOnce) {
  if (g_client != client_kind::NATIVE) GTEST_SKIP() << "POSIX links";
  temp_dir tree;
  std::string fine = tree.file("fine.txt", "f");
  const std::string unexaminable = tree.root() + "/long.txt";
  ASSERT_EQ(symlink((std::string(300, 'x') + "/f.txt").c_str(), unexaminable.c_str()), 0);
  for (const char* mask : {"*.txt", "*"}) {
    SCOPED_TRACE(mask);
    script_server server;
    client_result result = upload(server, tree.root(), mask);
    EXPECT_EQ(result.output, client_path(unexaminable) + ": error examining entry.\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(relative_names(server.finish(), tree.root()), std::vector<std::string>{"fine.txt"});
  }
}

// A link back into the walk's own path is not walked again (its files are being sent by the walk
// in progress); a link elsewhere is walked like a directory, so what it leads to is sent under
// both names. Wine follows these Unix links as directories, so both builds run every case.
TEST(Walk, LinksBackIntoTheWalksOwnPathEndAndOthersAreWalked) {
  struct link {
    const char* at;
    const char* target;
  };
  struct {
    const char* name;
    std::vector<link> links;
    std::vector<std::string> sent;
  } cases[] = {
      {"to the parent", {{"a/b/up", ".."}}, {"a/b/f.txt", "sib/s.txt"}},
      {"to itself", {{"a/b/here", "."}}, {"a/b/f.txt", "sib/s.txt"}},
      {"two in one directory", {{"a/b/up", ".."}, {"a/b/here", "."}}, {"a/b/f.txt", "sib/s.txt"}},
      {"to the top", {{"a/b/top", "../.."}}, {"a/b/f.txt", "sib/s.txt"}},
      {"to a sibling", {{"a/tosib", "../sib"}}, {"a/b/f.txt", "a/tosib/s.txt", "sib/s.txt"}},
  };
  for (const auto& c : cases) {
    temp_dir tree;
    tree.file("a/b/f.txt", "f");
    tree.file("sib/s.txt", "s");
    for (const link& l : c.links)
      ASSERT_EQ(symlink(l.target, (tree.root() + "/" + l.at).c_str()), 0) << l.at;
    script_server server;
    client_result result = upload(server, tree.root(), "*.txt");
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(sorted(relative_names(server.finish(), tree.root())), c.sent) << c.name;
  }
}

}  // namespace
