/*
 * Checks the listing of input devices, the microphone permission and the warm-up of the input, all
 * against fake devices and a fake host. A listing may run as a task on the host's pool, serve
 * several callers at once, and be kept for as long as the device layer reports the same
 * generation. The kept listing, the timings and the time the settings pane was last opened live
 * outside the test objects, so tests set the state they depend on first. Warm-up and pooled
 * listings finish on other threads, which is why results are awaited with a deadline and shared
 * data is locked.
 */
#include "audio/audio.hpp"

#include "audio_fixture.hpp"
#include "support/fake_host.hpp"
#include "support/threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

using namespace testing;
using platform::MicAuthorization;

// Tried first; OLD_PANE follows when opening this one fails.
const std::string NEW_PANE =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Microphone";
const std::string OLD_PANE = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

class Devices : public AudioFixture {};

// The default is found by comparing names, not devices, so two inputs that share its name are both
// marked. Devices that are not inputs and those whose name cannot be read are left out, which
// reduces five devices to three.
TEST_F(Devices, ListMarksTheDefaultByName) {
  fake->add_device({.name = "USB Mic"});
  fake->add_device({.name = "Speakers", .input = false});
  fake->add_device({.name = "broken", .name_error = "gone"});
  auto builtin = fake->add_device({.name = "Built-in"});
  fake->add_device({.name = "Built-in"});  // same name: both count as default
  fake->set_default_input(builtin);
  auto list = audio::list_input_devices();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "USB Mic");
  EXPECT_EQ(list[0].name, "USB Mic");
  EXPECT_FALSE(list[0].is_default);
  EXPECT_TRUE(list[1].is_default);
  EXPECT_TRUE(list[2].is_default);
  EXPECT_EQ(audio::to_json(list[1]).dump(), R"({"id":"Built-in","name":"Built-in","is_default":true})");
}

TEST_F(Devices, ListWithoutADefaultOrList) {
  fake->add_device({.name = "USB Mic"});
  // A default whose name cannot be read is not listed and gives nothing to compare with, so no
  // other device may be marked in its place.
  auto unnamed = fake->add_device({.name = "", .name_error = "no name"});
  fake->set_default_input(unnamed);
  auto list = audio::list_input_devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].is_default);
  auto empty_name = fake->add_device({.name = ""});
  fake->set_default_input(empty_name);
  // An empty default name counts as no default; otherwise an input with an empty name would match
  // it.
  for (const auto& d : audio::list_input_devices()) EXPECT_FALSE(d.is_default) << d.name;
  // A failed listing reaches the caller as an empty list, not as an error.
  fake->fail_listing("server gone");
  EXPECT_TRUE(audio::list_input_devices().empty());
}

// A caller while a listing waits on the pool joins it; a listing the pool
// drops unrun lets its callers go (each answer destroyed, never called, so
// its reply answers on its own) and leaves no claim behind.
TEST_F(Devices, SharedListingJoinsTheRunningOneAndEndsWhenDropped) {
  fake->add_device({.name = "USB Mic"});
  FakeHost host;
  std::mutex mutex;
  std::vector<std::vector<AudioInputDeviceInfo>> answers;
  // The callback holds a share of this token. Once the test has given up its own shares, the token
  // lives exactly as long as some copy of the callback does.
  auto caller = std::make_shared<int>(0);
  audio::DeviceListAnswer answer = [&mutex, &answers,
                                    caller](const std::vector<AudioInputDeviceInfo>& devices) {
    std::lock_guard lock(mutex);
    answers.push_back(devices);
  };
  // Held tasks are queued but do not run, which keeps the first listing unfinished while the
  // second caller arrives.
  host.hold_tasks();
  audio::list_input_devices_shared(host, answer);
  audio::list_input_devices_shared(host, answer);
  EXPECT_EQ(host.held_tasks(), 1u) << "the second caller queued a listing of its own";
  // The test drops its own references first, so that anything still holding the token afterwards
  // must be the queued listing.
  std::weak_ptr<int> held = caller;
  caller.reset();
  answer = {};
  host.drop_held_tasks();
  EXPECT_TRUE(held.expired()) << "the dropped listing kept its callers";

  // If the dropped listing had left its claim behind, this caller would wait for a task that no
  // longer exists. It must queue one of its own.
  audio::list_input_devices_shared(host,
                                   [&mutex, &answers](const std::vector<AudioInputDeviceInfo>& devices) {
                                     std::lock_guard lock(mutex);
                                     answers.push_back(devices);
                                   });
  EXPECT_EQ(host.held_tasks(), 1u) << "a caller after the dropped listing joined it";
  host.release_tasks();
  // The answer may come on a pool thread, so the vector is read under the lock. The inner block
  // ends before the sleep, so the lock is free while waiting and the answer can be stored.
  auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (!answers.empty() || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::lock_guard lock(mutex);
  // Exactly one answer: the two callers of the dropped listing were let go without being called.
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].size(), 1u);
  EXPECT_EQ(answers[0][0].name, "USB Mic");
}

