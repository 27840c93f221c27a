// What the platform layer does on Windows that a POSIX system does not: sharing and backup
// semantics when opening, file status through the attribute call, the classic runtime's local
// time, the OEM code page, the system's search rules, and the socket options' encodings.
#ifdef _WIN32

#include <winsock2.h>
// winsock2.h must come before windows.h.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/os.h"
#include "tests/support/temp_dir.h"

namespace {

// Wide, prefixed form of a path so that a test can make trees deeper than the ANSI calls reach.
std::wstring long_form(const std::string& path) {
  // Each byte becomes one wide character, which gives the right name for ASCII paths. The prefix
  // also switches off the system's path clean-up, so the path must be absolute, use backslashes
  // and hold no "." or ".." components.
  return L"\\\\?\\" + std::wstring(path.begin(), path.end());
}

// The fields are taken as UTC. The weekday stays zero because the conversion ignores it, and the
// milliseconds stay zero so that the times are whole seconds.
FILETIME utc_file_time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
  SYSTEMTIME fields = {};
  fields.wYear = year;
  fields.wMonth = month;
  fields.wDay = day;
  fields.wHour = hour;
  fields.wMinute = minute;
  fields.wSecond = second;
  FILETIME time;
  SystemTimeToFileTime(&fields, &time);
  return time;
}

// Joins the two halves into one count of 100-nanosecond steps since 1601. The high half is widened
// before the shift, because shifting a 32-bit value by 32 is undefined.
os_time as_os_time(FILETIME time) {
  return static_cast<os_time>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

class WindowsFiles : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return root_ + "\\" + name; }

  // Replaces an existing file. The handle shares nothing while it is open, so it must be closed
  // before the test opens the file.
  void write_file(const std::string& name, const std::string& content) const {
    HANDLE file = CreateFileA(path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
  }

  // Call this after the content is written, since a later write would move the time again. The two
  // null arguments leave creation and access time alone, and the right to write attributes is
  // enough for SetFileTime.
  void set_last_write(const std::string& name, FILETIME time) const {
    HANDLE file = CreateFileA(path(name).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
    CloseHandle(file);
  }

  temp_dir dir_;
  const std::string& root_ = dir_.root();
};

// ---- Opening and reading -----------------------------------------------------------------

TEST_F(WindowsFiles, AFileAnotherHandleWritesCanBeReadUnlessItIsHeldExclusively) {
  struct share_case {
    DWORD writer_share;
    bool opens;
  };
  // Sharing has to agree both ways. The first writer allows readers, but a reader must in turn
  // permit the writing already going on, or its open fails. The second writer allows nobody, so no
  // choice of the reader's can help.
  for (const share_case& c : {share_case{FILE_SHARE_READ, true}, share_case{0, false}}) {
    SCOPED_TRACE(c.writer_share);
    HANDLE writer = CreateFileA(path("busy.log").c_str(), GENERIC_WRITE, c.writer_share, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(writer, "still writing", 13, &written, nullptr);

    os_file reader = os_file_open_read(path("busy.log").c_str());
    EXPECT_EQ(reader != OS_NO_FILE, c.opens);
    if (reader != OS_NO_FILE) {
      char buffer[64];
      long count = os_file_read(reader, buffer, sizeof buffer);
      // A failed read gives -1, which would be an enormous length for a string; it becomes an
      // empty one, and the comparison fails cleanly.
      EXPECT_EQ(std::string(buffer, count > 0 ? count : 0), "still writing");
      EXPECT_EQ(os_file_read(reader, buffer, sizeof buffer), 0);
      os_file_close(reader);
    }
    // Closed in each round, because the next one creates the same file anew and the open handle
    // would refuse it.
    CloseHandle(writer);
  }
}

TEST_F(WindowsFiles, ADirectoryOpensButReadsNoData) {
  for (const std::string& directory : {root_, root_ + "\\"}) {
    SCOPED_TRACE(directory);
    os_file f = os_file_open_read(directory.c_str());
    // CreateFile opens a directory only when asked for backup semantics, so a handle here shows
    // that the flag is set.
    ASSERT_NE(f, OS_NO_FILE);
    char buffer[16];
    // The system refuses to read a directory as a file.
    EXPECT_EQ(os_file_read(f, buffer, sizeof buffer), -1);
    os_file_close(f);
  }
  EXPECT_EQ(os_file_open_read(path("missing").c_str()), OS_NO_FILE);
}

// ---- File status -------------------------------------------------------------------------

TEST_F(WindowsFiles, StatusByPath) {
  write_file("data.bin", "12345");
  ASSERT_TRUE(CreateDirectoryA(path("sub").c_str(), nullptr));
  struct status_case {
    std::string path;
    int result;
    os_file_type type;
    std::uint64_t size;
  };
  // A path that goes through a file as if it were a directory, a wildcard and an empty path all
  // count as absent, the same answer as for a missing name.
  const status_case cases[] = {
      {path("data.bin"), 0, OS_TYPE_REGULAR, 5},
      {path("DATA.BIN"), 0, OS_TYPE_REGULAR, 5},
      {path("sub"), 0, OS_TYPE_DIRECTORY, 0},
      {path("sub\\"), 0, OS_TYPE_DIRECTORY, 0},  // the runtime's stat fails here under Wine
      {path("sub/"), 0, OS_TYPE_DIRECTORY, 0},
      {root_ + "\\sub\\..\\data.bin", 0, OS_TYPE_REGULAR, 5},
      {path("nul"), 0, OS_TYPE_OTHER, 0},  // a device name, in every directory
      {path("missing"), OS_ABSENT, OS_TYPE_UNKNOWN, 0},
      {path("data.bin\\inside"), OS_ABSENT, OS_TYPE_UNKNOWN, 0},
      {path("data.bi?"), OS_ABSENT, OS_TYPE_UNKNOWN, 0},
      {path("*"), OS_ABSENT, OS_TYPE_UNKNOWN, 0},
      {"", OS_ABSENT, OS_TYPE_UNKNOWN, 0},
  };
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.path);
    // The size starts at 99 so that a status call which forgot to set it would fail the cases that
    // expect 0.
    os_status status = {OS_TYPE_UNKNOWN, 99, 0};
    ASSERT_EQ(os_file_status(c.path.c_str(), &status), c.result);
    // After a failure the test does not look at the fields.
    if (c.result != 0) continue;
    EXPECT_EQ(status.type, c.type);
    EXPECT_EQ(status.size, c.size);
  }
}

