#include "audio/pulse/pulse_host.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace quorvel::audio::pulse {

namespace {

using Clock = std::chrono::steady_clock;

// Record fragments this long keep the first buffer well inside the capture's
// start gates; the server's default would hand over seconds at once.
constexpr std::uint32_t RECORD_FRAGMENT_MS = 20;
// A short playback target so a cue's last samples are asked for shortly
// before they sound, not seconds earlier.
constexpr std::uint32_t PLAYBACK_TARGET_MS = 30;

// The product behind a server's own name: PipeWire's PulseAudio service
// says "PulseAudio (on PipeWire 0.3.65)", PulseAudio itself "pulseaudio".
std::optional<std::string> product_of(std::string_view server_name) {
  if (server_name.find("PipeWire") != std::string_view::npos) return "PipeWire";
  if (server_name == "pulseaudio" || server_name.starts_with("PulseAudio")) return "PulseAudio";
  return std::nullopt;
}

struct ServerInfo {
  std::string default_source;
  std::string default_sink;
  std::string server_name;
};

struct SourceInfo {
  std::string name;  // the server's own identifier
  std::string description;
  pa_sample_spec spec{};
  bool is_monitor = false;
  bool is_source = true;
};

device::SampleFormat format_of(const pa_sample_spec& spec) {
  // The server converts to whatever a stream asks for. Sources in 16-bit
  // stay in 16-bit; every other format is taken as float, which keeps the
  // precision of 24- and 32-bit hardware.
  if (spec.format == PA_SAMPLE_S16LE || spec.format == PA_SAMPLE_S16BE) return device::SampleFormat::I16;
  return device::SampleFormat::F32;
}

class PulseHost;

// Signals from the server's thread to the threads that wait for an answer.
struct Signal {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t events = 0;
  void notify() {
    {
      std::lock_guard lock(mutex);
      ++events;
    }
    cv.notify_all();
  }
};

class Loop {
 public:
  Loop() : loop_(pa_threaded_mainloop_new()) {
    if (loop_ && pa_threaded_mainloop_start(loop_) != 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }
  ~Loop() {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  pa_threaded_mainloop* get() const { return loop_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }

 private:
  pa_threaded_mainloop* loop_;
};

// The span type a data or render callback takes.
template <typename F>
struct SpanOf;
template <typename T>
struct SpanOf<std::function<void(std::span<T>)>> {
  using type = std::span<T>;
};

class Locked {
 public:
  explicit Locked(Loop& loop) : loop_(loop) { loop_.lock(); }
  ~Locked() { loop_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Loop& loop_;
};

class PulseHost : public device::Host, public std::enable_shared_from_this<PulseHost> {
 public:
  explicit PulseHost(Options options) : options_(std::move(options)) {}
  ~PulseHost() override {
    if (!loop_.get()) return;
    Locked lock(loop_);
    drop_context();
  }

  std::string label() const override { return "PulseAudio"; }
  std::optional<std::string> server_name() const override {
    std::lock_guard lock(name_mutex_);
    return product_of(server_name_);
  }
  // Kept from every answer of the server about itself, so a server that
  // hangs later is still named by what it said.
  void note_server_name(const char* name) {
    if (!name) return;
    std::lock_guard lock(name_mutex_);
    server_name_ = name;
  }

  Result<std::vector<device::DevicePtr>> devices() override;
  Result<std::vector<device::DevicePtr>> input_devices() override;
  device::DevicePtr default_input_device() override;
  device::DevicePtr default_output_device() override;
  Result<device::DevicePtr> find_default_input_device() override;
  Result<device::DevicePtr> find_default_output_device() override;
  std::chrono::milliseconds stall_limit() const { return options_.stall_limit; }
  std::optional<std::uint64_t> device_generation() const override {
    if (!watching_.load()) return std::nullopt;
    return generation_.load();
  }

  std::uint64_t requests_sent() const { return requests_.load(); }
  void count_request() { ++requests_; }
  // What the server told us may be out of date: a request failed or timed out.
  void doubt_devices() { ++generation_; }

  Result<device::StreamPtr> open_record(const SourceInfo& source, const device::StreamSettings& settings,
                                        device::InputCallback data, device::ErrorCallback error);
  Result<device::StreamPtr> open_playback(const SourceInfo& sink, const device::StreamSettings& settings,
                                          device::RenderCallback render, device::ErrorCallback error);

  Loop& loop() { return loop_; }
  Signal& signal() { return signal_; }
  pa_context* context_locked() const { return context_; }

  // One public call of the host, however many requests it makes, waits at
  // most one request limit: a hung server costs the limit once.
  Clock::time_point deadline() const { return Clock::now() + options_.request_limit; }

  // Waits until `done` (checked with the loop locked) holds, or the request
  // limit (or the given deadline) passes.
  bool wait(const std::function<bool()>& done) { return wait(done, deadline()); }
  bool wait(const std::function<bool()>& done, Clock::time_point until) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(signal_.mutex);
        seen = signal_.events;
      }
      {
        Locked lock(loop_);
        if (done()) return true;
      }
      std::unique_lock lock(signal_.mutex);
      if (!signal_.cv.wait_until(lock, until, [&] { return signal_.events != seen; })) {
        // Never the loop's lock under the signal's: the server's thread
        // holds the loop's lock while its callbacks take the signal's.
        lock.unlock();
        Locked again(loop_);
        return done();
      }
    }
  }

