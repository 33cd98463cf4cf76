// The AFC walk of a served tree, read-only refusals and containment, through libimobiledevice.
#include "devsim_fixture.h"
#include "imd_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

using devsim_test::ImdClient;
using devsim_test::SimulatedPhone;
using test_support::ScratchDir;
namespace fs = std::filesystem;

namespace {

// The same size and seed give the same bytes in every run, since mt19937 is fully specified. Each
// byte takes one draw and keeps its low eight bits.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// Sets access and modification time alike. With AT_SYMLINK_NOFOLLOW a link would get the time
// itself, not its target.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A served tree: nested folders, a non-ASCII name, an empty file, a multi-megabyte file.
std::map<std::string, std::string> make_tree(const fs::path& dcim) {
  // Each non-empty file has its own seed, so content served under the wrong name would show. The
  // first has 3145745 bytes, so reading it in chunks of 1000 ends with a short read of 745.
  std::map<std::string, std::string> files = {
      {"100APPLE/IMG_0001.JPG", random_bytes(3 * 1024 * 1024 + 17, 1)},
      {"100APPLE/IMG_0002.MOV", ""},
      {"101APPLE/Ünïcødé 写真 ☃.HEIC", random_bytes(70000, 2)},
      {"102APPLE/nested/deeper/IMG_0003.PNG", random_bytes(4096, 3)},
  };
  for (const auto& [name, bytes] : files) devsim_test::write_file(dcim / name, bytes);
  // The empty folder is left out of the returned map, which holds files only; a walk has to enter
  // it and come back with nothing.
  fs::create_directories(dcim / "103APPLE");
  return files;
}

// Goes through a folder depth first and appends the full path of whatever is not a directory,
// links included, to the one list that all levels share. The folder is given without a trailing
// slash, because a slash is put before each name.
void walk(afc_client_t afc, const std::string& folder, std::vector<std::string>* files) {
  std::vector<std::string> names;
  ASSERT_EQ(devsim_test::afc_list(afc, folder, &names), AFC_E_SUCCESS) << folder;
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  // The first two entries must be skipped: following "." would list the same folder again without
  // end, and ".." would leave it.
  for (size_t i = 2; i < names.size(); ++i) {
    std::string path = folder + "/" + names[i];
    std::map<std::string, std::string> info;
    ASSERT_EQ(devsim_test::afc_stat(afc, path, &info), AFC_E_SUCCESS) << path;
    if (info["st_ifmt"] == "S_IFDIR") walk(afc, path, files);
    else files->push_back(path);
  }
}

// Gives each test a fresh tree in a scratch folder of its own. The served folder is a subfolder of
// it, so a test can put files next to DCIM that must stay out of reach. Tests start the phone
// themselves, after adding their links and times to the tree.
class DevsimAfc : public ::testing::Test {
 protected:
  void SetUp() override {
    dcim_ = root_ / "DCIM";
    files_ = make_tree(dcim_);
  }
  // The phone is not used here, but asking for it means that a caller must have created one before
  // the client connects.
  void connect(SimulatedPhone&, ImdClient& client) {
    ASSERT_EQ(client.connect(devsim_test::kDefaultUdid), LOCKDOWN_E_SUCCESS);
    ASSERT_EQ(client.start_afc(), AFC_E_SUCCESS);
  }

  ScratchDir root_;
  fs::path dcim_;
  std::map<std::string, std::string> files_;
};

}  // namespace

