/*
 * Checks the reading, writing and removal of the small usage files on a real file system, above
 * all what happens when a name is a link. Each test gets a fresh folder with a victim file beside
 * it, plants links or other kinds of files, and then checks both the error and that the victim is
 * unchanged. The free functions work on a path, while UsageFolder keeps working in the folder it
 * opened.
 */
#include "lumaro/usage_analytics/usage_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "lumaro/test_support/temp_folder.h"

namespace lumaro::usage_analytics {
namespace {

namespace fs = std::filesystem;

// Reads with a plain stream, which follows links, so the checks do not depend on the functions
// under test.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// A shared folder where another account has planted links at the file names.
class SharedFolder : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of declaration.
  test_support::TempFolder root{"lm-usage-files"};
  fs::path folder = root / "LumaroApp";
  fs::path victim = root / "victim.txt";
  fs::path id = folder / "usage-id";
  void SetUp() override {
    fs::create_directories(folder);
    write_text(victim, "6fa459ea-ee8a-4ca4-894e-db77e160355e");
  }
};

TEST_F(SharedFolder, WritesReplaceThroughANewFileAndReadBack) {
  // Neither parent folder exists yet, so the write has to create both.
  ASSERT_TRUE(write_usage_file(root / "made" / "deeper" / "usage-id", "abc"));
  EXPECT_EQ(read_text(root / "made" / "deeper" / "usage-id"), "abc");
  auto shared = UsageFolder::open(folder);
  ASSERT_TRUE(shared);
  ASSERT_TRUE(shared->write("usage-id", "first"));
  ASSERT_TRUE(shared->write("usage-id", "second"));
  EXPECT_EQ(read_usage_file(id), "second");
  // The second write must replace the first and leave no temporary file behind.
  EXPECT_FALSE(fs::exists(folder / "usage-id.new"));
  struct stat st {};
  ASSERT_EQ(::stat(id.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the machine folder's files are every user's";
  // The app folder's files, and the folders made for them, are the user's alone.
  ASSERT_EQ(::stat((root / "made" / "deeper" / "usage-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SharedFolder, LinksAtTheNameAreRefusedAndNeverFollowed) {
  fs::create_symlink(victim, id);
  EXPECT_EQ(read_usage_file(id).error(), FileError{ELOOP});
  EXPECT_EQ(write_usage_file(id, "x").error(), FileError{ELOOP});
  EXPECT_EQ(read_text(victim), "6fa459ea-ee8a-4ca4-894e-db77e160355e");
  // This also frees the name for the hard link below.
  ASSERT_TRUE(remove_usage_file(id));  // the link goes, its target stays
  EXPECT_FALSE(fs::is_symlink(id));
  EXPECT_TRUE(fs::exists(victim));

  // A hard link is a regular file and cannot be told by its type. The file now has two names, and
  // that link count is what gives EMLINK.
  fs::create_hard_link(victim, id);
  EXPECT_EQ(read_usage_file(id).error(), FileError{EMLINK});
  EXPECT_EQ(write_usage_file(id, "x").error(), FileError{EMLINK});
  EXPECT_EQ(read_text(victim), "6fa459ea-ee8a-4ca4-894e-db77e160355e");
  EXPECT_EQ(read_usage_file(id).error().text(), "Too many links (os error 31)");
}

TEST_F(SharedFolder, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
  // This is the name a write uses for its temporary file. The write must still succeed, with a
  // regular file of its own at the final name.
  fs::create_symlink(victim, folder / "usage-id.new");
  ASSERT_TRUE(write_usage_file(id, "mine"));
  EXPECT_EQ(read_text(victim), "6fa459ea-ee8a-4ca4-894e-db77e160355e");
  EXPECT_EQ(read_text(id), "mine");
  EXPECT_FALSE(fs::is_symlink(id));
}

TEST_F(SharedFolder, OtherKindsOfFilesAndMissingOnesFail) {
  // Opening a FIFO to read normally blocks until a writer comes, so the read must fail with EINVAL
  // and not hang. The presence check further down still counts it, as that does not depend on the
  // kind of file.
  ASSERT_EQ(::mkfifo((folder / "usage-off").c_str(), 0644), 0);
  EXPECT_EQ(read_usage_file(folder / "usage-off").error(), FileError{EINVAL});
  auto missing = read_usage_file(folder / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(remove_usage_file(folder / "absent").error().not_found());
  EXPECT_TRUE(usage_file_present(folder / "usage-off"));
  EXPECT_FALSE(usage_file_present(folder / "absent"));
}

TEST_F(SharedFolder, TheFolderIsOpenedOnceAndNeverThroughALink) {
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  // This file tells the folders apart: if the open folder followed the swapped path, present would
  // find "usage-off" below.
  write_text(elsewhere / "usage-off", "off");

  auto opened = UsageFolder::open(folder);
  ASSERT_TRUE(opened);
  // Swapped for a link after opening: every operation stays in the folder that was opened.
  const fs::path moved = root / "moved";
  fs::rename(folder, moved);
  fs::create_directory_symlink(elsewhere, folder);
  ASSERT_TRUE(opened->write("usage-id", "mine"));
  EXPECT_EQ(read_text(moved / "usage-id"), "mine");
  EXPECT_EQ(opened->read("usage-id"), "mine");
  EXPECT_FALSE(opened->present("usage-off"));
  ASSERT_TRUE(opened->remove("usage-id"));
  EXPECT_FALSE(fs::exists(moved / "usage-id"));
  EXPECT_EQ(read_text(elsewhere / "usage-off"), "off");

  // A link at the folder's name is refused, to a folder or to nothing.
  EXPECT_EQ(UsageFolder::open(folder).error(), FileError{ELOOP});
  EXPECT_EQ(UsageFolder::create(folder).error(), FileError{ELOOP});
  // A link to nothing must give ELOOP too, not the "not found" that a missing folder gives.
  fs::create_symlink(root / "nothing", root / "dangling");
  EXPECT_EQ(UsageFolder::open(root / "dangling").error(), FileError{ELOOP});
  EXPECT_TRUE(UsageFolder::open(root / "absent").error().not_found());
  EXPECT_EQ(UsageFolder::open(victim).error(), FileError{ENOTDIR});

  // Unlike open, create makes the missing folders, here two levels of them.
  auto made = UsageFolder::create(root / "new" / "LumaroApp");
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->write("usage-off", "off\n"));
  EXPECT_TRUE(made->present("usage-off"));
}

}  // namespace
}  // namespace lumaro::usage_analytics
