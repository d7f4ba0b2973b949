/*
 * Prepares a finished recording for speech-to-text and judges the text that comes back.
 * preprocess_for_stt suppresses noise and then trims the quiet ends; finalize_stop turns away
 * clips under a second and builds a WAV file in memory; wav_to_pcm_s16le_16 unpacks such a file
 * into raw samples and refuses other layouts. Separately, clip_temp_folder finds a folder for
 * clips, using an override that a mutex guards, and is_non_speech_transcript spots text made only
 * of bracketed tags and punctuation.
 */
#include "audio/audio.hpp"

#include "support/log.hpp"
#include "support/text.hpp"

#include <sndfile.h>
#include <speex/speex_preprocess.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace quorvel::audio {

namespace {

constexpr std::size_t DENOISE_FRAME = 480;
constexpr std::uint32_t DENOISE_RATE = 48000;
// On the 16-bit scale, so 200 is about 0.6 percent of full level.
constexpr std::int32_t LOUD_LEVEL = 200;
constexpr double MIN_CLIP_SECONDS = 1.0;

// Guards TEMP_DIR_OVERRIDE, which clip_folder reads and set_clip_temp_dir writes.
std::mutex TEMP_DIR_MUTEX;
std::optional<std::filesystem::path> TEMP_DIR_OVERRIDE;

// The lowest sample, -32768, has no positive 16-bit twin, so it counts as 32767.
std::int32_t magnitude(std::int16_t s) {
  return s == -32768 ? 32767 : std::abs(static_cast<std::int32_t>(s));
}

std::int16_t to_sample(float v) {
  float r = std::round(v);  // half away from zero
  // clamp lets NaN through, and casting NaN to an integer is undefined, so it becomes 0 first. The
  // clamp then keeps the cast in range: 40000 becomes 32767.
  if (std::isnan(r)) return 0;
  return static_cast<std::int16_t>(std::clamp(r, -32768.0f, 32767.0f));
}

// Owns the speex state, so copying is deleted: two copies would destroy it twice. If speex gives
// no state, run leaves the frame as it was.
struct Denoiser {
  SpeexPreprocessState* state;
  Denoiser()
      : state(speex_preprocess_state_init(static_cast<int>(DENOISE_FRAME), static_cast<int>(DENOISE_RATE))) {
    int on = 1;
    if (state) speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
  }
  ~Denoiser() {
    if (state) speex_preprocess_state_destroy(state);
  }
  Denoiser(const Denoiser&) = delete;
  Denoiser& operator=(const Denoiser&) = delete;

