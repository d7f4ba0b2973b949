#pragma once

// The audio device layer over a PulseAudio server (PipeWire's PulseAudio
// service included). Inputs are the server's sources without the monitors
// of its outputs; a device's name is its description, as the desktop's
// sound settings show it.

#include "audio/device.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::audio::pulse {

struct Options {
  // The server to reach ("unix:/path/native"); the library's own default
  // when empty.
  std::optional<std::string> server;
  // How long connecting and each request to the server may take.
  std::chrono::milliseconds request_limit{3000};
  // A started recording that gets no audio for this long has a server that
  // stopped answering: far past the stream's own latency of some
  // milliseconds, and past what a busy machine delays a delivery by.
  std::chrono::milliseconds stall_limit{2000};
};

device::HostPtr make_host(Options options = {});

// How many requests a host made here has sent its server (0 for any other
// layer): tests tell an answer kept from an earlier listing by it.
std::uint64_t requests_sent(const device::Host& host);

}  // namespace quorvel::audio::pulse