// One poll as the settings page makes it: whether it was answered at once on
// the caller's thread without a task, whether the layer was asked, and the
// names it was answered with (the default's marked with a star).
struct Poll {
  bool at_once = false;
  bool listed = false;
  std::vector<std::string> names;
};

Poll poll(FakeHost& host, FakeAudio& fake) {
  // Tasks are counted from the host's trace, so the comparison of before and after tells whether
  // this poll queued anything.
  auto count_tasks = [&] {
    auto lines = host.trace().lines();
    return std::count(lines.begin(), lines.end(), "spawn_task");
  };
  const auto tasks = count_tasks();
  const auto listings = fake.listings();
  // The callback shares ownership of the promise, so an answer that arrives after this function
  // has given up still finds a valid object.
  auto answer = std::make_shared<std::promise<std::vector<AudioInputDeviceInfo>>>();
  auto got = answer->get_future();
  audio::list_input_devices_shared(
      host, [answer](const std::vector<AudioInputDeviceInfo>& devices) { answer->set_value(devices); });
  Poll out;
  // Evaluated before any waiting: a listing from the pool could be ready a moment later and would
  // then look immediate. The task count guards against a pool that happens to be fast.
  out.at_once = count_tasks() == tasks && got.wait_for(0s) == std::future_status::ready;
  if (got.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the poll was never answered";
    return out;
  }
  for (const auto& d : got.get()) out.names.push_back(d.name + (d.is_default ? "*" : ""));
  // Read after the answer has arrived, since a listing on another thread may not have been counted
  // before that.
  out.listed = fake.listings() != listings;
  return out;
}

using Names = std::vector<std::string>;

// While the layer's generation stays put, a poll is answered from the last
// listing on the caller's thread; any move, a layer that cannot watch, a
// failed listing or another layer lists again.
TEST_F(Devices, KeptListingAnswersUntilTheLayerReportsAChange) {
  auto usb = fake->add_device({.name = "USB Mic"});
  fake->set_default_input(usb);
  fake->set_generation(7);
  auto other = std::make_shared<FakeAudio>();
  other->add_device({.name = "Other Mic"});
  // One row is a change, followed by one poll: lists says whether the layer must be asked again,
  // names what the caller must get.
  struct Step {
    const char* name;
    std::function<void()> change;
    bool lists;
    Names names;
  };
  // The rows build on each other, because the kept listing and the fake's state carry over, so
  // their order matters. A generation of no value means the layer cannot tell about changes, and
  // then each poll lists. After the failed listing the generation stays put, yet the next poll
  // lists, which shows that the empty result was not kept.
  const Step steps[] = {
      {"first poll", [] {}, true, {"USB Mic*"}},
      {"nothing changed", [] {}, false, {"USB Mic*"}},
      {"nothing changed again", [] {}, false, {"USB Mic*"}},
      {"a device came",
       [&] {
         fake->add_device({.name = "Headset"});
         fake->bump_generation();
       },
       true,
       {"USB Mic*", "Headset"}},
      {"kept after the change", [] {}, false, {"USB Mic*", "Headset"}},
      {"the default moved",
       [&] {
         fake->set_default_input(1);
         fake->bump_generation();
       },
       true,
       {"USB Mic", "Headset*"}},
      {"the layer stops watching",
       [&] { fake->set_generation(std::nullopt); },
       true,
       {"USB Mic", "Headset*"}},
      {"still not watching", [] {}, true, {"USB Mic", "Headset*"}},
      {"watching again", [&] { fake->set_generation(20); }, true, {"USB Mic", "Headset*"}},
      {"kept once more", [] {}, false, {"USB Mic", "Headset*"}},
      {"the listing fails",
       [&] {
         fake->fail_listing("server gone");
         fake->bump_generation();
       },
       true,
       {}},
      {"a failed listing is not kept",
       [&] { fake->fail_listing(std::nullopt); },
       true,
       {"USB Mic", "Headset*"}},
      {"another layer at the same generation",
       [&] {
         // Both layers now report the same number, so the generation alone cannot decide whether a
         // kept listing is valid; it also has to belong to the installed layer.
         other->set_generation(fake->device_generation());
         audio::install_device_host(other);
       },
       true,
       {"Other Mic"}},
  };
  FakeHost host;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto other_listings = other->listings();
    auto got = poll(host, *fake);
    // poll watches the first fake alone, so listings made by the second layer are added here for
    // the last row.
    got.listed = got.listed || other->listings() != other_listings;
    EXPECT_EQ(got.listed, step.lists);
    // The two are exact opposites: either the layer is asked through a task, or the answer comes
    // at once on the caller's thread.
    EXPECT_EQ(got.at_once, !step.lists);
    EXPECT_EQ(got.names, step.names);
  }
}

