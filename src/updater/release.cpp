// The release manifest and the request for it.

#include "support/http_client.hpp"
#include "support/json_read.hpp"
#include "updater/updater.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace quorvel::updater {
namespace {

// Text handed out by curl has to go back through curl_free, so each such pointer is wrapped in a
// unique_ptr with this deleter.
struct CurlText {
  void operator()(char* text) const { curl_free(text); }
};
struct CurlUrl {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The address written out again after parsing, or the parser's message.
Result<std::string> parse_address(const std::string& text) {
  std::unique_ptr<CURLU, CurlUrl> url(curl_url());
  if (!url) return fail("out of memory");
  // With flags 0 curl neither guesses nor supplies a scheme, so text without one is refused here.
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return fail(fmt::format("{}: {}", curl_url_strerror(rc), text));
  char* raw = nullptr;
  if (auto rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  std::unique_ptr<char, CurlText> owned(raw);
  return std::string(raw);
}

// "1.2.0+5" becomes "1.2.0%2B5"; a bare plus is often read as a space in a query. The loop
// variable is unsigned so that bytes from 128 up compare as such and are encoded one by one.
std::string percent_encode_version(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 32 || c == 127 || c == '+' || c >= 128)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// The search goes on after the inserted text, so a value that contains the placeholder is not
// expanded again. from must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A date and time with offset in RFC 3339 form; the reason when it is not.
Status check_rfc3339(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) {
    return at + n <= s.size() &&
           std::ranges::all_of(s.substr(at, n), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Reads without a bounds check, so digits must have accepted the same range first.
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    std::from_chars(s.data() + at, s.data() + at + n, v);
    return v;
  };
  // Each size test stands before the index it guards; the order of these conditions keeps short
  // input from being read past its end.
  if (!digits(0, 4) || s.size() < 5 || s[4] != '-' || !digits(5, 2) || s.size() < 8 || s[7] != '-' ||
      !digits(8, 2))
    return fail("invalid date");
  int month = num(5, 2), day = num(8, 2), year = num(0, 4);
  // February is listed with 29 days and the leap test below takes the 29th back in other years.
  // The month is checked before it is used as an index.
  static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > DAYS[month - 1]) return fail("date out of range");
  // 2000 is a leap year, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return fail("date out of range");
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return fail("missing time");
  if (!digits(11, 2) || s.size() < 14 || s[13] != ':' || !digits(14, 2) || s.size() < 17 || s[16] != ':' ||
      !digits(17, 2))
    return fail("invalid time");
  // Second 60 is let through because RFC 3339 allows leap seconds.
  if (num(11, 2) > 23 || num(14, 2) > 59 || num(17, 2) > 60) return fail("time out of range");
  // Date, separator and time fill exactly 10 + 1 + 8 = 19 characters, so the optional fraction or
  // the offset starts here.
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return fail("invalid fractional seconds");
  }
  if (at >= s.size()) return fail("premature end of input");
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    // A numeric offset is a sign and HH:MM, six characters such as "+05:30", which is why the
    // position moves on by 6 below.
    if (!digits(at + 1, 2) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(at + 4, 2))
      return fail("invalid offset");
    if (num(at + 1, 2) > 23 || num(at + 4, 2) > 59) return fail("offset out of range");
    at += 6;
  } else {
    return fail("invalid offset");
  }
  if (at != s.size()) return fail("trailing input");
  return ok();
}

// There are three outcomes: an error for a value of the wrong type, an empty optional for a
// missing or null field, and the text. Callers therefore test twice, first the Result and then the
// optional inside it.
Result<std::optional<std::string>> optional_text(const host::Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(json_read::invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

struct UrlParts {
  std::string scheme, host, port;
};

// A part that the address does not name comes back as an empty string. Flags 0 also mean that no
// default port is filled in, so https without a port has port "" and not "443".
std::optional<UrlParts> url_parts(const std::string& text) {
  std::unique_ptr<CURLU, CurlUrl> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url.get(), which, &raw, 0) != CURLUE_OK || !raw) return std::string();
    std::unique_ptr<char, CurlText> owned(raw);
    return std::string(raw);
  };
  return UrlParts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT)};
}

