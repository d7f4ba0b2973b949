#pragma once

// The audio device layer, as the core uses it: the sound server's input and
// output devices, their configurations, and streams that deliver or take
// interleaved samples through callbacks. One adapter per desktop implements
// it (PulseAudio on Linux; FakeAudio in the tests). Every method is one
// device operation, never product logic.
//
// Threading: every method may be called from any thread. Data, render and
// error callbacks run on the layer's own callback thread; once a stream is
// released (its object destroyed) none of its callbacks runs again.

#include "support/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::audio::device {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// The format's name as this layer spells it ("I16", "F32").
std::string_view format_name(SampleFormat format);

// A device's preferred stream shape.
struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// One shape a device accepts: any rate from min to max.
struct ConfigRange {
  std::uint16_t channels = 1;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// What a stream is built with; the layer chooses the buffer size.
struct StreamSettings {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  bool operator==(const StreamSettings&) const = default;
};

// The sample type of an input stream is the one its data callback takes.
using InputF32 = std::function<void(std::span<const float>)>;
using InputI16 = std::function<void(std::span<const std::int16_t>)>;
using InputU16 = std::function<void(std::span<const std::uint16_t>)>;
using InputCallback = std::variant<InputF32, InputI16, InputU16>;

// An output stream asks its render callback to fill whole frames.
using RenderF32 = std::function<void(std::span<float>)>;
using RenderI16 = std::function<void(std::span<std::int16_t>)>;
using RenderU16 = std::function<void(std::span<std::uint16_t>)>;
using RenderCallback = std::variant<RenderF32, RenderI16, RenderU16>;

using ErrorCallback = std::function<void(const std::string& error)>;

// Errors that are the sound server's, not a device's: it did not answer
// within its limit (it hangs), or a running stream stopped getting audio
// from it. Their texts begin with this, whatever the layer adds.
inline constexpr std::string_view SERVER_NOT_ANSWERING = "sound server not answering";
inline std::string server_not_answering(std::string_view why) {
  return std::string(SERVER_NOT_ANSWERING) + ": " + std::string(why);
}
inline bool is_server_not_answering(std::string_view error) {
  return error.starts_with(SERVER_NOT_ANSWERING);
}

// An open stream; releasing it stops it and closes it. Its error callback
// is called once a started stream can deliver no more: its device went
// away, or its server stopped answering (a server_not_answering text).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status start() = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

class Device {
 public:
  virtual ~Device() = default;
  // The name users see and settings store.
  virtual Result<std::string> name() const = 0;
  virtual bool supports_input() const = 0;

  virtual Result<StreamConfig> default_input_config() const = 0;
  virtual Result<std::vector<ConfigRange>> supported_input_configs() const = 0;
  virtual Result<StreamPtr> build_input_stream(const StreamSettings& settings, InputCallback data,
                                               ErrorCallback error) = 0;

  virtual Result<StreamConfig> default_output_config() const = 0;
  virtual Result<StreamPtr> build_output_stream(const StreamSettings& settings, RenderCallback render,
                                                ErrorCallback error) = 0;
};
using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  // A short name of the layer for log lines ("PulseAudio").
  virtual std::string label() const = 0;
  // The sound server as it introduced itself, by its product's name
  // ("PulseAudio", "PipeWire"); nullopt while it has not said, or says
  // something this layer does not know.
  virtual std::optional<std::string> server_name() const { return std::nullopt; }
  // Every device, inputs and outputs, in the layer's order.
  virtual Result<std::vector<DevicePtr>> devices() = 0;
  virtual Result<std::vector<DevicePtr>> input_devices() = 0;
  // nullptr when there is none (or no server to ask).
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
  // The default input as above, but an error text when the layer could not
  // ask at all (its server is not running or does not answer), so a
  // missing server is not taken for a missing microphone.
  virtual Result<DevicePtr> find_default_input_device() { return default_input_device(); }
  // The same for the default output.
  virtual Result<DevicePtr> find_default_output_device() { return default_output_device(); }
  // A number that moves whenever the inputs or the default input may have
  // changed (a device came or went or was renamed, the default moved, the
  // server was lost or regained, a request failed). nullopt while the layer
  // cannot watch for such changes: callers then list every time.
  virtual std::optional<std::uint64_t> device_generation() const { return std::nullopt; }
};
using HostPtr = std::shared_ptr<Host>;

// The layer of this desktop; defined by the adapter linked into the program
// (or by the test support library).
HostPtr make_default_host();

}  // namespace quorvel::audio::device