  // One frame on the 16-bit scale, suppressed in place.
  void run(std::span<float, DENOISE_FRAME> frame) {
    if (!state) return;
    spx_int16_t buffer[DENOISE_FRAME];
    for (std::size_t i = 0; i < DENOISE_FRAME; ++i) buffer[i] = to_sample(frame[i]);
    speex_preprocess_run(state, buffer);
    for (std::size_t i = 0; i < DENOISE_FRAME; ++i) frame[i] = static_cast<float>(buffer[i]);
  }
};

// Raises the clip from 16000 to 48000 Hz by linear interpolation, denoises it in frames of 480
// samples (10 ms), and takes it back down to the same length. The clip must not be empty, because
// n - 1 would wrap; preprocess_for_stt checks that.
void remove_noise(std::vector<std::int16_t>& x) {
  const std::size_t n = x.size();
  const std::size_t up_n = 3 * n;
  std::vector<float> up(up_n);
  for (std::size_t j = 0; j < up_n; ++j) {
    // For j = 4, p is 1.333, so the result lies a third of the way from x[1] to x[2].
    double p = static_cast<double>(j) * 16000.0 / 48000.0;
    double i = std::floor(p);
    float f = static_cast<float>(p - i);
    std::size_t a = std::min(static_cast<std::size_t>(i), n - 1);
    // Past the last sample both indexes stop at n - 1, so the final value is held: with n = 2 and
    // j = 5, a and b are both 1.
    std::size_t b = std::min(static_cast<std::size_t>(i) + 1, n - 1);
    float xa = x[a], xb = x[b];
    up[j] = xa + (xb - xa) * f;
  }

  std::vector<float> y(up_n);
  Denoiser denoiser;
  std::array<float, DENOISE_FRAME> frame{};
  for (std::size_t start = 0, k = 0; start < up_n; start += DENOISE_FRAME, ++k) {
    // The last frame may be short. With n = 500 there are 1500 raised samples, so the fourth frame
    // has 60 real ones; the rest is zero padding that is not copied back.
    std::size_t real = std::min(DENOISE_FRAME, up_n - start);
    std::fill(frame.begin(), frame.end(), 0.0f);
    std::copy_n(up.begin() + static_cast<std::ptrdiff_t>(start), real, frame.begin());
    denoiser.run(frame);
    // The suppressor's first frame is still learning the noise, so the
    // input is kept there.
    const float* kept = k == 0 ? up.data() + start : frame.data();
    std::copy_n(kept, real, y.begin() + static_cast<std::ptrdiff_t>(start));
  }

  for (std::size_t k = 0; k < n; ++k) {
    // The rates differ by exactly three, so p is whole and f is 0: k = 5 simply takes y[15].
    double p = static_cast<double>(k) * 48000.0 / 16000.0;
    double i = std::floor(p);
    float f = static_cast<float>(p - i);
    std::size_t a = std::min(static_cast<std::size_t>(i), up_n - 1);
    std::size_t b = std::min(static_cast<std::size_t>(i) + 1, up_n - 1);
    x[k] = to_sample(y[a] + (y[b] - y[a]) * f);
  }
}

// Keeps the span from the first to the last loud sample plus 120 ms on each side. A clip with no
// loud sample is left whole, not emptied.
void trim_silence(CapturedClip& clip) {
  const std::size_t n = clip.samples.size();
  if (n == 0 || clip.sample_rate == 0) return;
  // At 16000 Hz this is 1920 samples.
  const std::size_t pad = static_cast<std::size_t>(clip.sample_rate) * 120 / 1000;
  auto loud = [](std::int16_t s) { return magnitude(s) >= LOUD_LEVEL; };
  auto first = std::find_if(clip.samples.begin(), clip.samples.end(), loud);
  if (first == clip.samples.end()) return;
  auto last = std::find_if(clip.samples.rbegin(), clip.samples.rend(), loud);
  std::size_t a = static_cast<std::size_t>(first - clip.samples.begin());
  // Turns the reverse distance into a forward index: with n = 10 and the last loud sample at 7,
  // the distance is 2 and b = 10 - 1 - 2 = 7.
  std::size_t b = n - 1 - static_cast<std::size_t>(last - clip.samples.rbegin());
  // The comparison keeps the unsigned subtraction from wrapping: with a pad of 1920, a = 5000
  // gives 3080 and a = 1000 gives 0.
  std::size_t from = a > pad ? a - pad : 0;
  std::size_t to = std::min(b + pad, n - 1);
  if (from == 0 && to == n - 1) return;
  std::vector<std::int16_t> kept(clip.samples.begin() + static_cast<std::ptrdiff_t>(from),
                                 clip.samples.begin() + static_cast<std::ptrdiff_t>(to) + 1);
  log::out("[zenuk] silence trim {} → {} samples", n, kept.size());
  clip.samples = std::move(kept);
}

std::string errno_text(int error) {
  return std::strerror(error);
}

// A folder of this user alone: the runtime folder the session names, else
// the cache folder the session names, else the home folder's cache. A shared
// temporary folder is never used, since the clip holds the user's voice.
Result<std::filesystem::path> clip_folder() {
  {
    std::lock_guard lock(TEMP_DIR_MUTEX);
    if (TEMP_DIR_OVERRIDE) return *TEMP_DIR_OVERRIDE;
  }
  const uid_t uid = getuid();
  // The runtime folder is only trusted when it is ours and closed to others,
  // as the base directory rules ask of it.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    // Any permission bit for group or others rules the folder out: 0700 passes, 0750 does not. The
    // search then goes on to the cache folder.
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0)
      return std::filesystem::path(runtime);
  }
  std::filesystem::path cache;
  if (const char* named = std::getenv("XDG_CACHE_HOME"); named && *named == '/') {
    cache = named;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r can return 0 and still find no entry, so found is checked too. The strings in pw
    // point into buffer, which must live until the path is built.
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !pw.pw_dir)
      return fail("no home folder for this user");
    cache = std::filesystem::path(pw.pw_dir) / ".cache";
  }
  std::filesystem::path folder = cache / "quorvel";
  // mkdir makes one level at a time, so the parent comes first. A folder that already exists is
  // fine.
  for (const auto& dir : {cache, folder}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  }
  // mkdir leaves the mode of an existing folder alone, so it is closed to others here.
  if (::chmod(folder.c_str(), 0700) != 0) return fail(errno_text(errno));
  return folder;
}

