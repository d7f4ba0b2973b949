/*
 * Plays the part of a sound system for tests. The host keeps a table of device entries, and a
 * device object is only an index into it, so it answers from whatever the table holds when asked.
 * Building a stream copies the entry into the stream and adds a record to a list that only grows;
 * streams report progress by changing their record, which wakes waiting tests. Callbacks run on
 * the stream's own thread with no lock held. Started input streams also attach to the host, which
 * takes its own mutex first and the stream's second when it passes them buffers or errors.
 */
#include "support/fake_audio.hpp"

#include <deque>

namespace quorvel::testing {

namespace {

// Goes through a double in which full scale is -1 to 1 and the unsigned format has its zero at
// 32768: an i16 of 16384 becomes 0.5, then 49152 as u16. The clamps matter at the top: a float of
// 1.0 scales to 32768, which no i16 can hold, and is stored as 32767. Casts to integers drop the
// fraction, and float to float is not clamped.
template <typename To, typename From>
std::vector<To> convert(const std::vector<From>& in) {
  std::vector<To> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    double v;
    if constexpr (std::is_same_v<From, float>)
      v = in[i];
    else if constexpr (std::is_same_v<From, std::int16_t>)
      v = in[i] / 32768.0;
    else
      v = (static_cast<int>(in[i]) - 32768) / 32768.0;
    if constexpr (std::is_same_v<To, float>)
      out[i] = static_cast<float>(v);
    else if constexpr (std::is_same_v<To, std::int16_t>)
      out[i] = static_cast<std::int16_t>(std::clamp(v * 32768.0, -32768.0, 32767.0));
    else
      out[i] = static_cast<std::uint16_t>(std::clamp(v * 32768.0 + 32768.0, 0.0, 65535.0));
  }
  return out;
}

// Hands `buffer` to `callback` in the callback's sample type.
void deliver_to(const dev::InputCallback& callback, const FakeBuffer& buffer) {
  // The outer visit takes the sample type from the callback and the inner one from the buffer, so
  // a script in one format can feed a stream opened in another. The span points into a local
  // vector, so it is valid only during the call.
  std::visit(
      [&](const auto& fn) {
        using Fn = std::decay_t<decltype(fn)>;
        using T = std::conditional_t<
            std::is_same_v<Fn, dev::InputF32>, float,
            std::conditional_t<std::is_same_v<Fn, dev::InputI16>, std::int16_t, std::uint16_t>>;
        std::vector<T> samples = std::visit([](const auto& b) { return convert<T>(b); }, buffer);
        if (fn) fn(std::span<const T>(samples));
      },
      callback);
}

// Shares ownership of the host, which therefore outlives its device objects. Each answer fetches a
// fresh copy of the entry, so set_device() also changes what devices already handed out will say.
class FakeDevice : public dev::Device {
 public:
  FakeDevice(std::shared_ptr<FakeAudio> audio, std::size_t index) : audio_(std::move(audio)), index_(index) {}

  Result<std::string> name() const override {
    auto d = audio_->device_config(index_);
    if (d.name_error) return fail(*d.name_error);
    return d.name;
  }
  bool supports_input() const override { return audio_->device_config(index_).input; }
  Result<dev::StreamConfig> default_input_config() const override {
    return audio_->device_config(index_).input_config;
  }
  Result<std::vector<dev::ConfigRange>> supported_input_configs() const override {
    auto d = audio_->device_config(index_);
    // Scripted ranges win, even when they hold an error. Without them the default configuration's
    // error is passed on, or its rate becomes both ends of a single range: 16000 gives 16000 to
    // 16000.
    if (d.ranges) return *d.ranges;
    if (!d.input_config) return fail(d.input_config.error());
    auto c = *d.input_config;
    return std::vector<dev::ConfigRange>{{c.channels, c.sample_rate, c.sample_rate, c.format}};
  }
  Result<dev::StreamPtr> build_input_stream(const dev::StreamSettings& settings, dev::InputCallback data,
                                            dev::ErrorCallback error) override;
  Result<dev::StreamConfig> default_output_config() const override {
    return audio_->device_config(index_).output_config;
  }
  Result<dev::StreamPtr> build_output_stream(const dev::StreamSettings& settings, dev::RenderCallback render,
                                             dev::ErrorCallback error) override;

 private:
  std::shared_ptr<FakeAudio> audio_;
  std::size_t index_;
};

}  // namespace

