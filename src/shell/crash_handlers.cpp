// The fatal-signal and uncaught-exception handlers, which write a crash
// record with nothing but async-signal-safe calls, and their arming.

#include "shell/crash_internal.hpp"

#include "support/log.hpp"
#include "support/threads.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <typeinfo>

namespace quorvel::crash_reporting {

void copy_text(char* to, std::size_t capacity, const char* from) {
  std::size_t n = 0;
  for (; from && from[n] && n + 1 < capacity; ++n) to[n] = from[n];
  to[n] = '\0';
}

// The GNU build ID from a run of ELF notes, as lower-case hex; false when
// the notes hold none. Reads nothing outside [at, end).
bool read_build_id_notes(const unsigned char* at, const unsigned char* end, char (&out)[41]) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  while (static_cast<std::size_t>(end - at) >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) note;
    std::memcpy(&note, at, sizeof note);
    std::size_t name_size = (note.n_namesz + 3) & ~std::size_t{3};
    std::size_t desc_size = (note.n_descsz + 3) & ~std::size_t{3};
    const unsigned char* name = at + sizeof note;
    if (name_size > static_cast<std::size_t>(end - name)) break;
    const unsigned char* desc = name + name_size;
    if (desc_size > static_cast<std::size_t>(end - desc)) break;
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
      std::size_t n = std::min<std::size_t>(note.n_descsz, 20);
      for (std::size_t b = 0; b < n; ++b) {
        out[2 * b] = DIGITS[desc[b] >> 4];
        out[2 * b + 1] = DIGITS[desc[b] & 0xF];
      }
      out[2 * n] = '\0';
      return true;
    }
    at = desc + desc_size;
  }
  return false;
}

namespace {

// ---- crashes -----------------------------------------------------------------
//
// A fatal signal or an uncaught exception writes a small record with nothing
// but async-signal-safe calls, into a path and buffers prepared at start; the
// next start sends it as a fatal event and deletes it once the service has
// taken it or refused it for good.

struct FatalSignal {
  int number;
  const char* name;
};
constexpr std::array<FatalSignal, 5> FATAL_SIGNALS = {
    {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}}};

constexpr std::size_t MAX_FATAL_MESSAGE = 512;
constexpr std::size_t MAPS_LINE = 512;
// The next starts add a line per try and perhaps the event id; the handler
// leaves them that much room below the size limit.
constexpr std::size_t RECORD_RESERVE = 1024;

// Text built without allocation, for the signal handler.
class FixedText {
 public:
  void clear() { size_ = 0; }
  void add(const char* text) {
    while (*text && size_ < sizeof buffer_) buffer_[size_++] = *text++;
  }
  // Keeps the record one value per line.
  void add_clean(const char* text) {
    for (; *text && size_ < sizeof buffer_; ++text)
      buffer_[size_++] = static_cast<unsigned char>(*text) < 0x20 ? '?' : *text;
  }
  void add_number(long long value) {
    char digits[24];
    int count = 0;
    unsigned long long rest = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[count++] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    if (value < 0) add("-");
    while (count > 0 && size_ < sizeof buffer_) buffer_[size_++] = digits[--count];
  }
  void add_hex(std::uint64_t value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    char digits[16];
    int count = 0;
    do {
      digits[count++] = DIGITS[value & 0xF];
      value >>= 4;
    } while (value != 0);
    add("0x");
    while (count > 0 && size_ < sizeof buffer_) buffer_[size_++] = digits[--count];
  }
  std::size_t room() const { return sizeof buffer_ - size_; }
  const char* data() const { return buffer_; }
  std::size_t size() const { return size_; }

 private:
  char buffer_[MAX_CRASH_RECORD_BYTES - RECORD_RESERVE];
  std::size_t size_ = 0;
};

// An image a crashed frame lies in, found in /proc/self/maps at crash time.
struct CrashImage {
  std::uintptr_t header = 0;      // where its first page (the ELF header) is mapped
  std::uintptr_t header_end = 0;  // the end of that mapping
  unsigned long long inode = 0;
  char device[16] = {};
  char name[MAX_IMAGE_NAME] = {};
};

