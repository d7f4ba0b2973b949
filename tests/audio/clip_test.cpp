/*
 * Checks what happens to a recorded clip around speech recognition, by feeding handmade samples
 * and comparing the result value by value. preprocess_for_stt takes a clip and a noise-removal
 * flag and returns a clip that may be shorter; finalize_stop packs a clip into WAV bytes or
 * refuses it; wav_to_pcm_s16le_16 takes such bytes apart again. Part of the behaviour shows just
 * in log lines, so a LogCapture is set up before the calls it observes. The clip folder and the
 * environment belong to the whole process, so the tests that change them put them back.
 */
#include "audio/audio.hpp"

#include "support/log_capture.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>

namespace quorvel {
namespace {

using testing::LogCapture;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// The default floor of 5 is far below what counts as loud, so the trim sees silence wherever no
// pair sets a value. Positions are not checked and must be below n; when two pairs name the same
// position, the later one wins.
CapturedClip clip_with(std::size_t n, std::vector<std::pair<std::size_t, std::int16_t>> loud,
                       std::uint32_t rate = 16000, std::int16_t floor = 5) {
  CapturedClip clip{std::vector<std::int16_t>(n, floor), rate};
  for (auto [at, v] : loud) clip.samples[at] = v;
  return clip;
}

// A sample is loud from an absolute value of 200. The trim keeps everything from the first loud
// sample to the last, plus 120 ms on each side, cut off at the clip's ends.
TEST(SilenceTrim, Boundaries) {
  struct Case {
    const char* name;
    CapturedClip clip;
    std::size_t from, count;  // kept range
    // The trim line is expected just when samples were really removed; a clip kept whole logs
    // nothing.
    bool logged;
  };
  // In the first row the padding is 1920 samples, so the kept range starts at 5000 - 1920 = 3080
  // and holds 1920 + 1 + 1920 = 3841. In the second the range would run from -1 to 10001 and is
  // clamped to the whole clip. The row with -32768 matters because that value has no positive
  // 16-bit counterpart, so taking its absolute value in 16 bits would go wrong.
  const Case cases[] = {
      {"one loud sample in the middle", clip_with(40000, {{5000, 900}}), 3080, 3841, true},
      {"loud near both ends keeps all", clip_with(10000, {{1919, 300}, {10000 - 1920, -300}}), 0, 10000,
       false},
      {"nothing loud keeps all", clip_with(40000, {{5000, 199}, {6000, -199}}), 0, 40000, false},
      {"-200 and -32768 are loud", clip_with(40000, {{10000, -200}, {20000, -32768}}), 8080,
       20000 - 8080 + 1921, true},
      {"at 8 kHz the padding is 960", clip_with(20000, {{5000, 250}}, 8000), 4040, 1921, true},
      {"loud at the very start", clip_with(20000, {{0, 250}}), 0, 1921, true},
      {"empty", CapturedClip{{}, 16000}, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto out = audio::preprocess_for_stt(c.clip, false);
    EXPECT_EQ(out.sample_rate, c.clip.sample_rate);
    // The size has to be right before the comparison below, which walks the input from c.from for
    // as many samples as the output has.
    ASSERT_EQ(out.samples.size(), c.count);
    EXPECT_TRUE(std::equal(out.samples.begin(), out.samples.end(),
                           c.clip.samples.begin() + static_cast<std::ptrdiff_t>(c.from)));
    EXPECT_EQ(logs.has(log::Stream::Out,
                       fmt::format("[zenuk] silence trim {} → {} samples", c.clip.samples.size(), c.count)),
              c.logged);
    // With the flag off, the noise step must not even announce itself.
    EXPECT_FALSE(logs.has_prefix(log::Stream::Out, "[zenuk] noise removal"));
  }
}

TEST(NoiseRemoval, KeepsTheFirstFrameAndSuppressesLater) {
  // The fixed seed gives the same noise on each run with the same standard library, so the energy
  // limit at the end does not pass or fail by chance.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 800.0f);
  CapturedClip clip{std::vector<std::int16_t>(32000), 16000};
  // Converting a float outside the 16-bit range to an integer is undefined behaviour, so the rare
  // extreme draw is clamped first.
  for (auto& s : clip.samples) s = static_cast<std::int16_t>(std::clamp(noise(rng), -32768.0f, 32767.0f));
  // With both end samples loud, the kept range is the whole clip, so input and output can be
  // compared index by index.
  clip.samples[0] = clip.samples[31999] = 5000;  // no trim
  LogCapture logs;
  auto out = audio::preprocess_for_stt(clip, true);
  EXPECT_TRUE(logs.has(log::Stream::Out, "[zenuk] noise removal on (32000 samples @ 16000 Hz)"));
  ASSERT_EQ(out.samples.size(), clip.samples.size());
  // The first 480 values at 48 kHz are the suppressor's input, which are the
  // clip's own first 160 samples.
  EXPECT_TRUE(std::equal(out.samples.begin(), out.samples.begin() + 160, clip.samples.begin()));
  // Sums the squares from the given index on. Starting at 16000 leaves out the first second, in
  // which the suppressor is still adapting; the sum is a double because 16000 squares of about
  // 640000 each come to some 10 billion, more than 32 bits hold.
  auto energy = [](const std::vector<std::int16_t>& s, std::size_t from) {
    double e = 0;
    for (std::size_t i = from; i < s.size(); ++i) e += static_cast<double>(s[i]) * s[i];
    return e;
  };
  // Steady noise is mostly gone once the suppressor has learnt it.
  EXPECT_LT(energy(out.samples, 16000), energy(clip.samples, 16000) * 0.5);
}

// At 8 kHz the request is logged but the samples reach the trim unchanged. An empty clip also logs
// the line and comes back empty.
TEST(NoiseRemoval, OtherRatesOnlyLog) {
  LogCapture logs;
  auto clip = clip_with(30000, {{15000, 900}}, 8000);
  auto out = audio::preprocess_for_stt(clip, true);
  EXPECT_TRUE(logs.has(log::Stream::Out, "[zenuk] noise removal on (30000 samples @ 8000 Hz)"));
  EXPECT_EQ(out.samples.size(), 1921u);  // trimmed, but not changed before trimming
  // The padding at 8 kHz is 960 samples, so the loud sample from index 15000 lands at 960 with its
  // exact value.
  EXPECT_EQ(out.samples[960], 900);
  LogCapture empty_logs;
  EXPECT_TRUE(audio::preprocess_for_stt(CapturedClip{{}, 16000}, true).samples.empty());
  EXPECT_TRUE(empty_logs.has(log::Stream::Out, "[zenuk] noise removal on (0 samples @ 16000 Hz)"));
}

// Reads four bytes, lowest first; at + 3 must lie inside b. The top byte is made unsigned before
// the shift, since a byte of 0x80 or more moved up by 24 bits does not fit a signed int.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

class ClipFile : public ::testing::Test {
 protected:
  // The folder is redirected before the test body runs, so whatever a clip might leave on disk
  // would land in this test's own directory.
  ClipFile() { audio::set_clip_temp_dir(dir.path()); }
  // The body of a destructor runs before the members are destroyed, so the redirection ends while
  // dir still exists, and later tests do not inherit a folder that belonged to this one.
  ~ClipFile() override { audio::set_clip_temp_dir(std::nullopt); }
  TempDir dir;
  LogCapture logs;
};

TEST_F(ClipFile, WavHeaderByteForByte) {
  // 16000 samples at 16 kHz are exactly one second, the shortest clip that is accepted.
  CapturedClip clip{std::vector<std::int16_t>(16000), 16000};
  // The ramp passes the 16-bit range and wraps, so neighbouring samples differ and both high and
  // low bytes take many values.
  for (std::size_t i = 0; i < clip.samples.size(); ++i)
    clip.samples[i] = static_cast<std::int16_t>(i * 7 - 30000);
  auto wav = audio::finalize_stop(clip);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 44u + 32000u);
  const Bytes header(wav->begin(), wav->begin() + 44);
  // The sizes follow from 16000 samples of two bytes: the data size is 32000 (0x7d00) and the RIFF
  // size 36 + 32000 = 32036 (0x7d24). The rate 16000 is 0x3e80, and at one channel of two bytes
  // the byte rate is 32000 again, with a block size of 2.
  const Bytes expected = {'R', 'I', 'F', 'F', 0x24, 0x7d, 0x00, 0x00, 'W', 'A',  'V',  'E',  'f', 'm',  't',
                          ' ', 16,  0,   0,   0,    1,    0,    1,    0,   0x80, 0x3e, 0,    0,   0x00, 0x7d,
                          0,   0,   2,   0,   16,   0,    'd',  'a',  't', 'a',  0x00, 0x7d, 0,   0};
  EXPECT_EQ(header, expected);
  EXPECT_EQ(le32(*wav, 4), 36u + 32000u);
  // The samples follow as little-endian 16-bit values.
  EXPECT_EQ((*wav)[44] | (*wav)[45] << 8, static_cast<std::uint16_t>(-30000));
  auto pcm = audio::wav_to_pcm_s16le_16(*wav);
  ASSERT_TRUE(pcm);
  // Reading the WAV back must give the bytes behind the 44-byte header unchanged.
  EXPECT_EQ(*pcm, Bytes(wav->begin() + 44, wav->end()));

  EXPECT_TRUE(logs.has(log::Stream::Out, "[zenuk] FR-D-08 clip ready (16000 samples, 32044 bytes)"));
  // Nothing of the voice touched the disk.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ClipFile, ShortClipsAreDiscarded) {
  struct Case {
    CapturedClip clip;
    std::string line;
  };
  // The length is compared before rounding: 15999 samples last 0.99994 s, which the log prints as
  // 1.000s though the clip is refused. A rate of zero counts as zero seconds however many samples
  // there are, and must not lead to a division by zero.
  const Case cases[] = {
      {{std::vector<std::int16_t>(15999), 16000}, "[zenuk] FR-D-09 discarded clip (1.000s < 1s)"},
      {{std::vector<std::int16_t>(8000), 16000}, "[zenuk] FR-D-09 discarded clip (0.500s < 1s)"},
      {{std::vector<std::int16_t>(32000), 0}, "[zenuk] FR-D-09 discarded clip (0.000s < 1s)"},
      {{{}, 16000}, "[zenuk] FR-D-09 discarded clip (0.000s < 1s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio::finalize_stop(c.clip), std::nullopt);
    EXPECT_TRUE(logs.has(log::Stream::Out, c.line)) << c.line;
  }
  // The limit itself is accepted: one sample more than in the first row and the clip is kept.
  EXPECT_TRUE(audio::finalize_stop({std::vector<std::int16_t>(16000), 16000}).has_value());
}

// A missing, read-only or full clip folder costs nothing: the WAV is the
// whole clip all the same.
TEST_F(ClipFile, UnusableFolderStillGivesTheWholeClip) {
  std::filesystem::create_directories(dir.path() / "read-only");
  // The owner may read the folder's listing but neither create files in it nor enter it. /proc in
  // the list below stands for a folder that exists and takes no new files.
  std::filesystem::permissions(dir.path() / "read-only", std::filesystem::perms::owner_read);
  for (const auto& folder :
       {dir.path() / "missing", dir.path() / "read-only", std::filesystem::path("/proc")}) {
    SCOPED_TRACE(folder.string());
    audio::set_clip_temp_dir(folder);
    CapturedClip clip{std::vector<std::int16_t>(20000), 16000};
    // A marker in the last sample shows that the end of the clip survived. Sample 19999 sits at
    // bytes 39998 and 39999 of the PCM data.
    clip.samples.back() = 1234;
    auto wav = audio::finalize_stop(clip);
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->size(), 44u + 40000u);
    auto pcm = audio::wav_to_pcm_s16le_16(*wav);
    ASSERT_TRUE(pcm);
    EXPECT_EQ((*pcm)[39998] | (*pcm)[39999] << 8, 1234);
  }
  EXPECT_FALSE(logs.has_prefix(log::Stream::Err, "[zenuk] failed"));
}

// A RIFF/WAVE file from its parts.
Bytes wav_of(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
             const Bytes& data, std::optional<std::uint32_t> declared = std::nullopt,
             const Bytes& extra_chunk = {}) {
  // Writes the fields exactly as asked, with no check that they fit together, so a test can build
  // files that must be refused.
  Bytes out;
  // Multi-byte values go out lowest byte first, as RIFF requires; put32 relies on this by writing
  // its low half first.
  auto put16 = [&](std::uint32_t v) {
    out.push_back(v & 0xff);
    out.push_back((v >> 8) & 0xff);
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xffff);
    put16(v >> 16);
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(t[i]));
  };
  tag("RIFF");
  // The 36 is made of "WAVE" (4), the whole fmt chunk (24) and the header of the data chunk (8).
  // The size comes from the bytes really present, even when declared says otherwise.
  put32(static_cast<std::uint32_t>(36 + extra_chunk.size() + data.size()));
  tag("WAVE");
  tag("fmt ");
  put32(16);
  put16(format);
  put16(channels);
  put32(rate);
  put32(rate * channels * bits / 8);
  put16(channels * bits / 8);
  put16(bits);
  // An extra chunk has to bring its own tag and size, because it is copied in as it is between the
  // fmt and data chunks.
  out.insert(out.end(), extra_chunk.begin(), extra_chunk.end());
  tag("data");
  // A declared size larger than data gives a file that ends before its data chunk does.
  put32(declared.value_or(static_cast<std::uint32_t>(data.size())));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The clip's folder follows the session's base directories: the runtime
// folder when it is private, else the named cache folder, else the home's.
TEST(ClipFolder, FollowsTheBaseDirectoriesOfTheSession) {
  TempDir dir;
  auto runtime = dir.path() / "run", open_runtime = dir.path() / "open-run";
  auto cache = dir.path() / "cache", home = dir.path() / "home";
  for (const auto& d : {runtime, open_runtime, home}) std::filesystem::create_directories(d);
  // Access rights are set explicitly because those of a newly created directory depend on the
  // process's umask. The two runtime folders differ just in them: owner alone against everyone.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::filesystem::permissions(open_runtime, std::filesystem::perms::all);
  // An empty value records that the variable was not set, which is different from being set to an
  // empty string. The text is copied, since the pointer from getenv may not survive the setenv
  // calls below.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  } saved[] = {{"XDG_RUNTIME_DIR", {}}, {"XDG_CACHE_HOME", {}}, {"HOME", {}}};
  for (auto& v : saved)
    if (const char* now = std::getenv(v.name)) v.value = now;
  // An empty runtime or cache means the variable is removed for that row.
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> runtime, cache;
    std::filesystem::path expected;
  } cases[] = {
      {"private runtime folder", runtime, cache, runtime},
      {"runtime folder others can enter", open_runtime, cache, cache / "quorvel"},
      {"no runtime folder", std::nullopt, cache, cache / "quorvel"},
      {"neither", std::nullopt, std::nullopt, home / ".cache" / "quorvel"},
  };
  ::setenv("HOME", home.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.runtime ? ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
    c.cache ? ::setenv("XDG_CACHE_HOME", c.cache->c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
    auto folder = audio::clip_temp_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, c.expected);
    // The cache folder was not created above, so the call has to create the missing directories
    // itself.
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
  }
  // Variables that were unset at the start are removed again instead of being left with a value.
  for (const auto& v : saved) v.value ? ::setenv(v.name, v.value->c_str(), 1) : ::unsetenv(v.name);
}

