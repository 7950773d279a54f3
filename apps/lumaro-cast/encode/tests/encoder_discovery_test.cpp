#include "lumaro/encode/encoder_discovery.h"

#include <gtest/gtest.h>

#include "encode_fixture.h"

namespace lumaro::encode {
namespace {

using namespace lumaro::platform::win32;
using namespace lumaro::platform::graphics;
using namespace lumaro::platform::media_foundation;
using platform::media_foundation::sim::LuidForm;
using test::EncodeSimTest;
using test::sim_spec;

class DiscoveryTest : public EncodeSimTest {};

TEST_F(DiscoveryTest, NoEncoderForACodecIsAnEmptyList) {
  install({sim_spec(u"H.264 only")});
  auto list = enum_encoders(protocol::VideoCodec::av1);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  install_transform_catalog(nullptr);
  list = enum_encoders(protocol::VideoCodec::h264);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST_F(DiscoveryTest, KeepsOrderSkipsEmptyEntriesAndReadsEveryLuidForm) {
  struct Form {
    LuidForm form;
    std::optional<std::uint64_t> expected;
  };
  const Form forms[] = {
      {LuidForm::Blob, 0x0000000700001234},
      {LuidForm::UInt64, 0x0000000700001234},
      {LuidForm::OtherSizeBlobAndUInt64, 0x0000000700001234},
      {LuidForm::OtherSizeBlob, std::nullopt},
      {LuidForm::Absent, std::nullopt},
  };
  std::vector<platform::media_foundation::sim::SimEncoderSpec> specs;
  for (const auto& f : forms) {
    auto spec = sim_spec(u"enc", 0x0000000700001234);
    spec.luid_form = f.form;
    specs.push_back(spec);
  }
  auto empty = sim_spec(u"empty");
  empty.empty_entry = true;
  specs.insert(specs.begin() + 1, empty);
  install(specs);
  auto list = enum_encoders(protocol::VideoCodec::h264);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), std::size(forms));
  for (std::size_t i = 0; i < std::size(forms); ++i) {
    EXPECT_EQ((*list)[i].adapter_luid, forms[i].expected) << i;
    EXPECT_TRUE((*list)[i].activation);
  }
}

TEST_F(DiscoveryTest, MissingOrBrokenNamesBecomeUnnamed) {
  auto missing = sim_spec(u"x");
  missing.friendly_name.reset();
  auto broken = sim_spec(std::u16string(u"Bad ") + char16_t(0xD800) + u"name");
  install({sim_spec(u"Good \u00e9ncoder"), missing, broken});
  auto list = enum_encoders(protocol::VideoCodec::h264);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "Good \xc3\xa9ncoder");
  EXPECT_EQ((*list)[1].name, "unnamed encoder");
  EXPECT_EQ((*list)[2].name, "unnamed encoder");
}

TEST_F(DiscoveryTest, EnumerationFailureText) {
  install({sim_spec(u"x")});
  computer_->inject_fault("MFTEnumEx", E_OUTOFMEMORY);
  auto list = enum_encoders(protocol::VideoCodec::h264);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().text(),
            "MFTEnumEx failed: Not enough memory resources are available to complete this operation. (0x8007000E)");
}

}  // namespace
}  // namespace lumaro::encode
