/*
 * Tests the transfer receipt, a CSV file that CsvManifest creates once and then extends row by
 * row. Each test makes its own scratch folder, drives the writer, and reads the file back from
 * disk, so what counts is the bytes written and not the writer's own state. The tests of row
 * content go through rows_without_time, which checks the header and the time stamps and cuts them
 * off, leaving text that can be compared exactly. The error tests compare whole messages, built
 * from the path, the cause and, for failed writes, a fixed tail.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "../support/folder_syncs.h"
#include "store/ledgermoss.h"
#include "store_test_support.h"

namespace {

namespace fs = std::filesystem;
using ledgermoss::CsvManifest;
using ledgermoss::PersistenceError;
using store_test::read_file;
using store_test::TempDir;
using store_test::write_file;

// The three leading bytes are the UTF-8 byte order mark. The escape \xBF ends where it should
// because the next letter, r, is not a hex digit; a first column starting with a to f would be
// swallowed by it.
const std::string kHeader =
    "\xEF\xBB\xBFremote_path,local_path,source_size_bytes,status,worker_id,error,recorded_at_utc\r\n";
const std::string kWriteTail = ". Copied files are preserved; check free space and folder permissions.";
// The fraction of a second may be absent but has exactly six digits when present, and the offset
// must be written as +00:00, not Z.
const std::regex kTimeAndEnd(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)\r\n)");

// The rows after the header, each with its time stamp and line end checked and then cut off.
std::vector<std::string> rows_without_time(const std::string& path) {
  std::string text = read_file(path);
  // EXPECT and not ASSERT, as gtest's fatal checks only compile in functions that return void.
  EXPECT_EQ(text.substr(0, kHeader.size()), kHeader);
  text.erase(0, kHeader.size());
  std::vector<std::string> rows;
  size_t start = 0;
  while (start < text.size()) {
    // A row ends at the CR LF after its time stamp (quoted fields may hold line breaks of their own).
    std::smatch m;
    // The match keeps iterators into the searched text, so that text needs a named string that
    // outlives the reads of m below.
    const std::string rest = text.substr(start);
    if (!std::regex_search(rest, m, kTimeAndEnd)) {
      ADD_FAILURE() << "row without a time stamp: " << rest;
      // Without a match start cannot move on, and the loop would never end.
      break;
    }
    // The comma before the time stamp stays on the row, which is why the expected rows below end
    // in one: an empty error gives ",," at the end.
    rows.push_back(rest.substr(0, static_cast<size_t>(m.position(0))));
    start += static_cast<size_t>(m.position(0) + m.length(0));
  }
  return rows;
}

TEST(CsvManifest, NewReceiptHoldsTheByteOrderMarkAndHeader) {
  TempDir dir;
  CsvManifest receipt(dir / "receipt.csv");
  // Read while the receipt is still open: the header must reach the file at creation, not at
  // close.
  EXPECT_EQ(read_file(dir / "receipt.csv"), kHeader);
  receipt.close();
  EXPECT_EQ(read_file(dir / "receipt.csv"), kHeader);
}

TEST(CsvManifest, CreationNeverTouchesAnExistingFileAndCreatesNoFolder) {
  TempDir dir;
  write_file(dir / "taken.csv", "keep me");
  // A link to a missing target. A creation that followed it would make "nowhere", which the check
  // at the end of the test rules out.
  fs::create_symlink(dir / "nowhere", dir / "dangling.csv");
  struct Case {
    std::string path, cause;
  };
  for (const auto& c : {Case{dir / "taken.csv", "File exists"}, Case{dir / "dangling.csv", "File exists"},
                        Case{dir / "no/such/folder.csv", "No such file or directory"}}) {
    SCOPED_TRACE(c.path);
    try {
      CsvManifest receipt(c.path);
      ADD_FAILURE() << "created";
    } catch (const PersistenceError& e) {
      EXPECT_EQ(e.what(), "Cannot create the transfer receipt at " + c.path + ": " + c.cause);
      EXPECT_TRUE(e.cause());
    }
  }
  EXPECT_EQ(read_file(dir / "taken.csv"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// The receipt's rows are synced one by one; its name must last as long, so creation syncs it into its
// folder. A folder that cannot be synced may lose the name: the receipt is then not made (the file
// stays, as after any failed creation).
TEST(CsvManifest, CreationSyncsTheReceiptsNameIntoItsFolder) {
  TempDir dir;
  {
    // The inner scope ends this recorder before the next one starts, since both use the one
    // process-wide hook and each destructor clears it.
    test_support::FolderSyncs syncs;
    CsvManifest receipt(dir / "receipt.csv");
    EXPECT_TRUE(syncs.synced_holding(dir / "receipt.csv"));
  }
  test_support::FolderSyncs syncs;
  syncs.fail(dir.path());
  try {
    CsvManifest receipt(dir / "second.csv");
    ADD_FAILURE() << "created";
  } catch (const PersistenceError& e) {
    EXPECT_EQ(e.what(), "Cannot create the transfer receipt at " + dir / "second.csv" + ": Cannot sync the folder " +
                            dir.path() + ": " + core::errno_text(EIO));
    EXPECT_TRUE(e.cause());
  }
  // The complete header shows that it is written before the folder is synced.
  EXPECT_EQ(read_file(dir / "second.csv"), kHeader);
}

TEST(CsvManifest, PathIsMadeAbsoluteWithoutResolvingLinks) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "via");
  const auto saved = fs::current_path();
  fs::current_path(dir.path());
  // The folder x does not exist, so "x/.." has to be cancelled as text before the file is opened.
  // The link "via" must stay in the path, although the file itself lands in "real".
  CsvManifest receipt("via/./x/../r.csv");
  // The working folder belongs to the whole process, so it is put back before the checks. The path
  // read afterwards must therefore have been made absolute at creation.
  fs::current_path(saved);
  EXPECT_EQ(receipt.path(), dir / "via/r.csv");
  EXPECT_TRUE(fs::exists(dir / "real/r.csv"));
}

TEST(CsvManifest, RowsAreGuardedQuotedAndFormatted) {
  struct Case {
    std::string remote;
    std::optional<std::string> local;
    int64_t size;
    bool ok;
    int64_t worker;
    std::optional<std::string> error;
    std::string expected;  // the row without its time stamp
  };
  // A text field whose first character after blanks is =, +, - or @ gets an apostrophe in front,
  // so that a spreadsheet does not read it as a formula. Tab, U+3000 and U+00A0 count as blanks
  // here; numbers such as -7 stay bare, and so does a=b-c. The guard comes before the quoting:
  // =a,b becomes '=a,b and is then wrapped in quotes for its comma.
  const std::vector<Case> cases = {
      {"/DCIM/a.jpg", "/d/a.jpg", 12, true, 1, std::nullopt, "/DCIM/a.jpg,/d/a.jpg,12,complete,1,,"},
      {"/DCIM/b.jpg", "/d/b.jpg", 0, false, 2, std::string(""), "/DCIM/b.jpg,/d/b.jpg,0,failed,2,,"},
      {"/DCIM/c.jpg", std::nullopt, 5, false, 3, std::nullopt, "/DCIM/c.jpg,,5,failed,3,,"},
      {"/DCIM/d.jpg", "/d/d.jpg", -7, false, -1, std::string("-oops"), "/DCIM/d.jpg,/d/d.jpg,-7,failed,-1,'-oops,"},
      {"=HYPERLINK(1)", "  +x", 1, true, 1, std::nullopt, "'=HYPERLINK(1),'  +x,1,complete,1,,"},
      {"\t@x", "a=b-c", 1, true, 1, std::nullopt, "'\t@x,a=b-c,1,complete,1,,"},
      {"\xE3\x80\x80=x", "\xC2\xA0-y", 1, true, 1, std::nullopt,
       "'\xE3\x80\x80=x,'\xC2\xA0-y,1,complete,1,,"},
      {"/DCIM/e.jpg", "=a,b", 1, false, 4, std::string("boom, \"bad\"\r\nline"),
       "/DCIM/e.jpg,\"'=a,b\",1,failed,4,\"boom, \"\"bad\"\"\r\nline\","},
  };
  TempDir dir;
  CsvManifest receipt(dir / "r.csv");
  for (const auto& c : cases) receipt(c.remote, c.local, c.size, c.ok, c.worker, c.error);
  const auto rows = rows_without_time(dir / "r.csv");
  // Fatal, because the loop below indexes rows by the number of cases.
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rows[i], cases[i].expected) << i;
}

TEST(CsvManifest, ReceiptRowRecordIsWrittenLikeTheSixValues) {
  TempDir dir;
  CsvManifest receipt(dir / "r.csv");
  core::ReceiptRow row;
  row.remote_path = "/DCIM/a.jpg";
  row.local_path = "/d/a.jpg";
  row.size = 3;
  row.ok = false;
  row.worker = 2;
  row.error = "Disk full";
  receipt.write(row);
  EXPECT_EQ(rows_without_time(dir / "r.csv"), std::vector<std::string>{"/DCIM/a.jpg,/d/a.jpg,3,failed,2,Disk full,"});
}

TEST(CsvManifest, RowsFromEightThreadsNeverInterleave) {
  TempDir dir;
  CsvManifest receipt(dir / "r.csv");
  const int kRowsPerThread = 20;
  // Long fields, so that an unguarded writer would be caught mixing lines.
  const auto remote_of = [](int t, int i) {
    return "/DCIM/" + std::string(4000, static_cast<char>('a' + t)) + std::to_string(i);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRowsPerThread; ++i) receipt(remote_of(t, i), std::nullopt, i, true, t);
    });
  for (auto& th : threads) th.join();
  receipt.close();
  std::set<std::string> expected;
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < kRowsPerThread; ++i)
      expected.insert(remote_of(t, i) + ",," + std::to_string(i) + ",complete," + std::to_string(t) + ",,");
  const auto rows = rows_without_time(dir / "r.csv");
  // The threads finish in no fixed order, so the rows are compared as sets. A set hides
  // duplicates, hence the separate count: 8 threads of 20 rows make 160.
  EXPECT_EQ(rows.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), expected);
}

TEST(CsvManifest, AfterCloseRowsFailAndCloseDoesNothing) {
  TempDir dir;
  CsvManifest receipt(dir / "r.csv");
  receipt.close();
  try {
    receipt("/DCIM/a.jpg", std::nullopt, 1, true, 1);
    FAIL() << "written";
  } catch (const PersistenceError& e) {
    EXPECT_EQ(e.what(), "Cannot write the transfer receipt at " + (dir / "r.csv") +
                            ": the receipt is already closed" + kWriteTail);
    EXPECT_TRUE(e.cause());
  }
  EXPECT_NO_THROW(receipt.close());
  // The refused row must leave no bytes behind.
  EXPECT_EQ(read_file(dir / "r.csv"), kHeader);
}

TEST(CsvManifest, WriteFailureIsReportedAndTheNextRowIsTriedAgain) {
  TempDir dir;
  const std::string path = dir / "r.csv";
  // In a child, since the file size limit and the ignored signal belong to the whole process.
  const int code = store_test::run_in_child([&] {
    // Created before the limit is set, so that the header is written without hindrance.
    CsvManifest receipt(path);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Leaves 20 bytes after the header, too few for the 100-character path. Only the soft limit
    // drops; keeping the hard one lets the process raise it again. With SIGXFSZ ignored, the write
    // fails with an error instead of ending the child.
    const rlimit small{static_cast<rlim_t>(kHeader.size() + 20), limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The child's gtest failures would not reach the parent, so the exit code carries the result:
    // 0 is a pass, 1 no error, 2 a wrong message, and 99 an escaped exception, such as one from
    // the second row.
    int result = 0;
    try {
      receipt(std::string(100, 'x'), std::nullopt, 1, true, 1);
      result = 1;
    } catch (const PersistenceError& e) {
      if (e.what() != "Cannot write the transfer receipt at " + path + ": File too large" + kWriteTail) result = 2;
    }
    ::setrlimit(RLIMIT_FSIZE, &limit);
    receipt("/DCIM/next.jpg", std::nullopt, 1, true, 1);
    receipt.close();
    return result;
  });
  EXPECT_EQ(code, 0);
  // A search and not an exact comparison, so the test does not fix what the failed row may have
  // left in the file.
  EXPECT_NE(read_file(path).find("/DCIM/next.jpg,,1,complete,1,,"), std::string::npos);
}

}  // namespace
