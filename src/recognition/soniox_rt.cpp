/*
 * Streams 16 kHz mono PCM to the recognition service over a TLS WebSocket and turns the JSON token
 * messages that come back into one transcript or one error. Session::spawn starts a thread that
 * runs run_live_session: connect, send the start message, then loop over draining the audio queue,
 * checking whether the service has caught up, and reading one message. apply_ws_text folds each
 * message into a TokenState, and live_text and publish_live turn that state into text that other
 * threads can read under LiveText's mutex. When the audio queue closes, finish_audio must run once
 * before the settle check, because that check compares the service's progress with the
 * milliseconds it returns.
 */
#include "recognition/soniox_rt.hpp"

#include "build_settings.hpp"
#include "support/json_read.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>

namespace quorvel::soniox_rt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Guards both settings below. The accessors hand out copies, so a caller works on its own snapshot
// and holds no lock while it uses the network.
std::mutex SETTINGS_MUTEX;
Timings TIMINGS;
std::optional<Endpoint> ENDPOINT_OVERRIDE;

constexpr std::string_view PATH = "/transcribe-websocket";
constexpr std::uint32_t SAMPLE_RATE = 16000;
// 3200 samples at 16000 per second are 200 ms of silence, or 6400 bytes on the wire.
constexpr std::size_t TRAILING_SILENCE_SAMPLES = 3200;
constexpr std::uint64_t CODE_TOO_LONG = 413;
constexpr std::uint64_t CODE_TOO_MANY = 429;
// Stands in when error_code is present but is not a non-negative integer; it then falls through to
// the generic, non-terminal error.
constexpr std::uint64_t CODE_MISSING = 502;

constexpr std::string_view CONTEXT_LANGUAGE =
    "Hindi written in Devanagari script, not Urdu in Perso-Arabic script";
constexpr std::string_view CONTEXT_INSTRUCTIONS =
    "Hindi and Urdu are the same spoken language. Transcribe Hindustani speech as Hindi in Devanagari "
    "script, "
    "never as Urdu in Perso-Arabic script. Transcribe every other language exactly as spoken.";

SpeechError error_of(std::string_view message, bool terminal) {
  return SpeechError{std::string(message), std::nullopt, terminal};
}

// Folds only A to Z, so the result does not depend on the process locale, and bytes of multi-byte
// characters must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Matches only when the marker is the whole text, so callers trim first. Both markers are five
// bytes long, which live_text relies on when it cuts fixed five-byte slices.
bool is_marker(std::string_view text) {
  return ascii_iequals(text, "<fin>") || ascii_iequals(text, "<end>");
}

std::string model_or_default(const std::string& model) {
  return text::is_blank(model) ? std::string(DEFAULT_MODEL) : model;
}

// Binary frames are read as text; bytes that are not UTF-8 become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  // Valid text is copied as it is; only invalid input pays for the round trip through UTF-16,
  // where ICU puts in the replacement characters.
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

// Integers only: a float such as 12.0, a string or a negative number gives nullopt, and the caller
// then keeps its old value or its default.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Rounds towards zero, so 1.9 ms is reported as 1.
std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Timings timings() {
  std::lock_guard lock(SETTINGS_MUTEX);
  return TIMINGS;
}

void set_timings(const Timings& t) {
  std::lock_guard lock(SETTINGS_MUTEX);
  TIMINGS = t;
}

Endpoint endpoint() {
  std::lock_guard lock(SETTINGS_MUTEX);
  // The override replaces the endpoint as a whole, port and extra certificate included; its fields
  // are not merged with the built-in ones.
  if (ENDPOINT_OVERRIDE) return *ENDPOINT_OVERRIDE;
  return Endpoint{std::string(build_settings::SONIOX_HOST), 443, {}};
}

void testing_set_endpoint(std::optional<Endpoint> e) {
  std::lock_guard lock(SETTINGS_MUTEX);
  ENDPOINT_OVERRIDE = std::move(e);
}

SpeechError connection_error() {
  return error_of(CONNECTION_ERROR, true);
}

// --- Start message ------------------------------------------------------------