// The host's handle on a started input stream. Both calls arrive with the host's mutex held, so an
// implementation may queue and return but must not call back into the host, which would lock that
// mutex twice.
struct FakeAudio::Running {
  virtual ~Running() = default;
  virtual void push(FakeBuffer buffer) = 0;
  virtual void error(std::string text) = 0;
};

namespace {

class FakeInputStream : public dev::Stream, public FakeAudio::Running {
 public:
  FakeInputStream(std::shared_ptr<FakeAudio> audio, std::size_t record, FakeAudioDevice device,
                  dev::InputCallback data, dev::ErrorCallback error)
      : audio_(std::move(audio)),
        record_(record),
        device_(std::move(device)),
        data_(std::move(data)),
        error_(std::move(error)) {}

  ~FakeInputStream() override {
    // Detaching comes first: it waits out a deliver() in progress, and after it no push can reach
    // this object.
    audio_->detach(record_);
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    // Waits for a callback in progress, so the callbacks below are dropped only once nothing can
    // run them. A stream must therefore not be destroyed from its own callback, where the thread
    // would be joining itself.
    if (thread_.joinable()) thread_.join();
    // The callbacks, and what they hold, go with the stream, unless the
    // device is one whose layer lets go later.
    if (device_.linger) audio_->keep(std::move(data_));
    data_ = {};
    error_ = {};
    // Marked last, so a test that sees the stream released knows that its callbacks are gone or
    // already handed to the host.
    audio_->update(record_, [](FakeStreamRecord& r) { r.released = true; });
  }

  Status start() override {
    // Runs even when the start is about to fail. A failed start leaves no thread and no
    // attachment, and the record stays unstarted.
    if (device_.before_start) device_.before_start();
    if (device_.start_error) return fail(*device_.start_error);
    // Attached first, so a test that sees the stream started can deliver to it.
    audio_->attach(record_, this);
    thread_ = std::thread([this] { run(); });
    // The thread may already be delivering by now, so script_done can be set before started is.
    audio_->update(record_, [](FakeStreamRecord& r) { r.started = true; });
    return ok();
  }

  void push(FakeBuffer buffer) override {
    {
      std::lock_guard lock(mutex_);
      pushed_.push_back(std::move(buffer));
    }
    cv_.notify_all();
  }
  void error(std::string text) override {
    {
      std::lock_guard lock(mutex_);
      errors_.push_back(std::move(text));
    }
    cv_.notify_all();
  }

 private:
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  // Plays the script, then the scripted error, then serves the two queues until the stream is
  // destroyed. Buffers pushed while the script is still running wait for its end.
  void run() {
    for (const auto& buffer : device_.script) {
      if (stopped()) return;
      deliver_to(data_, buffer);
    }
    if (device_.error_after_script && error_) error_(*device_.error_after_script);
    // Set after the scripted error as well, so a test woken by it finds that callback finished
    // too.
    audio_->update(record_, [](FakeStreamRecord& r) { r.script_done = true; });
    for (;;) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || !pushed_.empty() || !errors_.empty(); });
      // Stopping wins over queued work: what is left in the queues is never delivered.
      if (stop_) return;
      // Errors go ahead of buffers, so an error reported after a buffer overtakes it when both are
      // still queued.
      if (!errors_.empty()) {
        std::string e = std::move(errors_.front());
        errors_.pop_front();
        lock.unlock();
        if (error_) error_(e);
        continue;
      }
      FakeBuffer b = std::move(pushed_.front());
      pushed_.pop_front();
      // Unlocked before the callback, since push() needs this mutex while the host's is held: a
      // slow callback would otherwise block the host, and one that calls the host could deadlock.
      lock.unlock();
      deliver_to(data_, b);
    }
  }

  std::shared_ptr<FakeAudio> audio_;
  std::size_t record_;
  FakeAudioDevice device_;
  dev::InputCallback data_;
  dev::ErrorCallback error_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<FakeBuffer> pushed_;
  std::deque<std::string> errors_;
  std::thread thread_;
};

// Never attaches to the host, so deliver() and report_error() pass it by.
class FakeOutputStream : public dev::Stream {
 public:
  FakeOutputStream(std::shared_ptr<FakeAudio> audio, std::size_t record, FakeAudioDevice device,
                   dev::StreamSettings settings, dev::RenderCallback render)
      : audio_(std::move(audio)),
        record_(record),
        device_(std::move(device)),
        settings_(settings),
        render_(std::move(render)) {}

