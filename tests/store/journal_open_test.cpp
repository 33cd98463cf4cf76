/*
 * Checks how a transfer journal opens and closes its checkpoint: which folders and files it makes,
 * how the destination lock keeps a second journal out within one process and across processes, and
 * what a failed open reports. The tests act through TransferJournal and then judge the result from
 * outside, with a separate SQLite connection, a separate descriptor on the lock file, or a child
 * process. They work on temporary destinations of their own, so no lock or database carries over
 * between them. Failure sentences are compared in full where their cause text is fixed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "../support/folder_syncs.h"
#include "store/ledgermoss.h"
#include "store_test_support.h"

namespace {

namespace fs = std::filesystem;
using ledgermoss::PersistenceError;
using ledgermoss::TransferJournal;
using store_test::Db;
using store_test::read_file;
using store_test::TempDir;
using store_test::write_file;

// A conflict gives this same sentence whether the holder is in this process or another one, and it
// names no path.
const std::string kLockConflict =
    "Another transfer is using this destination. Finish or stop it before trying again.";
const std::string kIntegrity = "The transfer checkpoint failed its integrity check.";

// Frames a cause in the sentence that open raises. The path named is the database's even when the
// obstacle is the data folder, the lock file or the destination itself.
std::string open_error(const std::string& db_path, const std::string& cause) {
  return "Cannot open the transfer checkpoint at " + db_path + ": " + cause +
         ". Choose another writable destination, or preserve this checkpoint and contact support.";
}

// The text of the PersistenceError that opening a journal on `dest` raises, or "" when it opens.
std::string open_failure(const std::string& dest) {
  TransferJournal journal(dest, std::string("dev"));
  // Only PersistenceError becomes text. Another exception type leaves this function, so it cannot
  // pass for a successful open.
  try {
    journal.open();
  } catch (const PersistenceError& e) {
    return e.what();
  }
  return "";
}

// True when nobody holds the destination lock of `dest` (tested through a separate open).
bool lock_is_free(const std::string& dest) {
  // flock belongs to the open file description, so this fresh open conflicts with a journal's lock
  // even inside the same process. Without O_CREAT the probe does not make the file it looks for.
  const int fd = ::open((dest + "/.tessalune/transfer.lock").c_str(), O_RDONLY | O_CLOEXEC);
  // A lock file that cannot be opened, such as one that was never made, counts as free.
  if (fd < 0) return true;
  // LOCK_NB makes a held lock fail at once instead of waiting. On success the probe itself holds
  // the lock until the close below.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Reads the columns in table order with one query for each offset, stopping at the first offset
// without a row. Seven columns take eight queries, and a missing table gives an empty list.
std::vector<std::string> column_names(const std::string& db_path) {
  Db db(db_path);
  std::vector<std::string> names;
  for (int i = 0;; ++i) {
    auto name = db.text("SELECT name FROM pragma_table_info('completed') LIMIT 1 OFFSET " + std::to_string(i));
    if (!name) break;
    names.push_back(*name);
  }
  return names;
}

// Order counts, because whole lists are compared. The revision stands last, where ALTER TABLE ADD
// COLUMN puts a new column, so an upgraded table and a new one give the same list.
const std::vector<std::string> kColumns = {"device",  "remote",       "variant",        "source_size",
                                           "outputs", "completed_at", "source_revision"};

TEST(JournalOpen, NewDestinationGetsFolderLockFileAndTable) {
  TempDir tmp;
  // Three levels are missing, so open has to make the parents too.
  const std::string dest = tmp / "not/yet/there";
  TransferJournal journal(dest, std::string("dev"));
  EXPECT_FALSE(fs::exists(dest));  // construction creates nothing
  // open returns the journal itself, which is what lets other tests chain open().close().
  EXPECT_EQ(&journal.open(), &journal);
  EXPECT_EQ(read_file(dest + "/.tessalune/transfer.lock"), "0");
  EXPECT_EQ(journal.path(), dest + "/.tessalune/checkpoint.sqlite3");
  EXPECT_EQ(column_names(journal.path()), kColumns);
  EXPECT_FALSE(fs::exists(journal.path() + "-journal"));  // nothing pending after open
  journal.close();
  EXPECT_TRUE(fs::exists(journal.path()));
  EXPECT_TRUE(lock_is_free(dest));
}

TEST(JournalOpen, LockFileContentIsKeptUnlessEmpty) {
  TempDir tmp;
  write_file(tmp / ".tessalune/transfer.lock", "previous run");
  TransferJournal(tmp.path(), std::string("dev")).open().close();
  EXPECT_EQ(read_file(tmp / ".tessalune/transfer.lock"), "previous run");
  // An empty lock file is treated like a new one and gets the "0".
  write_file(tmp / ".tessalune/transfer.lock", "");
  TransferJournal(tmp.path(), std::string("dev")).open().close();
  EXPECT_EQ(read_file(tmp / ".tessalune/transfer.lock"), "0");
}

TEST(JournalOpen, SecondJournalInTheSameProcessIsRefused) {
  TempDir tmp;
  TransferJournal first(tmp.path(), std::string("dev"));
  first.open();
  // The device differs on purpose: the lock covers the destination, whichever device a journal is
  // for.
  TransferJournal second(tmp.path(), std::string("other"));
  try {
    second.open();
    FAIL() << "second journal opened";
  } catch (const PersistenceError& e) {
    EXPECT_EQ(e.what(), kLockConflict);
    EXPECT_TRUE(e.cause());
  }
  // The refused journal holds nothing, and the first still holds the lock.
  EXPECT_NO_THROW(second.close());
  // This third attempt comes after the refused journal has closed, and would succeed if that close
  // had dropped the first journal's lock.
  EXPECT_EQ(open_failure(tmp.path()), kLockConflict);
  first.close();
  EXPECT_EQ(open_failure(tmp.path()), "");
}

TEST(JournalOpen, SecondJournalInAnotherProcessIsRefused) {
  TempDir tmp;
  TransferJournal first(tmp.path(), std::string("dev"));
  first.open();
  // The verdict travels as the child's exit code, 0 for the expected outcome, because a failed
  // expectation inside the child would not reach this process.
  EXPECT_EQ(store_test::run_in_child([&] { return open_failure(tmp.path()) == kLockConflict ? 0 : 1; }), 0);
  first.close();
  EXPECT_EQ(store_test::run_in_child([&] { return open_failure(tmp.path()).empty() ? 0 : 1; }), 0);
}

TEST(JournalOpen, ProcessThatDiesLeavesNoLock) {
  TempDir tmp;
  // The child writes one byte once it holds the lock, so the parent knows when to try without
  // sleeping.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child stays in pause until it is killed, so neither close nor a destructor runs and the
  // release is left to the kernel.
  if (child == 0) {
    TransferJournal journal(tmp.path(), std::string("dev"));
    journal.open();
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(open_failure(tmp.path()), kLockConflict);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Reaping the child comes first: by then the kernel has closed its descriptors, and the lock
  // went with them.
  EXPECT_EQ(open_failure(tmp.path()), "");
}

TEST(JournalOpen, EveryDescriptorItOpensIsCloseOnExec) {
  TempDir tmp;
  TransferJournal journal(tmp.path(), std::string("dev"));
  journal.open();
  // Counts the matches, so the test cannot pass by finding no descriptor to check.
  int seen = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can be gone by the time its link is read, the one used for this listing among
    // them. The error code lets the loop skip it instead of throwing.
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec).string();
    // A prefix test. The trailing slash limits it to files inside the data folder.
    if (ec || target.rfind(journal.directory() + "/", 0) != 0) continue;
    ++seen;
    const int fd = std::stoi(entry.path().filename().string());
    // Without the flag, a program started by exec would inherit the lock's descriptor and could
    // keep the destination locked after the journal closed.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
  }
  EXPECT_GE(seen, 2);  // the lock file and the database
}

TEST(JournalOpen, OlderTableGainsTheRevisionColumnAndKeepsItsRows) {
  TempDir tmp;
  fs::create_directories(tmp / ".tessalune");
  {
    // The inner block closes this connection before a journal opens the same file.
    Db db(tmp / ".tessalune/checkpoint.sqlite3");
    db.exec(
        "CREATE TABLE completed (device TEXT NOT NULL, remote TEXT NOT NULL, variant TEXT NOT NULL,"
        " source_size INTEGER NOT NULL, outputs TEXT NOT NULL, completed_at TEXT NOT NULL,"
        " PRIMARY KEY (device, remote, variant))");
    db.exec("INSERT INTO completed VALUES ('dev', '/DCIM/a.jpg', 'v', 3, '[]', 't')");
  }
  for (int round = 0; round < 2; ++round) {  // the second open finds nothing to add
    TransferJournal journal(tmp.path(), std::string("dev"));
    journal.open();
    journal.close();
    EXPECT_EQ(column_names(tmp / ".tessalune/checkpoint.sqlite3"), kColumns);
  }
  Db db(tmp / ".tessalune/checkpoint.sqlite3");
  // The old row survives with a NULL revision. Such a row is kept but cannot be reused, since
  // reuse needs a matching revision.
  EXPECT_EQ(db.text("SELECT count(*) FROM completed WHERE source_revision IS NULL AND source_size = 3"), "1");
}

TEST(JournalOpen, DamagedDatabaseFailsTheIntegrityCheckAndIsLeftAlone) {
  TempDir tmp;
  fs::create_directories(tmp / ".tessalune");
  const std::string db_path = tmp / ".tessalune/checkpoint.sqlite3";
  {
    // A NULL under a NOT NULL column, slipped in by rewriting the schema behind SQLite's back.
    Db db(db_path);
    // SQLite accepts NULL in a primary key column of type TEXT unless it is declared NOT NULL, so
    // the insert below is legal under this first schema.
    db.exec(
        "CREATE TABLE completed (device TEXT, remote TEXT NOT NULL, variant TEXT NOT NULL,"
        " source_size INTEGER NOT NULL, outputs TEXT NOT NULL, completed_at TEXT NOT NULL,"
        " source_revision TEXT, PRIMARY KEY (device, remote, variant))");
    db.exec("INSERT INTO completed VALUES (NULL, 'r', 'v', 1, '[]', 't', NULL)");
    db.exec("PRAGMA writable_schema=ON");
    // Only the schema text changes and the row stays as it is. The next connection parses the new
    // text, and the integrity check then finds a NULL where none is allowed.
    db.exec("UPDATE sqlite_schema SET sql = replace(sql, 'device TEXT,', 'device TEXT NOT NULL,')"
            " WHERE name = 'completed'");
  }
  const std::string before = read_file(db_path);
  TransferJournal journal(tmp.path(), std::string("dev"));
  try {
    journal.open();
    FAIL() << "damaged database opened";
  } catch (const PersistenceError& e) {
    EXPECT_EQ(e.what(), kIntegrity);
    // The file opened and was read without an error, so there is no underlying failure to carry,
    // unlike in the cases where SQLite or the system refuses.
    EXPECT_FALSE(e.cause());
  }
  EXPECT_TRUE(lock_is_free(tmp.path()));
  EXPECT_EQ(read_file(db_path), before);
}

// A power cut must not take a folder the checkpoint lives in: each folder open makes (the destination
// and every missing parent, ".tessalune") has its name synced into its parent.
TEST(JournalOpen, TheFoldersItMakesAreSyncedIntoTheirParents) {
  TempDir tmp;
  // Set up before open, so that the syncs open makes are the ones asked about below.
  test_support::FolderSyncs syncs;
  TransferJournal journal(tmp / "d/e", std::string("dev"));
  journal.open();
  for (const char* folder : {"d", "d/e", "d/e/.tessalune"}) EXPECT_TRUE(syncs.synced_holding(tmp / folder)) << folder;
}

TEST(JournalOpen, FailuresToOpenCarrySqliteOrSystemText) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    std::string cause;
  };
  // The first two cases fail inside SQLite, whose message is fixed. The last two fail on the path
  // itself, where a file stands in place of a folder.
  const std::vector<Case> cases = {
      {"not a database",
       [](const TempDir& t) { write_file(t / "d/.tessalune/checkpoint.sqlite3", std::string(4096, 'x')); },
       "file is not a database"},
      {"database path is a folder",
       [](const TempDir& t) { fs::create_directories(t / "d/.tessalune/checkpoint.sqlite3"); },
       "unable to open database file"},
      {"data folder is a file", [](const TempDir& t) { write_file(t / "d/.tessalune", "x"); },
       "", /* the system's text, checked by prefix below */},
      {"destination is a file", [](const TempDir& t) { write_file(t / "d", "x"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.arrange(tmp);
    const std::string db_path = tmp / "d/.tessalune/checkpoint.sqlite3";
    TransferJournal journal(tmp / "d", std::string("dev"));
    try {
      journal.open();
      ADD_FAILURE() << "opened";
    } catch (const PersistenceError& e) {
      if (!c.cause.empty()) {
        EXPECT_EQ(e.what(), open_error(db_path, c.cause));
      } else {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("Cannot open the transfer checkpoint at " + db_path + ": ", 0), 0u) << text;
        // Both cases with an empty cause put a file where a folder is needed, so the same system
        // text is expected for them.
        EXPECT_NE(text.find("Not a directory. Choose another writable destination"), std::string::npos) << text;
      }
      EXPECT_TRUE(e.cause());
    }
    EXPECT_NO_THROW(journal.close());
    // Where the data folder exists, the lock may already have been taken when the database failed,
    // and it must be free again. In the two file cases there is no folder to hold a lock file.
    if (fs::is_directory(tmp / "d/.tessalune")) {
      EXPECT_TRUE(lock_is_free(tmp / "d"));
    }
  }
}

