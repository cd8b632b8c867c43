/*
 * Checks helpers that read and write files, make temporary names, walk directories and add ranges
 * to containers. The file tests work in a scratch directory that the Files fixture creates and
 * removes; make_file puts input there and content_of reads results back. Reading and writing go
 * through visitors whose bool result stops the work or fails it. Error cases look at both the
 * returned value and the text caught by a Log_Capture, which has to be created before the call
 * under test. The container tests at the end need no fixture.
 */
#include "zolm/compat_emplace.h"
#include "zolm/directory_iterator.h"
#include "zolm/inline_util.h"
#include "zolm/insert.h"
#include "zolm/path_append_sep.h"
#include "zolm/push_back.h"
#include "zolm/read_write_object.h"

#include "support/log_capture.h"

#include <ace/Lib_Find.h>

#include <boost/range/adaptor/transformed.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
  // Gives each test a directory of its own. The process id and the test name are part of the path,
  // so tests running at the same time in several processes do not touch each other's files.
  class Files : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
      // The name of a parameterised test contains a slash, as in passes_every_line/empty_file, so
      // the path can be one level deeper. mkdir -p creates the levels in between.
      dir_ = std::string(TEST_BINARY_DIR) + "/zolm_files/" + std::to_string(getpid()) + "_" +
             info->name();
      // Removing first clears what an earlier process with the same id may have left behind.
      std::string command = "rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'";
      ASSERT_EQ(system(command.c_str()), 0);
    }

    void TearDown() override
    {
      std::string command = "rm -rf '" + dir_ + "'";
      system(command.c_str());
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string make_file(const std::string &name, const std::string &content) const
    {
      std::string p = path(name);
      // The temporary stream is closed at the end of this statement, so the content is on file
      // before the path is returned. Binary mode keeps "\r\n" and other bytes as given.
      std::ofstream(p, std::ios::binary) << content;
      return p;
    }

    // A file that cannot be opened reads as an empty string, so only a comparison with non-empty
    // text also shows that the file exists.
    static std::string content_of(const std::string &p)
    {
      std::ifstream is(p, std::ios::binary);
      std::stringstream ss;
      ss << is.rdbuf();
      return ss.str();
    }

    std::string dir_;
  };

  // Collects lines until the end of the file, as its visitor never stops early. The true before
  // delim turns on logging of errors; ok receives the result of the read.
  std::vector<std::string> read_lines(const std::string &p, bool *ok, char delim = '\n')
  {
    std::vector<std::string> lines;
    *ok = read_each_line(p, [&lines](const std::string &line) {
      lines.push_back(line);
      return true;
    }, true, delim);
    return lines;
  }
}

// ---- reading ----

struct Lines_Case
{
  const char *name;
  std::string content;
  char delim;
  std::vector<std::string> lines;
};

// Files already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class Read_Lines : public Files, public ::testing::WithParamInterface<Lines_Case>
{
};

TEST_P(Read_Lines, passes_every_line)
{
  const Lines_Case &c = GetParam();
  Log_Capture capture;
  bool ok = false;
  EXPECT_EQ(read_lines(make_file("f", c.content), &ok, c.delim), c.lines);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

// The delimiter ends a line and does not start a new one: "a\n\nb\n" gives three lines, "\n" gives
// one empty line and an empty file gives none. Only the delimiter is removed, so a carriage return
// before it stays. The line of 20000 characters has to come back in one piece.
INSTANTIATE_TEST_SUITE_P(
    Table, Read_Lines,
    ::testing::Values(
        Lines_Case{"no_final_newline", "a\nb\nc", '\n', {"a", "b", "c"}},
        Lines_Case{"empty_line_inside", "a\n\nb\n", '\n', {"a", "", "b"}},
        Lines_Case{"empty_file", "", '\n', {}},
        Lines_Case{"only_newline", "\n", '\n', {""}},
        Lines_Case{"carriage_return_kept", "a\r\nb\r\n", '\n', {"a\r", "b\r"}},
        Lines_Case{"other_delimiter", "x;y;;z", ';', {"x", "y", "", "z"}},
        Lines_Case{"line_longer_than_buffer", std::string(20000, 'L') + "\nshort", '\n',
                   {std::string(20000, 'L'), "short"}}),
    [](const ::testing::TestParamInfo<Lines_Case> &info) { return std::string(info.param.name); });

// The numbers make the lines differ in length, from 7 to 10 bytes with the newline and 48890 bytes
// in total, so buffer ends fall at different places within a line.
TEST_F(Files, many_lines_across_buffer_boundaries)
{
  std::string content;
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i)
  {
    expected.push_back("line " + std::to_string(i));
    content += expected.back() + "\n";
  }
  bool ok = false;
  EXPECT_EQ(read_lines(make_file("many", content), &ok), expected);
  EXPECT_TRUE(ok);
}

