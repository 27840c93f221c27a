// The fault matrix: a small flat tree is uploaded once for every request of the whole run and
// every way the server can spoil its answer to that one request. What reaches the server, what
// kelt prints and its exit status are checked against the model in conversation_model.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/conversation_model.h"
#include "tests/e2e/e2e.h"

namespace {

// Several files: one of three chunks, one of exactly one full chunk, one small, one empty, and one
// of five chunks, the last of one byte, too large to go whole with a window. No
// subdirectories, so the walk's only entries are these files (the mask matches no "." or "..").
struct tree_file {
  const char* name;
  std::uint64_t size;
};
constexpr tree_file TREE[] = {{"small.txt", 5},
                              {"three.txt", 2 * MAX_DATA + 100},
                              {"full.txt", MAX_DATA},
                              {"empty.txt", 0},
                              {"five.txt", 4 * MAX_DATA + 1}};
constexpr const char* MASK = "*.txt";

enum class fault_kind { CLOSE, PARTIAL, STATUS, WRONG_MAGIC, PAYLOAD };

struct fault {
  fault_kind kind;
  std::int32_t value;  // PARTIAL: the reply bytes sent; STATUS: the status

  model_fault modelled() const { return {kind != fault_kind::STATUS, value}; }

  reply_action action() const {
    reply_action a;
    switch (kind) {
      case fault_kind::CLOSE:
        return reply_action::close();
      case fault_kind::PARTIAL:
        a.kind = reply_action::PARTIAL;
        a.partial_bytes = static_cast<std::size_t>(value);
        return a;
      case fault_kind::STATUS:
        return reply_action::reply(value);
      case fault_kind::WRONG_MAGIC:
        a.kind = reply_action::WRONG_MAGIC;
        return a;
      case fault_kind::PAYLOAD:
        a.kind = reply_action::WITH_PAYLOAD;
        a.payload_length = 4;
        return a;
    }
    return a;
  }