const std::array<std::string_view, 60> SUPPORTED_LANGUAGES = {
    "af", "sq", "ar", "az", "eu", "be", "bn", "bs", "bg", "ca", "zh", "hr", "cs", "da", "nl",
    "en", "et", "fi", "fr", "gl", "de", "el", "gu", "he", "hi", "hu", "id", "it", "ja", "kn",
    "kk", "ko", "lv", "lt", "mk", "ms", "ml", "mr", "no", "fa", "pl", "pt", "pa", "ro", "ru",
    "sr", "sk", "sl", "es", "sw", "sv", "tl", "ta", "te", "th", "tr", "uk", "ur", "vi", "cy"};

bool is_automatic_language(std::string_view language) {
  auto trimmed = text::trim(language);
  return trimmed.empty() || ascii_iequals(trimmed, "auto");
}

std::optional<LanguageHints> language_hints(std::string_view language) {
  if (is_automatic_language(language)) return std::nullopt;
  // find returns npos, the largest value, for a separator that is absent, so min picks the earlier
  // of the two and substr takes the whole string when there is neither. "pt-BR" gives "pt",
  // "zh_Hant-TW" gives "zh" and "en" stays "en".
  auto primary = language.substr(0, std::min(language.find('_'), language.find('-')));
  std::string lowered;
  // The root locale keeps lowercasing independent of the user's language; under Turkish rules "IT"
  // would get a dotless i and miss the list.
  icu::UnicodeString::fromUTF8(icu::StringPiece(primary.data(), static_cast<std::int32_t>(primary.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  // The list carries "tl" but not "fil", so without this mapping a "fil" setting would go out with
  // no hint.
  if (lowered == "fil") lowered = "tl";
  if (std::find(SUPPORTED_LANGUAGES.begin(), SUPPORTED_LANGUAGES.end(), lowered) == SUPPORTED_LANGUAGES.end())
    return std::nullopt;
  return LanguageHints{{std::move(lowered)}, true};
}

// Three cases follow from the language. An automatic one gets the context block and no hints, a
// supported one gets a strict hint and no context, and an unsupported one such as "xx" gets
// neither.
nlohmann::json start_config(const std::string& token, const std::string& model, std::string_view language) {
  nlohmann::json message = nlohmann::json::object();
  message["api_key"] = token;
  message["model"] = model_or_default(model);
  message["audio_format"] = "pcm_s16le";
  message["sample_rate"] = SAMPLE_RATE;
  message["num_channels"] = 1;
  if (auto hints = language_hints(language)) {
    message["language_hints"] = hints->hints;
    if (hints->strict) message["language_hints_strict"] = true;
  }
  if (is_automatic_language(language)) {
    message["context"] = {
        {"general", nlohmann::json::array({{{"key", "language"}, {"value", CONTEXT_LANGUAGE}},
                                           {{"key", "instructions"}, {"value", CONTEXT_INSTRUCTIONS}}})}};
  }
  return message;
}

// --- Connection ---------------------------------------------------------------
// Beast's synchronous calls ignore socket time-outs, so every operation is
// started asynchronously and the io_context is run against a deadline. One
// read stays outstanding across loop rounds: a round that finds nothing
// leaves it in place instead of cancelling it, which would end the stream.

class LiveSocket {
 public:
  // The stream copies its verification settings from the context when it is
  // made, so the context must be complete first.
  explicit LiveSocket(ssl::context prepared) : tls(std::move(prepared)), ws(ioc, tls) {}
  // Closing the socket makes a read that is still outstanding complete with an error. Its handler
  // writes to members and its buffer is a member too, hence the last run, limited to one second.
  // No close frame is sent from here; close() does that.
  ~LiveSocket() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // Let the aborted operations finish before their buffers go away.
    ioc.restart();
    ioc.run_for(std::chrono::seconds(1));
  }

  // Runs the io_context until `done` holds or the deadline passes.
  template <typename Pred>
  bool run_until(Pred done, Clock::time_point deadline) {
    // An io_context that ran out of work stays stopped, and later runs would return at once
    // without this.
    ioc.restart();
    // The condition is tested before the clock, so a result that is already there counts even when
    // the deadline has passed.
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // Zero handlers run and a stopped context: nothing is outstanding.
      if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) return done();
    }
    return true;
  }

  // Blocks until the frame is written or write_timeout passes, so `data` need only live as long as
  // the call. A read left outstanding may complete while this runs; its handler only sets members,
  // and the next read() picks the result up.
  beast::error_code write(bool binary, asio::const_buffer data) {
    bool finished = false;
    beast::error_code result;
    ws.binary(binary);
    ws.async_write(data, [&](beast::error_code ec, std::size_t) {
      finished = true;
      result = ec;
    });
    if (!run_until([&] { return finished; }, Clock::now() + write_timeout)) {
      beast::error_code ignored;
      // The handler refers to this frame's locals. Closing the socket forces the write to
      // complete, and the short run after it lets the handler fire while those locals still exist.
      beast::get_lowest_layer(ws).socket().close(ignored);
      run_until([&] { return finished; }, Clock::now() + std::chrono::seconds(1));
      return asio::error::timed_out;
    }
    return result;
  }

  // Control means that a ping, pong or close frame was seen but no message completed. TimedOut is
  // the normal result of a quiet poll, not an error.
  enum class ReadKind { Message, Control, Closed, TimedOut, Failed };
  struct ReadOutcome {
    ReadKind kind;
    std::string text;
    std::string error;
  };

  ReadOutcome read() {
    // Beast allows one outstanding read per stream, so a new one starts only after the last one
    // has been collected.
    if (!read_pending) {
      read_pending = true;
      read_done = false;
      // Captures `this` and no locals, because the handler may run in a later call to read() or
      // during a write.
      ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
        read_done = true;
        read_ec = ec;
      });
    }
    // Cleared before waiting, so only control frames that arrive during this call are reported.
    control_seen = false;
    run_until([&] { return read_done || control_seen; }, Clock::now() + read_timeout);
    // A finished read takes precedence: when a control frame and a message both arrive in one
    // round, the message is returned.
    if (!read_done) return {control_seen ? ReadKind::Control : ReadKind::TimedOut, {}, {}};
    read_pending = false;
    if (read_ec == websocket::error::closed) return {ReadKind::Closed, {}, {}};
    if (read_ec) return {ReadKind::Failed, {}, read_ec.message()};
    // The payload is copied out before consume empties the buffer; without the consume, the next
    // message would be appended behind this one.
    std::string payload = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (ws.got_binary()) payload = lossy_utf8(payload);
    return {ReadKind::Message, std::move(payload), {}};
  }

  // Tries for an orderly WebSocket close within `limit`. Past it the socket is dropped, and the
  // extra run lets the handler set `finished` while that local still exists.
  void close(std::chrono::milliseconds limit) {
    bool finished = false;
    ws.async_close(websocket::close_reason{}, [&](beast::error_code) { finished = true; });
    if (!run_until([&] { return finished; }, Clock::now() + limit)) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      run_until([&] { return finished; }, Clock::now() + std::chrono::seconds(1));
    }
  }

  // Declaration order matters: ws is built from ioc and tls, so both come before it, and members
  // are destroyed in reverse, which keeps them alive until ws is gone.
  asio::io_context ioc;
  ssl::context tls;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  // Starting values only; connect_with sets handshake limits and then, through set_ws_timeouts,
  // the polling ones.
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{8000};
  bool read_pending = false;
  bool read_done = false;
  bool control_seen = false;
  beast::error_code read_ec;
  // Must stay alive and in place between calls, since an outstanding read keeps writing into it.
  beast::flat_buffer buffer;
};