  ~FakeOutputStream() override {
    // The loop looks at the flag once per round, so the join can last a callback and one
    // render_interval.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    render_ = {};
    audio_->update(record_, [](FakeStreamRecord& r) { r.released = true; });
  }

  Status start() override {
    if (device_.start_error) return fail(*device_.start_error);
    audio_->update(record_, [](FakeStreamRecord& r) { r.started = true; });
    thread_ = std::thread([this] { run(); });
    return ok();
  }

 private:
  void run() {
    // Samples, not frames: 480 frames of a stream built with 2 channels make 960. The channel
    // count comes from the stream's settings, not from the device's output configuration.
    const std::size_t n = device_.render_frames * settings_.channels;
    while (!stop_) {
      std::visit(
          [&](const auto& fn) {
            using Fn = std::decay_t<decltype(fn)>;
            using T = std::conditional_t<
                std::is_same_v<Fn, dev::RenderF32>, float,
                std::conditional_t<std::is_same_v<Fn, dev::RenderI16>, std::int16_t, std::uint16_t>>;
            // Starts as zeros, so samples the callback leaves untouched are recorded as zero.
            std::vector<T> out(n);
            if (fn) fn(std::span<T>(out));
            audio_->update(record_, [&](FakeStreamRecord& r) {
              // A new record holds an empty float vector; the first block of another type switches
              // it. Later blocks are appended, so the record grows for as long as the stream runs.
              if (!std::holds_alternative<std::vector<T>>(r.rendered)) r.rendered = std::vector<T>{};
              auto& all = std::get<std::vector<T>>(r.rendered);
              all.insert(all.end(), out.begin(), out.end());
            });
          },
          render_);
      std::this_thread::sleep_for(device_.render_interval);
    }
  }

  std::shared_ptr<FakeAudio> audio_;
  std::size_t record_;
  FakeAudioDevice device_;
  dev::StreamSettings settings_;
  dev::RenderCallback render_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Result<dev::StreamPtr> FakeDevice::build_input_stream(const dev::StreamSettings& settings,
                                                      dev::InputCallback data, dev::ErrorCallback error) {
  auto d = audio_->device_config(index_);
  if (d.build_error) return fail(*d.build_error);
  // The format is the callback variant's index, read here before the callback is moved away. A
  // build that fails returns earlier and leaves no record.
  std::size_t record = audio_->record_stream({d.name, settings, data.index(), false});
  return dev::StreamPtr(
      std::make_unique<FakeInputStream>(audio_, record, d, std::move(data), std::move(error)));
}

Result<dev::StreamPtr> FakeDevice::build_output_stream(const dev::StreamSettings& settings,
                                                       dev::RenderCallback render, dev::ErrorCallback) {
  auto d = audio_->device_config(index_);
  if (d.build_error) return fail(*d.build_error);
  std::size_t record = audio_->record_stream({d.name, settings, render.index(), true});
  return dev::StreamPtr(std::make_unique<FakeOutputStream>(audio_, record, d, settings, std::move(render)));
}

}  // namespace

FakeAudio::~FakeAudio() = default;

std::size_t FakeAudio::add_device(FakeAudioDevice device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
  return devices_.size() - 1;
}

void FakeAudio::set_device(std::size_t index, FakeAudioDevice device) {
  std::lock_guard lock(mutex_);
  // An index that add_device() never returned makes at() throw.
  devices_.at(index) = std::move(device);
}

void FakeAudio::keep(dev::InputCallback callback) {
  std::lock_guard lock(mutex_);
  lingering_.push_back(std::move(callback));
}

void FakeAudio::release_lingering() {
  // Declared outside the locked block so that the callbacks die after the mutex is free. What they
  // hold may call the host as it is destroyed, and would deadlock under the lock.
  std::vector<dev::InputCallback> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(lingering_);
  }
}

void FakeAudio::set_default_input(std::optional<std::size_t> index) {
  std::lock_guard lock(mutex_);
  default_input_ = index;
}

void FakeAudio::set_default_output(std::optional<std::size_t> index) {
  std::lock_guard lock(mutex_);
  default_output_ = index;
}

void FakeAudio::fail_listing(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  listing_error_ = std::move(error);
}

void FakeAudio::deliver(FakeBuffer buffer) {
  std::lock_guard lock(mutex_);
  // Holding the host's mutex keeps the stream alive during the push, since its destructor must
  // detach under the same mutex first. With no input stream running the buffer is dropped.
  if (!running_.empty()) running_.back().second->push(std::move(buffer));
}