  std::string context_error_locked() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "not connected";
  }

 private:
  Result<std::vector<SourceInfo>> list(bool sources, Clock::time_point until);
  Result<ServerInfo> default_names(Clock::time_point until);
  device::DevicePtr device_for(SourceInfo info);
  Result<device::DevicePtr> find_default(bool input);
  Result<bool> connect() { return connect(deadline()); }
  Result<bool> connect(Clock::time_point until);

  void drop_context() {
    if (!context_) return;
    watching_ = false;
    ++generation_;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  // Asks the server to report changes of its sources and of its defaults.
  // It answers one connection's requests in order: whatever a listing sent
  // after this one misses, the server reports afterwards.
  void watch_locked() {
    pa_context_set_subscribe_callback(context_, &PulseHost::on_device_event, this);
    auto mask =
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(context_, mask, &PulseHost::on_watching, this))
      pa_operation_unref(op);
  }

  // A connection lost or made changes what can be listed.
  static void on_context_state(pa_context* context, void* user) {
    auto* self = static_cast<PulseHost*>(user);
    if (pa_context_get_state(context) != PA_CONTEXT_READY) self->watching_ = false;
    ++self->generation_;
    self->signal_.notify();
  }
  static void on_device_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* user) {
    ++static_cast<PulseHost*>(user)->generation_;
  }
  static void on_identity(pa_context*, const pa_server_info* i, void* user) {
    if (i) static_cast<PulseHost*>(user)->note_server_name(i->server_name);
  }
  static void on_watching(pa_context*, int success, void* user) {
    auto* self = static_cast<PulseHost*>(user);
    if (success)
      self->watching_ = true;
    else
      ++self->generation_;
  }

  Options options_;
  Loop loop_;
  Signal signal_;
  std::mutex connect_mutex_;
  pa_context* context_ = nullptr;
  // Moved by every change the server reports, every change of the
  // connection and every failed request; read only while watching.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> watching_{false};
  std::atomic<std::uint64_t> requests_{0};
  mutable std::mutex name_mutex_;
  std::string server_name_;
};

class PulseDevice : public device::Device {
 public:
  PulseDevice(std::shared_ptr<PulseHost> host, SourceInfo info)
      : host_(std::move(host)), info_(std::move(info)) {}

  Result<std::string> name() const override {
    if (info_.description.empty()) return fail("device has no description");
    return info_.description;
  }
  bool supports_input() const override { return info_.is_source; }