  std::string label() const {
    switch (kind) {
      case fault_kind::CLOSE:
        return "close";
      case fault_kind::PARTIAL:
        return "partial" + std::to_string(value);
      case fault_kind::STATUS:
        return value < 0 ? "status_minus" + std::to_string(-std::int64_t(value))
                         : "status" + std::to_string(value);
      case fault_kind::WRONG_MAGIC:
        return "wrong_magic";
      case fault_kind::PAYLOAD:
        return "payload";
    }
    return "?";
  }
};

const std::int32_t STATUSES[] = {0, -1, -2, 1, 2147483647, -2147483647 - 1};

std::vector<fault> all_faults() {
  std::vector<fault> faults = {{fault_kind::CLOSE, 0}};
  for (std::int32_t bytes = 0; bytes < std::int32_t(HEADER_SIZE); ++bytes)
    faults.push_back({fault_kind::PARTIAL, bytes});
  for (std::int32_t status : STATUSES) faults.push_back({fault_kind::STATUS, status});
  faults.push_back({fault_kind::WRONG_MAGIC, 0});
  faults.push_back({fault_kind::PAYLOAD, 0});
  return faults;
}

// The value of KELT_WINDOW: unset, or requests in flight. 1 is stop-and-wait as unset is; 2 fills
// its window within the three-chunk file, 8 within the five-chunk one, 1000 never; auto is sized by
// the link, so what it sends is not foreseen here, only what it prints.
const char* const WINDOWS[] = {"", "1", "2", "8", "1000", "auto"};

struct matrix_case {
  fault spoiled;
  std::size_t request;  // from 0, over the whole run
  std::string window;
};

void PrintTo(const matrix_case& c, std::ostream* out) {
  *out << c.spoiled.label() << " at request " << c.request;
  if (!c.window.empty()) *out << " with KELT_WINDOW=" << c.window;
}

// The number of requests does not depend on the order the files are listed in.
std::size_t requests_in_run() {
  std::vector<model_file> files;
  for (const auto& f : TREE) files.push_back({"", "", f.size});
  return requests_of_clean_run(files);
}

std::vector<matrix_case> all_cases() {
  std::vector<matrix_case> cases;
  for (const char* window : WINDOWS)
    for (std::size_t request = 0; request < requests_in_run(); ++request)
      for (const fault& f : all_faults()) cases.push_back({f, request, window});
  return cases;
}

// Every Wine start costs about half a second, so the Windows build runs a slice: every status,
// closing, a reply cut at its start, middle and last byte, a wrong magic and a payload, each at
// the first request of each kind (N, I, D, E).
bool in_wine_slice(const matrix_case& c, const std::vector<std::string>& clean_requests) {
  if (c.window == "2" || c.window == "1000") return false;
  if (c.spoiled.kind == fault_kind::PARTIAL && c.spoiled.value != 0 && c.spoiled.value != 6 &&
      c.spoiled.value != 11)
    return false;
  char letter = clean_requests.at(c.request)[0];
  for (std::size_t i = 0; i < c.request; ++i)
    if (clean_requests[i][0] == letter) return false;
  return true;
}

std::string token_of(const recorded_request& r) {
  switch (r.code) {
    case PKT_NAME:
      return "N " + (r.payload.empty() ? std::string() : r.text().substr(0, r.payload.size() - 1));
    case PKT_INFO:
      return "I";
    case PKT_DATA:
      return "D " + std::to_string(r.length);
    case PKT_END:
      return "E";
  }
  return "? " + std::to_string(r.code);
}

std::vector<std::string> tokens_of(const std::vector<recorded_request>& requests) {
  std::vector<std::string> tokens;
  for (const auto& r : requests) tokens.push_back(token_of(r));
  return tokens;
}

// Makes the files of `tree` in `dir` and learns from a clean run the order the system lists them
// in; the empty string, or what went wrong.
template <std::size_t N>
std::string make_tree(temp_dir& dir, const tree_file (&tree)[N], std::vector<model_file>& learned) {
  std::map<std::string, const tree_file*> by_name;
  for (const auto& f : tree) {
    std::string content(f.size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    by_name[sent_name(dir.file(f.name, content))] = &f;
  }
  script_server server;
  client_result result = upload(server, dir.root(), MASK);
  for (const std::string& name : names_of(server.finish())) {
    auto found = by_name.find(name);
    if (found == by_name.end()) continue;
    std::string held = client_path(dir.root()) + client_separator() + found->second->name;
    learned.push_back({held, name, found->second->size});
  }
  if (result.exit_status != 0 || !result.output.empty() || learned.size() != by_name.size() ||
      tokens_of(server.finish()) != expected_run(learned, SIZE_MAX, {false, REPLY_OK}).requests)
    return "the clean run went wrong: status " + std::to_string(result.exit_status) +
           ", output: " + result.output;
  return "";
}

// What reached a server that answered request number `fault_at` with `kind`, against what the
// windowed model sends.
void expect_requests(const std::vector<std::string>& received, const std::vector<std::string>& sent,
                     fault_kind kind, std::size_t fault_at) {
  switch (kind) {
    case fault_kind::STATUS:
      EXPECT_EQ(received, sent);
      break;
    case fault_kind::CLOSE:
    case fault_kind::PARTIAL:
      // The server stops reading at the fault.
      ASSERT_GT(sent.size(), fault_at);
      EXPECT_EQ(received, std::vector<std::string>(sent.begin(), sent.begin() + fault_at + 1));
      break;
    case fault_kind::WRONG_MAGIC:
    case fault_kind::PAYLOAD:
      // The server reads on, but kelt closes with replies unread, which resets the connection:
      // requests still in kelt's send buffer then never reach the server.
      EXPECT_GT(received.size(), fault_at);
      EXPECT_LE(received.size(), sent.size());
      EXPECT_EQ(received, std::vector<std::string>(
                              sent.begin(), sent.begin() + std::min(received.size(), sent.size())));
      break;
  }
}

class FaultMatrix : public testing::TestWithParam<matrix_case> {
 protected:
  // The tree is made once; a clean run learns the order the files are listed in, which is the
  // system's.
  static void SetUpTestSuite() {
    tree_ = new temp_dir;
    learned_ = new std::vector<model_file>;
    std::string failure = make_tree(*tree_, TREE, *learned_);
    clean_ = new model_run(expected_run(*learned_, SIZE_MAX, {false, REPLY_OK}));
    if (!failure.empty()) learn_failure_ = new std::string(failure);
  }

  static void TearDownTestSuite() {
    delete tree_;
    delete learned_;
    delete clean_;
    delete learn_failure_;
    tree_ = nullptr;
    learned_ = nullptr;
    clean_ = nullptr;
    learn_failure_ = nullptr;
  }

  static temp_dir* tree_;
  static std::vector<model_file>* learned_;
  static model_run* clean_;
  static std::string* learn_failure_;
};

temp_dir* FaultMatrix::tree_ = nullptr;
std::vector<model_file>* FaultMatrix::learned_ = nullptr;
model_run* FaultMatrix::clean_ = nullptr;
std::string* FaultMatrix::learn_failure_ = nullptr;

TEST_P(FaultMatrix, TheRunEndsAsTheModelSays) {
  ASSERT_EQ(learn_failure_, nullptr) << *learn_failure_;
  const matrix_case& c = GetParam();
  if (g_client != client_kind::NATIVE && !in_wine_slice(c, clean_->requests))
    GTEST_SKIP() << "outside the slice run under Wine";
  model_run expected = expected_run(*learned_, c.request, c.spoiled.modelled());

  script_server server([&](std::size_t index, const recorded_request&) {
    return index == c.request ? c.spoiled.action() : reply_action::reply(REPLY_OK);
  });
  std::vector<std::string> env;
  if (!c.window.empty()) env.push_back("KELT_WINDOW=" + c.window);
  client_result result = upload(server, tree_->root(), MASK, {}, env);
  const auto& requests = server.finish();

  SCOPED_TRACE("request " + std::to_string(c.request) + " (" + clean_->requests[c.request] +
               ") answered with " + c.spoiled.label() + ", KELT_WINDOW=" + c.window);
  if (c.window.empty() || c.window == "1") {
    EXPECT_EQ(tokens_of(requests), expected.requests);
  } else if (c.window != "auto") {
    window_model_run windowed =
        expected_window_run(*learned_, c.request, c.spoiled.modelled(), std::stoul(c.window));
    // A file asked first after the one skip meets no fault: the models agree.
    EXPECT_EQ(windowed.lines, expected.lines);
    EXPECT_EQ(windowed.exit_status, expected.exit_status);
    expect_requests(tokens_of(requests), windowed.requests, c.spoiled.kind, c.request);
  }
  EXPECT_EQ(result.lines(), expected.lines);
  EXPECT_EQ(result.exit_status, expected.exit_status);
  for (const auto& r : requests) EXPECT_EQ(r.magic, PACKET_MAGIC);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<matrix_case>& test) {
                           std::string window = test.param.window.empty()
                                                    ? std::string()
                                                    : "_window" + test.param.window;
                           return test.param.spoiled.label() + "_at_" +
                                  std::to_string(test.param.request) + window;
                         });

// A run over a tree whose first file listed the server already holds, as on a run over an
// unchanged tree: it answers that file's INFO with a skip, so the files after it are asked about
// first and sent whole once the server wants them, and it spoils one other request. What kelt
// sends, prints and exits with is held to the windowed model, which for these files is a model
// of its own: the replies to a file's NAME and INFO sent again count as its data's.
constexpr tree_file ASKED_TREE[] = {
    {"a.txt", 4 * MAX_DATA + 1}, {"b.txt", 5 * MAX_DATA + 100}, {"c.txt", 4 * MAX_DATA + 3000}};
constexpr std::size_t FIRST_INFO = 1;

model_fault asked_answer(std::size_t index, std::size_t fault_at, const model_fault& fault) {
  if (index == fault_at) return fault;
  return {false, index == FIRST_INFO ? REPLY_SKIP : REPLY_OK};
}

// The most requests the run makes, whatever order the files are listed in.
std::size_t requests_in_asked_run(std::size_t window) {
  std::vector<model_file> files;
  for (const auto& f : ASKED_TREE) files.push_back({"", "\\" + std::string(f.name), f.size});
  std::sort(files.begin(), files.end(),
            [](const model_file& a, const model_file& b) { return a.size < b.size; });
  std::size_t most = 0;
  do {
    auto answer = [](std::size_t index) { return asked_answer(index, SIZE_MAX, {}); };
    most = std::max(most, expected_window_run(files, answer, window).requests.size());
  } while (std::next_permutation(files.begin(), files.end(),
                                 [](auto& a, auto& b) { return a.size < b.size; }));
  return most;
}

std::vector<matrix_case> all_asked_cases() {
  std::vector<matrix_case> cases;
  for (const char* window : {"2", "8", "1000"})
    for (std::size_t request = 0; request < requests_in_asked_run(std::stoul(window)); ++request)
      if (request != FIRST_INFO)
        for (const fault& f : all_faults()) cases.push_back({f, request, window});
  return cases;
}

class AskedFirstMatrix : public testing::TestWithParam<matrix_case> {
 protected:
  static void SetUpTestSuite() {
    tree_ = new temp_dir;
    learned_ = new std::vector<model_file>;
    std::string failure = make_tree(*tree_, ASKED_TREE, *learned_);
    if (!failure.empty()) learn_failure_ = new std::string(failure);
  }
  static void TearDownTestSuite() {
    delete tree_;
    delete learned_;
    delete learn_failure_;
    tree_ = nullptr;
    learned_ = nullptr;
    learn_failure_ = nullptr;
  }
  static temp_dir* tree_;
  static std::vector<model_file>* learned_;
  static std::string* learn_failure_;
};

temp_dir* AskedFirstMatrix::tree_ = nullptr;
std::vector<model_file>* AskedFirstMatrix::learned_ = nullptr;
std::string* AskedFirstMatrix::learn_failure_ = nullptr;

TEST_P(AskedFirstMatrix, TheRunEndsAsItsModelSays) {
  ASSERT_EQ(learn_failure_, nullptr) << *learn_failure_;
  const matrix_case& c = GetParam();
  std::size_t window = std::stoul(c.window);
  model_fault spoiled = c.spoiled.modelled();
  auto answer = [&](std::size_t index) { return asked_answer(index, c.request, spoiled); };
  window_model_run clean = expected_window_run(
      *learned_, [](std::size_t index) { return asked_answer(index, SIZE_MAX, {}); }, window);
  ASSERT_TRUE(clean.asked_first);
  if (c.request >= clean.requests.size()) GTEST_SKIP() << "no such request in this order";
  // Under Wine: a refusal and a close at every request, with a window of 8.
  if (g_client != client_kind::NATIVE &&
      (window != 8 || !(c.spoiled.kind == fault_kind::CLOSE ||
                        (c.spoiled.kind == fault_kind::STATUS && c.spoiled.value == REPLY_FAIL))))
    GTEST_SKIP() << "outside the slice run under Wine";
  window_model_run expected = expected_window_run(*learned_, answer, window);

  script_server server([&](std::size_t index, const recorded_request&) {
    if (index == c.request) return c.spoiled.action();
    return reply_action::reply(index == FIRST_INFO ? REPLY_SKIP : REPLY_OK);
  });
  client_result result = upload(server, tree_->root(), MASK, {}, {"KELT_WINDOW=" + c.window});
  SCOPED_TRACE("request " + std::to_string(c.request) + " (" + clean.requests[c.request] +
               ") answered with " + c.spoiled.label() + ", KELT_WINDOW=" + c.window);
  expect_requests(tokens_of(server.finish()), expected.requests, c.spoiled.kind, c.request);
  EXPECT_EQ(result.lines(), expected.lines);
  EXPECT_EQ(result.exit_status, expected.exit_status);
}

INSTANTIATE_TEST_SUITE_P(Faults, AskedFirstMatrix, testing::ValuesIn(all_asked_cases()),
                         [](const testing::TestParamInfo<matrix_case>& test) {
                           return test.param.spoiled.label() + "_at_" +
                                  std::to_string(test.param.request) + "_window" +
                                  test.param.window;
                         });

// The model itself, on a case small enough to check by eye: two small files, the first one's
// data refused, an end request unanswered or refused.
TEST(FaultMatrixModel, FollowsTheConversationRules) {
  std::vector<model_file> files = {{"d/a", "\\d\\a", 3}, {"d/b", "\\d\\b", 0}};
  model_run refused = expected_run(files, 2, {false, REPLY_FAIL});
  EXPECT_EQ(refused.requests,
            (std::vector<std::string>{"N \\d\\a", "I", "D 3", "E", "N \\d\\b", "I", "E"}));
  EXPECT_EQ(refused.lines, std::vector<std::string>{"d/a: server error while sending file data."});
  EXPECT_EQ(refused.exit_status, 1);

  model_run cut = expected_run(files, 1, {true, 0});
  EXPECT_EQ(cut.requests, (std::vector<std::string>{"N \\d\\a", "I"}));
  EXPECT_EQ(cut.lines, std::vector<std::string>{"d/a: error sending file info."});
  EXPECT_EQ(cut.exit_status, 1);

  model_run last_end = expected_run(files, 6, {true, 0});
  EXPECT_EQ(last_end.lines, std::vector<std::string>{"d/b: error sending file end."});
  EXPECT_EQ(last_end.exit_status, 1);
  model_run first_end = expected_run(files, 3, {true, 0});
  EXPECT_EQ(first_end.requests, (std::vector<std::string>{"N \\d\\a", "I", "D 3", "E"}));
  EXPECT_EQ(first_end.lines, std::vector<std::string>{"d/a: error sending file end."});
  EXPECT_EQ(first_end.exit_status, 1);
  EXPECT_EQ(expected_run(files, 6, {false, REPLY_FAIL}).exit_status, 0) << "an end's status";
}

}  // namespace