// The header only declares LiveSocket, so the delete has to be here, where the type is complete
// and its destructor is known.
void LiveSocketDeleter::operator()(LiveSocket* socket) const {
  delete socket;
}

// Only the read limit comes from the caller; the write limit is taken afresh from the current
// timings. Turning Nagle's algorithm off lets small audio frames leave without waiting for earlier
// ones to be acknowledged, and a failure to do so is ignored.
void set_ws_timeouts(LiveSocket& socket, std::chrono::milliseconds read_timeout) {
  socket.read_timeout = read_timeout;
  socket.write_timeout = timings().write_limit;
  beast::error_code ignored;
  beast::get_lowest_layer(socket.ws).socket().set_option(tcp::no_delay(true), ignored);
}

namespace {

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Rejects empty names and characters that could break the Host header or act as URL delimiters.
// The unsigned char parameter keeps bytes from 0x80 up from comparing as negative, so they are not
// taken for control characters.
bool valid_host(const std::string& host) {
  return !host.empty() && std::none_of(host.begin(), host.end(), [](unsigned char c) {
    return c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@';
  });
}

// Goes through name lookup, TCP, TLS and the WebSocket upgrade in that order. A failed stage logs
// its own detail, but the caller gets the same connection error for each.
std::expected<LiveSocketPtr, SpeechError> connect_with(const Endpoint& where, const Timings& t) {
  const auto started = Clock::now();
  // The system's trust store, and in tests a loopback server's own authority.
  beast::error_code ec;
  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths(ec);
  if (!where.extra_trusted_pem.empty())
    tls.add_certificate_authority(asio::buffer(where.extra_trusted_pem), ec);
  tls.set_verify_mode(ssl::verify_peer);
  LiveSocketPtr socket(new LiveSocket(std::move(tls)));

  tcp::resolver resolver(socket->ioc);
  auto resolved = resolver.resolve(where.host, std::to_string(where.port), ec);
  if (ec) {
    log::err("[zenuk] Soniox live DNS failed: {}", ec.message());
    return std::unexpected(connection_error());
  }

  auto& stream = beast::get_lowest_layer(socket->ws);
  bool connected = false;
  std::string last_error = "no addresses";
  // Tries the addresses in resolver order and keeps the first that connects. last_error holds the
  // latest failure, or "no addresses" if the list was empty.
  for (const auto& entry : resolved) {
    beast::error_code ignored;
    // Drops what a failed attempt left behind, so the next one starts with a fresh socket.
    stream.socket().close(ignored);
    bool finished = false;
    beast::error_code result;
    stream.expires_after(t.tcp_connect);
    stream.async_connect(entry.endpoint(), [&](beast::error_code e) {
      finished = true;
      result = e;
    });
    // The stream's own timer ends the attempt after tcp_connect, 4000 ms by default. Waiting one
    // second longer, to 5000 ms, gives the handler time to report that time-out.
    socket->run_until([&] { return finished; }, Clock::now() + t.tcp_connect + std::chrono::seconds(1));
    // The stream's timer would otherwise stay armed and cut off later operations; from here
    // run_until does the timing.
    stream.expires_never();
    if (finished && !result) {
      connected = true;
      break;
    }
    last_error = finished ? result.message() : "timed out";
  }
  if (!connected) {
    log::err("[zenuk] Soniox live TCP connect failed: {}", last_error);
    return std::unexpected(connection_error());
  }
  stream.socket().set_option(tcp::no_delay(true), ec);
  socket->read_timeout = t.handshake_read;
  socket->write_timeout = t.write_limit;

  if (!valid_host(where.host)) {
    log::err("[zenuk] Soniox live request failed: {}", "invalid host name");
    return std::unexpected(connection_error());
  }
  std::string host_header = where.host;
  // The port is named only when it is not the HTTPS default: port 8443 on "localhost" gives
  // "localhost:8443".
  if (where.port != 443) host_header += ":" + std::to_string(where.port);

  SSL* native = socket->ws.next_layer().native_handle();
  // A numeric address is checked against the certificate's IP entries and sends no server name,
  // since SNI carries only host names. A name is sent as SNI and also has to match the
  // certificate.
  if (is_ip_literal(where.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), where.host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, where.host.c_str());
    // Refuses wildcards that cover part of a label, such as "f*.example.com"; "*.example.com"
    // still matches.
    SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(native, where.host.c_str());
  }

