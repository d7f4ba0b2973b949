/*
 * Runs a microphone recording on a thread of its own and lets a handle end it. start_with_live
 * makes two one-way channels, one for the start result and one for requests, and blocks until the
 * worker reports whether the stream opened. The worker then sleeps until a stop or cancel request
 * comes or the request channel closes, so dropping the handle's channel ends the recording too.
 * stop and cancel move that channel out of the handle first, so a second call finds nothing left
 * to do.
 */
#include "audio/audio.hpp"

#include "support/log.hpp"
#include "support/threads.hpp"

#include <condition_variable>
#include <deque>
#include <variant>

namespace quorvel {

namespace {

// An unbounded one-way queue. The receiving side learns that the channel
// closed when the last sender is gone and nothing is left to take.
template <typename T>
class Queue {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }
  // Clearing the items also destroys requests nobody will read. Each of those holds a reply
  // sender, so its reply queue closes and a caller waiting there wakes with an empty result.
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }
  // Blocks until a value arrives or the channel closes.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return take(lock);
  }
  // An empty result means that the limit passed or that the channel closed; the caller can't tell
  // which.
  template <typename Rep, typename Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return !items_.empty() || closed_; });
    return take(lock);
  }

 private:
  // The lock parameter is only a reminder that the caller must hold the mutex. Since closed_ isn't
  // looked at here, values pushed before the close are still handed out.
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// The sending end: the queue closes when the last copy goes.
template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Queue<T>> queue) : state_(std::make_shared<Closer>(std::move(queue))) {}
  // False when the receiver is gone.
  bool send(T value) const {
    // The check and the push lock separately, so true means the value was queued, not that it will
    // be read.
    if (state_->queue->receiver_gone()) return false;
    state_->queue->push(std::move(value));
    return true;
  }

 private:
  // Copies of a Sender share one Closer, so its destructor calls close() once.
  struct Closer {
    explicit Closer(std::shared_ptr<Queue<T>> q) : queue(std::move(q)) {}
    ~Closer() { queue->close(); }
    std::shared_ptr<Queue<T>> queue;
  };
  std::shared_ptr<Closer> state_;
};

// The receiving end: dropping it makes later sends fail.
template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Queue<T>> queue) : queue_(std::move(queue)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    // A moved-from Receiver holds a null queue, so only the current owner marks the receiver as
    // gone.
    if (queue_) queue_->drop_receiver();
  }
  std::optional<T> recv() { return queue_->pop(); }
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> limit) {
    return queue_->pop_for(limit);
  }

 private:
  std::shared_ptr<Queue<T>> queue_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto q = std::make_shared<Queue<T>>();
  return {Sender<T>(q), Receiver<T>(q)};
}

struct Ack {};
// The reply sender travels inside the request, so a request destroyed unanswered still wakes the
// caller.
struct StopRequest {
  Sender<CapturedClip> reply;
};
struct CancelRequest {
  Sender<Ack> reply;
};
using WorkerRequest = std::variant<StopRequest, CancelRequest>;
using StartResult = std::expected<void, CaptureError>;

CapturedClip empty_clip() {
  return CapturedClip{{}, audio::CLIP_RATE};
}

}  // namespace

struct CaptureHandle::Channel {
  explicit Channel(Sender<WorkerRequest> s) : requests(std::move(s)) {}
  Sender<WorkerRequest> requests;
};

