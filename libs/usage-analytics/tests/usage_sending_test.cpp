/*
 * Drives the sending side from single functions up to the running thread: how a reply is judged,
 * how a request is built, when an attempt is due, and what usage_worker does with all of it. The
 * worker tests put events into the service's state under its mutex, let a fake client answer, and
 * then look at the requests, the remaining queue, the failure count, the log and the files. Time
 * moves only when a test changes the kit's clock, so back-off over hours runs at once. In these
 * tests usage_worker returns true when a batch was accepted and false otherwise.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lumaro/usage_analytics/usage_files.h"
#include "lumaro/web_request/fake_http_client.h"
#include "usage_test_kit.h"

namespace lumaro::usage_analytics {
namespace {

using web_request::FakeHttpClient;
using web_request::HttpRequest;
using web_request::HttpResponse;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A file that cannot be opened reads as empty text, so an empty result alone does not prove that
// the file exists.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content and creates the folders above the file first. That fails when one
// of them is a regular file.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(TrackReply, EveryKindOfAnswer) {
  const std::string long_error(250, 'e');
  // The message is cut at 200 characters, not bytes: 199 letters and one é are kept, which is 201
  // bytes. A cut at 200 bytes would split the é in half.
  const std::string wide_error = std::string(199, 'w') + "\xc3\xa9\xc3\xa9";  // 201 characters
  // The status is judged before the body: 400, 401, 403 and 413 drop the batch, and 429, 302 and
  // the 5xx rows retry, even where the body is "1". With 200 the body decides. A whole-number
  // status of 1 accepts and any other whole number that fits a signed 64-bit value drops; anything
  // unreadable, such as "1" in quotes, 1.0 or an HTML page, is retried so that a stray answer
  // costs no events.
  struct Case {
    std::uint16_t status;
    std::string body;
    TrackOutcome outcome;
  } cases[] = {
      {200, " 1\r\n", TrackAccepted{}},
      {200, "0", TrackDropped{"Mixpanel accepted no event of the batch"}},
      {200, "\xc2\xa0" "0\n", TrackDropped{"Mixpanel accepted no event of the batch"}},
      {200, R"({"status":1,"error":null})", TrackAccepted{}},
      {200, R"({"status":0,"error":"x"})", TrackDropped{"Mixpanel refused the batch: x"}},
      {200, R"({"status":-3})", TrackDropped{"Mixpanel refused the batch: "}},
      {200, R"({"status":2,"error":7})", TrackDropped{"Mixpanel refused the batch: "}},
      {200, R"({"status":0,"error":")" + long_error + "\"}", TrackDropped{"Mixpanel refused the batch: " + std::string(200, 'e')}},
      {200, R"({"status":0,"error":")" + wide_error + "\"}",
       TrackDropped{"Mixpanel refused the batch: " + std::string(199, 'w') + "\xc3\xa9"}},
      {200, R"({"status":"1"})", TrackRetry{}},
      {200, R"({"status":1.0})", TrackRetry{}},
      {200, R"({"status":9223372036854775808})", TrackRetry{}},
      {200, R"({"error":"no status"})", TrackRetry{}},
      {200, "2", TrackRetry{}},
      {200, "<html><body>Bad gateway</body></html>", TrackRetry{}},
      {200, "", TrackRetry{}},
      {400, "1", TrackDropped{"Mixpanel refused the batch (HTTP 400)"}},
      {401, "", TrackDropped{"Mixpanel refused the batch (HTTP 401)"}},
      {403, "", TrackDropped{"Mixpanel refused the batch (HTTP 403)"}},
      {413, "", TrackDropped{"Mixpanel refused the batch (HTTP 413)"}},
      {429, "1", TrackRetry{}},
      {500, "", TrackRetry{}},
      {503, "", TrackRetry{}},
      {302, "1", TrackRetry{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_track_reply(c.status, bytes(c.body)), c.outcome) << c.status << " " << c.body;
  }
}

TEST(TrackRequest, BodyIsThePercentEncodedBatchWithIdAndToken) {
  std::vector<QueuedEvent> events = {{"device_paired", 5, {{"transport", std::string("wifi")}, {"time", std::uint64_t{5}}}},
                                     {"stream_ended", 6, {{"seconds", std::uint64_t{3}}, {"zeta", true}}}};
  // The id and the token are merged into each event's properties, and the keys come out sorted.
  // The event's own time stamp is sent only if it is also a property: the second event has none,
  // so its 6 appears nowhere.
  EXPECT_EQ(track_batch_text(events, "tok", "id-1"),
            R"([{"event":"device_paired","properties":{"distinct_id":"id-1","time":5,"token":"tok","transport":"wifi"}},)"
            R"({"event":"stream_ended","properties":{"distinct_id":"id-1","seconds":3,"token":"tok","zeta":true}}])");
  std::string body = build_track_body(events, "tok", "id-1");
  EXPECT_TRUE(body.starts_with("data=%5B%7B%22event%22%3A%22device_paired%22%2C")) << body;
  // The first five characters are the "data=" prefix, which stays unencoded. After it no JSON
  // punctuation may be left raw.
  EXPECT_EQ(body.substr(5).find_first_of("{}\":,[]"), std::string::npos);
  // A space becomes %20 and not a plus sign, hex digits are upper case, and é is encoded byte by
  // byte.
  EXPECT_EQ(percent_encode("aZ09-._~ /+\xc3\xa9"), "aZ09-._~%20%2F%2B%C3%A9");

  auto request = build_track_request(events, TEST_CONFIG, "id-1");
  EXPECT_EQ(request.url, "https://api-eu.mixpanel.com/track?ip=1&verbose=1");
  EXPECT_EQ(track_url(UsageRegion::us), "https://api.mixpanel.com/track?ip=1&verbose=1");
  EXPECT_EQ(track_url(UsageRegion::in), "https://api-in.mixpanel.com/track?ip=1&verbose=1");
  EXPECT_EQ(request.content_type, "application/x-www-form-urlencoded");
  EXPECT_TRUE(request.headers.empty());
}

// From the first failure the delay is 15 minutes doubled per further failure: the fifth gives
// 900,000 * 16 = 14,400,000 ms, which is the cap. Twenty queued events remove the delay only while
// there are no failures, so a full queue cannot defeat the back-off. The UINT32_MAX row catches a
// doubling that overflows instead of stopping at the cap.
TEST(UsageSchedule, DelaysDoubleFromFifteenMinutesToFourHours) {
  struct Case {
    std::uint32_t failures;
    std::size_t queued;
    std::uint64_t delay_ms;
  } cases[] = {
      {0, 0, 900'000},     {0, 19, 900'000},     {0, 20, 0},           {1, 20, 900'000},
      {2, 0, 1'800'000},   {3, 0, 3'600'000},    {4, 0, 7'200'000},    {5, 0, 14'400'000},
      {6, 0, 14'400'000},  {17, 0, 14'400'000},  {UINT32_MAX, 500, 14'400'000},
  };
  for (const auto& c : cases) EXPECT_EQ(attempt_delay_ms(c.failures, c.queued), c.delay_ms) << c.failures;
}

TEST(UsageSchedule, DueAndWaitFollowTheLastAttempt) {
  UsageState state;
  state.queue.events.push_back(queued(0));
  EXPECT_TRUE(attempt_due(state, 0));  // nothing tried yet in this run
  // An attempt that is already due still waits one second, the lower bound, and an empty queue
  // below waits the full 15 minutes.
  EXPECT_EQ(usage_wait_ms(state, 0), 1'000u);
  state.queue.events.clear();
  EXPECT_EQ(usage_wait_ms(state, 0), 900'000u);

  // Nineteen events are one short of the number that sends at once, so the 15 minutes apply:
  // 10,000,000 + 900,000 = 10,900,000 is the first due moment.
  state.queue.events.assign(19, queued(0));
  state.last_attempt_ms = 10'000'000;
  EXPECT_FALSE(attempt_due(state, 10'899'999));
  EXPECT_TRUE(attempt_due(state, 10'900'000));
  EXPECT_TRUE(attempt_due(state, 9'999'999));  // the clock went back
  EXPECT_EQ(usage_wait_ms(state, 10'000'000), 900'000u);
  // Only 500 ms remain here, which is raised to the one-second minimum.
  EXPECT_EQ(usage_wait_ms(state, 10'899'500), 1'000u);  // clamped up
  EXPECT_EQ(usage_wait_ms(state, 9'000'000), 1'000u);
  state.queue.events.push_back(queued(0));  // the 20th
  EXPECT_TRUE(attempt_due(state, 10'000'000));
  // Six failures mean four hours, so the attempt is due at 10,000,000 + 14,400,000 = 24,400,000.
  // The wait is capped separately from the delay, so the thread wakes several times before that.
  state.failures = 6;
  EXPECT_EQ(usage_wait_ms(state, 10'000'000), 900'000u);  // never more than 15 minutes at a time
  EXPECT_TRUE(attempt_due(state, 24'400'000));
  EXPECT_FALSE(attempt_due(state, 24'399'999));
}

// The kit is declared before the service because the service is built from its folders and
// sources, and members are destroyed in reverse order. The helpers take the service's mutex
// themselves, so the tests call them outside their own lock blocks.
class UsageWorker : public ::testing::Test {
 protected:
  UsageWorker() : service(kit.app, kit.machine, TEST_CONFIG, true, kit.sources()) {}
  void queue_events(std::size_t n) {
    base::MutexLock lock(service.mutex);
    // The stamps lie one second in the past, far from the pruning age, and the index becomes the
    // property "n" by which tests tell events apart.
    for (std::size_t i = 0; i < n; ++i) queue_push(service.state.queue, queued(kit.now - 1000, static_cast<int>(i)));
  }
  std::size_t queued_count() {
    base::MutexLock lock(service.mutex);
    return service.state.queue.events.size();
  }
  std::uint32_t failures() {
    base::MutexLock lock(service.mutex);
    return service.state.failures;
  }
  UsageKit kit;
  UsageService service;
  FakeHttpClient client;
};

TEST_F(UsageWorker, OneWakeUpSendsBatchesOfFiftyUntilTheQueueIsEmpty) {
  queue_events(120);
  client.set_handler([](const HttpRequest&) { return HttpResponse{200, bytes("1\n")}; });
  EXPECT_TRUE(usage_worker(service, client));

  auto requests = client.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(posted_count(requests[0]), 50u);
  EXPECT_EQ(posted_count(requests[1]), 50u);
  // The rest of 20 goes out in the same wake-up: 120 = 50 + 50 + 20.
  EXPECT_EQ(posted_count(requests[2]), 20u);
  // Oldest first, each batch where the last one ended.
  EXPECT_EQ((*posted_batch(requests[1]).as_array())[0].find("properties")->find("n")->as_uint64(), 50u);
  EXPECT_EQ(queued_count(), 0u);
  EXPECT_EQ(read_text(kit.app / "usage-queue.jsonl"), "");
  EXPECT_TRUE(kit.log().empty());
  // Every batch carries the one id, made now and kept in the app folder only.
  auto id = read_text(kit.app / "usage-id");
  // Neither folder held an id at the start, so this one was generated during the wake-up.
  EXPECT_TRUE(parse_usage_id(id));
  EXPECT_EQ(*(*posted_batch(requests[2]).as_array())[0].find("properties")->find("distinct_id")->as_string(), id);
  EXPECT_FALSE(std::filesystem::exists(kit.machine / "usage-id"));
}

TEST_F(UsageWorker, RetriesBackOffAndStayAtFourHours) {
  queue_events(1);
  client.set_handler([](const HttpRequest&) { return HttpResponse{503, {}}; });
  // The delay named in the log after each failure in turn; the fifth reaches four hours and the
  // sixth stays there. Together they are 11 hours 45 minutes, so the event is never old enough to
  // be pruned.
  const std::uint64_t minutes[] = {15, 30, 60, 120, 240, 240};
  for (std::uint64_t m : minutes) {
    kit.clear_log();
    EXPECT_FALSE(usage_worker(service, client));
    EXPECT_EQ(kit.log(), std::vector<std::string>{"usage: 1 events not sent (HTTP 503); next try in " + std::to_string(m) + " min"});
    const std::size_t sent = client.request_count();
    // One millisecond short of the due moment the worker must not post. The last millisecond is
    // added after that check, which makes the next round due exactly on time.
    kit.now += m * 60'000 - 1;
    EXPECT_FALSE(usage_worker(service, client));  // not due yet
    EXPECT_EQ(client.request_count(), sent);
    kit.now += 1;
  }
  EXPECT_EQ(failures(), 6u);
  EXPECT_EQ(queued_count(), 1u);

  // A transport failure is handled like a 503, with its text in place of the HTTP status. It is
  // the seventh failure, so the delay is still 240 minutes.
  client.push_failure("WinHttpSendRequest: The operation timed out (0x80072EE2)");
  kit.clear_log();
  EXPECT_FALSE(usage_worker(service, client));
  EXPECT_EQ(kit.log(), std::vector<std::string>{
                           "usage: 1 events not sent (WinHttpSendRequest: The operation timed out (0x80072EE2)); next try in 240 min"});
}

TEST_F(UsageWorker, ADroppedBatchLeavesTheQueueAndEndsTheWakeUp) {
  queue_events(70);
  {
    base::MutexLock lock(service.mutex);
    // Earlier failures are set so that the reset can be seen: a refusal is a definite answer from
    // the service, so it clears the count as the back-off has no more reason.
    service.state.failures = 3;
  }
  client.push_reply(413);
  EXPECT_FALSE(usage_worker(service, client));
  // Twenty events are left, yet no second request follows: a refusal ends the wake-up, unlike an
  // accepted batch.
  EXPECT_EQ(client.request_count(), 1u);
  EXPECT_EQ(queued_count(), 20u);
  EXPECT_EQ(failures(), 0u);
  EXPECT_EQ(kit.log(), std::vector<std::string>{"usage: 50 events dropped: Mixpanel refused the batch (HTTP 413)"});
  // The saved file must shrink with the queue, or the dropped events would return when it is next
  // read.
  EXPECT_EQ(queue_from_text(read_text(kit.app / "usage-queue.jsonl")).events.size(), 20u);

  kit.clear_log();
  // A refusal inside a 200 reply takes the same path, and the service's error text ends up in the
  // log.
  client.push_reply(200, R"({"status":0,"error":"token missing"})");
  kit.now += 900'000;
  EXPECT_FALSE(usage_worker(service, client));
  EXPECT_EQ(kit.log(), std::vector<std::string>{"usage: 20 events dropped: Mixpanel refused the batch: token missing"});
  EXPECT_EQ(queued_count(), 0u);
}

TEST_F(UsageWorker, EventsThrownAwayWhileInFlightAreNotRemovedAgain) {
  queue_events(3);
  // The handler runs while the worker is inside post, and it can take the mutex only because the
  // worker does not hold it during the request. Clearing the queue and raising the generation
  // tells the worker that the three events it sent are no longer there to remove.
  client.set_handler([this](const HttpRequest&) {
    base::MutexLock lock(service.mutex);  // sharing turned off and on again meanwhile
    queue_clear(service.state.queue);
    ++service.state.generation;
    queue_push(service.state.queue, queued(kit.now, 99));
    return HttpResponse{200, bytes("1")};
  });
  EXPECT_TRUE(usage_worker(service, client));
  base::MutexLock lock(service.mutex);
  // Removing the sent events by count alone would take this new event with them.
  ASSERT_EQ(service.state.queue.events.size(), 1u);
  EXPECT_EQ(service.state.queue.events[0], queued(kit.now, 99));
}

TEST_F(UsageWorker, AChangedFrontOfTheQueueIsLeftAlone) {
  queue_events(2);
  bool first = true;
  client.set_handler([&](const HttpRequest&) {
    // True on the first call only; the second request finds the queue untouched.
    if (std::exchange(first, false)) {
      base::MutexLock lock(service.mutex);
      // The generation stays the same here, so the worker has to notice that the front no longer
      // matches what it sent. Dropping two by count would be wrong, since only event 1 is left.
      queue_drop_front(service.state.queue, 1);  // the oldest went by the 500 limit meanwhile
    }
    return HttpResponse{200, bytes("1")};
  });
  EXPECT_TRUE(usage_worker(service, client));
  // The first answer removed nothing; the next pass sent what was left.
  auto requests = client.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(posted_count(requests[0]), 2u);
  ASSERT_EQ(posted_count(requests[1]), 1u);
  // Event 1 was in the first request too and is sent a second time: a repeat is accepted rather
  // than a loss.
  EXPECT_EQ((*posted_batch(requests[1]).as_array())[0].find("properties")->find("n")->as_uint64(), 1u);
  EXPECT_EQ(queued_count(), 0u);
}

TEST_F(UsageWorker, NothingIsSentWithoutSharingConfigurationOrEvents) {
  EXPECT_FALSE(usage_worker(service, client));  // empty queue
  queue_events(5);
  {
    base::MutexLock lock(service.mutex);
    service.state.sharing = false;
  }
  EXPECT_FALSE(usage_worker(service, client));
  // The same folders and sources but no configuration, so there is no token or region to send
  // with. The request count at the end covers all three cases.
  UsageService unconfigured(kit.app, kit.machine, std::nullopt, true, kit.sources());
  {
    base::MutexLock lock(unconfigured.mutex);
    queue_push(unconfigured.state.queue, queued(kit.now));
  }
  EXPECT_FALSE(usage_worker(unconfigured, client));
  EXPECT_EQ(client.request_count(), 0u);
}

TEST_F(UsageWorker, OldEventsArePrunedBeforeSending) {
  {
    base::MutexLock lock(service.mutex);
    // One millisecond past four days, so this event is pruned. The next is exactly four days old
    // and is the one that gets sent.
    queue_push(service.state.queue, queued(kit.now - 345'600'001, 1));
    queue_push(service.state.queue, queued(kit.now - 345'600'000, 2));
  }
  client.push_reply(200, "1");
  EXPECT_TRUE(usage_worker(service, client));
  ASSERT_EQ(client.request_count(), 1u);
  EXPECT_EQ(posted_count(client.requests()[0]), 1u);
}

TEST_F(UsageWorker, TheMachineFoldersIdWinsAndBadFilesAreIgnored) {
  // Upper case and a line end are tolerated in the file; the id is sent trimmed and in lower case.
  const std::string machine_id = "1B4E28BA-2FA1-4D2B-883F-0016D3CCA427";
  const std::string app_id = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  // Reads the id from the latest request, so at least one must have been made. The parsed batch is
  // held in a local because the id is reached through pointers into it.
  auto sent_id = [&] {
    auto batch = posted_batch(client.requests().back());
    return *(*batch.as_array())[0].find("properties")->find("distinct_id")->as_string();
  };
  queue_events(1);
  write_text(kit.machine / "usage-id", machine_id + "\r\n");
  write_text(kit.app / "usage-id", app_id);
  // A 500 keeps the event queued, so the same event can serve the next attempt. Each failure
  // lengthens the wait, which is why the clock steps below grow from 15 to 30 to 60 minutes.
  client.push_reply(500);
  (void)usage_worker(service, client);
  EXPECT_EQ(sent_id(), "1b4e28ba-2fa1-4d2b-883f-0016d3cca427");

  // The third group starts with 1, not 4, so this is not a version 4 UUID. It is passed over and
  // the app folder's id is used.
  write_text(kit.machine / "usage-id", "6fa459ea-ee8a-1ca4-894e-db77e160355e");  // version 1
  kit.now += 900'000;
  client.push_reply(500);
  (void)usage_worker(service, client);
  EXPECT_EQ(sent_id(), app_id);

  write_text(kit.app / "usage-id", "not an id");
  kit.now += 1'800'000;
  (void)usage_worker(service, client);
  // With both files unusable a new id is made and replaces the bad one in the app folder. The
  // machine folder's file is only read, so it keeps its content.
  const std::string made = read_text(kit.app / "usage-id");
  EXPECT_EQ(sent_id(), made);
  EXPECT_NE(made, app_id);
  EXPECT_EQ(read_text(kit.machine / "usage-id"), "6fa459ea-ee8a-1ca4-894e-db77e160355e");

  // A link in the machine folder's place is not read through.
  const auto elsewhere = kit.root / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // This id is valid and would win if the link were followed, so sending the app folder's id
  // proves that it was not.
  write_text(elsewhere / "usage-id", machine_id);
  std::filesystem::remove_all(kit.machine);
  std::filesystem::create_directory_symlink(elsewhere, kit.machine);
  // Without this count, an attempt that sent nothing would go unseen, as sent_id would read the
  // previous request again.
  const auto before = client.requests().size();
  queue_events(1);
  kit.now += 3'600'000;
  (void)usage_worker(service, client);
  ASSERT_EQ(client.requests().size(), before + 1);
  EXPECT_EQ(sent_id(), made);
}

TEST_F(UsageWorker, WithoutAnIdNothingIsSentAndTheAttemptCounts) {
  queue_events(1);
  // The random source now yields nothing, so no id can be made. The attempt still counts as a
  // failure and so is subject to the back-off, but it writes no log line.
  kit.random_works = false;
  EXPECT_FALSE(usage_worker(service, client));
  EXPECT_EQ(client.request_count(), 0u);
  EXPECT_EQ(failures(), 1u);
  EXPECT_TRUE(kit.log().empty());

  // An id that cannot be written: the app folder's place is taken by a file.
  kit.random_works = true;
  // The app folder lies below a path that becomes a regular file, so creating it fails with error
  // 20. An id that cannot be stored is not used for sending.
  UsageService blocked(kit.root / "file" / "app", std::nullopt, TEST_CONFIG, true, kit.sources());
  write_text(kit.root / "file", "x");
  {
    base::MutexLock lock(blocked.mutex);
    queue_push(blocked.state.queue, queued(kit.now));
  }
  EXPECT_FALSE(usage_worker(blocked, client));
  EXPECT_EQ(client.request_count(), 0u);
  EXPECT_EQ(kit.log(), std::vector<std::string>{"usage: cannot write " + (kit.root / "file" / "app" / "usage-id").string() +
                                                ": Not a directory (os error 20)"});
}

TEST_F(UsageWorker, AQueueThatCannotBeSavedStaysInMemory) {
  const std::string id = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
  // The id comes from the machine folder, so sending can go on although the app folder's place is
  // taken by a file.
  write_text(kit.machine / "usage-id", id);
  write_text(kit.root / "file", "x");
  UsageService unsaved(kit.root / "file", kit.machine, TEST_CONFIG, true, kit.sources());
  {
    base::MutexLock lock(unsaved.mutex);
    for (int i = 0; i < 60; ++i) queue_push(unsaved.state.queue, queued(kit.now, i));
  }
  client.push_reply(200, "1");
  client.push_reply(503);
  (void)usage_worker(unsaved, client);
  {
    base::MutexLock lock(unsaved.mutex);
    // The accepted 50 leave memory even though the shorter queue could not be saved, so they are
    // not sent again in this run.
    EXPECT_EQ(unsaved.state.queue.events.size(), 10u);
  }
  auto log = kit.log();
  // One line is for the failed save, which comes first, and one for the 503.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "usage: cannot write " + (kit.root / "file" / "usage-queue.jsonl").string() + ": Not a directory (os error 20)");
}

TEST_F(UsageWorker, TheThreadSendsAtStartAndWhenWoken) {
  queue_events(3);
  client.set_handler([](const HttpRequest&) { return HttpResponse{200, bytes("1")}; });
  // If an assertion returns early, the jthread's destructor asks for the stop and joins, before
  // the fixture's service and client are destroyed.
  std::jthread thread([this](std::stop_token stop) { usage_thread_main(service, client, stop); });
  ASSERT_TRUE(client.wait_for_requests(1));
  EXPECT_EQ(posted_count(client.requests()[0]), 3u);

  {
    base::MutexLock lock(service.mutex);
    // The clock has not moved since the first attempt, so only the rule for 20 queued events makes
    // this one due at once; 19 would wait 15 minutes.
    for (int i = 0; i < 20; ++i) queue_push(service.state.queue, queued(kit.now, i));
    // Called while the mutex is still held, so the new events and the wake-up reach the thread
    // together.
    service.wake_locked();
  }
  ASSERT_TRUE(client.wait_for_requests(2));
  EXPECT_EQ(posted_count(client.requests()[1]), 20u);
  thread.request_stop();
  thread.join();
  // Counted after the join, when the thread can no longer add a request.
  EXPECT_EQ(client.request_count(), 2u);
}

}  // namespace
}  // namespace lumaro::usage_analytics