  Result<device::StreamConfig> default_input_config() const override {
    if (!info_.is_source) return fail("not an input device");
    return config();
  }
  Result<std::vector<device::ConfigRange>> supported_input_configs() const override {
    if (!info_.is_source) return fail("not an input device");
    // The server would resample to any rate; offering only the source's own
    // keeps the conversion to 16 kHz in our resampler, whose settings we hold.
    auto c = config();
    return std::vector<device::ConfigRange>{{c.channels, c.sample_rate, c.sample_rate, c.format}};
  }
  Result<device::StreamPtr> build_input_stream(const device::StreamSettings& settings,
                                               device::InputCallback data,
                                               device::ErrorCallback error) override {
    if (!info_.is_source) return fail("not an input device");
    return host_->open_record(info_, settings, std::move(data), std::move(error));
  }

  Result<device::StreamConfig> default_output_config() const override {
    if (info_.is_source) return fail("not an output device");
    return config();
  }
  Result<device::StreamPtr> build_output_stream(const device::StreamSettings& settings,
                                                device::RenderCallback render,
                                                device::ErrorCallback error) override {
    if (info_.is_source) return fail("not an output device");
    return host_->open_playback(info_, settings, std::move(render), std::move(error));
  }

 private:
  device::StreamConfig config() const {
    return {static_cast<std::uint16_t>(info_.spec.channels), info_.spec.rate, format_of(info_.spec)};
  }
  std::shared_ptr<PulseHost> host_;
  SourceInfo info_;
};

// --- Requests -----------------------------------------------------------------

Result<bool> PulseHost::connect(Clock::time_point until) {
  if (!loop_.get()) return fail("could not start the sound server's event thread");
  std::lock_guard serial(connect_mutex_);
  {
    Locked lock(loop_);
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
    drop_context();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorvel");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.quorvel.app");
    context_ = pa_context_new_with_proplist(loop_.api(), "Quorvel", props);
    pa_proplist_free(props);
    if (!context_) return fail("could not create a sound server connection");
    pa_context_set_state_callback(context_, &PulseHost::on_context_state, this);
    const char* server = options_.server ? options_.server->c_str() : nullptr;
    // Never start a server of our own: a desktop without one has no microphone.
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      std::string error = context_error_locked();
      drop_context();
      return fail("sound server: " + error);
    }
  }
  bool settled = wait(
      [&] {
        auto state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      until);
  Locked lock(loop_);
  if (settled && pa_context_get_state(context_) == PA_CONTEXT_READY) {
    watch_locked();
    // Asked at once, while the server answers: it is the name a later
    // failure is told by.
    if (pa_operation* op = pa_context_get_server_info(context_, &PulseHost::on_identity, this))
      pa_operation_unref(op);
    return true;
  }
  std::string error = settled ? context_error_locked() : "timed out";
  drop_context();
  return fail("sound server: " + error);
}

// Runs one request whose callback fills `T`; cancels it when the server does
// not answer in time, so the callback never sees a dead `T`.
template <typename T>
struct Request {
  PulseHost* host = nullptr;
  T value{};
  bool done = false;
  bool failed = false;
};

template <typename T, typename Start>
Result<T> run_request(PulseHost& host, Clock::time_point until, Start start) {
  auto request = std::make_shared<Request<T>>();
  request->host = &host;
  pa_operation* op = nullptr;
  {
    Locked lock(host.loop());
    // Another thread may have dropped a failed connection meanwhile.
    if (!host.context_locked()) return fail("sound server: not connected");
    host.count_request();
    op = start(host.context_locked(), request.get());
    if (!op) {
      host.doubt_devices();
      return fail("sound server: " + host.context_error_locked());
    }
  }
  bool answered = host.wait([&] { return request->done; }, until);
  Locked lock(host.loop());
  if (!answered) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!answered || request->failed) host.doubt_devices();
  if (!answered) return fail("sound server: timed out");
  if (request->failed) return fail("sound server: " + host.context_error_locked());
  return std::move(request->value);
}

