#include "audio/audio.hpp"

#include <cstring>

#include "platform/platform.hpp"
#include "support/log.hpp"
#include "support/threads.hpp"

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::audio {

namespace device {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "unknown";
}

}  // namespace device

namespace {

std::mutex HOST_MUTEX;
device::HostPtr INSTALLED_HOST;
// Never destroyed: the process may end while a capture or a cue still runs
// on the layer's threads.
device::HostPtr* DEFAULT_HOST = nullptr;

std::mutex TIMINGS_MUTEX;
Timings TIMINGS;

// The listing on the task pool and the answers waiting for it. A hung sound
// server holds a listing for its whole limit while the settings page asks
// again every second: those callers join the running one instead of taking
// more of the pool.
struct Listing {
  std::vector<DeviceListAnswer> waiting;
};
std::mutex LISTING_MUTEX;
std::shared_ptr<Listing> LISTING_RUNNING;

// Ends its listing however the task goes: it ran, or a pool shutting down
// dropped it, and the waiting answers go unanswered (each caller's reply
// still answers once when its answer is destroyed).
class ListingRun {
 public:
  explicit ListingRun(std::shared_ptr<Listing> listing) : listing_(std::move(listing)) {}
  ListingRun(const ListingRun&) = delete;
  ListingRun& operator=(const ListingRun&) = delete;
  ~ListingRun() { (void)close(); }
  // Later callers start a listing of their own; the answers that joined this one.
  std::vector<DeviceListAnswer> close() {
    std::lock_guard lock(LISTING_MUTEX);
    if (LISTING_RUNNING == listing_) LISTING_RUNNING.reset();
    return std::exchange(listing_->waiting, {});
  }

 private:
  std::shared_ptr<Listing> listing_;
};

// The last listing, with the layer's generation read before it was made.
// While the layer still reports that generation nothing listed has changed,
// so the settings page's poll is answered from here without a pool thread or
// a word to the sound server. A failed listing is never kept.
struct KeptListing {
  std::weak_ptr<device::Host> host;
  std::uint64_t generation = 0;
  std::vector<AudioInputDeviceInfo> devices;
};
std::mutex KEPT_MUTEX;
std::optional<KeptListing> KEPT;

std::optional<std::vector<AudioInputDeviceInfo>> kept_listing(const device::HostPtr& host,
                                                              std::optional<std::uint64_t> generation) {
  if (!generation) return std::nullopt;
  std::lock_guard lock(KEPT_MUTEX);
  if (!KEPT || KEPT->generation != *generation || KEPT->host.lock() != host) return std::nullopt;
  return KEPT->devices;
}

void keep_listing(const device::HostPtr& host, std::uint64_t generation,
                  const std::vector<AudioInputDeviceInfo>& devices) {
  std::lock_guard lock(KEPT_MUTEX);
  KEPT = KeptListing{host, generation, devices};
}

// Asks the layer; nullopt when it could not list.
std::optional<std::vector<AudioInputDeviceInfo>> list_from(device::Host& host) {
  // The listing first: when it fails the server is gone or hung, and asking
  // for its default as well would only wait a second time.
  auto devices = host.devices();
  if (!devices) return std::nullopt;
  std::optional<std::string> default_name;
  if (auto d = host.default_input_device()) {
    if (auto name = d->name()) default_name = *name;
  }
  std::vector<AudioInputDeviceInfo> out;
  for (const auto& d : *devices) {
    if (!d->supports_input()) continue;
    auto name = d->name();
    if (!name) continue;
    bool is_default = default_name && !default_name->empty() && *default_name == *name;
    out.push_back({*name, *name, is_default});
  }
  return out;
}

constexpr std::string_view PANE_ADDRESSES[] = {
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Microphone",
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
};
constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> LAST_OPENED_MS{NEVER};

std::uint64_t ms_since_first_call() {
  static const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The platform's value in the numbering of the system's authorisation API.
int status_number(platform::MicAuthorization status) {
  switch (status) {
    case platform::MicAuthorization::NotDetermined: return 0;
    case platform::MicAuthorization::Restricted: return 1;
    case platform::MicAuthorization::Denied: return 2;
    case platform::MicAuthorization::Authorized: return 3;
  }
  return 2;
}

}  // namespace

device::HostPtr device_host() {
  std::lock_guard lock(HOST_MUTEX);
  if (INSTALLED_HOST) return INSTALLED_HOST;
  if (!DEFAULT_HOST) DEFAULT_HOST = new device::HostPtr(device::make_default_host());
  return *DEFAULT_HOST;
}

void install_device_host(device::HostPtr host) {
  std::lock_guard lock(HOST_MUTEX);
  INSTALLED_HOST = std::move(host);
}

Timings timings() {
  std::lock_guard lock(TIMINGS_MUTEX);
  return TIMINGS;
}

void set_timings(const Timings& t) {
  std::lock_guard lock(TIMINGS_MUTEX);
  TIMINGS = t;
}

bool open_microphone_privacy_settings_debounced(host::App& app) {
  std::uint64_t now = ms_since_first_call();
  std::uint64_t last = LAST_OPENED_MS.load();
  auto limit = static_cast<std::uint64_t>(timings().pane_debounce.count());
  if (last != NEVER) {
    std::uint64_t passed = now >= last ? now - last : 0;
    if (passed < limit) return false;
  }
  LAST_OPENED_MS.store(now);
  for (std::string_view address : PANE_ADDRESSES) {
    std::string url(address);
    if (auto opened = app.platform().open_settings_pane(url)) {
      log::out("[zenuk] opened System Settings via {}", url);
      break;
    } else {
      log::err("[zenuk] failed to open System Settings ({}): {}", url, opened.error());
    }
  }
  return true;
}

bool ensure_microphone_permission(host::App& app) {
  auto& platform = app.platform();
  auto status = platform.mic_authorization();
  if (status == platform::MicAuthorization::Authorized) return true;
  if (status != platform::MicAuthorization::NotDetermined) {
    log::out(
        "[quorvel] microphone access not granted (TCC status AVAuthorizationStatus({})) — enable Quorvel "
        "under "
        "Privacy & Security → Microphone",
        status_number(status));
    open_microphone_privacy_settings_debounced(app);
    return false;
  }

  struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> granted;
  };
  auto answer = std::make_shared<Answer>();
  platform.request_mic_access([answer](bool granted) {
    {
      std::lock_guard lock(answer->mutex);
      answer->granted = granted;
    }
    answer->cv.notify_all();
  });
  std::optional<bool> granted;
  {
    std::unique_lock lock(answer->mutex);
    answer->cv.wait_for(lock, timings().mic_prompt_limit, [&] { return answer->granted.has_value(); });
    granted = answer->granted;
  }
  if (!granted) {
    log::err("[zenuk] microphone permission request timed out");
    open_microphone_privacy_settings_debounced(app);
    return false;
  }
  if (*granted) return true;
  log::out("[zenuk] microphone access denied from system prompt");
  open_microphone_privacy_settings_debounced(app);
  return false;
}