namespace audio {
namespace {

void capture_worker(std::optional<std::string> device, std::shared_ptr<LiveChunkSender> live,
                    CaptureInterrupted interrupted, Sender<StartResult> start_result,
                    Receiver<WorkerRequest> requests) {
  // The true asks for the strict start, which fails when no frames or only zeros arrive.
  auto started = start_stream(device, true, std::move(live), std::move(interrupted));
  if (!started) {
    (void)start_result.send(std::unexpected(started.error()));
    return;
  }
  (void)start_result.send(StartResult{});
  StartedCapture capture = std::move(*started);

  auto request = requests.recv();
  // Empty means the request sender is gone: nobody wants the clip, so it is dropped.
  if (!request) {
    capture.stream.reset();
    capture.sink.reset();
    return;
  }
  if (auto* cancel = std::get_if<CancelRequest>(&*request)) {
    capture.stream.reset();
    capture.sink.reset();
    (void)cancel->reply.send(Ack{});
    return;
  }

  auto& stop = std::get<StopRequest>(*request);
  // The stream goes first because its callback holds a share of the sink. Once that share is
  // released the count below is 1, and the sink can be moved out without the lock.
  capture.stream.reset();
  std::vector<std::int16_t> samples;
  if (capture.sink.use_count() == 1) {
    SampleSink sink = std::move(capture.sink->sink);
    capture.sink.reset();
    // Flushing comes before the final chunk, since it may add the resampler's last samples to the
    // live buffer.
    sink.flush_resampler();
    sink.send_final_chunk();
    samples = std::move(sink.samples);
    // `sink` goes here, and with it the live sender, which closes the live queue.
  } else {
    // Someone else still holds the sink, so the samples are taken under the mutex that the audio
    // callbacks lock too.
    std::lock_guard lock(capture.sink->mutex);
    capture.sink->sink.send_final_chunk();
    samples = std::move(capture.sink->sink.samples);
    capture.sink->sink.samples = {};
  }
  log::out("[zenuk] capture stopped ({:.3f}s, {} samples, frames_seen={})",
           static_cast<double>(samples.size()) / 16000.0, samples.size(), capture.frames_seen->load());
  (void)stop.reply.send(CapturedClip{std::move(samples), CLIP_RATE});
}

}  // namespace
}  // namespace audio

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::NoInputDevice:
    case Kind::NoSound: return "no input device";
    case Kind::WorkerStopped: return "capture worker stopped";
    case Kind::NoSoundServer: return server.empty() ? message : server + " " + message;
    case Kind::Message: return message;
  }
  return message;
}

std::expected<CaptureHandle, CaptureError> CaptureHandle::start_with_live(
    host::App&, std::optional<std::string> device, std::shared_ptr<LiveChunkSender> live,
    CaptureInterrupted interrupted) {
  auto [result_tx, result_rx] = channel<StartResult>();
  auto [request_tx, request_rx] = channel<WorkerRequest>();
  // The worker owns its ends; a thread that never starts drops them here.
  auto body = [device = std::move(device), live = std::move(live), interrupted = std::move(interrupted),
               result_tx = std::move(result_tx),
               request_rx = std::make_shared<Receiver<WorkerRequest>>(std::move(request_rx))]() mutable {
    // Receiver can't be copied; the shared_ptr around it keeps it from making the lambda
    // move-only. The ends are moved out here, so the body can run just once.
    audio::capture_worker(std::move(device), std::move(live), std::move(interrupted), std::move(result_tx),
                          std::move(*request_rx));
  };
  if (auto spawned = spawn_named("zenuk-capture", std::move(body)); !spawned)
    return std::unexpected(CaptureError::msg("spawn capture worker: " + spawned.error()));

  auto result = result_rx.recv();
  // The outer optional is empty when the worker's sender went without a report; the inner value
  // holds the start's own outcome.
  if (!result) return std::unexpected(CaptureError::worker_stopped());
  if (!*result) return std::unexpected(result->error());
  return CaptureHandle(std::make_shared<Channel>(std::move(request_tx)));
}

CaptureHandle::~CaptureHandle() = default;

// Waits without a time limit for the worker to hand over the samples.
CapturedClip CaptureHandle::stop() {
  auto channel = std::move(channel_);
  if (!channel) return empty_clip();
  auto [reply_tx, reply_rx] = quorvel::channel<CapturedClip>();
  if (!channel->requests.send(StopRequest{std::move(reply_tx)})) return empty_clip();
  // If the worker ends between send's check and its push, the request stays unread in the queue.
  // Letting go of the channel here destroys that queue and the reply sender in it, so recv returns
  // empty instead of blocking.
  channel.reset();
  auto clip = reply_rx.recv();
  return clip ? std::move(*clip) : empty_clip();
}

// Discards the audio and waits for the ack no longer than cancel_limit. If the worker is already
// gone, the refused request takes the ack sender with it and the wait ends at once.
void CaptureHandle::cancel() {
  auto channel = std::move(channel_);
  if (!channel) return;
  auto [ack_tx, ack_rx] = quorvel::channel<Ack>();
  (void)channel->requests.send(CancelRequest{std::move(ack_tx)});
  channel.reset();
  (void)ack_rx.recv_for(audio::timings().cancel_limit);
}

}  // namespace quorvel
