#pragma once

// The rules the Wayland client shares with the X11 clipboard code: which
// formats of a selection are worth giving back, how long an owner may take,
// how large a format may be, and which key types a keysym. Kept apart from
// the connection so that they read on their own.

#include "platform/platform.hpp"

#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform::linux_desktop::wayland_parts {

// Each format is asked for in turn and gets a short limit for its first
// bytes, so an owner that never answers costs that limit once; a picture
// gets longer (its owner encodes it only when asked), and a large format
// more time with every piece, up to the read's cap. One larger than its
// size limit is skipped, not copied.
constexpr auto FIRST_REPLY_LIMIT = std::chrono::milliseconds(500);
constexpr auto PICTURE_REPLY_LIMIT = std::chrono::milliseconds(5000);
constexpr auto PIECE_LIMIT = std::chrono::milliseconds(1000);
constexpr auto READ_CAP = std::chrono::seconds(30);
constexpr std::size_t TEXT_LIMIT = 32u << 20, IMAGE_LIMIT = 32u << 20, OTHER_LIMIT = 4u << 20;

// A file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool is_text_format(std::string_view name);

// Of the offered formats, the ones worth giving back: one text (the first
// of `text_order` offered: X11 owners name UTF-8 UTF8_STRING, Wayland
// clients by its MIME type), HTML, lists of files, one image (PNG when
// offered: an owner converts its picture into every format it lists, so
// only one is asked for). Only the text when `text_only`.
std::vector<std::string> chosen_formats(const std::vector<std::string>& offered,
                                        std::initializer_list<std::string_view> text_order, bool text_only);
// The size over which a format is skipped, not copied.
std::size_t format_size_limit(std::string_view format);
// How long an owner may take to send a format's first bytes.
std::chrono::milliseconds format_first_reply_limit(std::string_view format);

// One read of a selection: what it asks for and what came of it.
struct ReadRules {
  enum Wanted { TextOnly, Restorable };
  Wanted wanted = Restorable;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  ClipboardContents out;
  std::vector<std::string> skipped;

  // Of the offered formats, the ones worth giving back: one text, HTML,
  // lists of files, one image (PNG when offered).
  std::vector<std::string> chosen(const std::vector<std::string>& offered) const;
  // Logs what was skipped, naming the selection ("clipboard", "selection").
  void report(const char* which) const;

  static std::chrono::milliseconds first_reply_limit(std::string_view format);
  static std::size_t size_limit(std::string_view format);
};

// The formats to offer for these contents, each with the index of its
// item: text goes out under every text name, whichever one it came from.
std::vector<std::pair<std::string, std::size_t>> offered_formats(const ClipboardContents& contents);
// The item that answers a request for `format`.
std::optional<std::size_t> item_for_format(const ClipboardContents& contents, std::string_view format);
// Our own contents as a read of them gives them back.
ClipboardContents own_contents(const ClipboardContents& contents, ReadRules::Wanted wanted);

// Where a keysym is typed at its first level: the key (an XKB key code,
// evdev + 8) and the group, `preferred` first.
struct KeyPlace {
  xkb_keycode_t code = 0;
  xkb_layout_index_t group = 0;
};
std::optional<KeyPlace> key_for(xkb_keymap* keymap, xkb_keysym_t keysym, xkb_layout_index_t preferred);
// "Control_L", or the number in hex for a keysym without a name.
std::string keysym_name(std::uint32_t keysym);

}  // namespace quorvel::platform::linux_desktop::wayland_parts