TEST_F(DevsimAfc, WalkReadsEveryFileByteForByteWithRealSizesAndTimes) {
  set_mtime(dcim_ / "100APPLE/IMG_0001.JPG", 1700000000, 123456789);
  SimulatedPhone phone(dcim_);
  ImdClient client;
  connect(phone, client);

  std::vector<std::string> found;
  walk(client.afc, "/DCIM", &found);
  std::set<std::string> expected;
  for (const auto& [name, _] : files_) expected.insert("/DCIM/" + name);
  // Comparing sets leaves the order of the walk out of the test.
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);

  for (const auto& [name, bytes] : files_) {
    std::string path = "/DCIM/" + name;
    // An odd chunk size makes reads end mid-file; the big one reads the file at once.
    for (uint32_t chunk : {1000u, 8u << 20}) {
      std::string data;
      ASSERT_EQ(devsim_test::afc_read_all(client.afc, path, &data, chunk), AFC_E_SUCCESS) << path;
      // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of a failure message.
      EXPECT_TRUE(data == bytes) << path << " differs with chunk " << chunk;
    }
    std::map<std::string, std::string> info;
    ASSERT_EQ(devsim_test::afc_stat(client.afc, path, &info), AFC_E_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::stat((dcim_ / name).c_str(), &st), 0);
    EXPECT_EQ(info["st_ifmt"], "S_IFREG");
    EXPECT_EQ(info["st_size"], std::to_string(bytes.size()));
    // The served time is in nanoseconds since 1970, built from both parts of the host's time. The
    // ULL factor makes the product unsigned 64-bit.
    EXPECT_EQ(info["st_mtime"], std::to_string(st.st_mtim.tv_sec * 1000000000ULL + st.st_mtim.tv_nsec));
  }
  std::map<std::string, std::string> info;
  ASSERT_EQ(devsim_test::afc_stat(client.afc, "/DCIM/100APPLE/IMG_0001.JPG", &info), AFC_E_SUCCESS);
  // The fixed text checks the time set at the start without the host's stat: 1700000000 seconds
  // followed by the nine digits of nanoseconds. A server that dropped the fraction would end in
  // zeros.
  EXPECT_EQ(info["st_mtime"], "1700000000123456789");

  std::vector<std::string> root;
  ASSERT_EQ(devsim_test::afc_list(client.afc, "/", &root), AFC_E_SUCCESS);
  // The device's root shows DCIM alone, although the host folder has another name and place.
  EXPECT_EQ(root, (std::vector<std::string>{".", "..", "DCIM"}));
  std::vector<std::string> odd_spelling;
  // A missing leading slash, a "." part and trailing slashes must all lead to /DCIM/100APPLE.
  ASSERT_EQ(devsim_test::afc_list(client.afc, "DCIM/./100APPLE//", &odd_spelling), AFC_E_SUCCESS);
  EXPECT_EQ(odd_spelling, (std::vector<std::string>{".", "..", "IMG_0001.JPG", "IMG_0002.MOV"}));
}

TEST_F(DevsimAfc, LinksAreReportedAndNeverFollowed) {
  // One link points to a file within the served folder, the other to a folder outside it. Both
  // must be refused, so a target that would be allowed by itself does not make its link readable.
  ASSERT_EQ(symlink("IMG_0001.JPG", (dcim_ / "100APPLE/alias.JPG").c_str()), 0);
  ASSERT_EQ(symlink("/etc", (dcim_ / "etc").c_str()), 0);
  SimulatedPhone phone(dcim_);
  ImdClient client;
  connect(phone, client);
  for (const char* link : {"/DCIM/100APPLE/alias.JPG", "/DCIM/etc"}) {
    std::map<std::string, std::string> info;
    ASSERT_EQ(devsim_test::afc_stat(client.afc, link, &info), AFC_E_SUCCESS) << link;
    EXPECT_EQ(info["st_ifmt"], "S_IFLNK") << link;
    std::string data;
    EXPECT_NE(devsim_test::afc_read_all(client.afc, link, &data), AFC_E_SUCCESS) << link;
  }
  std::vector<std::string> names;
  EXPECT_NE(devsim_test::afc_list(client.afc, "/DCIM/etc", &names), AFC_E_SUCCESS);
}

TEST_F(DevsimAfc, NoRequestReachesOutsideTheServedFolder) {
  const std::string secret = "outside the served folder";
  devsim_test::write_file(root_ / "secret.txt", secret);
  // Three ways out by link: to the file itself, to the parent folder by a relative path, and to
  // the same folder by an absolute path from one level deeper.
  ASSERT_EQ(symlink("../secret.txt", (dcim_ / "secret-link").c_str()), 0);
  ASSERT_EQ(symlink("..", (dcim_ / "up").c_str()), 0);
  ASSERT_EQ(symlink(root_.path().c_str(), (dcim_ / "100APPLE/abs").c_str()), 0);
  SimulatedPhone phone(dcim_);
  ImdClient client;
  connect(phone, client);

  // Joined to the host folder without a check, /DCIM/../secret.txt would name the secret file
  // beside DCIM. The others vary this with doubled slashes, missing leading slashes, percent
  // signs, too many steps up, and links at the end or in the middle.
  const char* paths[] = {
      "/DCIM/../secret.txt",        "/DCIM/100APPLE/../../secret.txt", "../secret.txt",
      "/secret.txt",                "secret.txt",                      "//DCIM/..//secret.txt",
      "/DCIM/secret-link",          "/DCIM/up/secret.txt",             "/DCIM/100APPLE/abs/secret.txt",
      "/DCIM/./../secret.txt",      "/DCIM/%2e%2e/secret.txt",         "/./DCIM/100APPLE/../../../secret.txt",
  };
  for (const char* path : paths) {
    std::string data;
    EXPECT_NE(devsim_test::afc_read_all(client.afc, path, &data), AFC_E_SUCCESS) << path;
    // Checked besides the status, so bytes handed over before an error would be noticed too.
    EXPECT_EQ(data.find(secret), std::string::npos) << path;
    std::map<std::string, std::string> info;
    // Only /DCIM/secret-link ends in a link. The paths through up and abs end at the regular file,
    // so a successful stat there would report S_IFREG and fail.
    if (devsim_test::afc_stat(client.afc, path, &info) == AFC_E_SUCCESS) {
      EXPECT_EQ(info["st_ifmt"], "S_IFLNK") << path << " may only be seen as the link it is";
    }
  }
  for (const char* folder : {"/DCIM/..", "/DCIM/up", "/DCIM/100APPLE/abs", "/..", "/DCIM/100APPLE/../.."}) {
    std::vector<std::string> names;
    EXPECT_NE(devsim_test::afc_list(client.afc, folder, &names), AFC_E_SUCCESS) << folder;
  }
}