void warm_up_input(host::App&, std::optional<std::string> device) {
  (void)spawn_named("zenuk-mic-warmup", [device = std::move(device)] {
    auto started = start_stream(device, false, nullptr);
    if (!started) {
      log::err("[zenuk] mic warm-up skipped: {}", started.error().text());
      return;
    }
    std::this_thread::sleep_for(timings().warm_up_hold);
    started->stream.reset();
    started->sink.reset();
    log::out("[zenuk] mic warm-up complete");
  });
}

std::vector<AudioInputDeviceInfo> list_input_devices() {
  auto host = device_host();
  if (!host) return {};
  // Read before listing: a change that lands while the listing runs moves
  // the generation past the one kept, and the next call lists again.
  const auto generation = host->device_generation();
  if (auto kept = kept_listing(host, generation)) return std::move(*kept);
  auto listed = list_from(*host);
  if (!listed) return {};
  if (generation) keep_listing(host, *generation, *listed);
  return std::move(*listed);
}

void list_input_devices_shared(host::App& app, DeviceListAnswer answer) {
  if (auto host = device_host()) {
    if (auto kept = kept_listing(host, host->device_generation())) {
      try {
        answer(*kept);
      } catch (...) {
        // The caller's reply answers once when its answer is destroyed.
      }
      return;
    }
  }
  std::shared_ptr<Listing> started;
  {
    std::lock_guard lock(LISTING_MUTEX);
    if (LISTING_RUNNING) {
      LISTING_RUNNING->waiting.push_back(std::move(answer));
      return;
    }
    started = std::make_shared<Listing>();
    started->waiting.push_back(std::move(answer));
    LISTING_RUNNING = started;
  }
  app.spawn_task([run = std::make_shared<ListingRun>(std::move(started))] {
    try {
      const auto devices = list_input_devices();
      for (auto& waiting : run->close()) {
        try {
          waiting(devices);
        } catch (...) {
          // This caller's reply answers once when its answer is destroyed.
        }
      }
    } catch (...) {
      // The run ends the listing when the task is destroyed.
    }
  });
}

host::Json to_json(const AudioInputDeviceInfo& d) {
  host::Json j = host::Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["is_default"] = d.is_default;
  return j;
}

void reset_for_tests() {
  LAST_OPENED_MS = NEVER;
  {
    std::lock_guard kept(KEPT_MUTEX);
    KEPT.reset();
  }
  // A listing an earlier test left running still answers its own callers.
  std::lock_guard lock(LISTING_MUTEX);
  LISTING_RUNNING.reset();
}

}  // namespace quorvel::audio