template <typename Info>
SourceInfo info_of(const Info* i, bool is_source) {
  SourceInfo out;
  out.name = i->name ? i->name : "";
  out.description = i->description ? i->description : "";
  out.spec = i->sample_spec;
  out.is_source = is_source;
  return out;
}

void on_source(pa_context*, const pa_source_info* i, int eol, void* user) {
  auto* r = static_cast<Request<std::vector<SourceInfo>>*>(user);
  if (eol != 0) {
    r->failed = eol < 0;
    r->done = true;
    r->host->signal().notify();
    return;
  }
  SourceInfo info = info_of(i, true);
  info.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  r->value.push_back(std::move(info));
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* user) {
  auto* r = static_cast<Request<std::vector<SourceInfo>>*>(user);
  if (eol != 0) {
    r->failed = eol < 0;
    r->done = true;
    r->host->signal().notify();
    return;
  }
  r->value.push_back(info_of(i, false));
}

void on_server(pa_context*, const pa_server_info* i, void* user) {
  auto* r = static_cast<Request<ServerInfo>*>(user);
  if (i) {
    r->value.default_source = i->default_source_name ? i->default_source_name : "";
    r->value.default_sink = i->default_sink_name ? i->default_sink_name : "";
    r->value.server_name = i->server_name ? i->server_name : "";
  } else {
    r->failed = true;
  }
  r->done = true;
  r->host->signal().notify();
}

Result<std::vector<SourceInfo>> PulseHost::list(bool sources, Clock::time_point until) {
  if (auto connected = connect(until); !connected) return fail(connected.error());
  return run_request<std::vector<SourceInfo>>(*this, until, [sources](pa_context* c, auto* r) {
    return sources ? pa_context_get_source_info_list(c, on_source, r)
                   : pa_context_get_sink_info_list(c, on_sink, r);
  });
}

Result<ServerInfo> PulseHost::default_names(Clock::time_point until) {
  if (auto connected = connect(until); !connected) return fail(connected.error());
  auto info = run_request<ServerInfo>(
      *this, until, [](pa_context* c, auto* r) { return pa_context_get_server_info(c, on_server, r); });
  if (info && !info->server_name.empty()) note_server_name(info->server_name.c_str());
  return info;
}

device::DevicePtr PulseHost::device_for(SourceInfo info) {
  return std::make_shared<PulseDevice>(shared_from_this(), std::move(info));
}

Result<std::vector<device::DevicePtr>> PulseHost::devices() {
  const auto until = deadline();
  auto sources = list(true, until);
  if (!sources) return fail(sources.error());
  auto sinks = list(false, until);
  if (!sinks) return fail(sinks.error());
  std::vector<device::DevicePtr> out;
  for (auto& s : *sources)
    if (!s.is_monitor) out.push_back(device_for(std::move(s)));
  for (auto& s : *sinks) out.push_back(device_for(std::move(s)));
  return out;
}

Result<std::vector<device::DevicePtr>> PulseHost::input_devices() {
  auto sources = list(true, deadline());
  if (!sources) return fail(sources.error());
  std::vector<device::DevicePtr> out;
  for (auto& s : *sources)
    if (!s.is_monitor) out.push_back(device_for(std::move(s)));
  return out;
}

// The server's default source (`input`) or sink, looked up among the current ones.
// A monitor records what the speakers play, so it never stands in for a
// microphone: when the server falls back to one (no microphone, or the one
// it had was unplugged), the first real source serves, else there is none.
Result<device::DevicePtr> PulseHost::find_default(bool input) {
  const auto until = deadline();
  auto names = default_names(until);
  if (!names) return fail(names.error());
  const std::string& wanted = input ? names->default_source : names->default_sink;
  auto found = list(input, until);
  if (!found) return fail(found.error());
  if (!wanted.empty())
    for (auto& s : *found)
      if (s.name == wanted && !s.is_monitor) return device_for(std::move(s));
  if (!input) return nullptr;
  for (auto& s : *found)
    if (!s.is_monitor) return device_for(std::move(s));
  return nullptr;
}

