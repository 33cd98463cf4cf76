/*
 * Checks what the journal stores about finished transfers and when it lets stored outputs be
 * reused. Tests record through an open journal or insert rows directly, then alter files or rows
 * and ask again; a separate SQLite connection shows what was really committed. Rows are keyed by
 * device, device path and variant, while reuse also needs the source size, the revision and the
 * outputs' type, size and digest to match. A counter in the hashing hook tells whether file
 * contents were read. Later tests cover threads, folder syncs that must precede a commit, and a
 * process that dies after failed writes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../support/folder_syncs.h"
#include "store/internal.h"
#include "store/ledgermoss.h"
#include "store_test_support.h"

namespace {

namespace fs = std::filesystem;
using ledgermoss::PersistenceError;
using ledgermoss::TransferJournal;
using store_test::Db;
using store_test::TempDir;
using store_test::write_file;
using test_support::FolderSyncs;
using Paths = std::vector<std::string>;

// This sentence stands alone, without the save prefix and tail, and the error that carries it has
// no cause.
const std::string kOutside = "A checkpoint output would leave the destination folder.";
// Follows the cause in a failed save, as in "Cannot save the transfer checkpoint: no verified
// outputs" plus this tail.
const std::string kSaveTail =
    ". Copied files are preserved. Check free space and destination permissions before retrying.";

// Gives tests an open journal for device "dev" on a temporary destination, with ways to make
// output files and to look at the table from outside.
class JournalRecords : public ::testing::Test {
 protected:
  void SetUp() override { journal_.open(); }

  // Writes the file, replacing an earlier one of that name, and returns its full path in the form
  // record_success takes.
  std::string output(const std::string& name, const std::string& bytes) {
    write_file(dest_ / name, bytes);
    return dest_ / name;
  }
  // Opens a new connection on each call. It is not the journal's own, so it cannot see rows the
  // journal has not committed.
  Db db() { return Db(journal_.path()); }
  std::string stored_outputs(const std::string& remote) {
    return db().text("SELECT outputs FROM completed WHERE remote = '" + remote + "'").value_or("<none>");
  }
  std::string row_count() { return db().text("SELECT count(*) FROM completed").value_or("?"); }

  TempDir dest_;
  // The journal hashes on every recording thread at once, so its hook counts atomically.
  std::atomic<int> hook_calls_{0};
  // Declared last because its initialisers use dest_ and the hook uses hook_calls_. Members are
  // destroyed in reverse order, so the journal goes before both.
  TransferJournal journal_{dest_.path(), std::string("dev"), [this] { ++hook_calls_; }};
};

TEST_F(JournalRecords, RecordedRevisionNeedsTheRecordedSize) {
  // The 10 is the size of the file on the device. It is independent of the output, which has four
  // bytes here.
  journal_.record_success("/DCIM/a.jpg", 10, "v", {output("a.jpg", "aaaa")}, std::string("rev1"));
  EXPECT_EQ(journal_.recorded_revision("/DCIM/a.jpg", 10, "v"), "rev1");
  EXPECT_EQ(journal_.recorded_revision("/DCIM/a.jpg", 11, "v"), std::nullopt);
  EXPECT_EQ(journal_.recorded_revision("/DCIM/a.jpg", 10, "other"), std::nullopt);
  EXPECT_EQ(journal_.recorded_revision("/DCIM/missing.jpg", 10, "v"), std::nullopt);
  // Recording without a revision replaces the row and clears "rev1", so the lookup that succeeded
  // above now finds nothing.
  journal_.record_success("/DCIM/a.jpg", 10, "v", {dest_ / "a.jpg"});
  EXPECT_EQ(journal_.recorded_revision("/DCIM/a.jpg", 10, "v"), std::nullopt);
}

TEST_F(JournalRecords, ValidatedOutputsReturnsTheOutputsInRecordedOrder) {
  // One device file may give several outputs. They come back as a list in the order passed here,
  // not sorted.
  const Paths outputs = {output("IMG_1.HEIC", "heic bytes"), output("IMG_1.jpg", "jpeg bytes")};
  journal_.record_success("/DCIM/IMG_1.HEIC", 10, "v", outputs, std::string("r"));
  EXPECT_EQ(journal_.validated_outputs("/DCIM/IMG_1.HEIC", 10, "v", std::string("r")), outputs);
  // No token, another token, another size: not reusable.
  EXPECT_EQ(journal_.validated_outputs("/DCIM/IMG_1.HEIC", 10, "v"), std::nullopt);
  EXPECT_EQ(journal_.validated_outputs("/DCIM/IMG_1.HEIC", 10, "v", std::string("")), std::nullopt);
  EXPECT_EQ(journal_.validated_outputs("/DCIM/IMG_1.HEIC", 10, "v", std::string("r2")), std::nullopt);
  EXPECT_EQ(journal_.validated_outputs("/DCIM/IMG_1.HEIC", 11, "v", std::string("r")), std::nullopt);
}

TEST_F(JournalRecords, OutputsColumnAndTimeAreWrittenInTheirExactForm) {
  // The name holds a two-byte character, a four-byte one and a double quote, so it needs a plain
  // escape, a surrogate pair and a backslash.
  const std::string name = "DCIM/Caf\xC3\xA9 \xF0\x9F\x98\x80\".jpg";
  const std::string path = output(name, "abc");
  journal_.record_success("/DCIM/x.jpg", 3, "v", {path, output("second", "")}, std::string("r"));
  // U+1F600 lies above U+FFFF and is written as a pair: less 0x10000 it is 0xF600, whose upper ten
  // bits give d83d and lower ten de00. Paths are stored relative to the destination, and an empty
  // output is valid with size 0.
  EXPECT_EQ(stored_outputs("/DCIM/x.jpg"),
            "[{\"path\": \"DCIM/Caf\\u00e9 \\ud83d\\ude00\\\".jpg\", \"size\": 3, \"sha256\": "
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}, "
            "{\"path\": \"second\", \"size\": 0, \"sha256\": "
            "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"}]");
  const auto completed_at = db().text("SELECT completed_at FROM completed").value_or("");
  // The time is in UTC with a written offset. The fraction is either absent or exactly six digits.
  EXPECT_TRUE(std::regex_match(completed_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << completed_at;
  // The escaped name joins back to exactly the same file name.
  EXPECT_EQ(journal_.validated_outputs("/DCIM/x.jpg", 3, "v", std::string("r")),
            (Paths{path, dest_ / "second"}));
}

TEST(OutputsJson, EscapesAsTheStoredJsonFormat) {
  // The stored JSON format: ASCII only, \uXXXX escapes, a stray byte as a lone surrogate.
  EXPECT_EQ(ledgermoss::detail::outputs_json({{"a\"b\\c\n\t\x7f\x01/\r\b\f", 0, "x"}}),
            R"([{"path": "a\"b\\c\n\t\u007f\u0001/\r\b\f", "size": 0, "sha256": "x"}])");
  // The byte 0xff is not valid UTF-8. It is written as 0xdc00 + 0xff = 0xdcff, which keeps the
  // byte recoverable.
  EXPECT_EQ(ledgermoss::detail::outputs_json({{"bad\xffname", 1, "s"}}),
            R"([{"path": "bad\udcffname", "size": 1, "sha256": "s"}])");
}

TEST_F(JournalRecords, SecondRecordingReplacesTheRowAndAnotherVariantAddsOne) {
  journal_.record_success("/DCIM/a.jpg", 4, "v", {output("a.jpg", "aaaa")}, std::string("r1"));
  // Size and revision are not part of the key, so this replaces the first row, outputs included,
  // even though both differ.
  journal_.record_success("/DCIM/a.jpg", 5, "v", {output("b.jpg", "bbbbb")}, std::string("r2"));
  EXPECT_EQ(row_count(), "1");
  EXPECT_EQ(db().text("SELECT source_size || ' ' || source_revision FROM completed"), "5 r2");
  EXPECT_NE(stored_outputs("/DCIM/a.jpg").find("\"b.jpg\""), std::string::npos);
  journal_.record_success("/DCIM/a.jpg", 5, "w", {dest_ / "b.jpg"});
  EXPECT_EQ(row_count(), "2");
}

// Whether the checkpoint holds a path as an output of another device file than the one asking: a row
// of another device path or of another device counts, in any variant, and the asking file's own rows
// do not. Paths are compared as rows record them, links resolved; rows made before the first question,
// and rows recorded after it, both count.
TEST_F(JournalRecords, TellsTheOutputsRecordedForAnotherDeviceFile) {
  // A file of the same name outside the destination, to show that the name alone does not make a
  // match.
  TempDir elsewhere;
  write_file(elsewhere / "a.jpg", "a");
  journal_.record_success("/DCIM/100/a.jpg", 1, "v", {output("a.jpg", "a")}, std::string("r"));
  journal_.record_success("/DCIM/100/b.jpg", 1, "w", {output("b.jpg", "b"), output("b.heic", "h")});
  output("c.jpg", "c");
  // Inserted directly, because this journal records for "dev" alone. The stored path has to be
  // reduced to c.jpg before it can match.
  db().exec("INSERT INTO completed VALUES ('phone2', '/DCIM/100/a.jpg', 'v', 1, "
            "'[{\"path\": \"sub/../c.jpg\", \"size\": 1, \"sha256\": \"x\"}]', 't', NULL)");
  // The JSON breaks off in the middle. Such a row has to be passed over without making the whole
  // question fail.
  db().exec("INSERT INTO completed VALUES ('dev', '/DCIM/100/d.jpg', 'v', 1, '[{\"path\": ', 't', NULL)");
  fs::create_directories(dest_ / "sub");
  fs::create_symlink("../a.jpg", dest_ / "sub/a-link.jpg");
  output("unrecorded.jpg", "u");

  // A checkpoint that cannot be read says so.
  db().exec("ALTER TABLE completed RENAME TO hidden");
  // The first question is asked while the table is missing. Were that failure remembered as "no
  // rows", the cases expecting true below would fail once the table is back.
  try {
    journal_.recorded_for_another_file("/DCIM/101/a.jpg", dest_ / "a.jpg");
    FAIL() << "answered";
  } catch (const PersistenceError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot read the transfer checkpoint: ", 0), 0u) << e.what();
  }
  db().exec("ALTER TABLE hidden RENAME TO completed");

  struct Case {
    std::string remote, path;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"/DCIM/100/a.jpg", dest_ / "a.jpg", false},          // its own row
      {"/DCIM/101/a.jpg", dest_ / "a.jpg", true},           // another device path
      {"/DCIM/101/a.jpg", dest_ / "sub/a-link.jpg", true},  // the same file through a link
      {"/DCIM/100/a.jpg", dest_ / "b.heic", true},          // a second output, another variant
      {"/DCIM/100/b.jpg", dest_ / "b.heic", false},         // its own row in another variant
      {"/DCIM/100/a.jpg", dest_ / "c.jpg", true},           // the same device path of another device
      {"/DCIM/101/a.jpg", dest_ / "unrecorded.jpg", false},
      {"/DCIM/101/a.jpg", dest_ / "d.jpg", false},          // only an unreadable row names it
      {"/DCIM/101/a.jpg", elsewhere / "a.jpg", false},      // outside the destination
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " " + c.path);
    EXPECT_EQ(journal_.recorded_for_another_file(c.remote, c.path), c.recorded);
  }
  // Recorded after the questions above, so an answer resting on rows read earlier would miss it.
  journal_.record_success("/DCIM/102/e.jpg", 1, "v", {output("e.jpg", "e")});
  EXPECT_TRUE(journal_.recorded_for_another_file("/DCIM/101/a.jpg", dest_ / "e.jpg"));
  EXPECT_FALSE(journal_.recorded_for_another_file("/DCIM/102/e.jpg", dest_ / "e.jpg"));
}

TEST_F(JournalRecords, ChangedOutputsAreNotReusable) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool hashed;  // whether proving it may read the file
  };
  // Only the first case keeps a regular file of the right size, so only there can the digest
  // decide. A FIFO must be turned down without a blocking open, and a link is refused although its
  // target has equal bytes.
  const std::vector<Case> cases = {
      {"one byte changed, same size", [](const std::string& p) { write_file(p, "abcX"); }, true},
      {"other size", [](const std::string& p) { write_file(p, "abcde"); }, false},
      {"deleted", [](const std::string& p) { fs::remove(p); }, false},
      {"replaced by a FIFO", [](const std::string& p) { fs::remove(p), ::mkfifo(p.c_str(), 0600); }, false},
      {"replaced by a folder", [](const std::string& p) { fs::remove(p), fs::create_directory(p); }, false},
      {"replaced by a link to an equal file",
       [this](const std::string& p) { fs::remove(p), fs::create_symlink(output("copy", "abcd"), p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = output("f.jpg", "abcd");
    fs::remove(dest_ / "copy");
    journal_.record_success("/DCIM/f.jpg", 4, "v", {path}, std::string("r"));
    // Reuse works before the change, so the refusal below can be put down to the change alone.
    ASSERT_EQ(journal_.validated_outputs("/DCIM/f.jpg", 4, "v", std::string("r")), Paths{path});
    c.change(path);
    // Recording and the check above both hash the file, so the count starts again here.
    hook_calls_ = 0;
    EXPECT_EQ(journal_.validated_outputs("/DCIM/f.jpg", 4, "v", std::string("r")), std::nullopt);
    if (!c.hashed) {
      EXPECT_EQ(hook_calls_.load(), 0);
    }
    // The path may be a folder by now, and the next case needs a regular file under the same name.
    fs::remove_all(path);
  }
}

TEST_F(JournalRecords, CraftedRowsAreNeverReused) {
  // Files whose size and digest match the rows below, inside and outside the destination.
  const std::string digest = ledgermoss::file_sha256(output("in.jpg", "abcd"));
  // Holds a file with the same bytes as in.jpg, so a row that reaches it would pass on size and
  // digest. Its location is then the one reason to refuse it.
  TempDir elsewhere;
  write_file(elsewhere / "out.jpg", "abcd");
  fs::create_symlink(elsewhere / "out.jpg", dest_ / "link-out.jpg");
  const std::string good = "{\"path\": \"in.jpg\", \"size\": 4, \"sha256\": \"" + digest + "\"}";
  // Takes the path as raw JSON, quotes included, so that a case can also supply a number or an
  // escaped NUL.
  const auto element = [&](const std::string& path_json) {
    return "[{\"path\": " + path_json + ", \"size\": 4, \"sha256\": \"" + digest + "\"}]";
  };
  struct Case {
    std::string name, device, outputs, revision;
  };
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The cases are rows the journal would not hand back: broken JSON, wrong types, paths that leave
  // the destination, a missing revision or a foreign device. An empty revision here stands for SQL
  // NULL.
  const std::vector<Case> cases = {
      {"empty list", "dev", "[]", "r"},
      {"object", "dev", good, "r"},
      {"number", "dev", "5", "r"},
      {"not JSON", "dev", "[{\"path\": ", "r"},
      {"element not an object", "dev", "[\"in.jpg\"]", "r"},
      {"no sha256", "dev", "[{\"path\": \"in.jpg\", \"size\": 4}]", "r"},
      {"upper-case digest", "dev", "[{\"path\": \"in.jpg\", \"size\": 4, \"sha256\": \"" + upper + "\"}]", "r"},
      {"size as text", "dev", "[{\"path\": \"in.jpg\", \"size\": \"4\", \"sha256\": \"" + digest + "\"}]", "r"},
      {"path not text", "dev", element("7"), "r"},
      {"climbs out", "dev", element("\"../" + fs::path(elsewhere.path()).filename().string() + "/out.jpg\""), "r"},
      {"absolute elsewhere", "dev", element("\"" + elsewhere / "out.jpg" + "\""), "r"},
      {"link leading out", "dev", element("\"link-out.jpg\""), "r"},
      {"the destination itself", "dev", element("\"\""), "r"},
      {"embedded NUL", "dev", element("\"in.jpg\\u0000x\""), "r"},
      {"good then bad", "dev", "[" + good + ", {\"path\": \"in.jpg\"}]", "r"},
      {"stored null revision", "dev", "[" + good + "]", ""},
      {"another device", "phone2", "[" + good + "]", "r"},
  };
  // The climbing path must really reach the outside file, or the case proves nothing.
  ASSERT_TRUE(fs::exists(dest_.path() + "/../" + fs::path(elsewhere.path()).filename().string() + "/out.jpg"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block closes this connection, and so finishes the writes, before the journal
      // reads the row.
      auto conn = db();
      conn.exec("DELETE FROM completed");
      const std::string revision = c.revision.empty() ? "NULL" : "'" + c.revision + "'";
      std::string quoted = c.outputs;
      // Doubles single quotes for the SQL literal and steps over both, so a'b becomes a''b and the
      // added quote is not doubled again.
      for (size_t i = 0; (i = quoted.find('\'', i)) != std::string::npos; i += 2) quoted.insert(i, "'");
      conn.exec("INSERT INTO completed VALUES ('" + c.device + "', '/DCIM/x', 'v', 4, '" + quoted + "', 't', " +
                revision + ")");
    }
    hook_calls_ = 0;
    EXPECT_EQ(journal_.validated_outputs("/DCIM/x", 4, "v", std::string("r")), std::nullopt);
    // These two may hash: one starts with a valid element, and the other is wrong in its digest
    // alone. The rest must be turned down before a file is read.
    if (c.name != "good then bad" && c.name != "upper-case digest") {
      EXPECT_EQ(hook_calls_.load(), 0);
    }
  }
  // The same row, well formed, is reused: the cases above fail for their own reason only.
  db().exec("UPDATE completed SET device = 'dev', outputs = '[" + good + "]', source_revision = 'r'");
  // The last case left a row for phone2, which is why the update sets the device along with the
  // outputs and the revision.
  EXPECT_EQ(journal_.validated_outputs("/DCIM/x", 4, "v", std::string("r")), Paths{dest_ / "in.jpg"});
}

TEST_F(JournalRecords, OutputBehindALinkIsRecordedResolvedOrRefusedWhenItLeaves) {
  TempDir elsewhere;
  write_file(elsewhere / "out.jpg", "x");
  fs::create_symlink(elsewhere / "out.jpg", dest_ / "out-link.jpg");
  try {
    journal_.record_success("/DCIM/o.jpg", 1, "v", {dest_ / "out-link.jpg"});
    FAIL() << "recorded";
  } catch (const PersistenceError& e) {
    // An output that leads outside gets its own sentence, not the save sentence with its advice
    // about free space and permissions.
    EXPECT_EQ(e.what(), kOutside);
    EXPECT_FALSE(e.cause());
  }
  EXPECT_EQ(row_count(), "0");
  fs::create_directories(dest_ / "sub");
  // The target is relative to the folder of the link, so it names in.jpg at the top of the
  // destination. It is written on the next line, before the recording needs it.
  fs::create_symlink("../in.jpg", dest_ / "sub/in-link.jpg");
  output("in.jpg", "y");
  journal_.record_success("/DCIM/i.jpg", 1, "v", {dest_ / "sub/in-link.jpg"});
  // The row holds the resolved name in.jpg, not sub/in-link.jpg, so later checks look at the real
  // file and meet no link.
  EXPECT_NE(stored_outputs("/DCIM/i.jpg").find("{\"path\": \"in.jpg\""), std::string::npos);
}

TEST_F(JournalRecords, UnusableOutputsGiveTheSaveSentenceAndWriteNothing) {
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((dest_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    Paths outputs;
    std::string cause;  // the cause text, or its start when it ends with ": "
  };
  // Joining a name to the temporary folder gives a string, so the error text can simply follow the
  // file name in the same literal.
  const std::vector<Case> cases = {
      {"no outputs", {}, "no verified outputs"},
      {"missing output", {dest_ / "missing.jpg"}, dest_ / "missing.jpg: No such file or directory"},
      {"a FIFO", {dest_ / "fifo"}, dest_ / "fifo: not a regular file"},
      {"a folder", {dest_.path() + "/.tessalune"}, dest_ / ".tessalune: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      journal_.record_success("/DCIM/a.jpg", 1, "v", c.outputs);
      ADD_FAILURE() << "recorded";
    } catch (const PersistenceError& e) {
      EXPECT_EQ(e.what(), "Cannot save the transfer checkpoint: " + c.cause + kSaveTail);
      EXPECT_TRUE(e.cause());
    }
  }
  EXPECT_EQ(row_count(), "0");
}

TEST_F(JournalRecords, CancelHookErrorPassesThroughAndNothingIsWritten) {
  const std::string path = output("a.jpg", "abcd");
  journal_.record_success("/DCIM/a.jpg", 4, "v", {path}, std::string("r"));
  // This hook throws when hashing calls it, which both reuse and recording do.
  TransferJournal stopping(dest_.path(), std::string("dev"), [] { throw core::TransferCancelled(); });
  // The destination allows one open journal at a time, so the first has to give up the lock before
  // the other opens.
  journal_.close();
  stopping.open();
  // The cancellation must arrive as its own type. Wrapped in a PersistenceError, it would look
  // like a checkpoint failure.
  EXPECT_THROW(stopping.validated_outputs("/DCIM/a.jpg", 4, "v", std::string("r")), core::TransferCancelled);
  EXPECT_THROW(stopping.record_success("/DCIM/b.jpg", 4, "v", {path}, std::string("r")), core::TransferCancelled);
  EXPECT_EQ(row_count(), "1");
}

TEST(JournalEmptyDevice, LooksNothingUpAndRecordsNothing) {
  TempDir dest;
  // The hook throws if it is called, so an attempt to hash would show up as an unexpected
  // exception.
  TransferJournal journal(dest.path(), std::nullopt, [] { throw std::logic_error("must not hash"); });
  journal.open();
  // The row matches an empty device, the path, the size and the revision asked for below. A lookup
  // that ran would find it, so an empty answer means none was made.
  Db(journal.path()).exec("INSERT INTO completed VALUES ('', '/DCIM/a', 'v', 1, '[]', 't', 'r')");
  EXPECT_EQ(journal.recorded_revision("/DCIM/a", 1, "v"), std::nullopt);
  EXPECT_EQ(journal.validated_outputs("/DCIM/a", 1, "v", std::string("r")), std::nullopt);
  // The output does not exist, which would be a save error if it were examined. The call returns
  // quietly instead.
  EXPECT_NO_THROW(journal.record_success("/DCIM/b", 1, "v", {dest / "does-not-exist"}));
  EXPECT_EQ(Db(journal.path()).text("SELECT count(*) FROM completed"), "1");
}

TEST(JournalNotOpen, OperationsFailWithAnErrorThatIsNotAPersistenceError) {
  TempDir dest;
  write_file(dest / "a", "a");
  TransferJournal journal(dest.path(), std::string("dev"));
  // Calling before open is a mistake in the program, not a storage failure, so it has an error
  // type that a handler for PersistenceError does not take.
  EXPECT_THROW(journal.recorded_revision("/DCIM/a", 1, "v"), std::logic_error);
  EXPECT_THROW(journal.validated_outputs("/DCIM/a", 1, "v", std::string("r")), std::logic_error);
  EXPECT_THROW(journal.record_success("/DCIM/a", 1, "v", {dest / "a"}), std::logic_error);
}

TEST_F(JournalRecords, ReadFailuresGiveTheReadSentence) {
  // Dropped through another connection while the journal stays open, so its next query fails
  // inside SQLite.
  db().exec("DROP TABLE completed");
  // Runs the two lookups in turn, since both must report the failure in the same words.
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0) journal_.recorded_revision("/DCIM/a", 1, "v");
      else journal_.validated_outputs("/DCIM/a", 1, "v", std::string("r"));
      ADD_FAILURE() << "no error";
    } catch (const PersistenceError& e) {
      EXPECT_STREQ(e.what(), "Cannot read the transfer checkpoint: no such table: completed");
      EXPECT_TRUE(e.cause());
    }
  }
}

TEST_F(JournalRecords, FailedUpsertRollsBackTheWholeTransaction) {
  const std::string path = output("a.jpg", "abcd");
  journal_.record_success("/DCIM/a.jpg", 4, "v", {path}, std::string("r1"));
  // Joins the columns a second recording would change into one value, so a partial update would
  // show as a difference.
  const auto before = db().text("SELECT outputs || completed_at || source_revision FROM completed");
  // The trigger first writes a side table, then aborts: nothing of the transaction may remain.
  db().exec("CREATE TABLE side (x)");
  // Recording the same key again has to reach the table as an UPDATE for this to fire. ABORT
  // undoes the failing statement but leaves the transaction open, so the journal has to roll back
  // before it can begin another.
  db().exec(
      "CREATE TRIGGER fail_update BEFORE UPDATE ON completed BEGIN"
      " INSERT INTO side VALUES (1); SELECT RAISE(ABORT, 'injected failure'); END");
  try {
    journal_.record_success("/DCIM/a.jpg", 4, "v", {path}, std::string("r2"));
    FAIL() << "recorded";
  } catch (const PersistenceError& e) {
    EXPECT_EQ(e.what(), "Cannot save the transfer checkpoint: injected failure" + kSaveTail);
    EXPECT_TRUE(e.cause());
  }
  EXPECT_EQ(db().text("SELECT outputs || completed_at || source_revision FROM completed"), before);
  EXPECT_EQ(db().text("SELECT count(*) FROM side"), "0");
  // The connection is usable afterwards: the next file records normally.
  journal_.record_success("/DCIM/b.jpg", 4, "v", {path});
  EXPECT_EQ(row_count(), "2");
}

TEST_F(JournalRecords, EightWorkersRecordAtOnce) {
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([this, w] {
      for (int i = 0; i < 5; ++i) {
        const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
        // The names are four bytes long, as in "w7_4", which matches the source size of 4. The
        // name also serves as the revision, so a mixed-up row would be noticed.
        write_file(dest_ / name, name);
        journal_.record_success("/DCIM/" + name, 4, "v", {dest_ / name}, name);
      }
    });
  }
  for (auto& t : workers) t.join();
  // Eight threads with five files each make 40 rows, so a lost or merged recording would lower the
  // count.
  EXPECT_EQ(row_count(), "40");
  EXPECT_EQ(journal_.validated_outputs("/DCIM/w7_4", 4, "v", std::string("w7_4")), Paths{dest_ / "w7_4"});
  // Recordings that met at one commit each kept their own row.
  for (int w = 0; w < 8; ++w) {
    for (int i = 0; i < 5; ++i) {
      const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
      EXPECT_EQ(journal_.recorded_revision("/DCIM/" + name, 4, "v"), name);
    }
  }
}

// A row must never name a file whose name a power cut could still take: the folder that holds each
// output is synced before the row commits, also when rows of several threads share one commit.
TEST_F(JournalRecords, ARowCommitsOnlyOnceTheFoldersOfItsOutputsAreSynced) {
  // The callback reports which device paths are committed when a folder is synced, so the check at
  // the end can tell a sync before the commit from one after it.
  FolderSyncs syncs([this] { return store_test::committed_remotes(journal_.path()); });
  std::map<std::string, Paths> recorded;  // device path -> outputs
  // The first entry has two outputs in one folder and the next has them in two folders, so that
  // both need syncing before its row.
  recorded["/DCIM/pair.HEIC"] = {output("DCIM/100APPLE/pair.HEIC", "heic"), output("DCIM/100APPLE/pair.jpg", "jpg")};
  recorded["/DCIM/apart"] = {output("DCIM/100APPLE/apart", "one"), output("DCIM/101APPLE/apart", "two")};
  for (int w = 0; w < 8; ++w) {
    const std::string name = "w" + std::to_string(w);
    // w % 3 spreads eight files over 100APPLE, 101APPLE and 102APPLE, so recordings running
    // together share folders.
    recorded["/DCIM/" + name] = {output("DCIM/10" + std::to_string(w % 3) + "APPLE/" + name, name)};
  }
  std::vector<std::thread> workers;
  for (const auto& [remote, outputs] : recorded) {
    // The init captures copy the path and outputs into the thread. They also name the structured
    // bindings explicitly, which C++17 does not allow a lambda to capture directly.
    workers.emplace_back([this, remote = remote, outputs = outputs] {
      journal_.record_success(remote, 4, "v", outputs, std::string("r"));
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(row_count(), "10");
  for (const auto& [remote, outputs] : recorded) {
    // Asks for a sync of the folder that already held this output and came while the row for this
    // device path was still uncommitted.
    for (const auto& path : outputs) EXPECT_TRUE(syncs.synced_holding(path, remote)) << remote << ": " << path;
  }
}

// A folder that cannot be synced may have lost the output's name: its row stays out, as a failed
// commit's would, while a row whose folders were synced still commits.
TEST_F(JournalRecords, AFolderThatCannotBeSyncedKeepsItsRowsOut) {
  const std::string first = output("DCIM/100APPLE/a.jpg", "abcd");
  // Recorded before the failure is set up, so there is a committed row that the failed attempts
  // must leave as it was.
  journal_.record_success("/DCIM/a.jpg", 4, "v", {first}, std::string("r1"));
  const auto before = db().text("SELECT outputs || completed_at || source_revision FROM completed");
  FolderSyncs syncs;
  syncs.fail(dest_ / "DCIM/100APPLE");
  const std::string again = output("DCIM/100APPLE/a (1).jpg", "abce");
  // First the failing folder alone, then a good folder ahead of it. One output whose folder cannot
  // be synced is enough to keep the row out.
  for (const Paths& outputs : {Paths{again}, Paths{output("DCIM/101APPLE/b.jpg", "b"), again}}) {
    try {
      journal_.record_success("/DCIM/a.jpg", 4, "v", outputs, std::string("r2"));
      ADD_FAILURE() << "recorded";
    } catch (const PersistenceError& e) {
      // The cause names the folder, not the output, together with the system's text for EIO.
      EXPECT_EQ(e.what(), "Cannot save the transfer checkpoint: Cannot sync the folder " + dest_ / "DCIM/100APPLE" +
                              ": " + core::errno_text(EIO) + kSaveTail);
      EXPECT_TRUE(e.cause());
    }
    EXPECT_EQ(db().text("SELECT outputs || completed_at || source_revision FROM completed"), before);
  }
  // The same folder appeared in the failed recording above, but it can be synced, so a row that
  // needs it alone commits.
  journal_.record_success("/DCIM/b.jpg", 1, "v", {dest_ / "DCIM/101APPLE/b.jpg"}, std::string("r"));
  EXPECT_EQ(journal_.recorded_revision("/DCIM/b.jpg", 1, "v"), "r");
}

// A process records three files, then fails to write mid-transaction (file size limit) and dies without
// closing. A new journal on the destination must open cleanly with exactly the committed rows.
TEST(JournalFaultInjection, WriteFailureMidTransactionThenCrashKeepsCommittedRows) {
  TempDir dest;
  // Contents such as "data0" are five bytes long, which is the source size used throughout this
  // test.
  for (int i = 0; i < 3; ++i) write_file(dest / ("f" + std::to_string(i)), "data" + std::to_string(i));
  const int code = store_test::run_in_child([&]() -> int {
    TransferJournal journal(dest.path(), std::string("dev"));
    journal.open();
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      journal.record_success("/DCIM/" + n, 5, "v", {dest / ("f" + n)}, "r" + n);
    }
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, writing past 512 bytes returns an error instead of killing the
    // process. SQLite then meets a failing write in the middle of its work.
    const rlimit limit{512, 512};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int failures = 0;
    // One path is new and the other already has a row, so both an insert and an update run into
    // the limit.
    for (const char* remote : {"/DCIM/new", "/DCIM/0"}) {
      try {
        journal.record_success(remote, 5, "v", {dest / "f0"}, std::string("changed"));
      } catch (const PersistenceError& e) {
        const std::string text = e.what();
        // Counts a failure only if it has the save sentence at both ends, so another kind of error
        // makes the child exit with 1.
        if (text.rfind("Cannot save the transfer checkpoint: ", 0) == 0 && text.find(kSaveTail) != std::string::npos)
          ++failures;
      }
    }
    ::_exit(failures == 2 ? 0 : 1);  // no close, no destructors: a crash
  });
  ASSERT_EQ(code, 0);
  TransferJournal journal(dest.path(), std::string("dev"));
  // The child's lock ended with its process, so what remains to deal with is whatever its
  // unfinished writes left on disk.
  ASSERT_NO_THROW(journal.open());
  EXPECT_EQ(Db(journal.path()).text("SELECT count(*) FROM completed"), "3");
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    // "/DCIM/0" must still have "r0": the child tried to replace it with "changed", and that
    // commit failed.
    EXPECT_EQ(journal.recorded_revision("/DCIM/" + n, 5, "v"), "r" + n);
    EXPECT_EQ(journal.validated_outputs("/DCIM/" + n, 5, "v", "r" + n), Paths{dest / ("f" + n)});
  }
}

}  // namespace