// curl keeps the brackets around an IPv6 host, hence "[::1]". The match is on the exact text, so
// no other spelling or address of the loopback range is accepted.
bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string with_url(std::string_view message, const std::string& url) {
  return fmt::format("{} for url ({})", message, url);
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, const Config& config) {
  std::string out(endpoint);
  const std::string version = percent_encode_version(config.current_version);
  // The pairs point into config and at the local version, which is fine as long as the array stays
  // inside this call. Only the version is percent-encoded; the other three values go in as they
  // are.
  const std::array<std::pair<std::string_view, const std::string*>, 4> values{{
      {"current_version", &version},
      {"target", &config.target},
      {"arch", &config.arch},
      {"bundle_type", &config.bundle_type},
  }};
  // Placeholders whose braces were already percent-encoded are filled first, then the plain form.
  // In the second format string doubled braces stand for one, so "target" gives "{{target}}".
  for (const auto& [name, value] : values) replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), *value);
  for (const auto& [name, value] : values) replace_all(out, fmt::format("{{{{{}}}}}", name), *value);
  return out;
}

// The most specific key comes first, because query_update_server takes the first one found: for
// example "linux-x86_64-deb" before "linux-x86_64". Its error message names exactly these two
// entries.
std::vector<std::string> platform_keys(const Config& config) {
  return {fmt::format("{}-{}-{}", config.target, config.arch, config.bundle_type),
          fmt::format("{}-{}", config.target, config.arch)};
}

Status check_update_address(std::string_view url, const Config& config) {
  auto refused = [&] { return fail(fmt::format("Update addresses must use https: {}", url)); };
  auto parts = url_parts(std::string(url));
  if (!parts) return refused();
  if (parts->scheme == "https") return ok();
  if (parts->scheme != "http" || config.loopback_http_origin.empty()) return refused();
  // Even a build that names another origin gets no plain http off the machine.
  auto origin = url_parts(config.loopback_http_origin);
  if (!origin || origin->scheme != "http" || !is_loopback_host(origin->host)) return refused();
  if (parts->host != origin->host) return refused();
  // An origin that names port 8080 admits that port alone; an origin without a port admits any
  // port on its host.
  if (!origin->port.empty() && parts->port != origin->port) return refused();
  return ok();
}

Result<host::Json> parse_release_body(std::string_view body) {
  return json_read::parse_bounded<host::Json>(body);
}

// On success either platforms is set, or both url and signature are, which is what
// query_update_server relies on when it reads them.
Result<ReleaseManifest> read_release_manifest(const host::Json& json) {
  if (!json.is_object()) return fail(json_read::invalid_type(json, "struct RemoteRelease"));
  ReleaseManifest m;
  auto version_it = json.find("version");
  auto name_it = json.find("name");
  // "name" is accepted as another spelling of "version", so having both counts as a duplicate.
  if (version_it != json.end() && name_it != json.end()) return fail("duplicate field `version`");
  auto v = version_it != json.end() ? version_it : name_it;
  if (v == json.end()) return fail("missing field `version`");
  if (!v->is_string()) return fail(json_read::invalid_type(*v, "a string"));
  auto version = parse_version(v->get<std::string>());
  if (!version) return fail(version.error());
  m.version = std::move(*version);

  auto notes = optional_text(json, "notes");
  if (!notes) return fail(notes.error());
  m.notes = std::move(*notes);
  auto date = optional_text(json, "pub_date");
  if (!date) return fail(date.error());
  // The date is only checked; its text is kept exactly as the server sent it.
  if (*date) {
    if (auto valid = check_rfc3339(**date); !valid)
      return fail("invalid value for `pub_date`: " + valid.error());
    m.pub_date = std::move(*date);
  }

  // Every platform entry is checked, not just the one this copy will use, so a single bad entry
  // rejects the manifest. A null map counts as missing, and with a map present the top-level url
  // and signature are not looked at.
  if (auto p = json.find("platforms"); p != json.end() && !p->is_null()) {
    if (!p->is_object()) return fail(json_read::invalid_type(*p, "a map"));
    for (const auto& [key, entry] : p->items()) {
      if (!entry.is_object()) return fail(json_read::invalid_type(entry, "struct ReleaseManifestPlatform"));
      auto url = entry.find("url");
      if (url == entry.end()) return fail("missing field `url`");
      if (!url->is_string()) return fail(json_read::invalid_type(*url, "a string"));
      // Parsing is only a test here: the address is stored in its original spelling.
      if (auto parsed = parse_address(url->get<std::string>()); !parsed) return fail(parsed.error());
      auto sig = entry.find("signature");
      if (sig == entry.end()) return fail("missing field `signature`");
      if (!sig->is_string()) return fail(json_read::invalid_type(*sig, "a string"));
    }
    m.platforms = *p;
    return m;
  }
  auto url = optional_text(json, "url");
  if (!url) return fail(url.error());
  if (!*url) return fail("the `url` field was not set on the updater response");
  if (auto parsed = parse_address(**url); !parsed) return fail(parsed.error());
  auto sig = optional_text(json, "signature");
  if (!sig) return fail(sig.error());
  if (!*sig) return fail("the `signature` field was not set on the updater response");
  m.url = std::move(*url);
  m.signature = std::move(*sig);
  return m;
}