// Writes the lowest byte first whatever the machine's own order: 0x0102 in two bytes becomes 02
// 01.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xff));
}

// The array type takes a four-character literal with its terminator, and the terminator is not
// written.
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
  out.insert(out.end(), tag, tag + 4);
}

// The whole file in memory: the upload and a later Retry read it from
// there, and a full or unusable folder cannot cost the user the dictation.
std::vector<std::uint8_t> encode_wav(const CapturedClip& clip) {
  // finalize_stop has already refused clips whose size would not fit in 32 bits.
  const auto data_bytes = static_cast<std::uint32_t>(clip.samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + data_bytes);
  put_tag(out, "RIFF");
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36. A clip of
  // 16000 samples gives 32036 here and a file of 32044 bytes.
  put_le(out, 36 + data_bytes, 4);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // integer PCM
  put_le(out, 1, 2);  // mono
  put_le(out, clip.sample_rate, 4);
  // Bytes per second: two for each sample, so 32000 at 16000 Hz. The next two fields are bytes per
  // frame and bits per sample.
  put_le(out, clip.sample_rate * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  put_tag(out, "data");
  put_le(out, data_bytes, 4);
  for (std::int16_t s : clip.samples) put_le(out, static_cast<std::uint16_t>(s), 2);
  return out;
}

// --- libsndfile over a byte span
struct MemoryFile {
  // A view only, so the caller's bytes must outlive the open sound file. Seeking and reading keep
  // the position between 0 and the size.
  std::span<const std::uint8_t> bytes;
  sf_count_t at = 0;
};

sf_count_t mem_length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
  sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->at + offset : size + offset;
  // A target outside the bytes is refused and the position stays; the very end is allowed.
  if (to < 0 || to > size) return -1;
  m->at = to;
  return m->at;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  sf_count_t left = static_cast<sf_count_t>(m->bytes.size()) - m->at;
  // Near the end the read is shortened: asked for 16 bytes with 10 left, it gives 10.
  sf_count_t n = std::clamp<sf_count_t>(count, 0, left);
  if (n > 0) std::memcpy(ptr, m->bytes.data() + m->at, static_cast<std::size_t>(n));
  m->at += n;
  return n;
}
sf_count_t mem_write(const void*, sf_count_t, void*) {
  return 0;
}
sf_count_t mem_tell(void* user) {
  return static_cast<MemoryFile*>(user)->at;
}

// The caller must make sure that four bytes exist from this position on.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The length the data chunk declares, when the RIFF chunks lead to one.
// libsndfile quietly shortens a data chunk that the file cuts off; such a
// file is refused here instead of giving part of a recording.
std::optional<std::uint64_t> declared_data_bytes(std::span<const std::uint8_t> wav) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 ||
      std::memcmp(wav.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::size_t at = 12;
  // Looks only at chunks whose 8-byte header fits, so the tag and size can be read.
  while (at + 8 <= wav.size()) {
    std::uint32_t size = le32(wav, at + 4);
    if (std::memcmp(wav.data() + at, "data", 4) == 0) return size;
    // RIFF pads odd chunks to an even length, so a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    at += 8 + static_cast<std::size_t>(size) + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> clip_temp_folder() {
  return clip_folder();
}

// Passing nullopt brings back the normal search for later calls.
void set_clip_temp_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(TEMP_DIR_MUTEX);
  TEMP_DIR_OVERRIDE = std::move(dir);
}