TEST_F(WindowsFiles, StatusHoldsSizesBeyondFourGibibytes) {
  write_file("big.bin", "");
  HANDLE file = CreateFileA(path("big.bin").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The size is 5,368,709,123 bytes. If the high half were lost, the low 32 bits alone would give
  // 1,073,741,827.
  const std::uint64_t size = (std::uint64_t{5} << 30) + 3;
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  // Moving the pointer past the end and setting the end there extends the file without writing 5
  // GiB. A file system that cannot hold such a file refuses, and the test is skipped.
  bool extended = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  // Closed before a possible skip, since the handle shares nothing and TearDown could not delete
  // the file while it was open.
  CloseHandle(file);
  if (!extended) GTEST_SKIP() << "no room for a sparse 5 GiB file here";
  os_status status;
  ASSERT_EQ(os_file_status(path("big.bin").c_str(), &status), 0);
  EXPECT_EQ(status.size, size);
}

// Wine's wide calls take plain paths of any length as well, so a missing long form would go
// unnoticed there: the form each path is handed to the system in is checked on its own.
TEST_F(WindowsFiles, PathsGoAsTypedUnlessTooLongOrHoldingANameThePlainFormWouldChange) {
  std::string deep = root_;
  while (deep.size() < MAX_PATH + 40) deep += "\\" + std::string(40, 'd');
  std::string relative = deep.substr(root_.size() + 1);
  // A path whose full path has exactly `length` characters, its last one `last`; and the same
  // relative to the root, which is the current directory.
  auto sized = [&](std::size_t length, char last) {
    return root_ + "\\" + std::string(length - root_.size() - 2, 'b') + last;
  };
  auto sized_relative = [&](std::size_t length, char last) {
    return sized(length, last).substr(root_.size() + 1);
  };
  const std::string parent = root_.substr(0, root_.rfind('\\'));
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryA(root_.c_str()));
  struct form_case {
    std::string path;
    bool pattern;
    std::string form;
  };
  const form_case cases[] = {
      // Short paths go as typed, quirks and all.
      {root_ + "\\\\x.txt", false, root_ + "\\\\x.txt"},
      {"\\\\name", false, "\\\\name"},
      {"short.txt", false, "short.txt"},
      {root_ + "\\*.", true, root_ + "\\*."},
      // Long ones in the long form of the full path: relative paths, "." and ".." resolved,
      // slashes turned, a doubled separator collapsed.
      {deep + "\\f.txt", false, "\\\\?\\" + deep + "\\f.txt"},
      {relative + "\\f.txt", false, "\\\\?\\" + deep + "\\f.txt"},
      {deep + "\\.\\x\\..\\f.txt", false, "\\\\?\\" + deep + "\\f.txt"},
      {deep + "/\\f.txt", false, "\\\\?\\" + deep + "\\f.txt"},
      // A pattern's last component is kept as typed: the full-path call would strip its dot.
      {deep + "\\*.", true, "\\\\?\\" + deep + "\\*."},
      {relative + "\\..\\" + std::string(40, 'd') + "\\a?.", true, "\\\\?\\" + deep + "\\a?."},
      // A network path keeps its meaning.
      {"\\\\server\\share\\" + std::string(300, 'n'), false,
       "\\\\?\\UNC\\server\\share\\" + std::string(300, 'n')},
      {"\\\\?\\" + deep, false, "\\\\?\\" + deep},
      // The limit itself: 259 characters go as typed, 260 do not.
      {sized(259, 'b'), false, sized(259, 'b')},
      {sized(260, 'b'), false, "\\\\?\\" + sized(260, 'b')},
      {sized_relative(259, 'b'), false, sized_relative(259, 'b')},
      {sized_relative(260, 'b'), false, "\\\\?\\" + sized(260, 'b')},
      {sized(259, '*'), true, sized(259, '*')},
      {sized(260, '*'), true, "\\\\?\\" + sized(260, '*')},
      {sized_relative(259, '*'), true, sized_relative(259, '*')},
      {sized_relative(260, '*'), true, "\\\\?\\" + sized(260, '*')},
      // A name ending in a dot or a space, which the plain form would drop, puts a path of any
      // length in the long form: the part before the first such name resolved, the rest as
      // typed, separators and steps read as the full-path call reads them.
      {root_ + "\\trail.txt.", false, "\\\\?\\" + root_ + "\\trail.txt."},
      {root_ + "\\space.txt ", false, "\\\\?\\" + root_ + "\\space.txt "},
      {root_ + "\\...", false, "\\\\?\\" + root_ + "\\..."},
      {root_ + "\\dir.\\f.txt", false, "\\\\?\\" + root_ + "\\dir.\\f.txt"},
      {root_ + "\\dir \\f.txt", false, "\\\\?\\" + root_ + "\\dir \\f.txt"},
      {"dir.\\f.txt", false, "\\\\?\\" + root_ + "\\dir.\\f.txt"},
      {root_ + "/x/../dir.//./sub\\..\\f. \\", false, "\\\\?\\" + root_ + "\\dir.\\f. \\"},
      {root_ + "\\dir.\\..\\..\\f.", false, "\\\\?\\" + parent + "\\f."},
      {"C:\\dir.\\..\\..\\f.", false, "\\\\?\\C:\\f."},  // never above the root
      {"C:\\dir.\\..\\..", false, "\\\\?\\C:\\"},        // the root with its separator
      {"\\\\server\\share\\f.txt.", false, "\\\\?\\UNC\\server\\share\\f.txt."},
      {root_ + "\\dir.\\*.*", true, "\\\\?\\" + root_ + "\\dir.\\*.*"},
      {"dir \\a?.", true, "\\\\?\\" + root_ + "\\dir \\a?."},
      {root_ + "\\dir ", true, "\\\\?\\" + root_ + "\\dir "},  // a mask without wildcards is a name
      // Steps are no names, and a mask with wildcards is the search's to read.
      {root_ + "\\.", false, root_ + "\\."},
      {root_ + "\\sub\\..\\x.txt", false, root_ + "\\sub\\..\\x.txt"},
      {root_ + "\\* ", true, root_ + "\\* "},
  };
  for (const form_case& c : cases)
    EXPECT_EQ(os_system_path_form(c.path.c_str(), c.pattern), c.form) << c.path;
  SetCurrentDirectoryW(saved);
}