// The generation is read before the listing: a change that lands while the
// layer answers leaves nothing kept that could hide it.
TEST_F(Devices, AChangeDuringTheListingListsAgain) {
  fake->add_device({.name = "USB Mic"});
  fake->set_generation(1);
  bool changed = false;
  fake->on_listing([&] {
    // Raises the generation during the first listing and not in later ones. Without this guard
    // each listing would be outdated as soon as it was made, and the third call could not be
    // answered from a kept one.
    if (!std::exchange(changed, true)) fake->bump_generation();
  });
  EXPECT_EQ(audio::list_input_devices().size(), 1u);
  EXPECT_EQ(fake->listings(), 1u);
  EXPECT_EQ(audio::list_input_devices().size(), 1u);
  // The first listing began at generation 1 and the second call finds 2, so it lists again. Had
  // the generation been read after the listing, the old result would have been stored under 2.
  EXPECT_EQ(fake->listings(), 2u) << "the listing made during the change was kept";
  EXPECT_EQ(audio::list_input_devices().size(), 1u);
  EXPECT_EQ(fake->listings(), 2u);
  // The callback refers to a local variable, while the fake belongs to the fixture and outlives
  // this function.
  fake->on_listing(nullptr);
}

class Permission : public AudioFixture {
 protected:
  FakeHost host;
};

TEST_F(Permission, StatusPaths) {
  struct Case {
    const char* name;
    MicAuthorization status;
    std::optional<bool> answer;  // none: the prompt is never answered
    bool granted;
    std::optional<std::pair<log::Stream, std::string>> line;
    bool prompted;
  };
  // The system is asked just when the status is undetermined. A refusal known beforehand, a
  // refused prompt and an unanswered one have the same outcome, no access and the settings pane
  // opened, but each logs its own reason.
  const Case cases[] = {
      {"authorised", MicAuthorization::Authorized, std::nullopt, true, std::nullopt, false},
      {"denied", MicAuthorization::Denied, std::nullopt, false,
       std::pair{log::Stream::Out,
                 std::string("[quorvel] microphone access not granted (TCC status "
                             "AVAuthorizationStatus(2)) — enable Quorvel under Privacy & Security → "
                             "Microphone")},
       false},
      {"restricted", MicAuthorization::Restricted, std::nullopt, false,
       std::pair{log::Stream::Out,
                 std::string("[quorvel] microphone access not granted (TCC status "
                             "AVAuthorizationStatus(1)) — enable Quorvel under Privacy & Security → "
                             "Microphone")},
       false},
      {"prompt granted", MicAuthorization::NotDetermined, true, true, std::nullopt, true},
      {"prompt refused", MicAuthorization::NotDetermined, false, false,
       std::pair{log::Stream::Out, std::string("[zenuk] microphone access denied from system prompt")}, true},
      {"prompt unanswered", MicAuthorization::NotDetermined, std::nullopt, false,
       std::pair{log::Stream::Err, std::string("[zenuk] microphone permission request timed out")}, true},
  };
  auto t = audio::timings();
  // The unanswered prompt ends after 50 ms. Without a debounce time, each refused row can open the
  // pane, although an earlier row did so moments before.
  t.mic_prompt_limit = 50ms;
  t.pane_debounce = 0ms;
  audio::set_timings(t);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Logs and host are new for each row, so the counts of prompts and panes below cover one call.
    LogCapture case_logs;
    FakeHost h;
    h.fake_platform().set_mic_authorization(c.status);
    h.fake_platform().set_mic_answer(c.answer);
    EXPECT_EQ(audio::ensure_microphone_permission(h), c.granted);
    if (c.line) {
      EXPECT_TRUE(case_logs.has(c.line->first, c.line->second));
    }
    auto trace = h.trace().lines();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "platform:request_mic_access"), c.prompted ? 1 : 0);
    auto panes = h.fake_platform().opened_panes();
    EXPECT_EQ(panes, c.granted ? std::vector<std::string>{} : std::vector<std::string>{NEW_PANE});
    if (!c.granted) {
      EXPECT_TRUE(case_logs.has(log::Stream::Out, "[zenuk] opened System Settings via " + NEW_PANE));
    }
  }
}