struct CrashCapture {
  char path[PATH_MAX] = {};
  char release[128] = {};
  char event_id[33] = {};  // made at start, so a record and every send of it share one id
  std::atomic<bool> armed{false};
  std::atomic<bool> written{false};
  // Set once the process is on its way out; a handler run then only ends it.
  std::atomic<bool> ending{false};
  // The thread that is running a handler ours displaced, 0 when none is.
  std::atomic<pid_t> chaining{0};
  std::chrono::milliseconds flush_timeout{0};
  std::array<struct sigaction, FATAL_SIGNALS.size()> previous{};
  // Handlers installed in front of ours after start, now behind it.
  std::array<struct sigaction, FATAL_SIGNALS.size()> displaced{};
  std::array<std::atomic<bool>, FATAL_SIGNALS.size()> has_displaced{};
  std::terminate_handler previous_terminate = nullptr;
  void* alt_stack = nullptr;
  std::size_t alt_stack_size = 0;
  std::atomic<bool> has_fatal_message{false};
  char fatal_message[MAX_FATAL_MESSAGE] = {};
  // The handler's working memory, made at start: it may not allocate.
  FixedText text;
  std::array<CrashImage, MAX_FRAMES> images{};
  char maps_chunk[4096] = {};
  char maps_line[MAPS_LINE] = {};
  TagText tags_copy;
};

CrashCapture CRASH;

// The tags' lines as "tag=key value", left out when a writer was busy with
// them at the moment of the crash.
void add_tags(FixedText& text, const TagText& tags) {
  unsigned before = tags.version.load(std::memory_order_acquire);
  if (before & 1u) return;
  std::memcpy(CRASH.tags_copy.text, tags.text, sizeof tags.text);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (tags.version.load(std::memory_order_acquire) != before) return;
  CRASH.tags_copy.text[sizeof CRASH.tags_copy.text - 1] = '\0';
  const char* line = CRASH.tags_copy.text;
  while (*line) {
    const char* end = line;
    while (*end && *end != '\n') ++end;
    if (static_cast<std::size_t>(end - line) + 8 > text.room()) return;
    text.add("tag=");
    for (const char* c = line; c < end; ++c) {
      char one[2] = {*c, '\0'};
      text.add_clean(one);
    }
    text.add("\n");
    line = *end ? end + 1 : end;
  }
}

// ---- images at crash time, from /proc/self/maps ----------------------------

std::uintptr_t parse_hex_field(const char*& at) {
  std::uintptr_t value = 0;
  for (;; ++at) {
    char c = *at;
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<std::uintptr_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
    } else {
      return value;
    }
  }
}

void skip_spaces(const char*& at) {
  while (*at == ' ') ++at;
}

bool same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

struct MapsScan {
  const std::uintptr_t* frames;
  int frame_count;
  int* image_of;  // per frame, an index into CRASH.images or -1
  int image_count = 0;
  bool candidate = false;
  CrashImage current;
};

