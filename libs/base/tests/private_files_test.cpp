// The user's own folders and files: what is made is 0700 / 0600, what was left wider is narrowed,
// and nothing outside the folder is touched through a link.
#include "lumaro/base/private_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace lumaro::base {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "lm-private-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path file(const fs::path& p, mode_t mode) {
    { std::ofstream(p) << "x"; }
    ::chmod(p.c_str(), mode);
    return p;
  }

  fs::path root_;
};

TEST_F(PrivateFilesTest, FoldersMadeAreTheUsersAloneAndAnOpenOneIsNarrowedWhenAsked) {
  const fs::path deep = root_ / "a" / "b" / "c";
  EXPECT_FALSE(make_private_folder(deep, false));
  for (const fs::path& p : {root_ / "a", root_ / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_EQ(mode_of(root_), 0755u) << "a parent that was there stays as it is";

  fs::create_directory(root_ / "open");
  ::chmod((root_ / "open").c_str(), 0775);
  EXPECT_FALSE(make_private_folder(root_ / "open", false));
  EXPECT_EQ(mode_of(root_ / "open"), 0775u);
  EXPECT_FALSE(make_private_folder(root_ / "open"));
  EXPECT_EQ(mode_of(root_ / "open"), 0700u);

  file(root_ / "plain", 0644);
  EXPECT_EQ(make_private_folder(root_ / "plain" / "below", false), std::errc::not_a_directory);
}

TEST_F(PrivateFilesTest, NarrowingAFolderNarrowsItsFilesButNoLinkedFile) {
  const fs::path data = root_ / "data";
  fs::create_directories(data / "inner");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "inner").c_str(), 0755);
  file(data / "settings.ini", 0644);
  file(data / "own.bin", 0600);
  file(data / "run.log", 0666);
  const fs::path outside = file(root_ / "outside.txt", 0644);
  fs::create_symlink(outside, data / "link.txt");

  EXPECT_FALSE(narrow_private_folder(data));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "settings.ini"), 0600u);
  EXPECT_EQ(mode_of(data / "own.bin"), 0600u);
  EXPECT_EQ(mode_of(data / "run.log"), 0600u);
  EXPECT_EQ(mode_of(outside), 0644u) << "a link's target is not the folder's";
  EXPECT_EQ(mode_of(data / "inner"), 0755u) << "only the folder's own files";

  EXPECT_FALSE(narrow_private_folder(root_ / "missing"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(PrivateFilesTest, AnOpenFileIsNarrowedAndAPrivateOneLeftAlone) {
  for (mode_t before : {0644u, 0660u, 0600u, 0400u}) {
    const fs::path p = file(root_ / "f", before);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(keep_file_private(fd), 0);
    ::close(fd);
    EXPECT_EQ(mode_of(p), (before & 077) ? 0600u : before) << std::oct << before;
    ::chmod(p.c_str(), 0600);
    fs::remove(p);
  }
}

}  // namespace
}  // namespace lumaro::base