CapturedClip preprocess_for_stt(CapturedClip clip, bool noise_removal) {
  if (noise_removal) {
    log::out("[zenuk] noise removal on ({} samples @ {} Hz)", clip.samples.size(), clip.sample_rate);
    // remove_noise has its rates built in, so clips at another rate skip it. Trimming follows, so
    // it judges loudness on the cleaned samples.
    if (!clip.samples.empty() && clip.sample_rate == CLIP_RATE) remove_noise(clip.samples);
  }
  trim_silence(clip);
  return clip;
}

// No value means the clip was discarded as too short, while an empty vector means it was too long
// to encode. Exactly one second is kept; a rate of 0 counts as no time at all.
std::optional<std::vector<std::uint8_t>> finalize_stop(const CapturedClip& clip) {
  double seconds = clip.sample_rate == 0
                       ? 0.0
                       : static_cast<double>(clip.samples.size()) / static_cast<double>(clip.sample_rate);
  if (seconds < MIN_CLIP_SECONDS) {
    log::out("[zenuk] FR-D-09 discarded clip ({:.3f}s < {}s)", seconds, MIN_CLIP_SECONDS);
    return std::nullopt;
  }

  // A clip too long for a RIFF size field would need another format.
  if (clip.samples.size() > (std::numeric_limits<std::uint32_t>::max() - 36) / 2) {
    log::err("[zenuk] failed to encode WAV: clip too long ({} samples)", clip.samples.size());
    return std::vector<std::uint8_t>{};
  }
  auto bytes = encode_wav(clip);
  log::out("[zenuk] FR-D-08 clip ready ({} samples, {} bytes)", clip.samples.size(), bytes.size());
  return bytes;
}

std::optional<std::vector<std::uint8_t>> wav_to_pcm_s16le_16(std::span<const std::uint8_t> wav) {
  MemoryFile memory{wav, 0};
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &memory);
  if (!sf) return std::nullopt;
  // Closes the file on each return below. It is declared after memory, so it runs while the bytes'
  // reader still exists.
  struct Closer {
    SNDFILE* sf;
    ~Closer() { sf_close(sf); }
  } closer{sf};

  int major = info.format & SF_FORMAT_TYPEMASK;
  if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) ||
      (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16 || info.channels != 1 || info.samplerate != 16000)
    return std::nullopt;
  auto declared = declared_data_bytes(wav);
  // The header's own size must match what libsndfile found: 16000 frames need exactly 32000
  // declared bytes.
  if (!declared || *declared != static_cast<std::uint64_t>(info.frames) * 2) return std::nullopt;

  std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames));
  if (sf_readf_short(sf, samples.data(), info.frames) != info.frames) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 2);
  for (std::int16_t s : samples) {
    auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// True for blank text, or for one or more tags followed by nothing but punctuation. "[noise] ..."
// is true; "(music) hello" is false, and so is "..." alone, because no tag was seen.
bool is_non_speech_transcript(std::string_view input) {
  std::string_view rest = text::trim(input);
  if (rest.empty()) return true;
  bool tag_seen = false;
  for (;;) {
    // Trimmed at the start only: what follows the last tag decides.
    std::string_view trimmed = text::trim(rest);
    // Counts the leading blanks by pointer distance, which relies on trim returning a view into
    // rest.
    std::size_t lead = trimmed.empty() ? rest.size() : static_cast<std::size_t>(trimmed.data() - rest.data());
    rest.remove_prefix(lead);
    if (rest.empty()) return true;
    char open = rest.front();
    if (open == '(' || open == '[') {
      char close = open == '(' ? ')' : ']';
      std::size_t end = rest.find(close, 1);
      // An unclosed bracket or one holding only blanks is not a tag, so the text counts as speech.
      if (end == std::string_view::npos) return false;
      if (text::trim(rest.substr(1, end - 1)).empty()) return false;
      tag_seen = true;
      rest.remove_prefix(end + 1);
      continue;
    }
    bool punctuation = std::all_of(rest.begin(), rest.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      // Only visible ASCII signs pass. Blanks between them and bytes of non-ASCII letters make the
      // text count as speech.
      return u >= 0x21 && u <= 0x7e && !std::isalnum(u);
    });
    return punctuation && tag_seen;
  }
}

}  // namespace quorvel::audio