// One line: "start-end perms offset dev inode   path". A file's mappings
// follow the one of its first page, whose ELF header tells the rest.
void scan_maps_line(MapsScan& scan, const char* line) {
  const char* at = line;
  std::uintptr_t start = parse_hex_field(at);
  if (*at++ != '-') return;
  std::uintptr_t end = parse_hex_field(at);
  skip_spaces(at);
  bool readable = *at == 'r';
  while (*at && *at != ' ') ++at;
  skip_spaces(at);
  std::uintptr_t offset = parse_hex_field(at);
  skip_spaces(at);
  const char* device = at;
  while (*at && *at != ' ') ++at;
  std::size_t device_size = static_cast<std::size_t>(at - device);
  skip_spaces(at);
  unsigned long long inode = 0;
  for (; *at >= '0' && *at <= '9'; ++at) inode = inode * 10 + static_cast<unsigned long long>(*at - '0');
  skip_spaces(at);
  const char* name = at;

  char dev[sizeof CrashImage::device] = {};
  for (std::size_t i = 0; i < device_size && i + 1 < sizeof dev; ++i) dev[i] = device[i];
  bool file = inode != 0 || same_text(name, "[vdso]");
  if (offset == 0 && readable && file && *name) {
    scan.candidate = true;
    scan.current = CrashImage{};
    scan.current.header = start;
    scan.current.header_end = end;
    scan.current.inode = inode;
    copy_text(scan.current.device, sizeof scan.current.device, dev);
    copy_text(scan.current.name, sizeof scan.current.name, name);
  } else if (!scan.candidate || inode == 0 || inode != scan.current.inode ||
             !same_text(dev, scan.current.device)) {
    return;
  }
  for (int i = 0; i < scan.frame_count; ++i) {
    if (scan.image_of[i] >= 0 || scan.frames[i] < start || scan.frames[i] >= end) continue;
    int index = 0;
    while (index < scan.image_count &&
           CRASH.images[static_cast<std::size_t>(index)].header != scan.current.header)
      ++index;
    if (index == scan.image_count) {
      if (static_cast<std::size_t>(index) >= CRASH.images.size()) continue;
      CRASH.images[static_cast<std::size_t>(index)] = scan.current;
      ++scan.image_count;
    }
    scan.image_of[i] = index;
  }
}

// Reads the map with plain system calls, a chunk at a time; returns how many
// of CRASH.images it filled.
int scan_maps(const std::uintptr_t* frames, int frame_count, int* image_of) {
  for (int i = 0; i < frame_count; ++i) image_of[i] = -1;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  MapsScan scan{frames, frame_count, image_of};
  std::size_t length = 0;
  for (;;) {
    ssize_t n = ::read(fd, CRASH.maps_chunk, sizeof CRASH.maps_chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = CRASH.maps_chunk[i];
      if (c == '\n') {
        CRASH.maps_line[length] = '\0';
        scan_maps_line(scan, CRASH.maps_line);
        length = 0;
      } else if (length + 1 < sizeof CRASH.maps_line) {
        CRASH.maps_line[length++] = c;
      }
    }
  }
  ::close(fd);
  return scan.image_count;
}

// Where an image found in the map is loaded, how large it is and its build
// ID, read from its mapped ELF header; only memory inside the header's own
// mapping is read.
bool elf_facts(const CrashImage& image, std::uintptr_t& addr, std::uintptr_t& size, char (&build_id)[41]) {
  build_id[0] = '\0';
  const std::uintptr_t base = image.header, limit = image.header_end;
  if (limit - base < sizeof(ElfW(Ehdr))) return false;
  ElfW(Ehdr) header;
  std::memcpy(&header, reinterpret_cast<const void*>(base), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
  std::uintptr_t table = base + header.e_phoff;
  if (header.e_phoff > limit - base || header.e_phnum * sizeof(ElfW(Phdr)) > limit - table) return false;
  std::uintptr_t bias = 0, lo = UINTPTR_MAX, hi = 0;
  bool biased = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < header.e_phnum; ++i) {
      ElfW(Phdr) ph;
      std::memcpy(&ph, reinterpret_cast<const void*>(table + static_cast<std::uintptr_t>(i) * sizeof ph),
                  sizeof ph);
      if (pass == 0 && ph.p_type == PT_LOAD) {
        // The first loaded segment maps the file from its start.
        if (!biased) bias = base - (ph.p_vaddr - ph.p_offset);
        biased = true;
        lo = std::min<std::uintptr_t>(lo, ph.p_vaddr);
        hi = std::max<std::uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
      } else if (pass == 1 && ph.p_type == PT_NOTE && biased) {
        std::uintptr_t at = bias + ph.p_vaddr;
        if (at < base || at > limit || ph.p_memsz > limit - at) continue;
        const auto* notes = reinterpret_cast<const unsigned char*>(at);
        if (read_build_id_notes(notes, notes + ph.p_memsz, build_id)) break;
      }
    }
  }
  if (!biased || hi <= lo) return false;
  addr = bias + lo;
  size = hi - lo;
  return true;
}

