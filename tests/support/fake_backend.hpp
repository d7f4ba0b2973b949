/*
 * Plays the server side of the client's HTTP traffic in tests. The constructor registers the
 * routes with the base peer and starts it; check() then looks at a recorded request's
 * Authorization header first and its body second, picking the body rule by path. Mismatches go to
 * problem() with method and path in front, and checking mostly carries on after one, so a single
 * request can leave several entries.
 */
#pragma once

// A fake of the maker's backend on 127.0.0.1: every path the client uses,
// each answering from a script (FakeHttpPeer), and checking the request the
// way the real backend reads it, so a wrong header, part or body shows up
// in problems().

#include "support/fake_http_peer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace quorvel::testing {

class FakeBackend : public FakeHttpPeer {
 public:
  // The order matters: the profile part of a dictation upload is compared with this list position
  // by position, while the JSON bodies compare it as a set.
  static inline const std::vector<std::string> PROFILE_KEYS{
      "stt_provider", "stt_model",  "language",        "output_mode", "llm_provider", "llm_model",
      "temperature",  "max_tokens", "prompt_template", "tone",        "kind",         "catalog_slug"};

  // The routes are in place before start(), which runs in this constructor body, where virtual
  // calls to check() already reach this class.
  FakeBackend() {
    route("GET", "/health");
    route("POST", "/v1/stt-token");
    route("POST", "/v1/dictate");
    route("POST", "/v1/dictate/complete");
    route("POST", "/v1/polish");
    route("GET", "/v1/mode-catalog");
    route("GET", "/v1/desktop-prefs");
    route("PUT", "/v1/desktop-prefs");
    route("POST", "/v1/session/claim");
    route("POST", "/v1/session/handoff/exchange");
    start();
  }
  // Shuts down while this part of the object still exists; after this destructor a virtual call to
  // check() would no longer land here.
  ~FakeBackend() override { shut_down(); }

  // The base address the client is pointed at.
  std::string base() const { return url(""); }

  // The bearer tokens of the requests to a route, in order.
  std::vector<std::string> bearers(const std::string& method, const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : requests(method, path)) {
      auto h = r.header("Authorization");
      // A missing or differently formed header gives an empty string, so entry n still belongs to
      // request n. "Bearer abc" becomes "abc", the prefix being 7 characters long.
      out.push_back(h && h->starts_with("Bearer ") ? h->substr(7) : "");
    }
    return out;
  }

 protected:
  void check(const Recorded& r) override {
    const std::string where = r.method + " " + r.path + ": ";
    const bool authorised = r.path != "/health" && r.path != "/v1/session/handoff/exchange";
    auto auth = r.header("Authorization");
    if (authorised && (!auth || !auth->starts_with("Bearer ") || auth->size() <= 7))
      problem(where + "no bearer token");
    if (!authorised && auth) problem(where + "an Authorization header it must not carry");

    if (r.path == "/v1/stt-token") {
      json_body(r, where, {"language"});
    } else if (r.path == "/v1/dictate/complete") {
      // json_body() returns the object even when its keys differ. If "profile" is missing,
      // operator[] adds it as null, and check_profile_object() then reports that as well.
      auto body = json_body(r, where,
                            {"audio_duration_seconds", "profile", "sample_count", "skip_polish",
                             "transcript_english_raw", "transcript_native"});
      if (body) check_profile_object((*body)["profile"], where);
    } else if (r.path == "/v1/polish") {
      auto body = json_body(r, where, {"profile", "source", "transcript_english_raw", "transcript_native"});
      if (body) {
        check_profile_object((*body)["profile"], where);
        if ((*body)["source"] != "written") problem(where + "source is not \"written\"");
      }
    } else if (r.path == "/v1/desktop-prefs" && r.method == "PUT") {
      json_body(r, where,
                {"active_profile_id", "copy_instead_of_paste", "dictation_sounds", "hotkeys", "noise_removal",
                 "platform", "profiles"});
    } else if (r.path == "/v1/session/handoff/exchange") {
      json_body(r, where, {"code"});
    } else if (r.path == "/v1/dictate") {
      check_dictate_upload(r, where);
    } else if (!r.body.empty()) {
      // A GET of /v1/desktop-prefs ends up here too, because its branch above asks for PUT.
      problem(where + "a body where none belongs");
    }
  }

 private:
  // A JSON object with exactly these keys, written compactly with sorted keys.
  std::optional<nlohmann::json> json_body(const Recorded& r, const std::string& where,
                                          const std::set<std::string>& keys) {
    auto type = r.header("Content-Type");
    if (!type || *type != "application/json") problem(where + "content type is not application/json");
    // With exceptions turned off, malformed JSON gives a discarded value, which is_object() turns
    // away below.
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) {
      problem(where + "body is not a JSON object");
      return std::nullopt;
    }
    std::set<std::string> got;
    for (auto& [k, v] : body.items()) got.insert(k);
    if (got != keys) problem(where + "keys differ: " + body.dump());
    // nlohmann::json keeps object keys sorted and dump() without an indent adds no spaces, so the
    // text must survive the round trip unchanged: {"b":1,"a":2} comes back as {"a":2,"b":1} and is
    // reported.
    if (body.dump() != r.body) problem(where + "body is not compact with sorted keys: " + r.body);
    return body;
  }

  void check_profile_object(const nlohmann::json& profile, const std::string& where) {
    // Stays empty for null, an array or another non-object, which then fails the comparison below.
    std::set<std::string> got;
    if (profile.is_object())
      for (auto& [k, v] : profile.items()) got.insert(k);
    if (got != std::set<std::string>(PROFILE_KEYS.begin(), PROFILE_KEYS.end()))
      problem(where + "profile keys differ: " + profile.dump());
  }

  void check_dictate_upload(const Recorded& r, const std::string& where) {
    if (!r.multipart) {
      problem(where + "not multipart/form-data");
      return;
    }
    auto names = r.part_names();
    if (names != std::vector<std::string>{"audio", "profile"} &&
        names != std::vector<std::string>{"audio", "profile", "prefer_fallback"})
      problem(where + "unexpected parts");
    if (const auto* audio = r.part("audio")) {
      if (audio->filename != "clip.wav" || audio->content_type != "audio/wav")
        problem(where + "audio part is not clip.wav as audio/wav");
    }
    if (const auto* profile = r.part("profile")) {
      if (profile->filename || !profile->content_type.empty())
        problem(where + "profile part is not a text part");
      // ordered_json keeps the order of the text; plain json would sort the keys and put
      // catalog_slug first, so the comparison could never match.
      auto value = nlohmann::ordered_json::parse(profile->content, nullptr, false);
      std::vector<std::string> keys;
      if (value.is_object())
        for (auto& [k, v] : value.items()) keys.push_back(k);
      if (keys != PROFILE_KEYS)
        problem(where + "profile part keys not in declaration order: " + profile->content);
    }
    if (const auto* fallback = r.part("prefer_fallback")) {
      if (fallback->content != "true" || fallback->filename)
        problem(where + "prefer_fallback is not the text true");
    }
  }
};

}  // namespace quorvel::testing