TEST(WavToPcm, GoodAndBadFiles) {
  // Four little-endian samples, 513, 32767, -32768 and 16, which include both ends of the 16-bit
  // range.
  const Bytes samples = {0x01, 0x02, 0xff, 0x7f, 0x00, 0x80, 0x10, 0x00};
  // Twelve bytes in all: tag, a size of 4, and four bytes of content. They move the samples from
  // byte 44 to byte 56, so a reader that assumes a fixed header length fails that row.
  const Bytes list_chunk = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
  struct Case {
    const char* name;
    Bytes wav;
    // No value means the file is refused; an empty vector means a valid file that holds no
    // samples. The comparison at the end keeps the two apart.
    std::optional<Bytes> pcm;
  };
  // The accepted format is 16-bit integer mono at 16 kHz. The row that is cut short declares 16
  // bytes while 8 follow, and is refused rather than shortened.
  const Case cases[] = {
      {"mono 16 kHz 16-bit", wav_of(1, 1, 16000, 16, samples), samples},
      {"another chunk before the data is skipped", wav_of(1, 1, 16000, 16, samples, std::nullopt, list_chunk),
       samples},
      {"no samples", wav_of(1, 1, 16000, 16, {}), Bytes{}},
      {"48 kHz", wav_of(1, 1, 48000, 16, samples), std::nullopt},
      {"stereo", wav_of(1, 2, 16000, 16, samples), std::nullopt},
      {"8-bit", wav_of(1, 1, 16000, 8, samples), std::nullopt},
      {"float", wav_of(3, 1, 16000, 32, samples), std::nullopt},
      {"data chunk cut short", wav_of(1, 1, 16000, 16, samples, 16), std::nullopt},
      {"not a WAV", Bytes{'h', 'e', 'l', 'l', 'o'}, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audio::wav_to_pcm_s16le_16(c.wav), c.pcm);
  }
}

TEST(NonSpeechTranscript, Table) {
  struct Case {
    const char* text;
    bool non_speech;
  };
  // Blank text counts as non-speech, and so does text made up of bracketed groups with something
  // inside, separated by spaces and optionally followed by ASCII punctuation. Punctuation between
  // groups, an unclosed or empty bracket, or a word outside makes it speech, as does punctuation
  // on its own.
  const Case cases[] = {
      {"", true},
      {" \t\n ", true},
      {"[music]", true},
      {"(laughs)", true},
      {"[music] (applause)  [noise]", true},
      {"[music]...", true},
      {"[music] ...", true},
      {"  [ music ]  ", true},
      {"...", false},
      {"[]", false},
      {"[   ]", false},
      {"()", false},
      {"[music", false},
      {"(laughs", false},
      {"[music] hello", false},
      {"hello", false},
      {"[music]. [noise]", false},
      {"[a [b] c] more words", false},
      {"[music]!?", true},
      {"[music] \u00bf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(audio::is_non_speech_transcript(c.text), c.non_speech) << c.text;
}

}  // namespace
}  // namespace quorvel