struct SignalFacts {
  int number = 0;
  const char* name = nullptr;
  int code = 0;
  pid_t sender = 0;  // another process that sent the signal, or 0
};

void write_crash_record(const char* kind, const SignalFacts* signal, const char* exception_type,
                        void* const* frames, int frame_count) {
  int fd = ::open(CRASH.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  FixedText& text = CRASH.text;
  text.clear();
  text.add(CRASH_RECORD_MAGIC.data());
  text.add("\nevent_id=");
  text.add(CRASH.event_id);
  text.add("\nrelease=");
  text.add(CRASH.release);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  text.add("\ntime=");
  text.add_number(now.tv_sec);
  text.add("\nkind=");
  text.add(kind);
  if (signal) {
    text.add("\nsignal=");
    text.add_number(signal->number);
    text.add("\nsignal_name=");
    text.add(signal->name);
    text.add("\ncode=");
    text.add_number(signal->code);
    if (signal->sender != 0) {
      text.add("\nsender_pid=");
      text.add_number(signal->sender);
    }
  }
  if (exception_type) {
    text.add("\ntype=");
    text.add_clean(exception_type);
  }
  char thread_name[17] = {};
  if (prctl(PR_GET_NAME, thread_name, 0, 0, 0) == 0 && thread_name[0]) {
    text.add("\nthread=");
    text.add_clean(thread_name);
  }
  if (CRASH.has_fatal_message.load(std::memory_order_acquire)) {
    text.add("\nmessage=");
    text.add_clean(CRASH.fatal_message);
  }
  text.add("\n");
  // The open dictation's ids first; the crashed thread's own tags after
  // them win where both name one.
  add_tags(text, DICTATION_TAGS);
  add_tags(text, SCOPE_TAGS);
  // Whole lines only, so that a full buffer still leaves a readable record.
  constexpr std::size_t IMAGE_LINE = 64 + MAX_IMAGE_NAME;
  std::uintptr_t addresses[MAX_FRAMES];
  int count = std::min(frame_count, MAX_FRAMES);
  for (int i = 0; i < count; ++i) addresses[i] = reinterpret_cast<std::uintptr_t>(frames[i]);
  for (int i = 0; i < count && text.room() > 32; ++i) {
    text.add("frame=");
    text.add_hex(addresses[i]);
    text.add("\n");
  }
  int image_of[MAX_FRAMES];
  int images = scan_maps(addresses, count, image_of);
  for (int i = 0; i < images; ++i) {
    std::uintptr_t addr = 0, size = 0;
    char build_id[41];
    if (!elf_facts(CRASH.images[static_cast<std::size_t>(i)], addr, size, build_id)) continue;
    if (text.room() < IMAGE_LINE) break;
    text.add("image=");
    text.add_hex(addr);
    text.add(" ");
    text.add_hex(size);
    text.add(" ");
    text.add(build_id[0] ? build_id : "-");
    text.add(" ");
    text.add_clean(CRASH.images[static_cast<std::size_t>(i)].name);
    text.add("\n");
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Hands the signal to whoever had it before we did, normally the default
// action that ends the process; it is delivered when the handler returns.
void end_with(int number, std::size_t index) {
  CRASH.ending.store(true);
  struct sigaction previous = CRASH.previous[index];
  if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
  sigaction(number, &previous, nullptr);
  raise(number);
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  std::size_t index = 0;
  while (index < FATAL_SIGNALS.size() && FATAL_SIGNALS[index].number != number) ++index;
  if (index == FATAL_SIGNALS.size()) return;
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  const bool handed_back = CRASH.chaining.load() == self;
  std::uintptr_t interrupted = 0;
#if defined(__x86_64__)
  interrupted = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
  bool wrote = false;
  if (CRASH.armed.load() && !CRASH.written.exchange(true)) {
    wrote = true;
    SignalFacts facts{number, FATAL_SIGNALS[index].name, info ? info->si_code : 0, 0};
    // kill, sigqueue or tgkill from another process: nothing faulted here.
    if (info && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL) &&
        info->si_pid != ::getpid())
      facts.sender = info->si_pid;
    // backtrace was prepared at start, so it neither loads nor allocates here.
    void* frames[MAX_FRAMES + 8];
    int count = backtrace(frames, static_cast<int>(std::size(frames)));
    // The crash starts at the interrupted instruction, below this handler
    // and the kernel's signal frame.
    int first = std::min(count, 1);
    for (int i = 0; interrupted != 0 && i < count; ++i) {
      if (reinterpret_cast<std::uintptr_t>(frames[i]) == interrupted) {
        first = i;
        break;
      }
    }
    write_crash_record("signal", &facts, nullptr, frames + first, std::min(count - first, MAX_FRAMES));
  }
  // A handler installed after ours (the web engine's) may expect this fault
  // and recover from it; one that does not hands the signal back to its
  // predecessor, this function, and the process ends once both return.
  if (!handed_back && !CRASH.ending.load() && CRASH.has_displaced[index].load()) {
    const struct sigaction& other = CRASH.displaced[index];
    CRASH.chaining.store(self);
    if (other.sa_flags & SA_SIGINFO)
      other.sa_sigaction(number, info, context);
    else
      other.sa_handler(number);
    CRASH.chaining.store(0);
    if (CRASH.ending.load()) return;
    // It dealt with the signal: no crash after all.
    if (wrote) {
      ::unlink(CRASH.path);
      CRASH.written.store(false);
    }
    return;
  }
  end_with(number, index);
}

// Where an uncaught exception was thrown: the frame below the runtime's
// throw, whose own frames and the terminate machinery above them are not
// the crash. An exception that was unwound to a frame that cannot pass it on
// (noexcept) no longer has its thrower on the stack: the frames then start
// at this handler's caller, as they always did.
int throw_site(void* const* frames, int count) {
  for (int i = 0; i + 1 < count; ++i) {
    Dl_info info{};
    // A return address lies just past its call, which may end the function.
    if (dladdr(static_cast<const char*>(frames[i]) - 1, &info) == 0 || !info.dli_sname) continue;
    std::string_view name = info.dli_sname;
    if (name == "__cxa_throw" || name == "__cxa_rethrow" || name.starts_with("_ZSt17rethrow_exception"))
      return i + 1;
  }
  return std::min(count, 1);
}

[[noreturn]] void on_terminate() {
  if (CRASH.armed.load() && !CRASH.written.exchange(true)) {
    // The type only: an exception's text may quote what it was parsing.
    std::string type;
    if (std::type_info* info = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* readable = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
      type = status == 0 && readable ? readable : info->name();
      std::free(readable);
    }
    // Room for the runtime's own frames above the thrower's.
    void* frames[MAX_FRAMES + 8];
    int count = backtrace(frames, static_cast<int>(std::size(frames)));
    int first = throw_site(frames, count);
    write_crash_record(type.empty() ? "terminate" : "exception", nullptr,
                       type.empty() ? nullptr : type.c_str(), frames + first,
                       std::min(count - first, MAX_FRAMES));
  }
  (void)flush(CRASH.flush_timeout);
  if (CRASH.previous_terminate) CRASH.previous_terminate();
  std::abort();
}

struct sigaction crash_action() {
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return action;
}

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_fatal_signal;
}

}  // namespace

