#pragma once

// The audio device layer for tests: scripted devices whose input streams
// deliver given buffers on a callback thread of their own, and whose output
// streams ask their render callback for frames until released.

#include "audio/device.hpp"
#include "support/test_util.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quorvel::testing {

namespace dev = audio::device;

// Interleaved samples in one of the three stream formats.
using FakeBuffer = std::variant<std::vector<float>, std::vector<std::int16_t>, std::vector<std::uint16_t>>;

struct FakeAudioDevice {
  std::string name;
  std::optional<std::string> name_error;
  bool input = true;

  Result<dev::StreamConfig> input_config = dev::StreamConfig{1, 16000, dev::SampleFormat::I16};
  // The default offers the default configuration's own rate only.
  std::optional<Result<std::vector<dev::ConfigRange>>> ranges;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  // Runs on the starting thread before an input stream starts, as a slow
  // device would hold it there.
  std::function<void()> before_start;
  // Delivered in order once the stream starts; none: a device that never delivers.
  std::vector<FakeBuffer> script;
  // Reported through the error callback after the script.
  std::optional<std::string> error_after_script;
  // The layer keeps the data callback (and what it holds) after the stream
  // is released, until release_lingering().
  bool linger = false;

  Result<dev::StreamConfig> output_config = dev::StreamConfig{2, 48000, dev::SampleFormat::F32};
  std::size_t render_frames = 480;
  std::chrono::milliseconds render_interval{5};
};

// One stream the code under test built.
struct FakeStreamRecord {
  std::string device;
  dev::StreamSettings settings;
  std::size_t format = 0;  // 0 f32, 1 i16, 2 u16
  bool output = false;
  bool started = false;
  bool released = false;
  bool script_done = false;
  FakeBuffer rendered;  // output streams: everything rendered, interleaved
};

class FakeAudio : public dev::Host, public std::enable_shared_from_this<FakeAudio> {
 public:
  ~FakeAudio() override;

  // Returns the device's index, which names it for the defaults.
  std::size_t add_device(FakeAudioDevice device);
  // Replaces a device's script and answers; streams already open keep theirs.
  void set_device(std::size_t index, FakeAudioDevice device);
  void set_default_input(std::optional<std::size_t> index);
  void set_default_output(std::optional<std::size_t> index);
  void fail_listing(std::optional<std::string> error);
  // The generation the layer reports (none: a layer that cannot watch), and
  // a change that moves it; a hook runs inside each listing, as a change
  // that lands while the server answers.
  void set_generation(std::optional<std::uint64_t> generation);
  void bump_generation();
  void on_listing(std::function<void()> hook);
  // How often devices() was asked.
  std::size_t listings() const;

  // Hands a buffer to the newest running input stream.
  void deliver(FakeBuffer buffer);
  // Reports an error on the newest running input stream.
  void report_error(std::string error);

  // Lets go of callbacks kept by lingering devices.
  void release_lingering();
  void keep(dev::InputCallback callback);

  std::vector<FakeStreamRecord> streams() const;
  std::size_t open_streams() const;
  // Waits until every started input stream has delivered its script.
  bool wait_scripts_delivered(std::chrono::milliseconds limit = WAIT_LIMIT) const;
  bool wait_all_released(std::chrono::milliseconds limit = WAIT_LIMIT) const;

  // dev::Host
  std::string label() const override { return "FakeAudio"; }
  Result<std::vector<dev::DevicePtr>> devices() override;
  Result<std::vector<dev::DevicePtr>> input_devices() override;
  dev::DevicePtr default_input_device() override;
  dev::DevicePtr default_output_device() override;
  std::optional<std::uint64_t> device_generation() const override;

  // Used by the fake's devices and streams.
  FakeAudioDevice device_config(std::size_t index) const;
  std::size_t record_stream(FakeStreamRecord record);
  void update(std::size_t stream, const std::function<void(FakeStreamRecord&)>& change);
  struct Running;
  void attach(std::size_t stream, Running* running);
  void detach(std::size_t stream);

 private:
  dev::DevicePtr make_device(std::size_t index);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<FakeAudioDevice> devices_;
  std::optional<std::size_t> default_input_, default_output_;
  std::optional<std::string> listing_error_;
  std::optional<std::uint64_t> generation_;
  std::function<void()> on_listing_;
  std::size_t listings_ = 0;
  std::vector<FakeStreamRecord> streams_;
  std::vector<std::pair<std::size_t, Running*>> running_;
  std::vector<dev::InputCallback> lingering_;
};

}  // namespace quorvel::testing