// The result tells whether the whole file was seen, not whether the visitor stopped. Stopping on
// "c" leaves nothing unread and is success; stopping on "b" leaves "c" and gives false. Neither is
// an error, so nothing is logged.
TEST_F(Files, visitor_stopping_on_the_last_line_is_success)
{
  Log_Capture capture;
  std::string p = make_file("f", "a\nb\nc");
  int seen = 0;
  EXPECT_TRUE(read_each_line(p, [&seen](const std::string &line) {
    ++seen;
    return line != "c";
  }));
  EXPECT_EQ(seen, 3);

  seen = 0;
  EXPECT_FALSE(read_each_line(p, [&seen](const std::string &line) {
    ++seen;
    return line != "b";
  }));
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(Files, missing_file_logs_and_fails)
{
  Log_Capture capture;
  std::string p = path("missing");
  // Starts as true, so the false below must come from the read.
  bool ok = true;
  EXPECT_TRUE(read_lines(p, &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(capture.contains(
      LM_ERROR, "Failed to open " + p + " for reading, errno=2, No such file or directory\n"))
      << capture.dump();

  capture.clear();
  // The last argument turns logging off; the call still fails, but silently.
  EXPECT_FALSE(read_each_line(p, [](const std::string &) { return true; }, false));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Files, read_error_is_not_success)
{
  // A directory opens for reading, then every read fails with EISDIR.
  Log_Capture capture;
  std::string p = path("sub");
  ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
  bool ok = true;
  EXPECT_TRUE(read_lines(p, &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(capture.contains(LM_ERROR, "Failed to read " + p + ", errno=21, Is a directory\n"))
      << capture.dump();
}

TEST_F(Files, read_visitor_hands_over_the_stream)
{
  std::string p = make_file("f", "12 34");
  int a = 0, b = 0;
  // The visitor's result becomes the result of the call, so a number that fails to parse would
  // show here as false.
  EXPECT_TRUE(read_visitor(p, [&](std::istream &is) { return static_cast<bool>(is >> a >> b); }));
  EXPECT_EQ(a + b, 46);
}

// ---- writing ----

namespace
{
  // Holds its own copy of the text, so the visitor can outlive the argument. Returning the
  // stream's state lets a write that fails inside the visitor be noticed at once.
  auto writes(const std::string &text)
  {
    return [text](std::ostream &os) {
      os << text;
      return static_cast<bool>(os);
    };
  }

  const open_flags_t create_truncate = O_WRONLY | O_CREAT | O_TRUNC;
}

TEST_F(Files, writes_in_place_with_permissions)
{
  // Fixes the permission bits that are masked out, so the mode checked below does not depend on
  // the caller's environment. 022 removes nothing from 0640, whereas a mask of 077 would leave
  // 0600. The old mask is put back at the end because it belongs to the whole process.
  mode_t old_mask = umask(022);
  std::string p = make_file("out.vmx", std::string(100, 'o'));
  // After the mode come the end-of-line flag, the open flags, the flag for creating parent
  // directories and the flag for logging. The old content is longer than the new, so leftover
  // bytes would show if the file were not truncated.
  EXPECT_TRUE(write_visitor(p, writes("a = \"1\"\n"), 0640, false, create_truncate, false, true));
  EXPECT_EQ(content_of(p), "a = \"1\"\n");

  std::string fresh = path("fresh");
  // With the end-of-line flag set, a newline follows what the visitor wrote: "x" becomes "x\n".
  EXPECT_TRUE(write_visitor(fresh, writes("x"), 0640, true, create_truncate, false, true));
  EXPECT_EQ(content_of(fresh), "x\n");
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  umask(old_mask);
}

// Both calls differ only in the flag that creates parents. The failing one must come first, since
// the other leaves the directories in place.
TEST_F(Files, makedirs_creates_missing_parents)
{
  Log_Capture capture;
  std::string nested = path("a/b/c/file");
  EXPECT_FALSE(write_visitor(nested, writes("x"), 0640, false, create_truncate, false, true));
  EXPECT_TRUE(capture.contains(
      LM_ERROR, "Failed to open " + nested + " for writing, errno=2, No such file or directory\n"))
      << capture.dump();
  EXPECT_TRUE(write_visitor(nested, writes("x"), 0640, false, create_truncate, true, true));
  EXPECT_EQ(content_of(nested), "x");
}

// O_EXCL together with O_CREAT makes the open itself fail when the name is taken, so the old
// content is never touched.
TEST_F(Files, exclusive_create_refuses_an_existing_file)
{
  Log_Capture capture;
  std::string p = make_file("taken", "keep");
  EXPECT_FALSE(write_visitor(p, writes("over"), 0600, false, O_WRONLY | O_CREAT | O_EXCL, false, true));
  EXPECT_EQ(content_of(p), "keep");
  EXPECT_TRUE(capture.contains(LM_ERROR, "errno=17, File exists\n")) << capture.dump();
}

struct Full_Case
{
  const char *name;
  size_t bytes;
  bool eol;
};

class Write_Full_Device : public ::testing::TestWithParam<Full_Case>
{
};

TEST_P(Write_Full_Device, reports_the_write_error)
{
  // /dev/full accepts the open and fails every write with ENOSPC; whether
  // the failure shows while writing, at the end of line or only at the
  // final flush, the result is false.
  const Full_Case &c = GetParam();
  Log_Capture capture;
  EXPECT_FALSE(write_visitor("/dev/full", writes(std::string(c.bytes, 'f')), 0640, c.eol,
                             O_WRONLY, false, true));
  EXPECT_TRUE(capture.contains(LM_ERROR, "Failed to write /dev/full, errno=28, No space left on device\n"))
      << capture.dump();
}

// Ten bytes fit into a stream buffer and may fail only when it is flushed; 100000 bytes force a
// write while the visitor is still running.
INSTANTIATE_TEST_SUITE_P(Table, Write_Full_Device,
                         ::testing::Values(Full_Case{"small_no_eol", 10, false},
                                           Full_Case{"small_eol", 10, true},
                                           Full_Case{"larger_than_buffer", 100000, false}),
                         [](const ::testing::TestParamInfo<Full_Case> &info) {
                           return std::string(info.param.name);
                         });

// The visitor refuses although no system call failed. The message must therefore say errno=0 and
// not show a value left over from earlier work.
TEST_F(Files, visitor_failure_fails_the_write)
{
  Log_Capture capture;
  std::string p = path("refused");
  EXPECT_FALSE(write_visitor(p, [](std::ostream &) { return false; }, 0640, true, create_truncate,
                             false, true));
  EXPECT_TRUE(capture.contains(LM_ERROR, "Failed to write " + p + ", errno=0")) << capture.dump();
  capture.clear();
  EXPECT_FALSE(write_visitor(p, [](std::ostream &) { return false; }, 0640, true, create_truncate,
                             false, false));
  EXPECT_TRUE(capture.lines().empty());
}

// ---- names and paths ----

TEST_F(Files, temporary_names_are_new_and_not_created)
{
  char tmp[4096];
  ASSERT_NE(ACE::get_temp_dir(tmp, sizeof tmp), -1);
  std::string a = mktmpname();
  std::string b = mktmpname();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.compare(0, strlen(tmp), tmp), 0);
  // The name is the temporary directory plus exactly 36 characters, so a directory of 5 characters
  // gives 41.
  EXPECT_EQ(a.size(), strlen(tmp) + 36);
  EXPECT_FALSE(is_regular_file(a));
  // is_regular_file is also false for a directory, so access is needed to show that nothing at all
  // exists under the name.
  EXPECT_NE(access(a.c_str(), F_OK), 0);
}

// Symbolic links are followed: a link to a file counts as a regular file, one whose target is
// missing does not. A null pointer gives false.
TEST_F(Files, regular_file_test)
{
  std::string file = make_file("plain", "x");
  std::string link = path("link");
  std::string dangling = path("dangling");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(path("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_TRUE(is_regular_file(file));
  EXPECT_TRUE(is_regular_file(link));
  EXPECT_FALSE(is_regular_file(dangling));
  EXPECT_FALSE(is_regular_file(dir_));
  EXPECT_FALSE(is_regular_file(path("missing")));
  EXPECT_FALSE(is_regular_file(static_cast<const char *>(nullptr)));
}

struct Sep_Case
{
  std::string in;
  char sep;
  std::string out;
};

class Path_Append_Sep : public ::testing::TestWithParam<Sep_Case>
{
};

TEST_P(Path_Append_Sep, appends_once)
{
  const Sep_Case &c = GetParam();
  std::string s = c.in;
  // The in-place form returns the string it was given, not a copy, so calls can be chained.
  EXPECT_EQ(&path_append_sep(s, c.sep), &s);
  EXPECT_EQ(s, c.out);
  EXPECT_EQ(path_append_sep_copy(c.in, c.sep), c.out);
}

// An empty path stays empty, since a separator would turn it into the root directory. A path that
// already ends in the separator is left as it is.
INSTANTIATE_TEST_SUITE_P(Table, Path_Append_Sep,
                         ::testing::Values(Sep_Case{"", '/', ""}, Sep_Case{"/a", '/', "/a/"},
                                           Sep_Case{"/a/", '/', "/a/"}, Sep_Case{"/", '/', "/"},
                                           Sep_Case{"c:\\x", '\\', "c:\\x\\"}));

// ---- directories ----

namespace
{
  // Returns a set because the order in which a directory lists its entries is not defined.
  std::set<std::string> names_in(const std::string &dir, bool dereference = false)
  {
    std::set<std::string> names;
    for (const Directory_Entry &entry : iterate_directory(dir.c_str(), dereference))
      names.insert(entry.name);
    return names;
  }
}

TEST_F(Files, empty_directory_is_an_empty_range)
{
  Directory_Iterator it(dir_.c_str());
  EXPECT_TRUE(it == Directory_Iterator());
  EXPECT_FALSE(it != Directory_Iterator());
  EXPECT_TRUE(boost::empty(iterate_directory(dir_.c_str())));
}

TEST_F(Files, lists_entries_with_their_stat)
{
  make_file("a", "1");
  make_file("bb", "22");
  ASSERT_EQ(mkdir(path("6.7").c_str(), 0755), 0);
  ASSERT_EQ(symlink(path("6.7").c_str(), path("latest").c_str()), 0);
  // Exactly these four names are expected, so "." and ".." must be left out by the iterator.
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"a", "bb", "6.7", "latest"}));

  for (bool dereference : {false, true})
    for (const Directory_Entry &entry : iterate_directory(dir_.c_str(), dereference))
    {
      if (entry.name == "bb")
      {
        EXPECT_EQ(entry.stat.st_size, 2);
      }
      if (entry.name == "6.7")
      {
        EXPECT_TRUE(S_ISDIR(entry.stat.st_mode));
      }
      if (entry.name == "latest")
      {
        // Without dereferencing, the stat describes the link itself; with it, the directory that
        // the link points to.
        EXPECT_EQ(dereference ? S_ISDIR(entry.stat.st_mode) : S_ISLNK(entry.stat.st_mode), true);
      }
      EXPECT_EQ(entry.reparse_types, 0u);
    }
}

// A directory that cannot be opened looks the same as an empty one, so comparing with the end
// iterator does not tell the two apart.
TEST_F(Files, unreadable_directories_give_the_end_iterator)
{
  EXPECT_TRUE(Directory_Iterator(path("missing").c_str()) == Directory_Iterator());
  EXPECT_TRUE(Directory_Iterator("") == Directory_Iterator());
  EXPECT_TRUE(Directory_Iterator(static_cast<const char *>(nullptr)) == Directory_Iterator());
  // A file is not a directory.
  EXPECT_TRUE(names_in(make_file("plain", "x")).empty());
}

// Copies share one position, so moving one moves the other. With two entries, ++copy takes both to
// the second and ++first takes both to the end.
TEST_F(Files, copies_share_the_reader)
{
  make_file("one", "");
  make_file("two", "");
  Directory_Iterator first(dir_.c_str());
  Directory_Iterator copy = first;
  ASSERT_TRUE(first != Directory_Iterator());
  // The name is copied because the entry behind first changes when copy advances.
  std::string name_at_start = first->name;
  ++copy;
  EXPECT_NE(first->name, name_at_start);
  EXPECT_TRUE(first == copy);
  ++first;
  EXPECT_TRUE(first == Directory_Iterator());
  EXPECT_TRUE(copy == Directory_Iterator());
  ++first;  // past the end stays at the end
  EXPECT_TRUE(first == Directory_Iterator());

  // Two exhausted iterators of different readers are equal.
  Directory_Iterator other(dir_.c_str());
  EXPECT_TRUE(other != first);
  ++other;
  ++other;
  EXPECT_TRUE(other == first);
}

// ---- container helpers ----

TEST(Container_Helpers, push_back_a_transformed_range)
{
  std::vector<std::string> on = {"x"};
  std::vector<int> from = {1, 2, 3};
  auto text = [](int i) { return std::to_string(i * 10); };
  EXPECT_EQ(&push_back(on, from | boost::adaptors::transformed(text)), &on);
  EXPECT_EQ(on, (std::vector<std::string>{"x", "10", "20", "30"}));

  std::vector<int> hinted;
  // The third argument reserves capacity and does not change the size: hinted ends with 3 elements
  // and room for at least 100.
  push_back(hinted, from, 100);
  EXPECT_EQ(hinted, from);
  EXPECT_GE(hinted.capacity(), 100u);
  std::vector<int> no_hint;
  push_back(no_hint, std::vector<int>(), 0);
  EXPECT_TRUE(no_hint.empty());
}

// 5 is already in the set, so only 3 and 1 are added.
TEST(Container_Helpers, insert_a_range_into_a_set)
{
  std::set<int> ids = {5};
  std::vector<int> more = {3, 5, 1};
  EXPECT_EQ(&insert(ids, more), &ids);
  EXPECT_EQ(ids, (std::set<int>{1, 3, 5}));
}

// A key that is already present keeps its value: the second call returns false and an iterator to
// the entry that still holds 1.
TEST(Container_Helpers, compat_emplace_keeps_the_first)
{
  std::map<std::string, int> running;
  auto first = compat_emplace(running, std::string("vm-1"), 1);
  EXPECT_TRUE(first.second);
  auto second = compat_emplace(running, "vm-1", 2);
  EXPECT_FALSE(second.second);
  EXPECT_EQ(second.first->second, 1);
}