void arm_crash_capture(Client& client, const Options& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.crash_dir, ec);
  if (!ec) std::filesystem::permissions(options.crash_dir, std::filesystem::perms::owner_all, ec);
  if (ec) {
    log::err("[quorvel] crash capture unavailable: {}", ec.message());
    return;
  }
  auto file = options.crash_dir / CRASH_FILE_NAME;
  send_pending_crashes(client, options.crash_dir);

  std::string path = file.string();
  if (path.size() >= sizeof CRASH.path || RELEASE.size() >= sizeof CRASH.release) {
    log::err("[quorvel] crash capture unavailable: crash record path too long");
    return;
  }
  std::memcpy(CRASH.path, path.c_str(), path.size() + 1);
  std::memcpy(CRASH.release, RELEASE.c_str(), RELEASE.size() + 1);
  std::string id = new_event_id();
  std::memcpy(CRASH.event_id, id.c_str(), id.size() + 1);
  CRASH.flush_timeout = options.crash_flush_timeout;
  CRASH.written = false;
  CRASH.ending = false;
  // The first call loads the unwinder; later ones, in the handler, do not.
  void* primer[1];
  (void)backtrace(primer, 1);

  // A stack overflow on this thread still gets its record written; every
  // thread started from now on gets a stack of its own (pthread_create below).
  std::size_t alt_size = std::max<std::size_t>(SIGSTKSZ, ScopedSignalStack::SIZE);
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) &&
      (CRASH.alt_stack = std::malloc(alt_size))) {
    stack_t stack{};
    stack.ss_sp = CRASH.alt_stack;
    stack.ss_size = alt_size;
    if (sigaltstack(&stack, nullptr) != 0) {
      std::free(CRASH.alt_stack);
      CRASH.alt_stack = nullptr;
    }
  }
  struct sigaction action = crash_action();
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    CRASH.has_displaced[i] = false;
    sigaction(FATAL_SIGNALS[i].number, &action, &CRASH.previous[i]);
  }
  CRASH.previous_terminate = std::set_terminate(on_terminate);
  CRASH.armed = true;
}

