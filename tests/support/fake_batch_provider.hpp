/*
 * Takes audio uploads on one POST route, with a canned transcript as the default answer, and
 * checks a request's query token, the order of its form parts and their types. The part list it
 * expects depends on the clip: raw PCM must also state its format, WAV must not. A request that is
 * not multipart ends the check early, as there are no parts to compare.
 */
#pragma once

// A fake of the batch recognition provider's upload on 127.0.0.1: POST
// /v1/speech-to-text with the grant's token in the query and a multipart
// form, checked the way the provider reads it.

#include "support/fake_http_peer.hpp"

namespace quorvel::testing {

class FakeBatchProvider : public FakeHttpPeer {
 public:
  static constexpr const char* PATH = "/v1/speech-to-text";

  FakeBatchProvider() {
    route("POST", PATH);
    set_default("POST", PATH,
                Scripted::json(200, R"({"text":"hello","words":[{"text":"hello","end":0.5}]})"));
    start();
  }
  ~FakeBatchProvider() override { shut_down(); }

  std::string endpoint() const { return url(PATH); }
  std::vector<Recorded> uploads() const { return requests("POST", PATH); }

 protected:
  void check(const Recorded& r) override {
    const std::string where = "upload: ";
    if (r.header("Authorization")) problem(where + "an Authorization header");
    auto token = r.param("token");
    if (!token || token->empty()) problem(where + "no token in the query");
    if (!r.multipart) {
      problem(where + "not multipart/form-data");
      return;
    }
    auto names = r.part_names();
    if (names.empty() || names[0] != "file") problem(where + "the file part is not first");
    if (const auto* file = r.part("file")) {
      bool pcm = file->filename == "clip.pcm" && file->content_type == "application/octet-stream";
      bool wav = file->filename == "clip.wav" && file->content_type == "audio/wav";
      if (!pcm && !wav) problem(where + "file part is neither clip.pcm nor clip.wav with its type");
      // Built up in upload order: a PCM clip with a language must arrive as file, model_id,
      // file_format, language_code, and a WAV clip without one as file, model_id.
      std::vector<std::string> expected{"file", "model_id"};
      if (pcm) expected.push_back("file_format");
      if (r.part("language_code")) expected.push_back("language_code");
      if (names != expected) problem(where + "unexpected parts or order");
      // An absent file_format is already reported by the order comparison above, so just a wrong
      // value is tested here.
      if (pcm && r.part("file_format") && r.part("file_format")->content != "pcm_s16le_16")
        problem(where + "file_format is not pcm_s16le_16");
    }
    for (const auto& p : r.parts)
      if (p.name != "file" && (p.filename || !p.content_type.empty()))
        problem(where + p.name + " is not a text part");
  }
};

}  // namespace quorvel::testing