device::DevicePtr PulseHost::default_input_device() {
  return find_default(true).value_or(nullptr);
}

device::DevicePtr PulseHost::default_output_device() {
  return find_default(false).value_or(nullptr);
}

Result<device::DevicePtr> PulseHost::find_default_input_device() {
  return find_default(true);
}

Result<device::DevicePtr> PulseHost::find_default_output_device() {
  return find_default(false);
}

// --- Streams --------------------------------------------------------------------

pa_sample_format_t sample_format_of(std::size_t index) {
  switch (index) {
    case 0: return PA_SAMPLE_FLOAT32NE;
    case 1: return PA_SAMPLE_S16NE;
    default: return PA_SAMPLE_INVALID;  // the server has no unsigned 16-bit samples
  }
}

class PulseStream : public device::Stream {
 public:
  PulseStream(std::shared_ptr<PulseHost> host, device::ErrorCallback error)
      : host_(std::move(host)), error_(std::move(error)) {}

  ~PulseStream() override { detach(); }

  Status start() override {
    auto request = std::make_shared<Request<bool>>();
    request->host = host_.get();
    pa_operation* op = nullptr;
    {
      Locked lock(host_->loop());
      op = pa_stream_cork(stream_, 0, &PulseStream::on_success, request.get());
      if (!op) return fail(host_->context_error_locked());
    }
    bool answered = host_->wait([&] { return request->done; });
    Locked lock(host_->loop());
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered) return fail(device::server_not_answering("the stream was not started in time"));
    if (request->failed) return fail(host_->context_error_locked());
    started_locked();
    return ok();
  }

  // Connects with the loop locked by the caller of `connect`, then waits
  // for the stream to become ready.
  Status wait_ready() {
    bool settled = host_->wait([&] {
      auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    Locked lock(host_->loop());
    // Accepted by the server but never made ready: the server (or what
    // serves it, such as PipeWire behind its PulseAudio service) hangs.
    if (!settled) return fail(device::server_not_answering("the stream was not made ready in time"));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(host_->context_error_locked());
    ready_ = true;
    return ok();
  }

 protected:
  // Callbacks run on the loop's thread with the loop locked. Taking the lock
  // here waits for one that runs and keeps the next away; derived streams
  // call this first in their destructors, before the callback members the
  // callbacks call are destroyed.
  void detach() {
    if (!stream_) return;
    Locked lock(host_->loop());
    stop_watch_locked();
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Makes the stream and watches its state; the caller holds the loop's lock.
  Status create_locked(const char* name, const pa_sample_spec& spec) {
    if (!host_->context_locked()) return fail("not connected");
    stream_ = pa_stream_new(host_->context_locked(), name, &spec, nullptr);
    if (!stream_) return fail(host_->context_error_locked());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    return ok();
  }

  static void on_success(pa_stream*, int success, void* user) {
    auto* r = static_cast<Request<bool>*>(user);
    r->failed = !success;
    r->done = true;
    r->host->signal().notify();
  }
  // Runs on the loop's thread with the loop locked once the stream runs.
  virtual void started_locked() {}
  virtual void stop_watch_locked() {}

  // Once per stream, on the loop's thread with the loop locked.
  void report_locked(const std::string& error) {
    if (reported_ || !error_) return;
    reported_ = true;
    error_(error);
  }

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    self->host_->signal().notify();
    // A stream that ran and then failed lost its device or its server: with
    // the connection gone too, it is the server.
    if (!self->ready_ || pa_stream_get_state(s) != PA_STREAM_FAILED) return;
    pa_context* context = pa_stream_get_context(s);
    std::string why = pa_strerror(pa_context_errno(context));
    self->report_locked(pa_context_get_state(context) == PA_CONTEXT_READY
                            ? why
                            : device::server_not_answering("the connection was lost (" + why + ")"));
  }

  std::shared_ptr<PulseHost> host_;
  device::ErrorCallback error_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool reported_ = false;
};

class RecordStream : public PulseStream {
 public:
  RecordStream(std::shared_ptr<PulseHost> host, device::InputCallback data, device::ErrorCallback error)
      : PulseStream(std::move(host), std::move(error)), data_(std::move(data)) {}
  ~RecordStream() override { detach(); }

  Status connect(const SourceInfo& source, const pa_sample_spec& spec) {
    {
      Locked lock(host_->loop());
      if (auto created = create_locked("Quorvel capture", spec); !created) return created;
      pa_stream_set_read_callback(stream_, &RecordStream::on_read, this);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
      attr.fragsize =
          static_cast<std::uint32_t>(pa_usec_to_bytes(RECORD_FRAGMENT_MS * PA_USEC_PER_MSEC, &spec));
      // Unmovable: when the source goes away the server would otherwise move
      // the recording on to another source, often the speakers' monitor.
      // Fixed to its source, the stream fails and the capture reports it.
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                  PA_STREAM_DONT_MOVE);
      if (pa_stream_connect_record(stream_, source.name.c_str(), &attr, flags) < 0)
        return fail(host_->context_error_locked());
    }
    return wait_ready();
  }

 private:
  static void on_read(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<RecordStream*>(user);
    self->last_audio_ = Clock::now();
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data == nullptr) is audio the server lost; nothing to pass on.
      if (data) self->deliver(data, bytes);
      pa_stream_drop(s);
    }
  }

  // A server that hangs sends no more audio and no error either: the
  // recording is watched for audio that stops coming.
  void started_locked() override {
    last_audio_ = Clock::now();
    if (watch_ || !host_->context_locked()) return;
    watch_ = pa_context_rttime_new(host_->context_locked(), pa_rtclock_now() + WATCH_EVERY_US,
                                   &RecordStream::on_watch, this);
  }
  void stop_watch_locked() override {
    if (!watch_) return;
    host_->loop().api()->time_free(watch_);
    watch_ = nullptr;
  }
  static void on_watch(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* user) {
    auto* self = static_cast<RecordStream*>(user);
    const auto quiet = Clock::now() - self->last_audio_;
    if (quiet > self->host_->stall_limit()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count();
      self->report_locked(device::server_not_answering("no audio for " + std::to_string(ms) + " ms"));
      return;  // once: the stream is of no more use
    }
    if (pa_context* context = self->host_->context_locked())
      pa_context_rttime_restart(context, event, pa_rtclock_now() + WATCH_EVERY_US);
  }

  void deliver(const void* data, std::size_t bytes) {
    std::visit(
        [&](auto& callback) {
          using Span = typename SpanOf<std::decay_t<decltype(callback)>>::type;
          using T = std::remove_const_t<typename Span::element_type>;
          std::vector<T> samples(bytes / sizeof(T));
          std::memcpy(samples.data(), data, samples.size() * sizeof(T));
          if (callback) callback(Span(samples));
        },
        data_);
  }

  static constexpr pa_usec_t WATCH_EVERY_US = 250 * PA_USEC_PER_MSEC;
  device::InputCallback data_;
  pa_time_event* watch_ = nullptr;
  Clock::time_point last_audio_ = Clock::now();
};