TEST_F(Permission, PaneIsDebounced) {
  auto t = audio::timings();
  t.pane_debounce = 0ms;  // whatever opened it earlier in this process
  audio::set_timings(t);
  // The time of this opening is remembered, and the limit is looked up at the next call: the 200
  // ms set afterwards already block the second attempt.
  EXPECT_TRUE(audio::open_microphone_privacy_settings_debounced(host));
  t.pane_debounce = 200ms;
  audio::set_timings(t);
  EXPECT_FALSE(audio::open_microphone_privacy_settings_debounced(host));
  // The blocked call returned false and opened nothing.
  EXPECT_EQ(host.fake_platform().opened_panes().size(), 1u);
  // Slightly longer than the 200 ms limit, so the next call falls outside it.
  std::this_thread::sleep_for(220ms);
  EXPECT_TRUE(audio::open_microphone_privacy_settings_debounced(host));
  EXPECT_EQ(host.fake_platform().opened_panes(), (std::vector<std::string>{NEW_PANE, NEW_PANE}));
}

TEST_F(Permission, OlderPaneAddressWhenTheNewOneFails) {
  auto t = audio::timings();
  t.pane_debounce = 0ms;
  audio::set_timings(t);
  // The failure is logged, the older pane is tried, and the result is still true because one of
  // the two opened.
  host.fake_platform().fail_settings_pane(NEW_PANE, "no such pane");
  EXPECT_TRUE(audio::open_microphone_privacy_settings_debounced(host));
  EXPECT_TRUE(
      logs.has(log::Stream::Err, "[zenuk] failed to open System Settings (" + NEW_PANE + "): no such pane"));
  EXPECT_TRUE(logs.has(log::Stream::Out, "[zenuk] opened System Settings via " + OLD_PANE));
}

class WarmUp : public AudioFixture {
 protected:
  // The warm-up works on a thread of its own and reports by logging, so the log is polled until
  // the deadline. Both streams are searched because success goes to Out and a skipped warm-up to
  // Err.
  bool wait_for(const std::string& prefix) {
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
      if (logs.has_prefix(log::Stream::Out, prefix) || logs.has_prefix(log::Stream::Err, prefix)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  FakeHost host;
};

TEST_F(WarmUp, SilentMicrophoneStillWarmsUp) {
  // These samples are all zero: receiving frames is what counts for the warm-up, not whether they
  // carry sound.
  add_default({.name = "mic", .script = {i16(1600, 0)}});
  std::vector<std::string> threads;
  std::mutex m;
  // Installed before the warm-up starts, or the thread's creation would be missed. The lock is
  // there because the observer may be called from a different thread than the test's.
  set_spawn_observer([&](const std::string& n) {
    std::lock_guard lock(m);
    threads.push_back(n);
  });
  audio::warm_up_input(host, "mic");
  ASSERT_TRUE(wait_for("[zenuk] mic warm-up"));
  // Removed before threads is read and before the variables it refers to go out of scope.
  set_spawn_observer(nullptr);
  EXPECT_TRUE(logs.has(log::Stream::Out, "[zenuk] mic warm-up complete"));
  EXPECT_EQ(threads, std::vector<std::string>{"zenuk-mic-warmup"});
  // The warm-up must let go of the microphone when it is done, and one stream is enough for it.
  EXPECT_TRUE(fake->wait_all_released());
  EXPECT_EQ(fake->streams().size(), 1u);
}

TEST_F(WarmUp, NoFramesContinuesAndNoDeviceIsSkipped) {
  // No script, so the device opens but delivers nothing; a missing first frame is logged and does
  // not end the warm-up.
  add_default({.name = "mic"});
  auto t = audio::timings();
  t.frames_limit = 100ms;  // the mic sends nothing: the warm-up goes on once this passes
  audio::set_timings(t);
  audio::warm_up_input(host, std::nullopt);
  ASSERT_TRUE(wait_for("[zenuk] mic warm-up"));
  EXPECT_TRUE(logs.has(log::Stream::Err,
                       "[zenuk] capture stream playing but no frames yet (continuing; mic may still prime)"));
  EXPECT_TRUE(logs.has(log::Stream::Out, "[zenuk] mic warm-up complete"));

  // A separate capture and loop are needed here, since wait_for searches logs, which already holds
  // a warm-up line from the first half and would return at once.
  LogCapture later;
  // The device itself is still there but is no longer the default. With no name given, the warm-up
  // is skipped instead of taking another input.
  fake->set_default_input(std::nullopt);
  audio::warm_up_input(host, std::nullopt);
  auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!later.has_prefix(log::Stream::Err, "[zenuk] mic warm-up") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(later.has(log::Stream::Err, "[zenuk] mic warm-up skipped: no input device"));
}

}  // namespace
}  // namespace quorvel