TEST_F(DevsimAfc, WritesAndOtherOperationsAreRefused) {
  SimulatedPhone phone(dcim_);
  ImdClient client;
  connect(phone, client);
  const std::string target = "/DCIM/100APPLE/IMG_0001.JPG";
  // These are the open modes other than plain reading. Each is tried on an existing file and on a
  // new name, since changing and creating must both be refused.
  for (afc_file_mode_t mode : {AFC_FOPEN_RW, AFC_FOPEN_WRONLY, AFC_FOPEN_WR, AFC_FOPEN_APPEND, AFC_FOPEN_RDAPPEND}) {
    uint64_t handle = 0;
    EXPECT_NE(afc_file_open(client.afc, target.c_str(), mode, &handle), AFC_E_SUCCESS) << mode;
    EXPECT_NE(afc_file_open(client.afc, "/DCIM/100APPLE/NEW.JPG", mode, &handle), AFC_E_SUCCESS) << mode;
  }
  EXPECT_NE(afc_make_directory(client.afc, "/DCIM/104APPLE"), AFC_E_SUCCESS);
  EXPECT_NE(afc_remove_path(client.afc, target.c_str()), AFC_E_SUCCESS);
  EXPECT_NE(afc_rename_path(client.afc, target.c_str(), "/DCIM/moved.JPG"), AFC_E_SUCCESS);
  EXPECT_NE(afc_truncate(client.afc, target.c_str(), 0), AFC_E_SUCCESS);
  EXPECT_NE(afc_make_link(client.afc, AFC_SYMLINK, "/etc/passwd", "/DCIM/l"), AFC_E_SUCCESS);
  EXPECT_NE(afc_set_file_time(client.afc, target.c_str(), 0), AFC_E_SUCCESS);
  // This request changes nothing and is refused as well.
  char** device_info = nullptr;
  EXPECT_NE(afc_get_device_info(client.afc, &device_info), AFC_E_SUCCESS);

  // The refusals left the connection usable and the folder as it was.
  std::string data;
  // Read over the same connection, so a refusal that broke the protocol's request and reply order
  // would show here.
  ASSERT_EQ(devsim_test::afc_read_all(client.afc, target, &data), AFC_E_SUCCESS);
  EXPECT_TRUE(data == files_["100APPLE/IMG_0001.JPG"]);
  EXPECT_FALSE(fs::exists(dcim_ / "104APPLE"));
  EXPECT_FALSE(fs::exists(dcim_ / "100APPLE/NEW.JPG"));
  // Looks at the disk itself, where a truncation would show whatever the server reports.
  EXPECT_EQ(fs::file_size(dcim_ / "100APPLE/IMG_0001.JPG"), files_["100APPLE/IMG_0001.JPG"].size());
}

TEST_F(DevsimAfc, ServesEightConnectionsAndListingsAtOnce) {
  SimulatedPhone phone(dcim_);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Each thread has a client of its own. One that cannot connect returns without being
      // counted, so the final total shows it.
      ImdClient client;
      if (client.connect(devsim_test::kDefaultUdid) != LOCKDOWN_E_SUCCESS || client.start_afc() != AFC_E_SUCCESS) return;
      bool same = true;
      for (int round = 0; round < 2; ++round)
        for (const auto& [name, bytes] : files_) {
          std::string data;
          // Once a read has failed or differed, same stays false and the && skips the thread's
          // remaining reads.
          same = same && devsim_test::afc_read_all(client.afc, "/DCIM/" + name, &data, 256 * 1024) == AFC_E_SUCCESS &&
                 data == bytes;
        }
      if (same) ++good;
    });
  // Runs on the main thread while the readers are at work: the one phone must be listed exactly
  // once each time, however many connections it has.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(devsim_test::list_devices().size(), 1u);
  // The threads use files_, good and the phone's service, so they have to end before the total is
  // read and the phone goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}