class PlaybackStream : public PulseStream {
 public:
  PlaybackStream(std::shared_ptr<PulseHost> host, device::RenderCallback render, device::ErrorCallback error,
                 std::uint16_t channels)
      : PulseStream(std::move(host), std::move(error)), render_(std::move(render)), channels_(channels) {}
  ~PlaybackStream() override { detach(); }

  Status connect(const SourceInfo& sink, const pa_sample_spec& spec) {
    {
      Locked lock(host_->loop());
      if (auto created = create_locked("Quorvel cue", spec); !created) return created;
      pa_stream_set_write_callback(stream_, &PlaybackStream::on_write, this);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.tlength =
          static_cast<std::uint32_t>(pa_usec_to_bytes(PLAYBACK_TARGET_MS * PA_USEC_PER_MSEC, &spec));
      attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
      if (pa_stream_connect_playback(stream_, sink.name.c_str(), &attr, flags, nullptr, nullptr) < 0)
        return fail(host_->context_error_locked());
    }
    return wait_ready();
  }

 private:
  static void on_write(pa_stream* s, std::size_t requested, void* user) {
    auto* self = static_cast<PlaybackStream*>(user);
    std::visit(
        [&](auto& callback) {
          using Span = typename SpanOf<std::decay_t<decltype(callback)>>::type;
          using T = typename Span::element_type;
          const std::size_t frame = sizeof(T) * self->channels_;
          void* buffer = nullptr;
          std::size_t bytes = requested;
          if (pa_stream_begin_write(s, &buffer, &bytes) < 0 || !buffer) return;
          std::size_t frames = bytes / frame;
          if (frames == 0) {
            pa_stream_cancel_write(s);
            return;
          }
          auto* samples = static_cast<T*>(buffer);
          std::fill_n(samples, frames * self->channels_, T{});
          if (callback) callback(Span(samples, frames * self->channels_));
          pa_stream_write(s, buffer, frames * frame, nullptr, 0, PA_SEEK_RELATIVE);
        },
        self->render_);
  }