void disarm_crash_capture() {
  if (!CRASH.armed.exchange(false)) return;
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    const struct sigaction& back = CRASH.has_displaced[i] ? CRASH.displaced[i] : CRASH.previous[i];
    sigaction(FATAL_SIGNALS[i].number, &back, nullptr);
    CRASH.has_displaced[i] = false;
  }
  std::set_terminate(CRASH.previous_terminate);
  if (CRASH.alt_stack) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(CRASH.alt_stack);
    CRASH.alt_stack = nullptr;
  }
  CRASH.written = false;
  CRASH.ending = false;
  CRASH.has_fatal_message = false;
}

void reassert_crash_handlers() {
  std::lock_guard lock(INIT_MUTEX);
  if (!CRASH.armed.load()) return;
  struct sigaction ours = crash_action();
  for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
    struct sigaction now {};
    if (sigaction(FATAL_SIGNALS[i].number, nullptr, &now) != 0 || is_ours(now)) continue;
    struct sigaction displaced {};
    if (sigaction(FATAL_SIGNALS[i].number, &ours, &displaced) != 0) continue;
    bool callable = (displaced.sa_flags & SA_SIGINFO)
                        ? displaced.sa_sigaction != nullptr
                        : displaced.sa_handler != SIG_DFL && displaced.sa_handler != SIG_IGN;
    if (!callable) continue;
    CRASH.displaced[i] = displaced;
    CRASH.has_displaced[i].store(true);
  }
}

void record_fatal_error(std::string_view text) {
  if (!CRASH.armed.load()) return;
  std::size_t n = std::min(text.size(), sizeof CRASH.fatal_message - 1);
  for (std::size_t i = 0; i < n; ++i)
    CRASH.fatal_message[i] = static_cast<unsigned char>(text[i]) < 0x20 ? '?' : text[i];
  CRASH.fatal_message[n] = '\0';
  CRASH.has_fatal_message.store(true, std::memory_order_release);
}

}  // namespace quorvel::crash_reporting