// Endpoints are asked in order and the first readable manifest decides, even if it brings nothing
// newer. A bad address, an oversized body or a body that is not JSON ends the search at once,
// while a failed request, an error status or a faulty manifest moves on to the next endpoint.
Result<QueryOutcome> query_update_server(host::App& app) {
  const Config cfg = config(app);
  if (cfg.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  auto client = http_client::shared_client();
  if (!client) return fail(client.error());

  // Holds the latest error that did not end the search. A later endpoint that answers properly
  // clears it; otherwise it is reported in place of the general message.
  std::optional<std::string> remembered;
  std::optional<ReleaseManifest> manifest;
  host::Json manifest_json;
  for (const auto& endpoint : cfg.endpoints) {
    auto url = parse_address(fill_endpoint(endpoint, cfg));
    if (!url) return fail(url.error());
    // The check runs on the filled-in and reparsed address, so it sees what is actually requested.
    if (auto allowed = check_update_address(*url, cfg); !allowed) return fail(allowed.error());
    http_client::Request request;
    request.url = *url;
    request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent(cfg)}};
    request.connect_timeout = cfg.connect_timeout;
    request.low_speed = http_client::Request::LowSpeed{cfg.low_speed_bytes, cfg.stall_period};
    request.max_body = MAX_MANIFEST_BYTES;
    auto response = client->send(request);
    // This case is recognised by the beginning of the HTTP client's message. If that wording
    // changes, an oversized manifest turns into an ordinary send error and the next endpoint is
    // tried.
    if (!response && response.error().message.starts_with("the response body is larger"))
      return fail(with_url("error decoding response body: the manifest is larger than 1 MiB", *url));
    if (!response) {
      remembered = with_url("error sending request: " + response.error().message, *url);
      continue;
    }
    // An error status leaves no message of its own. If nothing else was remembered, the search
    // ends in the "release JSON" error, which friendly_error looks for.
    if (response->status < 200 || response->status > 299) continue;
    // 204 is the server's answer that there is no release, so the remaining endpoints are not
    // asked.
    if (response->status == 204) return QueryOutcome(NoNewerRelease{});
    auto parsed = parse_release_body(response->body);
    if (!parsed) return fail(with_url("error decoding response body", *url));
    host::Json json = std::move(*parsed);
    auto read = read_release_manifest(json);
    if (!read) {
      remembered = read.error();
      continue;
    }
    remembered.reset();
    manifest = std::move(*read);
    manifest_json = std::move(json);
    break;
  }
  if (remembered) return fail(*remembered);
  if (!manifest) return fail("Could not fetch a valid release JSON from the remote");

  auto running = parse_version(cfg.current_version);
  if (!running) return fail(running.error());
  // Computed here but acted on only after the platform lookup, so a manifest without this platform
  // is an error even when its version is not newer.
  bool newer = compare_versions(manifest->version, *running) > 0;

  std::string download_url, signature;
  if (manifest->platforms) {
    auto keys = platform_keys(cfg);
    bool found = false;
    for (const auto& key : keys) {
      auto it = manifest->platforms->find(key);
      if (it == manifest->platforms->end()) continue;
      // Read without tests because read_release_manifest has checked both fields in every entry.
      download_url = (*it)["url"].get<std::string>();
      signature = (*it)["signature"].get<std::string>();
      found = true;
      break;
    }
    if (!found)
      return fail(fmt::format(
          "None of the fallback platforms `[\"{}\", \"{}\"]` were found in the response `platforms` object",
          keys[0], keys[1]));
  } else {
    download_url = *manifest->url;
    signature = *manifest->signature;
  }
  if (!newer) return QueryOutcome(NoNewerRelease{});

  AvailableUpdate update;
  // The text comes from the parsed version and not from the raw field; check_once compares it with
  // the skipped version.
  update.version = manifest->version.text();
  update.current_version = cfg.current_version;
  update.notes = manifest->notes;
  update.pub_date = manifest->pub_date;
  update.target = cfg.target;
  update.download_url = std::move(download_url);
  update.signature = std::move(signature);
  update.manifest = std::move(manifest_json);
  return QueryOutcome(std::move(update));
}

}  // namespace quorvel::updater