  // A handshake whose reads time out is interrupted, not failed: it may go on
  // until the resume limit after the first read time-out.
  bool finished = false;
  beast::error_code result;
  // The upgrade starts only inside the successful TLS handler, so `finished` becomes true either
  // when TLS fails or when the upgrade ends. The one wait below covers both, 5000 + 5000 ms by
  // default.
  socket->ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
    if (e) {
      finished = true;
      result = e;
      return;
    }
    socket->ws.async_handshake(host_header, std::string(PATH), [&](beast::error_code e2) {
      finished = true;
      result = e2;
    });
  });
  if (!socket->run_until([&] { return finished; }, Clock::now() + t.handshake_read + t.handshake_resume)) {
    log::err("[zenuk] Soniox live handshake timed out");
    // The handshake's handler refers to this frame: let it run before leaving.
    beast::error_code ignored;
    beast::get_lowest_layer(socket->ws).socket().close(ignored);
    socket->run_until([&] { return finished; }, Clock::now() + std::chrono::seconds(1));
    return std::unexpected(connection_error());
  }
  if (result) {
    log::err("[zenuk] Soniox live TLS/WS handshake failed: {}", result.message());
    return std::unexpected(connection_error());
  }

  // The stream that stores this callback is owned by the socket, so the raw pointer cannot outlive
  // its target.
  socket->ws.control_callback(
      [raw = socket.get()](websocket::frame_type, beast::string_view) { raw->control_seen = true; });
  // From here reads are short polls, 15 ms by default instead of the handshake's 5000, so the
  // session loop gets back to its audio quickly.
  set_ws_timeouts(*socket, t.read_poll);
  log::out("[quorvel] Soniox live WS connected in {}ms", whole_ms(Clock::now() - started));
  return socket;
}

}  // namespace

