// The crash record as the next start reads it, and the fatal event it
// becomes.

#include "shell/crash_internal.hpp"

#include <fmt/format.h>

#include <charconv>
#include <set>

namespace quorvel::crash_reporting {

namespace {

// Reads the text of a crash record into a CrashRecord and turns a CrashRecord into the JSON of a
// fatal event. parse_crash_record checks the size and the magic first line, then takes "key=value"
// lines one at a time; the first line that fails its check rejects the whole record. crash_event
// starts from Client::base_event and adds the exception, stack, tags, images and thread, leaving
// out the parts the record lacks. No state is kept between calls.
bool plain_token(std::string_view text) {
  return !text.empty() && text.size() < 128 &&
         std::ranges::all_of(text, [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

// The whole text as a number of that type, or nothing.
template <typename Number>
std::optional<Number> whole_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so comparing the end refuses "12x",
  // while an overflowing number comes back through the error code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Takes the digits alone: the callers strip "0x" first, because from_chars would read only the 0
// and stop at the x. A value that does not fit in 64 bits is refused.
std::optional<std::uint64_t> whole_hex(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty text passes, so a caller that needs a certain length has to check it separately.
bool lower_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "0x<address> 0x<size> <build ID or -> <name>"
std::optional<CrashRecord::Image> parse_image(std::string_view line) {
  std::array<std::string_view, 3> fields;
  // Takes three fields off the front and leaves the rest as the name, so a name may hold spaces:
  // "0x1000 0x200 - /opt/my app" ends with "/opt/my app".
  for (auto& field : fields) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    field = line.substr(0, space);
    line.remove_prefix(space + 1);
  }
  if (!fields[0].starts_with("0x") || !fields[1].starts_with("0x")) return std::nullopt;
  auto addr = whole_hex(fields[0].substr(2));
  auto size = whole_hex(fields[1].substr(2));
  // Two digits make a byte, hence the even length, and 40 digits are the 20 bytes that a char[41]
  // build ID can hold. A "-" stands for no build ID and is stored as an empty string.
  bool plain_id =
      fields[2] == "-" || (fields[2].size() <= 40 && fields[2].size() % 2 == 0 && lower_hex(fields[2]));
  if (!addr || !size || !plain_id || line.empty()) return std::nullopt;
  return CrashRecord::Image{*addr, *size, fields[2] == "-" ? "" : std::string(fields[2]), std::string(line)};
}

}  // namespace

// ---- the event a record becomes ----------------------------------------------

// The service's debug identifier of an ELF image: the first 16 bytes of the
// build ID as a little-endian GUID.
std::string debug_id_of(std::string_view build_id) {
  // A build ID shorter than 16 bytes leaves the remaining bytes zero and a longer one is cut. The
  // digit conversion below works for lower-case hex only, which parse_image has already checked
  // for records from disk.
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < 16 && 2 * i + 1 < build_id.size(); ++i) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    bytes[i] = static_cast<unsigned char>(digit(build_id[2 * i]) << 4 | digit(build_id[2 * i + 1]));
  }
  // A GUID's first three fields, of 4, 2 and 2 bytes, are stored little-endian, so each is
  // reversed by itself: 0102030405060708 becomes 04030201-0605-0807. The last eight bytes keep
  // their order.
  std::reverse(bytes.begin(), bytes.begin() + 4);
  std::reverse(bytes.begin() + 4, bytes.begin() + 6);
  std::reverse(bytes.begin() + 6, bytes.begin() + 8);
  std::string hex = hex_of(bytes, 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string hex_address(std::uint64_t address) {
  return fmt::format("{:#x}", address);
}

// Innermost frame first, as captured.
Json stacktrace_json(const std::vector<std::uint64_t>& frames) {
  Json list = Json::array();
  // Walks backwards because the event wants the oldest call first: captured frames {A, B}, with A
  // innermost, go out as B, A.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    list.push_back({{"instruction_addr", hex_address(*it)}});
  return {{"frames", std::move(list)}};
}

// Shared by crash records and by reports from the running process, so an image looks the same in
// both.
Json image_json(const CrashRecord::Image& image) {
  return {{"type", "elf"},
          {"code_file", image.name},
          {"image_addr", hex_address(image.addr)},
          {"image_size", image.size},
          {"code_id", image.build_id},
          {"debug_id", debug_id_of(image.build_id)}};
}

Json crash_event(Client& client, const CrashRecord& record) {
  // A record without a time is dated with the moment the event is built.
  Json event =
      client.base_event(record.event_id, record.time > 0 ? static_cast<double>(record.time) : now_seconds());
  event["level"] = "fatal";
  // The record may come from an earlier release than the one now sending it, so its own release
  // wins over the one from base_event.
  if (!record.release.empty()) event["release"] = record.release;
  Json exception;
  if (record.kind == "signal") {
    Json signal = {{"number", record.signal}, {"name", record.signal_name}};
    if (record.code) signal["code"] = *record.code;
    std::string value = fmt::format("Fatal signal {} ({})", record.signal, record.signal_name);
    Json data = Json::object();
    // Tested before the code, since a signal sent by a process is not a fault whatever its code
    // says. The parser refuses process ids of zero or less, so 0 can only mean that no sender was
    // recorded.
    if (record.sender_pid != 0) {
      // Sent by someone else: the stack shows where this process happened to be.
      value = fmt::format("Signal {} ({}) sent by process {}", record.signal, record.signal_name,
                          record.sender_pid);
      data = {{"fault", false}, {"sender_pid", record.sender_pid}};
    } else if (record.code) {
      // On Linux a positive signal code comes from the kernel and a code of zero or less from a
      // program: SIGSEGV with code 1 is a fault, one with code -6 is not.
      data = {{"fault", *record.code > 0}};
    }
    // A recorded message replaces either text built above, but the sender and fault data are still
    // attached.
    if (!record.message.empty()) value = record.message;
    exception = {
        {"type", record.signal_name},
        {"value", value},
        {"mechanism",
         {{"type", "signalhandler"}, {"handled", false}, {"meta", {{"signal", std::move(signal)}}}}}};
    if (!data.empty()) exception["mechanism"]["data"] = std::move(data);
  } else {
    // The choice rests on the type, not the kind: any record without a type is reported as a plain
    // std::terminate.
    exception = {{"type", record.type.empty() ? "std::terminate" : record.type},
                 {"value", record.type.empty() ? "std::terminate was called" : "Uncaught exception"},
                 {"mechanism", {{"type", "terminate"}, {"handled", false}}}};
  }
  if (!record.frames.empty()) exception["stacktrace"] = stacktrace_json(record.frames);
  event["exception"] = {{"values", Json::array({exception})}};
  if (!record.tags.empty()) event["tags"] = record.tags;
  if (!record.images.empty()) {
    Json images = Json::array();
    for (const auto& image : record.images) images.push_back(image_json(image));
    event["debug_meta"] = {{"images", std::move(images)}};
  }
  if (!record.thread.empty()) {
    Json thread = {{"name", record.thread}, {"crashed", true}, {"current", true}};
    event["threads"] = {{"values", Json::array({thread})}};
  }
  return event;
}

Result<CrashRecord> parse_crash_record(std::string_view text) {
  if (text.size() > MAX_CRASH_RECORD_BYTES)
    return fail(fmt::format("larger than {} bytes", MAX_CRASH_RECORD_BYTES));
  auto first = text.find('\n');
  if (first == std::string_view::npos || text.substr(0, first) != CRASH_RECORD_MAGIC)
    return fail("not a crash record");
  text.remove_prefix(first + 1);
  // Each line ends in a newline, so a record that stops in mid-line is noticed here. The loop
  // below relies on this: its search for a newline cannot fail.
  if (!text.empty() && text.back() != '\n') return fail("the record was cut short");
  CrashRecord record;
  std::set<std::string_view> seen;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // Splits at the first equals sign only, so "message=a=b" keeps the value "a=b".
    auto equals = line.find('=');
    if (equals == std::string_view::npos) return fail("a line without a value");
    std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    // The keys that may repeat (frame, image, tag, attempt) are handled first and skip the
    // duplicate check further down.
    if (key == "frame") {
      if (record.frames.size() >= MAX_FRAMES) return fail("too many frames");
      auto address = value.starts_with("0x") ? whole_hex(value.substr(2)) : std::nullopt;
      if (!address) return fail("a frame that is not an address");
      record.frames.push_back(*address);
      continue;
    }
    if (key == "image") {
      if (record.images.size() >= MAX_FRAMES) return fail("too many images");
      auto image = parse_image(value);
      if (!image) return fail("an image line that is not address, size, build ID and name");
      record.images.push_back(std::move(*image));
      continue;
    }
    if (key == "tag") {
      // A leading space would mean an empty name. The value may itself hold spaces or be empty,
      // and when a name comes twice the later value stays.
      auto space = value.find(' ');
      if (space == 0 || space == std::string_view::npos || !plain_token(value.substr(0, space)))
        return fail("a tag that is not a name and a value");
      record.tags[std::string(value.substr(0, space))] = value.substr(space + 1);
      continue;
    }
    if (key == "attempt") {
      auto secs = whole_number<std::int64_t>(value);
      if (!secs || *secs <= 0) return fail("an attempt that is not a positive whole number");
      record.attempts.push_back(*secs);
      continue;
    }
    // The set holds views into the caller's text, which outlives this call. Unknown keys are
    // entered as well, so even one of those may appear only once.
    if (!seen.insert(key).second) return fail(fmt::format("`{}` twice", key));
    if (key == "release") {
      if (!plain_token(value)) return fail("a release that is not a plain name");
      record.release = value;
    } else if (key == "event_id") {
      if (value.size() != 32 || !lower_hex(value))
        return fail("an event id that is not 32 hexadecimal digits");
      record.event_id = value;
    } else if (key == "time") {
      auto secs = whole_number<std::int64_t>(value);
      if (!secs || *secs <= 0) return fail("a time that is not a positive whole number");
      record.time = *secs;
    } else if (key == "kind") {
      if (value != "signal" && value != "exception" && value != "terminate") return fail("an unknown kind");
      record.kind = value;
    } else if (key == "signal") {
      auto number = whole_number<int>(value);
      if (!number || *number <= 0 || *number > 64) return fail("a signal that is not a signal number");
      record.signal = *number;
    } else if (key == "signal_name") {
      if (!plain_token(value)) return fail("a signal name that is not a plain name");
      record.signal_name = value;
    } else if (key == "code") {
      // No range check, unlike the signal number: zero and negative codes are valid and
      // crash_event tells them apart.
      auto code = whole_number<int>(value);
      if (!code) return fail("a signal code that is not a whole number");
      record.code = *code;
    } else if (key == "sender_pid") {
      auto pid = whole_number<int>(value);
      if (!pid || *pid <= 0) return fail("a sender that is not a process id");
      record.sender_pid = *pid;
    } else if (key == "message") {
      record.message = value;
    } else if (key == "type") {
      record.type = value;
    } else if (key == "thread") {
      record.thread = value;
    }
    // Keys of newer releases are skipped.
  }
  // Checked after the loop because the keys may come in any order. A written signal number is at
  // least 1, so 0 here means the line was absent.
  if (record.kind.empty()) return fail("no kind");
  if (record.kind == "signal" && (record.signal == 0 || record.signal_name.empty()))
    return fail("a signal crash without its signal");
  return record;
}

}  // namespace quorvel::crash_reporting
