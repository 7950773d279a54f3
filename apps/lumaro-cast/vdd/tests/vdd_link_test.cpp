#include "lumaro/vdd/vdd_link.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "lumaro/test_support/temp_folder.h"

namespace lumaro::vdd {
namespace {

std::string content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(VddLinkTest, OneHostHoldsTheLockUntilItsPathsAreDropped) {
  test_support::TempFolder root("lm-vdd-link");
  const auto app = root.path() / "local" / "LumaroApp";
  std::optional<VddPaths> first = VddPaths::in(app);
  ASSERT_TRUE(lock_vdd(*first).has_value());
  ASSERT_TRUE(lock_vdd(*first).has_value());  // held already

  VddPaths second = VddPaths::in(app);
  EXPECT_EQ(lock_vdd(second), std::unexpected((app / "vdd-host.lock").string() + " is locked by another process"));
  first.reset();
  EXPECT_TRUE(lock_vdd(second).has_value());

  VddPaths nowhere = VddPaths::in(std::nullopt);
  EXPECT_EQ(lock_vdd(nowhere), std::unexpected(std::string("there is no %LOCALAPPDATA% to keep the lock in")));
  EXPECT_EQ(write_vdd_record(nowhere, true),
            std::unexpected(std::string("there is no %LOCALAPPDATA% to keep the record in")));
  EXPECT_FALSE(vdd_record_exists(nowhere));
}

TEST(VddLinkTest, TheRecordIsOneCrlfLineWrittenThroughARename) {
  test_support::TempFolder root("lm-vdd-link");
  const auto app = root.path() / "fresh" / "LumaroApp";
  const VddPaths paths = VddPaths::in(app);
  ASSERT_TRUE(write_vdd_record(paths, true).has_value());
  EXPECT_TRUE(vdd_record_exists(paths));
  EXPECT_EQ(content(app / "vdd-attached"), "Lumaro has the Virtual Display Driver's monitor on the desktop.\r\n");

  // An earlier record is replaced whole: a new file takes its name (a new inode), no temporary stays.
  struct stat before{};
  ASSERT_EQ(::stat((app / "vdd-attached").c_str(), &before), 0);
  ASSERT_TRUE(write_vdd_record(paths, true).has_value());
  struct stat after{};
  ASSERT_EQ(::stat((app / "vdd-attached").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app), std::filesystem::directory_iterator()), 1);

  ASSERT_TRUE(write_vdd_record(paths, false).has_value());
  EXPECT_FALSE(vdd_record_exists(paths));
  EXPECT_TRUE(write_vdd_record(paths, false).has_value());  // already gone

  // A folder that cannot be made.
  std::ofstream(root.path() / "file") << "x";
  const VddPaths blocked = VddPaths::in(root.path() / "file" / "LumaroApp");
  const auto failed = write_vdd_record(blocked, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("cannot create " + (root.path() / "file" / "LumaroApp").string() + ": "))
      << failed.error();
}

}  // namespace
}  // namespace lumaro::vdd