TEST_F(WindowsFiles, LongPathsAreStatedListedAndOpened) {
  std::string deep = root_;
  // CreateDirectoryW makes one level per call, hence the step by step descent. Each component
  // stays short, as the prefix lifts the limit on the whole path but not the one on a single name.
  while (deep.size() < 700) {
    deep += "\\" + std::string(40, 'd');
    ASSERT_TRUE(CreateDirectoryW(long_form(deep).c_str(), nullptr));
  }
  HANDLE file = CreateFileW(long_form(deep + "\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, "deep", 4, &written, nullptr);
  CloseHandle(file);

  os_status status;
  // From here on the layer gets the plain path without the prefix and has to reach beyond MAX_PATH
  // by itself.
  ASSERT_EQ(os_file_status((deep + "\\f.txt").c_str(), &status), 0);
  EXPECT_EQ(status.type, OS_TYPE_REGULAR);
  EXPECT_EQ(status.size, 4u);
  ASSERT_EQ(os_file_status(deep.c_str(), &status), 0);
  EXPECT_EQ(status.type, OS_TYPE_DIRECTORY);
  os_listing* listing = nullptr;
  os_listing_open((deep + "\\*.txt").c_str(), &listing);
  ASSERT_NE(listing, nullptr);
  const os_entry* entry = os_listing_next(listing);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->name, "f.txt");
  os_listing_close(listing);
  os_file opened = os_file_open_read((deep + "\\f.txt").c_str());
  ASSERT_NE(opened, OS_NO_FILE);
  char buffer[8];
  EXPECT_EQ(os_file_read(opened, buffer, sizeof buffer), 4);
  os_file_close(opened);
}

TEST_F(WindowsFiles, ADirectoryIsKnownByWhoItIsNotByItsPath) {
  ASSERT_TRUE(CreateDirectoryA(path("sub").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA(path("other").c_str(), nullptr));
  os_identity root = {}, same = {}, sub = {}, other = {};
  ASSERT_EQ(os_directory_identity(root_.c_str(), &root), 0);
  // The same directory reached by a detour through sub and with a trailing backslash: the text
  // differs, the identity must not.
  ASSERT_EQ(os_directory_identity((root_ + "\\sub\\..\\").c_str(), &same), 0);
  ASSERT_EQ(os_directory_identity(path("sub").c_str(), &sub), 0);
  ASSERT_EQ(os_directory_identity(path("other").c_str(), &other), 0);
  EXPECT_EQ(same.volume, root.volume);
  EXPECT_EQ(same.index, root.index);
  // An index tells directories apart only within one volume. Here they share the root's volume, so
  // comparing the indexes is enough.
  EXPECT_NE(sub.index, root.index);
  EXPECT_NE(sub.index, other.index);
  EXPECT_EQ(os_directory_identity(path("missing").c_str(), &other), 1);
}

// Names the ANSI code page lacks are listed, stated and opened by their UTF-8 form.
TEST_F(WindowsFiles, NamesOutsideTheAnsiCodePageAreListedAndOpened) {
  // The same name twice, in UTF-16 for the system and in the narrow form the layer uses. The
  // narrow literal is UTF-8 only when the compiler's execution character set is, so the build must
  // keep that setting.
  const std::wstring wide_name = L"\u041f\u0440\u0438\u0432\u0435\u0442\u65e5.txt";
  const std::string name = "\u041f\u0440\u0438\u0432\u0435\u0442\u65e5.txt";
  std::wstring wide_root(root_.begin(), root_.end());
  HANDLE file = CreateFileW((wide_root + L"\\" + wide_name).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  os_listing* listing = nullptr;
  os_listing_open(path("*.txt").c_str(), &listing);
  ASSERT_NE(listing, nullptr);
  const os_entry* entry = os_listing_next(listing);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::string(entry->name), name);
  os_listing_close(listing);
  os_status status;
  EXPECT_EQ(os_file_status(path(name).c_str(), &status), 0);
  os_file opened = os_file_open_read(path(name).c_str());
  EXPECT_NE(opened, OS_NO_FILE);
  if (opened != OS_NO_FILE) os_file_close(opened);
}

// ---- Local time --------------------------------------------------------------------------

// The test run repeats these under TZ=Europe/Berlin, where the offset in force now differs from
// the one of half the dates.
class WindowsLocalTime : public WindowsFiles {};

// What the system makes of `utc` in local time, to the even second below.
os_local_time expected_local(FILETIME utc) {
  // FileTimeToLocalFileTime applies the offset in force now, not the one in force on the date
  // given, and the layer is held to the same rule.
  FILETIME local_time;
  SYSTEMTIME fields;
  EXPECT_TRUE(FileTimeToLocalFileTime(&utc, &local_time));
  EXPECT_TRUE(FileTimeToSystemTime(&local_time, &fields));
  // Clearing the lowest bit rounds down to an even second: 57 becomes 56 and 7 becomes 6.
  return {fields.wYear, fields.wMonth,  fields.wDay,
          fields.wHour, fields.wMinute, fields.wSecond & ~1};
}

// Compares field by field, so a failure names the part that differs.
void expect_same_time(const os_local_time& actual, const os_local_time& expected) {
  EXPECT_EQ(actual.year, expected.year);
  EXPECT_EQ(actual.month, expected.month);
  EXPECT_EQ(actual.day, expected.day);
  EXPECT_EQ(actual.hour, expected.hour);
  EXPECT_EQ(actual.minute, expected.minute);
  EXPECT_EQ(actual.second, expected.second);
}

TEST_F(WindowsLocalTime, LastWriteTimeGoesThroughTheDosForm) {
  write_file("dated.txt", "x");
  // An odd second, so that the rounding to two seconds becomes visible.
  const FILETIME written = utc_file_time(2021, 6, 15, 12, 34, 57);
  set_last_write("dated.txt", written);

  os_status status;
  ASSERT_EQ(os_file_status(path("dated.txt").c_str(), &status), 0);
  EXPECT_EQ(status.last_write, as_os_time(written));  // not rounded by the status call

  os_local_time local;
  os_local_time_of(status.last_write, &local);
  FILETIME local_time;
  WORD dos_date = 0, dos_time = 0;
  ASSERT_TRUE(FileTimeToLocalFileTime(&written, &local_time));
  ASSERT_TRUE(FileTimeToDosDateTime(&local_time, &dos_date, &dos_time));
  // A DOS date packs the years since 1980, the month and the day into 7, 4 and 5 bits; the time
  // packs hours, minutes and half the seconds into 5, 6 and 5. The year 2021 is stored as 41, and
  // second 57 as 28, which comes back as 56.
  expect_same_time(local, {1980 + (dos_date >> 9), (dos_date >> 5) & 0x0F, dos_date & 0x1F,
                           dos_time >> 11, (dos_time >> 5) & 0x3F, (dos_time & 0x1F) * 2});
  EXPECT_EQ(local.second, 56);
}

TEST_F(WindowsLocalTime, AFileWrittenBefore1980KeepsItsTrueDate) {
  write_file("old.txt", "x");
  // DOS dates begin in 1980, so that form cannot hold this one. The expected fields therefore come
  // from expected_local, which does not go through it.
  const FILETIME written = utc_file_time(1975, 3, 4, 5, 6, 7);
  set_last_write("old.txt", written);
  os_status status;
  ASSERT_EQ(os_file_status(path("old.txt").c_str(), &status), 0);
  os_local_time local;
  os_local_time_of(status.last_write, &local);
  expect_same_time(local, expected_local(written));
  EXPECT_EQ(local.second, 6);
}

TEST_F(WindowsLocalTime, TimesAcrossTheYearsAndTheDosRange) {
  // Winter and summer get the one offset in force now, whatever daylight-saving time did then.
  const FILETIME times[] = {
      utc_file_time(2021, 1, 10, 3, 4, 5),     utc_file_time(2021, 7, 10, 3, 4, 5),
      utc_file_time(1980, 1, 2, 0, 0, 1),      utc_file_time(1979, 12, 30, 23, 59, 59),
      utc_file_time(2107, 12, 30, 23, 59, 59), utc_file_time(2110, 5, 6, 7, 8, 9),
      utc_file_time(1601, 1, 2, 0, 0, 3),
  };
  // The dates lie just inside and just outside the DOS range of 1980 to 2107, but a day away from
  // its edges, so that no zone offset carries one across. The earliest is the second day of 1601
  // for a like reason: an offset to the west must not take it below the first FILETIME.
  for (const FILETIME& utc : times) {
    os_local_time expected = expected_local(utc);
    SCOPED_TRACE(std::to_string(expected.year) + "-" + std::to_string(expected.month));
    os_local_time local;
    os_local_time_of(as_os_time(utc), &local);
    expect_same_time(local, expected);
  }
}

// ---- Code pages ----------------------------------------------------------------------------

TEST(WindowsOem, ConvertsToOemByTheSystemsRulesWithinTheCapacity) {
  // The expected bytes hold for this pair of code pages only; another system would give other
  // bytes without being wrong.
  if (GetACP() != 1252 || GetOEMCP() != 437) GTEST_SKIP() << "needs ANSI 1252 and OEM 437";
  struct oem_case {
    const char* path;
    std::size_t capacity;
    long result;
    const char* oem;
  };
  // Results count OEM bytes, not those of the UTF-8 input: the first path has 18 characters and
  // gives 18, though its three accented letters take two bytes each going in. By the same rule one
  // such letter fits a capacity of 2. The omega shows that the text does not pass through the ANSI
  // code page on the way, where it would be lost.
  const oem_case cases[] = {
      {"C:\\caf\u00e9\\r\u00e9sum\u00e9.txt", 64, 18, "C:\\caf\x82\\r\x82sum\x82.txt"},
      {"S\u00e3o \u2013\u2019\u00a9", 64, 7, "Sao -'c"},  // best-fit forms
      {"\u03a9", 64, 1, "\xea"},                          // in 437, not in 1252
      {"\u041f\u0440\u0438\u65e5", 64, 4, "????"},        // no form at all
      {"bad\xff", 64, 4, "bad?"},                         // a byte that begins no character
      {"\u00e9", 2, 1, "\x82"},                           // exactly room for the byte and its zero
      {"\u00e9", 1, -1, nullptr},                         // no room for the zero
      {"abc", 3, -1, nullptr},
      {"", 1, 0, ""},
      {"", 0, -1, nullptr},
  };
  for (const oem_case& c : cases) {
    SCOPED_TRACE(c.path);
    char out[64];
    // The filler makes a write past the capacity visible: after a refusal, the byte just behind
    // the allowed space must still be 'z'. For a capacity of 0 that is the first byte.
    std::memset(out, 'z', sizeof out);
    ASSERT_EQ(os_path_to_oem(c.path, out, c.capacity), c.result);
    if (c.oem != nullptr) {
      EXPECT_STREQ(out, c.oem);
    } else {
      EXPECT_EQ(out[c.capacity], 'z') << "wrote beyond the capacity";
    }
  }
}

TEST(WindowsAnsi, TextIsShownInTheAnsiCodePageByTheSystemsRules) {
  if (GetACP() != 1252) GTEST_SKIP() << "needs ANSI 1252";
  EXPECT_STREQ(os_ansi_text("plain"), "plain");
  // 1252 has the accented letter and the dash, so each becomes its one byte. The omega falls back
  // to its best-fit O, and the two Cyrillic letters have no form and become question marks.
  EXPECT_STREQ(os_ansi_text("caf\u00e9 \u2013 \u03a9 \u041f\u0440"), "caf\xe9 \x96 O ??");
}

// ---- Listing -----------------------------------------------------------------------------

class WindowsListing : public WindowsFiles {
 protected:
  void SetUp() override {
    WindowsFiles::SetUp();
    write_file("Alpha.TXT", "a");
    write_file("beta", "b");
    write_file(".hidden", "h");
    // On Windows a leading dot hides nothing, so the attribute is set as well; listings must yield
    // the file all the same.
    SetFileAttributesA(path(".hidden").c_str(), FILE_ATTRIBUTE_HIDDEN);
    ASSERT_TRUE(CreateDirectoryA(path("sub").c_str(), nullptr));
    write_file("sub\\inner.txt", "i");
  }

  // The names a listing yields, sorted, with a '/' after each directory; "none" when it cannot
  // be opened.
  static std::string listed(const std::string& pattern) {
    os_listing* listing = nullptr;
    os_listing_open(pattern.c_str(), &listing);
    if (listing == nullptr) return "none";
    std::vector<std::string> names;
    while (const os_entry* entry = os_listing_next(listing)) {
      names.push_back(std::string(entry->name) + (entry->type == OS_TYPE_DIRECTORY ? "/" : ""));
      // Stricter than the shared test, which accepts an unknown type: a Windows search returns the
      // attributes with each name.
      EXPECT_NE(entry->type, OS_TYPE_UNKNOWN) << entry->name;
    }
    EXPECT_EQ(os_listing_next(listing), nullptr) << "an ended listing stays ended";
    os_listing_close(listing);
    // The order in which a search yields names depends on the file system, so they are sorted
    // before being joined.
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
    return joined;
  }
};

TEST_F(WindowsListing, PatternsFollowTheSystemsSearchRules) {
  // In the order std::sort gives: '.' sorts before '/', which puts "../" ahead of "./", and
  // capitals come before small letters.
  const std::string everything = "../ ./ .hidden Alpha.TXT beta sub/";
  struct listing_case {
    std::string pattern;
    std::string names;
  };
  const listing_case cases[] = {
      {root_ + "\\*.*", everything},  // "*.*" matches the dotless name too
      {root_ + "\\*", everything},
      {root_ + "\\*.txt", "Alpha.TXT"},  // case-insensitive
      {root_ + "\\B*", "beta"},
      {root_ + "\\su?", "sub/"},             // a wildcard match is listed itself, not opened
      {root_ + "\\alpha.txt", "Alpha.TXT"},  // a plain file lists just that file
      {root_, everything},                   // a plain directory name lists its entries
      {root_ + "\\", everything},
      {root_ + "/", everything},
      {root_ + "\\.", everything},
      {root_ + "\\sub", "../ ./ inner.txt"},
      {root_ + "\\sub\\..", everything},
      {root_ + "\\missing", "none"},
      {root_ + "\\*.none", "none"},
      {root_ + "\\Alpha.TXT\\", "none"},  // taken as a directory, which it is not
      {root_ + "\\Alpha.TXT.", "none"},
      {"", "none"},
  };
  for (const listing_case& c : cases) EXPECT_EQ(listed(c.pattern), c.names) << c.pattern;
}

// ---- Sockets -----------------------------------------------------------------------------

// A listening socket on a free 127.0.0.1 port, closed when the test ends.
class WindowsSockets : public testing::Test {
 protected:
  void SetUp() override {
    // The fixture calls Winsock directly below, which works only after the layer's startup has
    // initialised it.
    ASSERT_EQ(os_net_startup(), 0);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener_, INVALID_SOCKET);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    int length = sizeof address;
    // The port was left at zero for bind, so the system's choice has to be read back.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    loopback_ = os_parse_address("127.0.0.1");
  }
  // Runs after a failed SetUp too, hence the checks. The client was made by the layer and is
  // closed through it; the other two are plain Winsock sockets.
  void TearDown() override {
    os_clear_faults();
    if (client_ != OS_NO_SOCKET) os_socket_close(client_);
    if (accepted_ != INVALID_SOCKET) closesocket(accepted_);
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    os_net_cleanup();
  }

  // Connects a client to the listener and accepts it; 1 when that fails.
  int connect_pair() {
    // Each socket goes into its member as soon as it exists, so TearDown can close it even when a
    // later step returns 1.
    client_ = os_socket_create();
    if (client_ == OS_NO_SOCKET) return 1;
    if (os_socket_connect(client_, loopback_, port_) != 0) return 1;
    accepted_ = accept(listener_, nullptr, nullptr);
    return accepted_ == INVALID_SOCKET ? 1 : 0;
  }

  // Reads the option back from the system, independently of the layer's setters. A failed call
  // leaves 0, which differs from each value the test expects.
  DWORD option(int level, int name) const {
    DWORD value = 0;
    int length = sizeof value;
    getsockopt(static_cast<SOCKET>(client_), level, name, reinterpret_cast<char*>(&value), &length);
    return value;
  }

  SOCKET listener_ = INVALID_SOCKET;
  SOCKET accepted_ = INVALID_SOCKET;
  os_socket client_ = OS_NO_SOCKET;
  std::uint16_t port_ = 0;
  std::uint32_t loopback_ = 0;
};

TEST_F(WindowsSockets, AClosedLoopbackPortRefusesTheConnection) {
  closesocket(listener_);
  // Keeps TearDown from closing the listener again; port_ still holds the number that nobody
  // listens on now.
  listener_ = INVALID_SOCKET;
  client_ = os_socket_create();
  ASSERT_NE(client_, OS_NO_SOCKET);
  EXPECT_EQ(os_socket_connect(client_, loopback_, port_), 1);
}

TEST_F(WindowsSockets, OptionsAreSetAsMillisecondWords) {
  ASSERT_EQ(connect_pair(), 0);
  EXPECT_EQ(os_socket_set_nodelay(client_), 0);
  // Winsock takes a time-out as one 32-bit count of milliseconds, where POSIX takes seconds and
  // microseconds in a structure. Handed that structure, Winsock would read its first field, the
  // seconds: 300 ms would become 0, which means no time-out, and 5000 ms would become 5.
  EXPECT_EQ(os_socket_set_receive_timeout(client_, 300), 0);
  EXPECT_EQ(os_socket_set_send_timeout(client_, 5000), 0);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1u);
  // Checked first: without it the receive below would wait for ever.
  ASSERT_EQ(option(SOL_SOCKET, SO_RCVTIMEO), 300u);
  EXPECT_EQ(option(SOL_SOCKET, SO_SNDTIMEO), 5000u);
  // With nothing to read, the receive gives up after its time-out instead of waiting for ever.
  char byte;
  EXPECT_EQ(os_socket_receive(client_, &byte, 1), -1);
}

