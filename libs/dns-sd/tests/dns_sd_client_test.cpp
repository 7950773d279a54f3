#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/dns_sd/dns_sd.h"
#include "lumaro/dns_sd/service_record.h"
#include "lumaro/dns_sd/utf16.h"
#include "lumaro/platform/dns_service_sim.h"

namespace lumaro::dns_sd {
namespace {

using namespace std::chrono_literals;
using platform::dns_service::sim::DnsServiceSim;
using platform::dns_service::sim::SimBehaviour;
using platform::dns_service::sim::SimService;
using Clock = std::chrono::steady_clock;

std::u16string u16(std::string_view s) { return utf8_to_utf16(s); }

SimService device(std::string_view label, std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SimService s;
  s.instance.instance_name = u16(std::string(label) + "._lm-device._udp.local");
  s.instance.host_name = u16(std::string(label) + ".local");
  s.instance.ip4 = ip;
  s.instance.port = port;
  s.instance.properties = {{u"model", u"tab"}};
  return s;
}

class DnsSdClientTest : public ::testing::Test {
 protected:
  DnsSdOptions options() {
    DnsSdOptions o;
    o.computer_name = [] { return std::string("B\xc3\xbcro-PC"); };
    o.register_wait = 300ms;
    o.cancel_wait = 200ms;
    return o;
  }
  std::shared_ptr<DnsSd> open() { return open_dns_sd(sim, options()); }