void FakeAudio::report_error(std::string error) {
  std::lock_guard lock(mutex_);
  if (!running_.empty()) running_.back().second->error(std::move(error));
}

std::vector<FakeStreamRecord> FakeAudio::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::size_t FakeAudio::open_streams() const {
  std::lock_guard lock(mutex_);
  // Streams that were built but never started count as open too.
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [](auto& s) { return !s.released; }));
}

bool FakeAudio::wait_scripts_delivered(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    // Output streams, streams not started and released ones do not hold up the wait, so with
    // nothing started it returns true at once. False means the limit passed.
    return std::all_of(streams_.begin(), streams_.end(),
                       [](auto& s) { return s.output || !s.started || s.released || s.script_done; });
  });
}

bool FakeAudio::wait_all_released(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return std::all_of(streams_.begin(), streams_.end(), [](auto& s) { return s.released; });
  });
}

FakeAudioDevice FakeAudio::device_config(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return devices_.at(index);
}

std::size_t FakeAudio::record_stream(FakeStreamRecord record) {
  std::lock_guard lock(mutex_);
  streams_.push_back(std::move(record));
  changed_.notify_all();
  // Records are never removed, so this index stays valid for the life of the host.
  return streams_.size() - 1;
}

void FakeAudio::update(std::size_t stream, const std::function<void(FakeStreamRecord&)>& change) {
  {
    std::lock_guard lock(mutex_);
    // The change runs under the mutex and must not call the host itself.
    change(streams_.at(stream));
  }
  changed_.notify_all();
}

void FakeAudio::attach(std::size_t stream, Running* running) {
  std::lock_guard lock(mutex_);
  // Appended at start, so the newest stream is the one started last, not the one built last.
  running_.emplace_back(stream, running);
}

void FakeAudio::detach(std::size_t stream) {
  std::lock_guard lock(mutex_);
  // A stream that never started has no entry, and nothing happens.
  std::erase_if(running_, [&](auto& r) { return r.first == stream; });
}

dev::DevicePtr FakeAudio::make_device(std::size_t index) {
  // Needs the host to be owned by a shared_ptr; shared_from_this() throws otherwise.
  return std::make_shared<FakeDevice>(shared_from_this(), index);
}

void FakeAudio::set_generation(std::optional<std::uint64_t> generation) {
  std::lock_guard lock(mutex_);
  generation_ = generation;
}

void FakeAudio::bump_generation() {
  std::lock_guard lock(mutex_);
  // From no generation at all this gives 1.
  generation_ = generation_.value_or(0) + 1;
}

void FakeAudio::on_listing(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  on_listing_ = std::move(hook);
}

std::size_t FakeAudio::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

std::optional<std::uint64_t> FakeAudio::device_generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

Result<std::vector<dev::DevicePtr>> FakeAudio::devices() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++listings_;
    hook = on_listing_;
  }
  // Called without the lock, so the hook may add devices, bump the generation or set a listing
  // error. The error and the device count are read afterwards, so this same listing shows the
  // change.
  if (hook) hook();
  std::size_t n;
  {
    std::lock_guard lock(mutex_);
    if (listing_error_) return fail(*listing_error_);
    n = devices_.size();
  }
  std::vector<dev::DevicePtr> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(make_device(i));
  return out;
}

Result<std::vector<dev::DevicePtr>> FakeAudio::input_devices() {
  auto all = devices();
  // A failed listing is returned as it is. Going through devices() means that this call also
  // counts in listings() and runs the hook.
  if (!all) return all;
  std::vector<dev::DevicePtr> out;
  for (auto& d : *all)
    if (d->supports_input()) out.push_back(d);
  return out;
}

dev::DevicePtr FakeAudio::default_input_device() {
  std::optional<std::size_t> index;
  {
    std::lock_guard lock(mutex_);
    index = default_input_;
  }
  // The index is not checked here; one without a device throws when the device is first asked for
  // its entry.
  return index ? make_device(*index) : nullptr;
}

dev::DevicePtr FakeAudio::default_output_device() {
  std::optional<std::size_t> index;
  {
    std::lock_guard lock(mutex_);
    index = default_output_;
  }
  return index ? make_device(*index) : nullptr;
}

}  // namespace quorvel::testing

namespace quorvel::audio::device {

// Code under test that installs no FakeAudio of its own finds a sound layer
// without devices.
HostPtr make_default_host() {
  return std::make_shared<testing::FakeAudio>();
}

}  // namespace quorvel::audio::device
