#include "audio/audio.hpp"

#include <cstring>

#include "platform/platform.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvel::audio {
namespace {

constexpr std::string_view MICROPHONE_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
constexpr std::uint64_t PANE_DEBOUNCE_MS = 3000;

std::atomic<std::uint64_t> LAST_PANE_OPEN_MS{0};

std::string_view status_name(platform::MicAuthorization status) {
  switch (status) {
    case platform::MicAuthorization::NotDetermined: return "NotDetermined";
    case platform::MicAuthorization::Restricted: return "Restricted";
    case platform::MicAuthorization::Denied: return "Denied";
    case platform::MicAuthorization::Authorized: return "Authorized";
  }
  return "Unknown";
}

}  // namespace

void open_microphone_privacy_settings_debounced(host::App& app) {
  std::uint64_t now = now_unix_ms();
  std::uint64_t last = LAST_PANE_OPEN_MS.load();
  // The first call of the process always opens the pane.
  if (last != 0 && now - last < PANE_DEBOUNCE_MS) return;
  if (!LAST_PANE_OPEN_MS.compare_exchange_strong(last, now)) return;
  (void)app.platform().open_settings_pane(std::string(MICROPHONE_PANE));
}

bool ensure_microphone_permission(host::App& app) {
  auto& platform = app.platform();
  auto status = platform.mic_authorization();
  switch (status) {
    case platform::MicAuthorization::Authorized: return true;
    case platform::MicAuthorization::Denied:
    case platform::MicAuthorization::Restricted:
      log::out(
          "[quorvel] microphone access not granted (TCC status {}) — enable Quorvel under Privacy & "
          "Security → Microphone",
          status_name(status));
      open_microphone_privacy_settings_debounced(app);
      return false;
    case platform::MicAuthorization::NotDetermined: break;
  }

  struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> granted;
  };
  auto answer = std::make_shared<Answer>();
  platform.request_mic_access([answer](bool granted) {
    std::lock_guard lock(answer->mutex);
    answer->granted = granted;
    answer->cv.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  if (!answer->cv.wait_for(lock, MIC_PROMPT_LIMIT, [&] { return answer->granted.has_value(); })) {
    lock.unlock();
    log::err("[zenuk] microphone permission request timed out");
    open_microphone_privacy_settings_debounced(app);
    return false;
  }
  bool granted = *answer->granted;
  lock.unlock();
  if (granted) return true;
  log::out("[zenuk] microphone access denied from system prompt");
  open_microphone_privacy_settings_debounced(app);
  return false;
}

}  // namespace quorvel::audio

namespace quorvel {

namespace {
std::mutex TEST_SOURCE_MUTEX;
std::shared_ptr<audio::CaptureTestSource> TEST_SOURCE;
}  // namespace

struct CaptureHandle::Worker {
  std::atomic<bool> stopped{false};
  std::shared_ptr<audio::CaptureTestSource> source;
};

std::expected<CaptureHandle, CaptureError> CaptureHandle::start_with_live(host::App&,
                                                                          std::optional<std::string> device,
                                                                          std::shared_ptr<LiveChunkSender>) {
  std::shared_ptr<audio::CaptureTestSource> source;
  {
    std::lock_guard lock(TEST_SOURCE_MUTEX);
    source = TEST_SOURCE;
  }
  if (!source) return std::unexpected(CaptureError{"no input device"});
  if (source->start) {
    if (auto error = source->start(device)) return std::unexpected(std::move(*error));
  }
  auto worker = std::make_shared<Worker>();
  worker->source = std::move(source);
  return CaptureHandle(std::move(worker));
}

CaptureHandle::~CaptureHandle() = default;

CapturedClip CaptureHandle::stop() {
  if (!worker_ || worker_->stopped.exchange(true) || !worker_->source || !worker_->source->stop)
    return CapturedClip{};
  return worker_->source->stop();
}

void CaptureHandle::cancel() {
  if (!worker_ || worker_->stopped.exchange(true) || !worker_->source) return;
  if (worker_->source->cancel) worker_->source->cancel();
}

namespace audio {

void testing_set_capture_source(std::shared_ptr<CaptureTestSource> source) {
  std::lock_guard lock(TEST_SOURCE_MUTEX);
  TEST_SOURCE = std::move(source);
}

void reset_for_tests() {
  LAST_PANE_OPEN_MS = 0;
}

void warm_up_input(host::App&, std::optional<std::string>) {}

std::vector<AudioInputDeviceInfo> list_input_devices() {
  return {};
}

host::Json to_json(const AudioInputDeviceInfo& d) {
  host::Json j = host::Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["is_default"] = d.is_default;
  return j;
}

// --- least body until audio lands

namespace {

std::uint32_t read_le(const std::vector<std::uint8_t>& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> wav_to_pcm_s16le_16(const std::vector<std::uint8_t>& wav) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 ||
      std::memcmp(wav.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  bool format_ok = false;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    std::size_t size = read_le(wav, at + 4, 4);
    std::size_t body = at + 8;
    if (size > wav.size() - body) return std::nullopt;
    if (std::memcmp(wav.data() + at, "fmt ", 4) == 0) {
      if (size < 16) return std::nullopt;
      format_ok = read_le(wav, body, 2) == 1 && read_le(wav, body + 2, 2) == 1 &&
                  read_le(wav, body + 4, 4) == 16000 && read_le(wav, body + 14, 2) == 16;
    } else if (std::memcmp(wav.data() + at, "data", 4) == 0) {
      if (!format_ok || size % 2 != 0) return std::nullopt;
      return std::vector<std::uint8_t>(wav.begin() + static_cast<std::ptrdiff_t>(body),
                                       wav.begin() + static_cast<std::ptrdiff_t>(body + size));
    }
    at = body + size + (size % 2);
  }
  return std::nullopt;
}

}  // namespace audio
}  // namespace quorvel