TEST_F(WindowsSockets, InjectedFaultsFailTheChosenCallOnly) {
  ASSERT_EQ(connect_pair(), 0);
  // The receive case below makes three calls, and the injected failure takes no data, so two of
  // these four bytes are used. With too few waiting, its last call would block.
  ASSERT_EQ(send(accepted_, "pong", 4, 0), 4);
  char buffer[8];
  char self[MAX_PATH];
  // The running program's own file surely exists and can be read, which spares this fixture a
  // temporary directory.
  ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  os_file file = os_file_open_read(self);
  ASSERT_NE(file, OS_NO_FILE);

  struct fault_case {
    os_call call;
    // Tells whether one use of the call succeeded. It runs three times per case, so it must leave
    // things ready for another go.
    std::function<bool()> works;
  };
  const fault_case cases[] = {
      {OS_CALL_SOCKET,
       [] {
         os_socket s = os_socket_create();
         if (s != OS_NO_SOCKET) os_socket_close(s);
         return s != OS_NO_SOCKET;
       }},
      {OS_CALL_CONNECT,
       [&] {
         // Each round uses a socket of its own, as a connected one cannot connect again. Two of
         // the three connections really reach the listener and stay unaccepted, which its backlog
         // of 4 has room for.
         os_socket s = os_socket_create();
         bool connected = os_socket_connect(s, loopback_, port_) == 0;
         os_socket_close(s);
         return connected;
       }},
      {OS_CALL_SEND, [&] { return os_socket_send(client_, "p", 1) == 1; }},
      {OS_CALL_RECEIVE, [&] { return os_socket_receive(client_, buffer, 1) == 1; }},
      {OS_CALL_READ, [&] { return os_file_read(file, buffer, 1) == 1; }},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.call);
    // Lets one call through and then fails one, so the three checks below expect success, failure
    // and success, in that order.
    os_inject_fault(c.call, 1, 1);
    EXPECT_TRUE(c.works());   // the skipped call
    EXPECT_FALSE(c.works());  // the failing one
    EXPECT_TRUE(c.works());   // back to normal
    // Leaves nothing armed for the next case, even when an expectation above failed.
    os_clear_faults();
  }
  os_file_close(file);
}

}  // namespace

#endif  // _WIN32