  std::shared_ptr<DnsServiceSim> sim = std::make_shared<DnsServiceSim>();
};

TEST(DnsSdOpen, WithoutTheServiceFunctionsGivesNothing) { EXPECT_EQ(open_dns_sd(nullptr), nullptr); }

TEST(DnsSdHostName, KeepsAsciiLettersDigitsAndDashes) {
  EXPECT_EQ(dns_host_name("B\xc3\xbcro-PC"), "Bro-PC.local");
  EXPECT_EQ(dns_host_name("\xc3\x84\xc3\x96\xc3\x9c"), "lumaro-host.local");
  EXPECT_EQ(dns_host_name(""), "lumaro-host.local");
  EXPECT_EQ(dns_host_name("my_host.lan"), "myhostlan.local");
}

// --- Registering --------------------------------------------------------------------------------

TEST_F(DnsSdClientTest, RegisterPublishesTheRecordAndDroppingWithdrawsIt) {
  auto dns = open();
  const ServiceRecord record = host_service_record(255, "Office.PC", 0, 47802);
  auto registration = dns->register_service(record);
  ASSERT_TRUE(registration) << registration.error().text();
  EXPECT_TRUE((*registration)->is_confirmed());

  const auto published = sim->registered();
  ASSERT_EQ(published.size(), 1u);
  const DnsServiceInstance& i = published[0];
  EXPECT_EQ(i.instance_name, u"Office PC._lumaroapp._udp.local");
  EXPECT_EQ(i.host_name, u"Bro-PC.local");
  EXPECT_EQ(i.port, 47802);
  EXPECT_EQ(i.priority, 0);
  EXPECT_EQ(i.weight, 0);
  EXPECT_EQ(i.interface_index, 0u);
  const std::vector<DnsServiceProperty> txt{{u"v", u"6"}, {u"id", u"00000000000000ff"}, {u"os", u"windows"},
                                            {u"name", u"Office.PC"}};
  EXPECT_EQ(i.properties, txt);

  registration->reset();
  EXPECT_TRUE(sim->registered().empty());
  EXPECT_EQ(sim->count_calls("deregister"), 1u);
  EXPECT_EQ(sim->count_calls("register_cancel"), 0u);
}

TEST_F(DnsSdClientTest, RegisterFailuresAndTheirTexts) {
  struct Case {
    SimBehaviour behaviour;
    std::string text;
    std::size_t cancels;
    std::size_t deregisters;
  };
  SimBehaviour refused;
  refused.register_result = 87;
  SimBehaviour failed;
  failed.register_status = DNS_ERROR_RCODE_YXDOMAIN;
  SimBehaviour silent;
  silent.register_delay = std::nullopt;
  SimBehaviour silent_cancel = silent;
  silent_cancel.cancel_reports = false;
  const Case cases[] = {
      {refused, "DnsServiceRegister refused Office._lumaroapp._udp.local (error 87)", 0, 0},
      {failed, "the system did not register Office._lumaroapp._udp.local (error 9007)", 0, 0},
      {silent, "the system did not register Office._lumaroapp._udp.local within 0.3 s", 1, 0},
      {silent_cancel, "the system did not register Office._lumaroapp._udp.local within 0.3 s", 1, 0},
  };
  for (const Case& c : cases) {
    sim = std::make_shared<DnsServiceSim>();
    sim->set_behaviour(c.behaviour);
    auto result = open()->register_service(host_service_record(1, "Office", 0, 47802));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_EQ(sim->count_calls("register_cancel"), c.cancels) << c.text;
    EXPECT_EQ(sim->count_calls("deregister"), c.deregisters) << c.text;
    EXPECT_TRUE(sim->registered().empty());
  }
}

TEST_F(DnsSdClientTest, WholeSecondsPrintWithoutFraction) {
  SimBehaviour silent;
  silent.register_delay = std::nullopt;
  sim->set_behaviour(silent);
  DnsSdOptions o = options();
  o.register_wait = 1s;
  auto result = open_dns_sd(sim, o)->register_service(host_service_record(1, "Office", 0, 47802));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "the system did not register Office._lumaroapp._udp.local within 1 s");
}

TEST_F(DnsSdClientTest, NulInAnyNameFailsBeforeAnythingIsSent) {
  auto dns = open();
  ServiceRecord record = host_service_record(1, "Office", 0, 47802);
  record.txt.push_back({"note", std::string("a\0b", 3)});
  EXPECT_EQ(dns->register_service(record).error().text(), "a name holds a NUL");
  record = host_service_record(1, "Office", 0, 47802);
  record.txt.push_back({std::string("k\0", 2), "v"});
  EXPECT_EQ(dns->register_service(record).error().text(), "a name holds a NUL");
  record = host_service_record(1, "Office", 0, 47802);
  record.instance = std::string("Off\0ice", 7);
  EXPECT_EQ(dns->register_service(record).error().text(), "a name holds a NUL");
  EXPECT_EQ(sim->count_calls("register"), 0u);

  EXPECT_EQ(dns->browse(std::string("_lm\0._udp", 9), 100ms).error().text(), "a NUL in the name");
  EXPECT_EQ(sim->count_calls("browse"), 0u);
}

TEST_F(DnsSdClientTest, WithdrawingGivesUpWhenTheSystemStaysSilent) {
  SimBehaviour behaviour;
  behaviour.deregister_reports = false;
  sim->set_behaviour(behaviour);
  auto registration = open()->register_service(host_service_record(1, "Office", 0, 47802));
  ASSERT_TRUE(registration);
  const auto start = Clock::now();
  registration->reset();
  EXPECT_GE(Clock::now() - start, 200ms);  // waited for the deregistration's status, then went on
  EXPECT_EQ(sim->count_calls("deregister"), 1u);
}

// --- Browsing -----------------------------------------------------------------------------------

TEST_F(DnsSdClientTest, BrowseCancelsAtHalfTimeAndResolvesUntilTheDeadline) {
  sim->add_service(device("Tablet", {10, 0, 0, 7}, 47803));
  SimService late = device("Late", {10, 0, 0, 8}, 47803);
  late.resolve_delay = 3s;  // answers after the deadline
  sim->add_service(late);
  SimService phone = device("Phone", {10, 0, 0, 9}, 47804);
  phone.browse_delay = 50ms;
  sim->add_service(phone);
  SimService unseen = device("Unseen", {10, 0, 0, 10}, 47803);
  unseen.browse_delay = 2s;  // found only after the browse was cancelled
  sim->add_service(unseen);

  const auto start = Clock::now();
  auto found = open()->browse("_lm-device._udp", 400ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_GE(elapsed, 400ms);

  std::vector<std::string> labels;
  for (const BrowsedService& s : *found) labels.push_back(s.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Tablet", "Phone"}));
  EXPECT_EQ((*found)[0].address, (Ipv4SocketAddress{{10, 0, 0, 7}, 47803}));
  EXPECT_EQ((*found)[0].address.to_string(), "10.0.0.7:47803");
  EXPECT_EQ((*found)[0].txt, (std::vector<TxtPair>{{"model", "tab"}}));

  const auto calls = sim->calls();
  const auto cancel = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.operation == "browse_cancel"; });
  ASSERT_NE(cancel, calls.end());
  EXPECT_GE(cancel->at - start, 200ms);
  EXPECT_EQ(calls.front().operation, "browse");
  EXPECT_EQ(calls.front().name, u"_lm-device._udp.local");
  EXPECT_EQ(sim->count_calls("resolve"), 3u);
  EXPECT_EQ(sim->count_calls("resolve_cancel"), 3u);
  EXPECT_EQ(resolve_requests_in_flight(), 0u);
}

TEST_F(DnsSdClientTest, SameAddressOnceAndAtMost32Resolves) {
  sim->add_service(device("One", {10, 0, 0, 1}, 47803));
  sim->add_service(device("Same", {10, 0, 0, 1}, 47803));
  sim->add_service(device("OtherPort", {10, 0, 0, 1}, 47804));
  for (int i = 0; i < 40; ++i) sim->add_service(device(fmt::format("D{}", i), {10, 0, 1, static_cast<std::uint8_t>(i)}, 47803));
  auto found = open()->browse("_lm-device._udp", 200ms);
  ASSERT_TRUE(found);
  EXPECT_EQ(sim->count_calls("resolve"), MAX_BROWSE_NAMES);
  ASSERT_EQ(found->size(), 31u);  // 32 resolved, one repeats an address
  EXPECT_EQ((*found)[0].label, "One");
  EXPECT_EQ((*found)[1].label, "OtherPort");
}

TEST_F(DnsSdClientTest, ResolvedInstancesAreCheckedAndCut) {
  SimService many = device("Many", {10, 0, 0, 1}, 1);
  many.instance.properties.clear();
  for (int i = 0; i < 20; ++i) many.instance.properties.push_back({u16(fmt::format("k{}", i)), u"v"});
  many.instance.properties[1].value = u16(std::string(201, 'x'));   // dropped
  many.instance.properties[2].value = u16(std::string(200, 'x'));   // kept
  many.instance.properties[3].key = std::nullopt;                   // no key: skipped
  many.instance.properties[4].value = std::nullopt;                 // no value: empty
  many.instance.properties[5].key = std::u16string(513, u'k');       // too long: skipped
  many.instance.properties[6].key = std::u16string(1, char16_t(0xD800));  // not UTF-16: skipped
  many.instance.properties[7].value = std::u16string(1, char16_t(0xDC00));  // not UTF-16: empty
  many.instance.properties[8].value = std::u16string(513, u'v');            // too long: empty
  sim->add_service(many);

  SimService no_ip = device("NoIp", {0, 0, 0, 0}, 47803);
  no_ip.instance.ip4 = std::nullopt;
  no_ip.instance.ip6 = std::array<std::uint8_t, 16>{0xfe, 0x80};
  sim->add_service(no_ip);
  sim->add_service(device("NoPort", {10, 0, 0, 2}, 0));
  SimService failed = device("Failed", {10, 0, 0, 3}, 47803);
  failed.resolve_status = DNS_ERROR_TIMEOUT;
  sim->add_service(failed);
  sim->add_service(device("Last", {10, 0, 0, 4}, 47803));

  auto found = open()->browse("_lm-device._udp", 200ms);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  const BrowsedService& m = (*found)[0];
  EXPECT_EQ(m.label, "Many");
  std::vector<std::string> keys;
  for (const TxtPair& p : m.txt) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k2", "k4", "k7", "k8", "k9", "k10", "k11", "k12", "k13", "k14", "k15"}));
  EXPECT_EQ(m.txt[1].value, std::string(200, 'x'));
  EXPECT_EQ(m.txt[2].value, "");
  EXPECT_EQ(m.txt[3].value, "");
  EXPECT_EQ(m.txt[4].value, "");
  EXPECT_EQ((*found)[1].label, "Last");
}

TEST_F(DnsSdClientTest, BrowseCallbackWalksAtMost256RecordsAndOnlyGoodPtrNames) {
  const SimService target = device("Target", {10, 0, 0, 1}, 47803);
  const SimService beyond = device("Beyond", {10, 0, 0, 3}, 47803);
  SimService batch = device("Batch", {10, 0, 0, 9}, 47803);
  std::vector<DnsRecord> records;
  records.push_back({u"_lm-device._udp.local", 16, u"Other._lm-device._udp.local"});  // a TXT record: not a name
  records.push_back({u"_lm-device._udp.local", DNS_TYPE_PTR, std::u16string(513, u'a')});
  records.push_back({u"_lm-device._udp.local", DNS_TYPE_PTR, std::u16string(1, char16_t(0xD800))});
  for (int i = 0; i < 253; ++i) records.push_back({u"_lm-device._udp.local", DNS_TYPE_PTR, target.instance.instance_name});
  records.push_back({u"_lm-device._udp.local", DNS_TYPE_PTR, beyond.instance.instance_name});  // record 257
  batch.browse_records = records;
  batch.browse_delay = 1ms;
  // Only the batch reports in time; the other services are reached through its records.
  sim->add_service(batch);
  sim->add_service(SimService{target.instance, 10s, std::chrono::nanoseconds{0}, DNS_SUCCESS, std::vector<DnsRecord>{}});
  sim->add_service(SimService{beyond.instance, 10s, std::chrono::nanoseconds{0}, DNS_SUCCESS, std::vector<DnsRecord>{}});

  auto found = open()->browse("_lm-device._udp", 200ms);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].label, "Target");
  EXPECT_EQ(sim->count_calls("resolve"), 1u);
}

