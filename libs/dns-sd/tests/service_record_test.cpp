#include "lumaro/dns_sd/service_record.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "lumaro/platform/dns_service_sim.h"
#include "lumaro/test_support/bytes.h"

namespace lumaro::dns_sd {
namespace {

using namespace std::chrono_literals;

using test_support::bytes_of;

TEST(InstanceLabel, Rule) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"Office.PC", "Office PC"},
      {"PC\\Office", "PC Office"},
      {"...", "Lumaro host"},
      {" \\ . \x01 ", "Lumaro host"},
      {"  Tab\tlet  ", "Tab let"},
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + "\xc3\xa9", std::string(62, 'a')},  // the two-byte character would end at 64
      {std::string(62, 'a') + ".b", std::string(62, 'a')},        // cut leaves a trailing space
  };
  for (const Case& c : cases) EXPECT_EQ(instance_label(c.name, FALLBACK_INSTANCE_LABEL), c.expected) << c.name;
  EXPECT_EQ(instance_label("", "fallback"), "fallback");
}

TEST(HostTxtPairs, InOrderWithIdAndPlatform) {
  EXPECT_EQ(host_txt_pairs(255, "Office", 0),
            (std::vector<TxtPair>{{"v", "6"}, {"id", "00000000000000ff"}, {"os", "windows"}, {"name", "Office"}}));
  EXPECT_EQ(host_txt_pairs(0xDEADBEEF01234567ULL, "Office", 1)[1].value, "deadbeef01234567");
  EXPECT_EQ(host_txt_pairs(1, "Office", 1)[2], (TxtPair{"os", "macos"}));
  EXPECT_EQ(host_txt_pairs(1, "Office", 2)[2], (TxtPair{"os", "linux"}));
  EXPECT_EQ(host_txt_pairs(1, "Office", NO_PLATFORM),
            (std::vector<TxtPair>{{"v", "6"}, {"id", "0000000000000001"}, {"name", "Office"}}));
}

TEST(HostServiceRecord, LabelAndTxtNameFollowTheirOwnRules) {
  const ServiceRecord dots = host_service_record(1, "...", 0, 47802);
  EXPECT_EQ(dots.instance, "Lumaro host");
  EXPECT_EQ(dots.txt.back(), (TxtPair{"name", "..."}));
  EXPECT_EQ(dots.service_type, "_lumaroapp._udp");
  EXPECT_EQ(dots.port, 47802);

  const ServiceRecord long_name = host_service_record(1, std::string(70, 'n'), 0, 47802);
  EXPECT_EQ(long_name.instance.size(), 63u);
  EXPECT_EQ(long_name.txt.back().value.size(), 64u);

  const ServiceRecord office = host_service_record(1, "Office.PC", 0, 47802);
  EXPECT_EQ(service_instance_name(office), "Office PC._lumaroapp._udp.local");
  EXPECT_EQ(service_instance_name(host_service_record(1, "PC\\Office", 0, 1)), "PC Office._lumaroapp._udp.local");
}

TEST(TxtRecordData, ExactBytes) {
  auto data = txt_record_data(host_txt_pairs(255, "Office", 0));
  ASSERT_TRUE(data) << data.error().text();
  base::Bytes expected;
  for (std::string_view s : {"v=6", "id=00000000000000ff", "os=windows", "name=Office"}) {
    expected.push_back(static_cast<std::uint8_t>(s.size()));
    expected.insert(expected.end(), s.begin(), s.end());
  }
  EXPECT_EQ(*data, expected);
  EXPECT_EQ(*data, bytes_of("\x03v=6\x13id=00000000000000ff\x0aos=windows\x0bname=Office"));

  EXPECT_EQ(*txt_record_data({}), base::Bytes{0});
  EXPECT_EQ(*txt_record_data({{"k", ""}}), bytes_of("\x02k="));
  EXPECT_EQ(txt_record_data({{"k", std::string(253, 'v')}})->size(), 256u);
  EXPECT_FALSE(txt_record_data({{"k", std::string(254, 'v')}}));
  EXPECT_FALSE(txt_record_data({{"", "v"}}));
  EXPECT_FALSE(txt_record_data({{"a=b", "v"}}));
}

TEST(AdvertiseHost, RegistersOrSaysWhyNot) {
  std::mutex mutex;
  std::vector<std::string> lines;
  base::Logger log([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });

  EXPECT_EQ(advertise_host(nullptr, 1, "Office", 0, 47802, log), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "host: not advertised over Bonjour: this Windows has no DNS-SD (Windows 10 1903 or later)");

  auto sim = std::make_shared<platform::dns_service::sim::DnsServiceSim>();
  platform::dns_service::sim::SimBehaviour refused;
  refused.register_result = 87;
  sim->set_behaviour(refused);
  EXPECT_EQ(advertise_host(open_dns_sd(sim), 1, "Office", 0, 47802, log), nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "host: not advertised over Bonjour: DnsServiceRegister refused Office._lumaroapp._udp.local (error 87)");

  sim->set_behaviour({});
  auto handle = advertise_host(open_dns_sd(sim), 1, "Office", 0, 47802, log);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(sim->registered().size(), 1u);
  handle.reset();
  EXPECT_TRUE(sim->registered().empty());
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace lumaro::dns_sd