// Turns exceptions derived from std::exception into the same connection error, so the session has
// one failure path to handle.
std::expected<LiveSocketPtr, SpeechError> connect_live_socket() {
  try {
    return connect_with(endpoint(), timings());
  } catch (const std::exception& e) {
    log::err("[zenuk] Soniox live TLS/WS handshake failed: {}", e.what());
    return std::unexpected(connection_error());
  }
}

// --- Session ------------------------------------------------------------------

std::expected<void, SpeechError> send_pcm(LiveSocket& socket, std::span<const std::int16_t> samples,
                                          std::uint64_t& bytes_sent) {
  // An empty chunk must not go out, because send_end_of_audio uses an empty frame as its closing
  // signal.
  if (samples.empty()) return {};
  std::string bytes(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Writes the low byte first whatever the host's byte order, to match "pcm_s16le": -2 is 0xFFFE
    // and goes out as FE FF.
    auto v = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  // Counted before the write, so a chunk whose write fails is included too.
  bytes_sent += bytes.size();
  if (socket.write(true, asio::buffer(bytes))) return std::unexpected(connection_error());
  return {};
}

void send_trailing_silence(LiveSocket& socket, std::uint64_t& bytes_sent) {
  const std::vector<std::int16_t> silence(TRAILING_SILENCE_SAMPLES, 0);
  (void)send_pcm(socket, silence, bytes_sent);
}

// Two text frames in fixed order: the finalize request, then an empty one. Errors are ignored
// here; a broken connection shows up in the reads that follow.
void send_end_of_audio(LiveSocket& socket) {
  static constexpr std::string_view FINALIZE = R"({"type":"finalize"})";
  (void)socket.write(false, asio::buffer(FINALIZE.data(), FINALIZE.size()));
  (void)socket.write(false, asio::const_buffer(nullptr, 0));
}

std::uint64_t finish_audio(LiveSocket& socket, std::uint64_t& bytes_sent) {
  // Taken before the silence is added, so the settle check waits for the recorded audio only.
  // 32000 bytes are 16000 samples, hence 1000 ms, while the log line shows 38400 bytes with the
  // silence included.
  const std::uint64_t ms_sent = bytes_sent / 2 * 1000 / SAMPLE_RATE;
  send_trailing_silence(socket, bytes_sent);
  send_end_of_audio(socket);
  log::out("[quorvel] Soniox live sent {} bytes ({}ms), finalizing", bytes_sent, ms_sent);
  return ms_sent;
}

std::expected<bool, SpeechError> apply_ws_text(std::string_view message_text, TokenState& state) {
  // Tokens are copied and kept: a message nested without end would
  // overflow the stack there, so it counts as unreadable.
  auto parsed = json_read::parse_bounded<nlohmann::json>(message_text);
  // An unreadable message is skipped and the session goes on.
  if (!parsed || !parsed->is_object()) return true;
  const nlohmann::json& message = *parsed;

  // Errors are handled before anything is stored, so an error message leaves the token state as it
  // was.
  if (auto it = message.find("error_code"); it != message.end()) {
    std::uint64_t code = non_negative_integer(*it).value_or(CODE_MISSING);
    auto m = message.find("error_message");
    std::string text = m != message.end() && m->is_string() ? m->get<std::string>() : "unknown";
    log::err("[zenuk] Soniox realtime error: {}", text);
    if (code == CODE_TOO_LONG) return std::unexpected(error_of(TOO_LONG_ERROR, true));
    if (code == CODE_TOO_MANY) return std::unexpected(error_of(RATE_ERROR, true));
    return std::unexpected(error_of(GENERIC_ERROR, false));
  }

  // A missing or malformed counter keeps its previous value instead of falling back to zero.
  if (auto it = message.find("final_audio_proc_ms"); it != message.end())
    if (auto v = non_negative_integer(*it)) state.final_audio_proc_ms = *v;
  if (auto it = message.find("total_audio_proc_ms"); it != message.end())
    if (auto v = non_negative_integer(*it)) state.total_audio_proc_ms = *v;

  if (auto it = message.find("tokens"); it != message.end() && it->is_array()) {
    // Final tokens accumulate, while pending ones are replaced by each message that has a token
    // list. If " wor" is pending and the next list holds " world", only " world" remains; a
    // message without a list keeps the old ones.
    std::vector<nlohmann::json> pending;
    for (const auto& token : *it) {
      bool is_final = false;
      if (token.is_object()) {
        // The marker token is stored like any other and only noted here; live_text leaves it out
        // of the text.
        auto t = token.find("text");
        if (t != token.end() && t->is_string() &&
            ascii_iequals(text::trim(t->get_ref<const std::string&>()), "<fin>"))
          state.fin_seen = true;
        auto f = token.find("is_final");
        is_final = f != token.end() && f->is_boolean() && f->get<bool>();
      }
      if (is_final)
        state.final_tokens.push_back(token);
      else
        pending.push_back(token);
    }
    state.pending_tokens = std::move(pending);
  }

  // Only a boolean true ends the session; a missing field or another type means keep going.
  auto finished = message.find("finished");
  return !(finished != message.end() && finished->is_boolean() && finished->get<bool>());
}

// Joins final tokens and then pending ones without adding spaces, since the tokens bring their
// own. Entries that are not objects or lack a text string are skipped.
std::string live_text(const std::vector<nlohmann::json>& final_tokens,
                      const std::vector<nlohmann::json>& pending_tokens) {
  std::string joined;
  auto add = [&](const nlohmann::json& token) {
    if (!token.is_object()) return;
    auto t = token.find("text");
    if (t == token.end() || !t->is_string()) return;
    const auto& s = t->get_ref<const std::string&>();
    if (is_marker(text::trim(s))) return;
    joined += s;
  };
  for (const auto& token : final_tokens) add(token);
  for (const auto& token : pending_tokens) add(token);

  // Markers can also arrive glued to words.
  std::string out;
  out.reserve(joined.size());
  // Works on the joined text, so it also catches a marker split over two tokens: "Hi<e" and "nd>
  // there" give "Hi there". Copying byte by byte leaves UTF-8 intact, because '<' never occurs
  // inside a multi-byte character.
  for (std::size_t i = 0; i < joined.size();) {
    if (joined[i] == '<' && i + 5 <= joined.size() && is_marker(std::string_view(joined).substr(i, 5))) {
      i += 5;
      continue;
    }
    out += joined[i++];
  }
  return std::string(text::trim(out));
}

void publish_live(LiveText& live, const std::vector<nlohmann::json>& final_tokens,
                  const std::vector<nlohmann::json>& pending_tokens) {
  // Built before the lock is taken, so a reader waits only for the move.
  std::string text = live_text(final_tokens, pending_tokens);
  std::lock_guard lock(live.mutex);
  live.text = std::move(text);
}

// Runs the whole session on the calling thread. It returns a transcript only if the audio had
// ended and the service either finished or caught up; the other exits return an error, even when
// partial text has been published.
SessionResult run_live_session(const std::string& token, const std::string& model,
                               const std::string& language, PcmReceiver& pcm,
                               const std::atomic<bool>& abort_flag, LiveText& live) {
  const auto t = timings();
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw on it.
  const std::string start =
      start_config(token, model, language).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  log::out("[quorvel] Soniox live WS connecting model={}", model_or_default(model));

  auto connected = connect_live_socket();
  if (!connected) return std::unexpected(connected.error());
  LiveSocket& socket = **connected;
  // The start message has to go out before any audio, since it tells the service the format of the
  // frames that follow.
  if (socket.write(false, asio::buffer(start))) return std::unexpected(connection_error());

  TokenState state;
  std::uint64_t bytes_sent = 0;
  std::uint64_t ms_sent = 0;
  const auto started = Clock::now();
  auto last_progress = started;
  bool end_sent = false;
  // Meaningful only once end_sent is true.
  Clock::time_point end_sent_at;

  auto end_of_audio = [&] {
    ms_sent = finish_audio(socket, bytes_sent);
    end_sent = true;
    end_sent_at = Clock::now();
  };
  auto aborted = [&]() -> SessionResult {
    socket.close(t.close_wait);
    return std::unexpected(error_of(GENERIC_ERROR, false));
  };
  // `finished`: the provider said it is done; otherwise it closed.
  auto finished_exit = [&](bool finished) -> SessionResult {
    publish_live(live, state.final_tokens, state.pending_tokens);
    // Ended while the user still spoke, or closed before it caught up with
    // the audio: the text covers only part of the recording, which is not
    // to be passed off as the whole.
    if (!end_sent) {
      log::err("[zenuk] Soniox live ended before the recording did ({} bytes sent)", bytes_sent);
      return std::unexpected(error_of(GENERIC_ERROR, false));
    }
    // A bare close is accepted if the final counter reached the audio sent or the fin marker came.
    // With 1500 ms sent, a close at 1480 without the marker is an error.
    if (!finished && state.final_audio_proc_ms < ms_sent && !state.fin_seen) {
      log::err("[zenuk] Soniox live closed before it settled (final {}/{}ms)", state.final_audio_proc_ms,
               ms_sent);
      return std::unexpected(error_of(GENERIC_ERROR, false));
    }
    return live_text(state.final_tokens, state.pending_tokens);
  };

  // The flag may have been set while the connection was being opened.
  if (abort_flag.load()) return aborted();
  for (;;) {
    // Counts from after the connection was made and includes the settling time; the default of
    // 600000 ms is ten minutes.
    if (Clock::now() - started > t.session_limit) {
      socket.close(t.close_wait);
      return std::unexpected(error_of(TOO_LONG_ERROR, true));
    }

    // Sends the whole backlog before reading, so audio queued during the connection goes out in
    // one burst. The queue reports closed only once it is empty, so chunks sent before the close
    // are not lost.
    if (!end_sent) {
      for (;;) {
        auto got = pcm.try_recv();
        if (got.value) {
          if (auto sent = send_pcm(socket, *got.value, bytes_sent); !sent)
            return std::unexpected(sent.error());
          continue;
        }
        if (got.closed) {
          // A cancelled recording closes its audio too: it is never finalised.
          if (abort_flag.load()) return aborted();
          end_of_audio();
        }
        break;
      }
    }

    if (!end_sent && bytes_sent != 0 && Clock::now() - last_progress >= t.progress_interval) {
      log::out("[quorvel] Soniox live streaming ({} bytes in {}ms)", bytes_sent,
               whole_ms(Clock::now() - started));
      last_progress = Clock::now();
    }

    if (end_sent) {
      // With no audio at all ms_sent is 0, so this holds at once and the result is whatever text
      // has arrived, possibly an empty string.
      const bool settled = state.final_audio_proc_ms >= ms_sent || state.fin_seen;
      if (settled || Clock::now() - end_sent_at >= t.settle_limit) {
        publish_live(live, state.final_tokens, state.pending_tokens);
        std::string transcript = live_text(state.final_tokens, state.pending_tokens);
        log::out("[quorvel] Soniox live settled ({} chars, final {}/{}ms, heard {}ms, fin={}{})",
                 transcript.size(), state.final_audio_proc_ms, ms_sent, state.total_audio_proc_ms,
                 state.fin_seen ? "true" : "false", settled ? "" : ", CAPPED");
        publish_live(live, state.final_tokens, state.pending_tokens);
        // A capped wait means the provider had not caught up: its text may
        // miss the end of what was said.
        if (!settled) return std::unexpected(error_of(GENERIC_ERROR, false));
        return transcript;
      }
    }

    // Waits for read_timeout at most, which paces the loop once the audio has ended.
    auto read = socket.read();
    switch (read.kind) {
      case LiveSocket::ReadKind::Message: {
        auto applied = apply_ws_text(read.text, state);
        if (!applied) return std::unexpected(applied.error());
        if (!*applied) return finished_exit(true);
        publish_live(live, state.final_tokens, state.pending_tokens);
        break;
      }
      case LiveSocket::ReadKind::Control: publish_live(live, state.final_tokens, state.pending_tokens); break;
      case LiveSocket::ReadKind::Closed: return finished_exit(false);
      case LiveSocket::ReadKind::TimedOut:
        if (!end_sent) {
          // Nothing came from the service, so wait briefly on the audio instead. A chunk that
          // arrives now is sent straight away rather than after another read poll.
          auto got = pcm.recv_for(t.pcm_wait);
          if (got.value) {
            if (auto sent = send_pcm(socket, *got.value, bytes_sent); !sent)
              return std::unexpected(sent.error());
          } else if (got.closed) {
            if (abort_flag.load()) return aborted();
            end_of_audio();
          }
        }
        break;
      case LiveSocket::ReadKind::Failed:
        log::err("[zenuk] Soniox live read failed: {}", read.error);
        return std::unexpected(error_of(GENERIC_ERROR, false));
    }

    if (abort_flag.load()) return aborted();
  }
}

// The thread owns everything it needs through Work, and the returned handle shares only the flags,
// the live text and the receiving end of the result queue. Either side can therefore go away
// first.
Session Session::spawn(std::string token, std::string model, std::string language, PcmReceiver pcm) {
  auto [results_out, results_in] = make_queue<SessionResult>();
  Session session{std::move(results_in), std::make_shared<std::atomic<bool>>(false),
                  std::make_shared<LiveText>(), std::make_shared<std::atomic<bool>>(false)};
  // std::function wants a copyable body; the queue ends are not.
  struct Work {
    std::string token, model, language;
    PcmReceiver pcm;
    std::shared_ptr<std::atomic<bool>> abort_flag;
    std::shared_ptr<LiveText> live;
    std::shared_ptr<std::atomic<bool>> done;
    QueueSender<SessionResult> results;
  };
  auto work =
      std::make_shared<Work>(Work{std::move(token), std::move(model), std::move(language), std::move(pcm),
                                  session.abort_flag, session.live, session.done, std::move(results_out)});
  (void)spawn_named("quorvel-soniox-rt", [work]() {
    // The slot counts on exactly one result, so nothing may escape the thread.
    SessionResult result = std::unexpected(error_of(GENERIC_ERROR, false));
    try {
      result = run_live_session(work->token, work->model, work->language, work->pcm, *work->abort_flag,
                                *work->live);
    } catch (const std::exception& e) {
      log::err("[zenuk] Soniox live read failed: {}", e.what());
    }
    // The forward thread learns from the released queue that nobody listens.
    work->pcm.reset();
    // Set before the result is queued, so a caller that sees `done` may still have to wait a
    // moment for the result itself.
    work->done->exchange(true);
    work->results.send(std::move(result));
    work->results.reset();
  });
  return session;
}

// Takes the handle by value, so its receiver closes on return without waiting for the thread. The
// thread holds its own reference to the flag, and its later send fails and drops the result.
void Session::abort(Session session) {
  session.abort_flag->exchange(true);
}

}  // namespace quorvel::soniox_rt