  device::RenderCallback render_;
  std::uint16_t channels_;
};

Result<pa_sample_spec> spec_for(std::size_t format_index, const device::StreamSettings& settings) {
  pa_sample_spec spec{};
  spec.format = sample_format_of(format_index);
  spec.rate = settings.sample_rate;
  spec.channels = static_cast<std::uint8_t>(settings.channels);
  if (spec.format == PA_SAMPLE_INVALID)
    return fail("unsigned 16-bit samples are not served by the sound server");
  if (!pa_sample_spec_valid(&spec)) return fail("invalid stream settings");
  return spec;
}

Result<device::StreamPtr> PulseHost::open_record(const SourceInfo& source,
                                                 const device::StreamSettings& settings,
                                                 device::InputCallback data, device::ErrorCallback error) {
  auto spec = spec_for(data.index(), settings);
  if (!spec) return fail(spec.error());
  if (auto connected = connect(); !connected) return fail(connected.error());
  auto stream = std::make_unique<RecordStream>(shared_from_this(), std::move(data), std::move(error));
  if (auto made = stream->connect(source, *spec); !made) return fail(made.error());
  return device::StreamPtr(std::move(stream));
}

Result<device::StreamPtr> PulseHost::open_playback(const SourceInfo& sink,
                                                   const device::StreamSettings& settings,
                                                   device::RenderCallback render,
                                                   device::ErrorCallback error) {
  auto spec = spec_for(render.index(), settings);
  if (!spec) return fail(spec.error());
  if (auto connected = connect(); !connected) return fail(connected.error());
  auto stream = std::make_unique<PlaybackStream>(shared_from_this(), std::move(render), std::move(error),
                                                 settings.channels);
  if (auto made = stream->connect(sink, *spec); !made) return fail(made.error());
  return device::StreamPtr(std::move(stream));
}

}  // namespace

device::HostPtr make_host(Options options) {
  return std::make_shared<PulseHost>(std::move(options));
}

std::uint64_t requests_sent(const device::Host& host) {
  const auto* pulse = dynamic_cast<const PulseHost*>(&host);
  return pulse ? pulse->requests_sent() : 0;
}

}  // namespace quorvel::audio::pulse