// ---- a signal stack for every thread, and its faults unblocked -------------
//
// Signal stacks belong to threads, and a thread that overflows its stack
// without one dies before the handler can write anything. GLib, D-Bus, the
// sound library and the web engine start threads of their own, so the
// program's pthread_create stands in front of the C library's for the whole
// process (the executable's symbols come first for every library) and gives
// each new thread a signal stack before its routine runs.
//
// A fault raised by a thread's own instruction while that signal is blocked
// never reaches a handler: the kernel ends the process with no record. The
// sound library's loop thread and GLib's worker block every signal, so that
// asynchronous ones go to the main thread. pthread_sigmask and sigprocmask
// stand in front of the C library's the same way and leave the synchronous
// fatal signals out of any set a thread blocks; a thread of the process thus
// never has them blocked. (A watcher process that traced this one could
// record such a crash too, but it would need the right to trace, which
// hardened desktops withhold, and a second writer of the record.)
//
// The sanitizer runtimes put their own pthread_create and signal masks in
// front and run their own fault handlers, so their builds leave this out.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVEL_SANITIZER_THREADS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEL_SANITIZER_THREADS 1
#endif

#ifndef QUORVEL_SANITIZER_THREADS
namespace {

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using SetMask = int (*)(int, const sigset_t*, sigset_t*);

CreateThread c_library_create() {
  static const auto REAL = reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
  return REAL;
}

SetMask c_library_thread_mask() {
  static const auto REAL = reinterpret_cast<SetMask>(dlsym(RTLD_NEXT, "pthread_sigmask"));
  return REAL;
}

SetMask c_library_process_mask() {
  static const auto REAL = reinterpret_cast<SetMask>(dlsym(RTLD_NEXT, "sigprocmask"));
  return REAL;
}

// The faults a thread's own instructions raise.
constexpr int SYNCHRONOUS_FATAL[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// What a call asks to block, less the synchronous fatal signals; the
// caller's own set when it blocks nothing.
const sigset_t* keeping_faults(int how, const sigset_t* set, sigset_t& kept) {
  if (!set || how == SIG_UNBLOCK) return set;
  kept = *set;
  for (int number : SYNCHRONOUS_FATAL) sigdelset(&kept, number);
  return &kept;
}

struct ThreadStart {
  void* (*routine)(void*);
  void* arg;
};

void* with_signal_stack(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  quorvel::ScopedSignalStack signal_stack;
  // A thread inherits its creator's mask, which a raw system call may have
  // set past the stand-ins below.
  sigset_t faults;
  sigemptyset(&faults);
  for (int number : SYNCHRONOUS_FATAL) sigaddset(&faults, number);
  if (SetMask real = c_library_thread_mask()) real(SIG_UNBLOCK, &faults, nullptr);
  return start.routine(start.arg);
}

// Resolved before any thread or signal handler could ask for them.
[[gnu::constructor]] void resolve_c_library() {
  (void)c_library_create();
  (void)c_library_thread_mask();
  (void)c_library_process_mask();
}

}  // namespace

extern "C" [[gnu::visibility("default")]] int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                             void* (*routine)(void*), void* arg) noexcept {
  CreateThread real = c_library_create();
  if (!real) return EAGAIN;
  auto* start = new (std::nothrow) ThreadStart{routine, arg};
  if (!start) return real(thread, attr, routine, arg);
  int rc = real(thread, attr, with_signal_stack, start);
  if (rc != 0) delete start;
  return rc;
}

extern "C" [[gnu::visibility("default")]] int pthread_sigmask(int how, const sigset_t* set,
                                                              sigset_t* old) noexcept {
  SetMask real = c_library_thread_mask();
  if (!real) return ENOSYS;
  sigset_t kept;
  return real(how, keeping_faults(how, set, kept), old);
}

extern "C" [[gnu::visibility("default")]] int sigprocmask(int how, const sigset_t* set,
                                                          sigset_t* old) noexcept {
  SetMask real = c_library_process_mask();
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  sigset_t kept;
  return real(how, keeping_faults(how, set, kept), old);
}
#endif