TEST_F(DnsSdClientTest, BrowseRefusedOrSilentSystem) {
  SimBehaviour refused;
  refused.browse_result = DNS_ERROR_RCODE_SERVER_FAILURE;
  sim->set_behaviour(refused);
  EXPECT_EQ(open()->browse("_lm-device._udp", 100ms).error().text(), "DnsServiceBrowse refused _lm-device._udp (error 9002)");

  // No final status after the cancel: the browse waits for it (200 ms here), then goes on; by
  // then the deadline has passed, so the resolves get no time.
  sim = std::make_shared<DnsServiceSim>();
  SimBehaviour silent;
  silent.cancel_reports = false;
  sim->set_behaviour(silent);
  sim->add_service(device("Tablet", {10, 0, 0, 7}, 47803));
  auto start = Clock::now();
  auto found = open()->browse("_lm-device._udp", 100ms);
  ASSERT_TRUE(found);
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_EQ(sim->count_calls("resolve"), 1u);
  EXPECT_EQ(sim->count_calls("resolve_cancel"), 1u);

  // Resolves the system refuses to start are left out.
  sim = std::make_shared<DnsServiceSim>();
  SimBehaviour no_resolve;
  no_resolve.resolve_result = DNS_ERROR_INVALID_PARAMETER;
  sim->set_behaviour(no_resolve);
  sim->add_service(device("Tablet", {10, 0, 0, 7}, 47803));
  start = Clock::now();
  found = open()->browse("_lm-device._udp", 2s);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_LT(Clock::now() - start, 2s);  // nothing to resolve: no wait for the deadline
  EXPECT_EQ(resolve_requests_in_flight(), 0u);
}