TEST(JournalOpen, LinksAreRefusedAndWhatTheyPointAtIsLeftAlone) {
  // Each link points at something outside the destination that an open following it would change.
  struct Case {
    const char* link;  // inside "d"
    bool folder;       // the link points at a folder, else at a file
  };
  const Case cases[] = {
      {".tessalune/checkpoint.sqlite3", false},
      {".tessalune/transfer.lock", false},
      {".tessalune", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir tmp;
    const std::string link = tmp / (std::string("d/") + c.link);
    fs::create_directories(tmp / "d/.tessalune");
    fs::create_directories(tmp / "outside");
    if (c.folder) {
      // The empty folder made above has to go first, so that the link can take its name.
      fs::remove(tmp / "d/.tessalune");
      fs::create_directory_symlink(tmp / "outside", link);
    } else {
      // The target is empty because that is where a followed link would do damage: the lock step
      // writes "0" into an empty file, and SQLite takes an empty file for a new database.
      write_file(tmp / "outside/target", "");
      fs::create_symlink(tmp / "outside/target", link);
    }
    EXPECT_EQ(open_failure(tmp / "d"),
              open_error(tmp / "d/.tessalune/checkpoint.sqlite3",
                         link + " is a link, and the transfer checkpoint never follows links"));
    std::vector<std::string> outside;
    for (const auto& entry : fs::directory_iterator(tmp / "outside")) outside.push_back(entry.path().filename());
    // A linked folder must stay empty, which shows that neither a lock file nor a database was
    // made through the link.
    EXPECT_EQ(outside, c.folder ? std::vector<std::string>{} : std::vector<std::string>{"target"});
    if (!c.folder) {
      EXPECT_EQ(fs::file_size(tmp / "outside/target"), 0u);  // not made into a database or a lock
    }
  }
}

TEST(JournalOpen, DestinationIsMadeAbsoluteAndCanonical) {
  TempDir tmp;
  fs::create_directories(tmp / "real/dest");
  fs::create_directory_symlink(tmp / "real", tmp / "via");
  const auto saved = fs::current_path();
  // The working folder is changed only around the construction. The checks run after it is
  // restored, so they show that the path was fixed when the journal was built.
  fs::current_path(tmp.path());
  TransferJournal relative("via/./dest", std::nullopt);
  fs::current_path(saved);
  EXPECT_EQ(relative.dest_root(), tmp / "real/dest");
  EXPECT_EQ(relative.directory(), tmp / "real/dest/.tessalune");
  EXPECT_EQ(relative.path(), tmp / "real/dest/.tessalune/checkpoint.sqlite3");
  EXPECT_EQ(relative.device_id(), "");
  // The link is resolved to real/dest, ".." steps up to real, and the last name may be missing.
  // The result is real/missing.
  EXPECT_EQ(TransferJournal(tmp / "via/dest/../missing", std::string("")).dest_root(), tmp / "real/missing");
}

TEST(JournalOpen, EmptyDeviceIdOpensAsUsual) {
  TempDir tmp;
  TransferJournal journal(tmp.path(), std::nullopt);
  EXPECT_NO_THROW(journal.open());
  journal.close();
}

TEST(JournalClose, IsHarmlessWhenNeverOpenedOrRepeated) {
  TempDir tmp;
  TransferJournal journal(tmp.path(), std::string("dev"));
  EXPECT_NO_THROW(journal.close());
  journal.open();
  EXPECT_NO_THROW(journal.close());
  EXPECT_NO_THROW(journal.close());
  EXPECT_TRUE(lock_is_free(tmp.path()));
}

TEST(JournalClose, ErrorsPassUnwrappedAndTheLockIsStillReleased) {
  TempDir tmp;
  TransferJournal journal(tmp.path(), std::string("dev"));
  journal.open();
  // The fault makes close throw partway, standing in for a failing system call.
  journal.set_close_fault_for_testing([] { throw core::OsError("injected unlock failure"); });
  try {
    journal.close();
    FAIL() << "close succeeded";
  } catch (const PersistenceError&) {
    FAIL() << "close wrapped its error";
  } catch (const core::OsError& e) {
    EXPECT_STREQ(e.what(), "injected unlock failure");
  }
  EXPECT_TRUE(lock_is_free(tmp.path()));
  // The first close used up what there was to release, so this one does not meet the fault again.
  EXPECT_NO_THROW(journal.close());
}

TEST(JournalOpen, CloseFailureDuringCleanUpIsLoggedAndTheOpenErrorKept) {
  TempDir tmp;
  // A file that is no database makes open fail after it has begun, so its own clean-up runs into
  // the close fault set below.
  write_file(tmp / ".tessalune/checkpoint.sqlite3", std::string(4096, 'x'));
  std::vector<std::string> log;
  // The sink belongs to the library, not to this journal, and refers to the local list. It is
  // therefore reset further down, before the list goes out of scope.
  ledgermoss::set_log_sink([&](const std::string& line) { log.push_back(line); });
  TransferJournal journal(tmp.path(), std::string("dev"));
  journal.set_close_fault_for_testing([] { throw core::OsError("injected unlock failure"); });
  try {
    journal.open();
    FAIL() << "opened";
  } catch (const PersistenceError& e) {
    // The caller sees why the open failed. The second error, from the clean-up, goes to the log
    // alone.
    EXPECT_EQ(e.what(), open_error(journal.path(), "file is not a database"));
  }
  ledgermoss::set_log_sink({});
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("injected unlock failure"), std::string::npos) << log[0];
  EXPECT_TRUE(lock_is_free(tmp.path()));
}

}  // namespace
