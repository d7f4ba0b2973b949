#pragma once

// The real-time recognition session: one WebSocket connection over TLS per
// recording, audio frames out, token messages in, one result at the end.

#include "account/speech.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::soniox_rt {

// --- One-way queues ---------------------------------------------------------
// Unbounded, one receiver, any number of senders. The queue closes for the
// receiver when the last sender is gone; a send fails once the receiver is
// gone, which is how a producer learns that nobody listens any more.

template <typename T>
struct QueueShared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

template <typename T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<QueueShared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  QueueSender(const QueueSender& other) : QueueSender(other.shared_) {}
  QueueSender(QueueSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // False (and the value dropped) when the receiver is gone.
  bool send(T value) {
    if (!shared_) return false;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->items.push_back(std::move(value));
    }
    shared_->ready.notify_all();
    return true;
  }

  void reset() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->senders;
    }
    shared_->ready.notify_all();
    shared_.reset();
  }

 private:
  std::shared_ptr<QueueShared<T>> shared_;
};

template <typename T>
struct Received {
  std::optional<T> value;
  bool closed = false;  // no value will ever come
};

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<QueueShared<T>> shared) : shared_(std::move(shared)) {}
  QueueReceiver(QueueReceiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~QueueReceiver() { reset(); }

  // Waits without limit; nullopt once the queue is closed and empty.
  std::optional<T> recv() {
    if (!shared_) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    return pop_locked();
  }

  Received<T> recv_for(std::chrono::steady_clock::duration limit) {
    if (!shared_) return {std::nullopt, true};
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait_for(lock, limit, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    auto value = pop_locked();
    bool closed = !value && shared_->senders == 0;
    return {std::move(value), closed};
  }

  Received<T> try_recv() { return recv_for(std::chrono::steady_clock::duration::zero()); }

  void reset() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      shared_->items.clear();
    }
    shared_.reset();
  }

 private:
  std::optional<T> pop_locked() {
    if (shared_->items.empty()) return std::nullopt;
    T value = std::move(shared_->items.front());
    shared_->items.pop_front();
    return value;
  }

  std::shared_ptr<QueueShared<T>> shared_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto shared = std::make_shared<QueueShared<T>>();
  return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
}

using PcmChunk = std::vector<std::int16_t>;
using PcmSender = QueueSender<PcmChunk>;
using PcmReceiver = QueueReceiver<PcmChunk>;

// --- Limits -------------------------------------------------------------------
// The defaults are the product's; tests shrink them.
struct Timings {
  std::chrono::milliseconds tcp_connect{4000};
  std::chrono::milliseconds handshake_read{5000};
  // How long past the first read time-out an interrupted handshake may go on.
  std::chrono::milliseconds handshake_resume{5000};
  std::chrono::milliseconds write_limit{8000};
  std::chrono::milliseconds read_poll{15};
  std::chrono::milliseconds pcm_wait{15};
  std::chrono::milliseconds progress_interval{1000};
  std::chrono::milliseconds settle_limit{1200};
  std::chrono::milliseconds session_limit{600000};
  // How long a close frame waits for the provider's answer before the
  // connection is dropped anyway.
  std::chrono::milliseconds close_wait{250};
};

Timings timings();
void set_timings(const Timings& timings);

// Where the provider is. The host is a build setting and the port is 443;
// tests point the session at a loopback server whose certificate they made,
// and trust that certificate in addition to the system's.
struct Endpoint {
  std::string host;
  std::uint16_t port = 443;
  std::string extra_trusted_pem;
};
Endpoint endpoint();
// Never called outside tests; nullopt returns to the built-in endpoint.
void testing_set_endpoint(std::optional<Endpoint> endpoint);

inline constexpr std::string_view DEFAULT_MODEL = "stt-rt-v5";
inline constexpr std::string_view CONNECTION_ERROR = "No connection. Your recording was discarded.";
inline constexpr std::string_view TOO_LONG_ERROR =
    "Recording too long. The transcription service could not process this clip.";
inline constexpr std::string_view RATE_ERROR = "Too many requests. Wait a few seconds.";
inline constexpr std::string_view GENERIC_ERROR = "Something went wrong on our side. Try again.";

SpeechError connection_error();

// --- Connection and start message -------------------------------------------

class LiveSocket;
struct LiveSocketDeleter {
  void operator()(LiveSocket* socket) const;
};
using LiveSocketPtr = std::unique_ptr<LiveSocket, LiveSocketDeleter>;

struct LanguageHints {
  std::vector<std::string> hints;
  bool strict = false;
};

// The 60 codes the provider takes as hints.
extern const std::array<std::string_view, 60> SUPPORTED_LANGUAGES;

bool is_automatic_language(std::string_view language);
std::optional<LanguageHints> language_hints(std::string_view language);
// The first message of a session; keys come out sorted at every level.
nlohmann::json start_config(const std::string& token, const std::string& model, std::string_view language);

// Opens the TLS WebSocket to the provider with every stage time-limited.
std::expected<LiveSocketPtr, SpeechError> connect_live_socket();
void set_ws_timeouts(LiveSocket& socket, std::chrono::milliseconds read_timeout);

// --- Session ------------------------------------------------------------------

using SessionResult = std::expected<std::string, SpeechError>;

struct LiveText {
  std::mutex mutex;
  std::string text;
};

// What the provider has told the session so far.
struct TokenState {
  std::vector<nlohmann::json> final_tokens;
  std::vector<nlohmann::json> pending_tokens;
  std::uint64_t final_audio_proc_ms = 0;
  std::uint64_t total_audio_proc_ms = 0;
  bool fin_seen = false;
};

// The handle the live slot keeps. Dropping it without abort lets the session
// thread run to its end; its result is then discarded.
struct Session {
  QueueReceiver<SessionResult> results;
  std::shared_ptr<std::atomic<bool>> abort_flag;
  std::shared_ptr<LiveText> live;
  std::shared_ptr<std::atomic<bool>> done;

  // Starts "quorvel-soniox-rt" on the given audio.
  static Session spawn(std::string token, std::string model, std::string language, PcmReceiver pcm);
  // Stops the session at its next check and releases the handle.
  static void abort(Session session);
};

SessionResult run_live_session(const std::string& token, const std::string& model,
                               const std::string& language, PcmReceiver& pcm,
                               const std::atomic<bool>& abort_flag, LiveText& live);

// Keep going (false once the provider said it finished), or the provider's
// error.
std::expected<bool, SpeechError> apply_ws_text(std::string_view text, TokenState& state);
std::string live_text(const std::vector<nlohmann::json>& final_tokens,
                      const std::vector<nlohmann::json>& pending_tokens);
void publish_live(LiveText& live, const std::vector<nlohmann::json>& final_tokens,
                  const std::vector<nlohmann::json>& pending_tokens);

std::expected<void, SpeechError> send_pcm(LiveSocket& socket, std::span<const std::int16_t> samples,
                                          std::uint64_t& bytes_sent);
void send_trailing_silence(LiveSocket& socket, std::uint64_t& bytes_sent);
void send_end_of_audio(LiveSocket& socket);
// Sends the end of audio and returns the milliseconds of audio sent before
// the trailing silence.
std::uint64_t finish_audio(LiveSocket& socket, std::uint64_t& bytes_sent);

}  // namespace quorvel::soniox_rt