TEST_F(DnsSdClientTest, RefusedResolveCancelKeepsTheRequestUntilItsLateCallback) {
  SimBehaviour refuse_cancel;
  refuse_cancel.resolve_cancel_result = DNS_ERROR_NOT_FOUND;
  sim->set_behaviour(refuse_cancel);
  SimService late = device("Late", {10, 0, 0, 1}, 47803);
  late.resolve_delay = 400ms;
  sim->add_service(late);
  sim->add_service(device("Quick", {10, 0, 0, 2}, 47803));

  auto found = open()->browse("_lm-device._udp", 100ms);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].label, "Quick");
  // The quick one answered already, so only the late one waits for its callback.
  EXPECT_EQ(resolve_requests_in_flight(), 1u);
  const auto give_up = Clock::now() + 5s;
  while (resolve_requests_in_flight() != 0 && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(resolve_requests_in_flight(), 0u);
}

TEST_F(DnsSdClientTest, HostRegisteredOnOneClientIsBrowsedByAnother) {
  auto host = open()->register_service(host_service_record(0x1234, "Office", 0, 47802));
  ASSERT_TRUE(host);
  auto found = open()->browse(HOST_SERVICE_TYPE, 100ms);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].label, "Office");
  EXPECT_EQ((*found)[0].address, (Ipv4SocketAddress{{127, 0, 0, 1}, 47802}));
  EXPECT_EQ((*found)[0].txt, host_txt_pairs(0x1234, "Office", 0));
}

}  // namespace
}  // namespace lumaro::dns_sd
