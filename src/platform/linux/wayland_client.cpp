/*
 * Speaks to the Wayland compositor over one connection: reads and offers the clipboard and primary
 * selection, types keys, and lists windows. Once open() has made its round trips, a single thread
 * owns the connection and runs a poll loop over the socket, a wake-up pipe and the pipes of
 * running transfers. Public calls post a job to that thread and wait for its answer, mostly given
 * once the compositor has confirmed a sync. Selection ownership and the feature flags are the
 * exception: callers read them directly, under a mutex or as atomics. When the connection fails,
 * waiting calls end with the reason.
 */
#include "platform/linux/wayland_client.hpp"

#include "platform/linux/wayland_keyboard.hpp"
#include "platform/linux/wayland_parts.hpp"
#include "support/log.hpp"
#include "support/threads.hpp"

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quorvel::platform::linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace wayland_parts;

// Calls from other threads wait this long for the connection's thread;
// it never blocks, so only a compositor that stopped answering runs into it.
constexpr auto CALL_LIMIT = std::chrono::seconds(5);
constexpr auto CONNECT_LIMIT = std::chrono::seconds(5);
// A reader of our selection that takes nothing for this long is given up.
constexpr auto WRITE_IDLE_LIMIT = std::chrono::seconds(30);

// The index into `records_`, `current_` and `own_`. on_selection relies on the values being 0 and
// 1 when it takes `1 - index` for the other selection.
int index_of(Selection which) {
  return which == Selection::Primary ? 1 : 0;
}
const char* name_of(Selection which) {
  return which == Selection::Primary ? "selection" : "clipboard";
}

// What became of what we last offered on one selection.
struct Record {
  // Guards `now`, which the connection's thread writes and callers read or wait on through
  // `changed`.
  std::mutex mutex;
  std::condition_variable changed;
  SelectionOwnership now;
};

// Selections we offer; the compositor asks for their formats by `send`.
struct OwnSource {
  class Client* client = nullptr;
  zwlr_data_control_source_v1* source = nullptr;
  Selection which = Selection::Clipboard;
  // The record's generation when this source was offered, so that late news about an old offer
  // cannot alter the state of a newer one.
  std::uint64_t generation = 0;
  std::shared_ptr<const ClipboardContents> contents;
};

// Bytes of ours on their way to a reader, written as it takes them.
struct Writer {
  Fd fd;
  // Shared with the source, so a transfer under way can finish after the selection was replaced or
  // cancelled.
  std::shared_ptr<const ClipboardContents> contents;
  // Which item of `contents` is being sent, and how many of its bytes the reader has taken.
  std::size_t index = 0;
  std::size_t offset = 0;
  Clock::time_point deadline;
};

// A read of another program's selection, one format after another.
struct Read {
  Selection which = Selection::Clipboard;
  zwlr_data_control_offer_v1* offer = nullptr;
  ReadRules rules;
  std::deque<std::string> queue;
  // The format whose bytes `fd` is delivering now; those still to be asked for wait in `queue`.
  std::string pending;
  Fd fd;
  std::string data;
  Clock::time_point deadline;
  std::function<void(Result<ClipboardContents>)> done;
};

// One window of the compositor's list: what it said so far, and what held
// at its last `done`, which is what callers see.
struct Toplevel {
  class Client* client = nullptr;
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  NativeToplevel pending;
  std::optional<NativeToplevel> described;
};

// A request the caller waits for until the compositor has taken it.
struct Sync {
  class Client* client = nullptr;
  wl_callback* callback = nullptr;
  std::function<void(Status)> done;
};

class Client final : public WaylandClient {
 public:
  Client() {
    // The wake-up pipe lets other threads interrupt poll. Both ends are non-blocking: a poster
    // must not hang on a full pipe, and the loop reads until the pipe is empty.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = Fd(fds[0]);
      wake_write_ = Fd(fds[1]);
    }
  }

  ~Client() override {
    if (running_) {
      // The flag is set by a job, so only the connection's thread touches it, and posting also
      // wakes that thread from poll.
      post([this] { stopping_ = true; });
      exited_.get_future().wait();
    }
    // The thread has freed these objects already if it ran. After an open() that failed there was
    // no thread, and this call does the work.
    destroy_objects();
    if (display_) wl_display_disconnect(display_);
  }

  // Connects and learns what the compositor offers; the thread starts after.
  Status open(const std::string& where) {
    // `where` serves the error messages only; libwayland finds the socket from the environment
    // itself.
    if (!wake_read_) return fail(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
    display_ = wl_display_connect(nullptr);
    if (!display_)
      return fail(fmt::format("cannot reach the Wayland compositor at {}: {}", where, std::strerror(errno)));
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &REGISTRY, this);
    // Globals, then the seat's capabilities and the data device's first
    // offers, then the keymap of the keyboard asked for on the way.
    for (int i = 0; i < 3; ++i) {
      if (!roundtrip_within(CONNECT_LIMIT))
        return fail(fmt::format("the Wayland compositor at {} did not answer", where));
      if (i == 0 && !seat_) return fail(fmt::format("the Wayland compositor at {} offers no seat", where));
      // The data device needs both the manager and the seat, which the registry may announce in
      // either order, so it is made only after the first round trip.
      if (i == 0 && manager_) {
        device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
        zwlr_data_control_device_v1_add_listener(device_, &DEVICE, this);
      }
      // The manager is handed over and the member cleared, so destroy_objects does not destroy it
      // a second time.
      if (i == 0 && keyboards_) keyboard_.offer(std::exchange(keyboards_, nullptr), seat_);
    }
    auto started = spawn_named("quorvel-wayland", [this] { loop(); });
    if (!started) return fail("cannot start the Wayland thread: " + started.error());
    // Set only once the thread exists; the destructor waits for the thread's exit on the strength
    // of it.
    running_ = true;
    return ok();
  }

  bool has_data_control() const override { return data_control_.load(); }
  bool has_virtual_keyboard() const override { return keyboard_ready_.load(); }
  bool has_toplevels() const override { return toplevel_list_.load(); }

  Result<std::vector<NativeToplevel>> toplevels() override {
    return wait_for<std::vector<NativeToplevel>>(
        CALL_LIMIT, [this](std::function<void(Result<std::vector<NativeToplevel>>)> done) {
          if (dead_) return done(fail(dead_reason_));
          if (!toplevel_manager_) return done(fail("the Wayland compositor lists no windows"));
          // The sync's answer comes after the events the compositor sent before it, so the list is
          // copied once those have been handled. Windows that have not had their first `done` are
          // left out.
          sync([this, done = std::move(done)](Status synced) {
            if (!synced) return done(fail(synced.error()));
            std::vector<NativeToplevel> out;
            for (const auto& t : toplevels_)
              if (t->described) out.push_back(*t->described);
            done(std::move(out));
          });
        });
  }

  Result<ClipboardContents> contents(Selection which) override { return read(which, ReadRules::Restorable); }

  Result<std::optional<std::string>> text(Selection which) override {
    auto contents = read(which, ReadRules::TextOnly);
    if (!contents) return fail(contents.error());
    // Empty contents mean that nothing is on the selection or that no format of it was taken as
    // text; either gives an empty optional, not an error.
    if (contents->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(contents->front().data));
  }

  Status set_contents(Selection which, const ClipboardContents& contents) override {
    // The job may still run after the caller timed out and left, so it holds its own copy of the
    // contents, not a reference.
    auto shared = std::make_shared<const ClipboardContents>(contents);
    return wait_for<void>(CALL_LIMIT, [this, which, shared](std::function<void(Status)> done) {
      if (auto why = unusable_data_control(which)) return done(fail(*why));
      offer_selection(which, shared);
      sync(std::move(done));
    });
  }

  SelectionOwnership ownership(Selection which) override {
    auto& record = records_[index_of(which)];
    std::lock_guard lock(record.mutex);
    return record.now;
  }

  SelectionOwnership wait_ownership_change(Selection which, const SelectionOwnership& seen,
                                           std::chrono::milliseconds limit) override {
    auto& record = records_[index_of(which)];
    std::unique_lock lock(record.mutex);
    // Compares with what the caller saw last, so a change made before this call ends the wait at
    // once. After the time limit the state is returned unchanged.
    record.changed.wait_for(lock, limit, [&] { return !(record.now == seen); });
    return record.now;
  }

  Status key(std::uint32_t keysym, bool down) override {
    return wait_for<void>(CALL_LIMIT, [this, keysym, down](std::function<void(Status)> done) {
      if (dead_) return done(fail(dead_reason_));
      auto sent = keyboard_.key(keysym, down);
      // Refreshed even when the key failed, since sending may have changed whether the keyboard
      // can be used.
      keyboard_ready_ = keyboard_.ready();
      if (!sent) return done(sent);
      sync(std::move(done));
    });
  }

 private:
  // --- the connection's thread

  void loop() {
    // A reader that closes its end early must not end the process.
    sigset_t pipe_signal;
    // Blocked for this thread only. A write to a closed pipe then returns EPIPE and leaves the
    // signal pending, which drop_pipe_signal clears.
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    thread_ = std::this_thread::get_id();
    while (!stopping_) {
      // Jobs run before the flush below, so the requests they queue go out in the same pass.
      run_posted();
      if (stopping_) break;
      bool reading = false, wants_out = false;
      if (!dead_) {
        // After a failure `dead_` is set, and the next pass runs without the display: jobs are
        // still taken, so callers get the reason at once.
        if (!prepare_read()) {
          continue;
        }
        reading = true;
        if (wl_display_flush(display_) < 0) {
          // The socket's buffer is full. Polling for POLLOUT as well wakes the loop when there is
          // room, and the next pass flushes the rest.
          if (errno == EAGAIN) {
            wants_out = true;
          } else {
            // A successful prepare_read must be followed by either a read or a cancel, and so each
            // way out before the read cancels.
            wl_display_cancel_read(display_);
            went_away();
            continue;
          }
        }
      }
      std::vector<pollfd> fds;
      // The wake-up pipe is always entry 0 and the display, when it is read, entry 1. Transfers
      // begin at 2, or at 1 once the connection is dead.
      fds.push_back({wake_read_.get(), POLLIN, 0});
      if (reading)
        fds.push_back(
            {wl_display_get_fd(display_), static_cast<short>(POLLIN | (wants_out ? POLLOUT : 0)), 0});
      const std::size_t transfers = fds.size();
      for (auto& r : reads_)
        if (r->fd) fds.push_back({r->fd.get(), POLLIN, 0});
      for (auto& w : writers_) fds.push_back({w.fd.get(), POLLOUT, 0});
      int ready = ::poll(fds.data(), fds.size(), poll_timeout());
      if (ready < 0 && errno != EINTR) {
        if (reading) wl_display_cancel_read(display_);
        went_away();
        continue;
      }
      if (reading) {
        const auto& d = fds[1];
        if (ready > 0 && (d.revents & (POLLIN | POLLHUP | POLLERR))) {
          if (wl_display_read_events(display_) < 0) {
            went_away();
            continue;
          }
        } else {
          wl_display_cancel_read(display_);
        }
        // The listeners run in here, on this thread, so they may change the transfers and
        // selections without a lock.
        if (wl_display_dispatch_pending(display_) < 0) {
          went_away();
          continue;
        }
      }
      if (fds[0].revents & POLLIN) {
        // Emptied completely: a byte left behind would make the next poll return at once.
        char drain[64];
        while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
        }
      }
      std::set<int> readable, writable;
      for (std::size_t i = transfers; i < fds.size(); ++i) {
        // A hang-up or error counts as ready too, so that the following read or write finds out
        // how the transfer ended.
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readable.insert(fds[i].fd);
        if (fds[i].revents & (POLLOUT | POLLHUP | POLLERR)) writable.insert(fds[i].fd);
      }
      service_reads(readable);
      service_writers(writable);
    }
    // Nothing stays pressed after we go, and no caller waits for nothing.
    {
      // Under the same lock as post(): a job is either queued before this and run below, or
      // refused. None is left behind unanswered.
      std::lock_guard lock(jobs_mutex_);
      closed_ = true;
    }
    run_posted();
    if (!dead_) {
      // Comes after the last jobs, which may have pressed keys, and before the keyboard is
      // destroyed.
      keyboard_.release_all();
      (void)wl_display_flush(display_);
    }
    // Ends what the last jobs began too, such as a sync whose answer this thread will no longer
    // read.
    fail_pending("the Wayland connection is closing");
    destroy_objects();
    if (!dead_) (void)wl_display_flush(display_);
    // The last step: the destructor goes on from here.
    exited_.set_value();
  }

  // Dispatches what is queued until the display can be read; false when
  // the connection failed meanwhile.
  bool prepare_read() {
    // wl_display_prepare_read refuses while events are still queued. Polling with events in the
    // queue could sleep on news that has already arrived.
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) {
        went_away();
        return false;
      }
    }
    return true;
  }

  // Milliseconds until the nearest deadline of any transfer, or -1 to sleep until a descriptor is
  // ready.
  int poll_timeout() const {
    std::optional<Clock::time_point> next;
    for (const auto& r : reads_)
      if (r->fd && (!next || r->deadline < *next)) next = r->deadline;
    for (const auto& w : writers_)
      if (!next || w.deadline < *next) next = w.deadline;
    if (!next) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    // The cast cuts off fractions, so one is added: 2.7 ms left becomes 3, and poll does not wake
    // just short of the deadline and spin. A deadline already past gives 0, and a wait is at most
    // a minute.
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
  }

  void run_posted() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(jobs_mutex_);
        if (jobs_.empty()) return;
        // Taken out under the lock but run without it, so other threads can post while the job
        // works.
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(jobs_mutex_);
      // A false return means the job will never run, and wait_for reports the connection as
      // closed.
      if (closed_) return false;
      jobs_.push_back(std::move(job));
    }
    char byte = 1;
    // A full pipe already holds a wake-up, so a write that fails changes nothing.
    [[maybe_unused]] ssize_t written = ::write(wake_write_.get(), &byte, 1);
    return true;
  }

  // Runs `start` on the connection's thread, which calls its `done` once;
  // waits for that within `limit`.
  template <typename T, typename Start>
  Result<T> wait_for(std::chrono::milliseconds limit, Start start) {
    // Waiting here for a job that only this same thread can run would never end before the limit.
    if (std::this_thread::get_id() == thread_) return fail("called on the Wayland thread itself");
    // Shared with the job, because a caller that times out leaves while the job may still be
    // waiting; a late answer then lands in a promise nobody reads.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    auto once = std::make_shared<std::once_flag>();
    auto done = [promise, once](Result<T> result) {
      // Setting a promise twice throws, so any answer after the first is dropped.
      std::call_once(*once, [&] { promise->set_value(std::move(result)); });
    };
    if (!post([start = std::move(start), done]() mutable { start(done); }))
      return fail("the Wayland connection is closed");
    if (future.wait_for(limit) != std::future_status::ready)
      return fail("the Wayland compositor did not answer in time");
    return future.get();
  }

  void sync(std::function<void(Status)> done) {
    // No answer can come over a dead connection, so the caller is told at once.
    if (dead_) return done(fail(dead_reason_));
    auto* entry = new Sync{this, wl_display_sync(display_), std::move(done)};
    syncs_.push_back(entry);
    wl_callback_add_listener(entry->callback, &SYNC, entry);
  }

  // The compositor is gone or broke the connection: every wait ends with
  // that, and nothing of ours is on its selections any more.
  void went_away() {
    // Several steps of the loop can notice the same failure; only the first one sets the reason
    // and ends the waits.
    if (dead_) return;
    dead_ = true;
    int error = wl_display_get_error(display_);
    dead_reason_ =
        fmt::format("the Wayland compositor connection ended ({})", error ? std::strerror(error) : "closed");
    log::err("[quorvel] {}", dead_reason_);
    data_control_ = false;
    keyboard_ready_ = false;
    fail_pending(dead_reason_);
    for (int i = 0; i < 2; ++i) set_owned(i, std::nullopt, false);
  }

  void fail_pending(const std::string& why) {
    // The list is moved out first, so a callback that adds to or changes `syncs_` cannot disturb
    // this loop. The reads below are handled the same way.
    auto syncs = std::move(syncs_);
    syncs_.clear();
    for (auto* s : syncs) {
      wl_callback_destroy(s->callback);
      s->done(fail(why));
      delete s;
    }
    auto reads = std::move(reads_);
    reads_.clear();
    for (auto& r : reads) r->done(fail(why));
    // Unfinished transfers to readers are given up without an answer, as no caller waits for them.
    writers_.clear();
  }

  // Our offers and everyone else's, freed: the device they came through is
  // going or gone.
  void drop_sources_and_offers() {
    for (auto& own : own_) {
      if (own) zwlr_data_control_source_v1_destroy(own->source);
      own.reset();
    }
    for (auto& [offer, mimes] : offers_) zwlr_data_control_offer_v1_destroy(offer);
    offers_.clear();
    // These point into `offers_`, whose proxies were just destroyed.
    current_[0] = current_[1] = nullptr;
  }

  // After a failed connection the requests are not sent, but the proxies
  // are freed all the same.
  void destroy_objects() {
    // Can run twice, at the thread's end and again in the destructor, so each pointer is cleared
    // once its object is gone. Offers, sources and the data device go before the manager, and the
    // seat after what was made with it.
    if (!display_) return;
    drop_sources_and_offers();
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    device_ = nullptr;
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    manager_ = nullptr;
    drop_toplevels();
    keyboard_.destroy();
    if (keyboards_) zwp_virtual_keyboard_manager_v1_destroy(keyboards_);
    keyboards_ = nullptr;
    release_keyboard();
    if (seat_) wl_seat_destroy(seat_);
    seat_ = nullptr;
    if (registry_) wl_registry_destroy(registry_);
    registry_ = nullptr;
  }

  // Before the thread runs: one round trip within `limit`.
  bool roundtrip_within(std::chrono::milliseconds limit) {
    bool done = false;
    // The compositor answers a sync after all earlier requests, so its `done` shows that the
    // events those requests caused have come in.
    wl_callback* callback = wl_display_sync(display_);
    static const wl_callback_listener listener{
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(callback, &listener, &done);
    auto until = Clock::now() + limit;
    bool fine = true;
    while (!done && fine) {
      // Events are already queued: dispatch them, which may deliver the answer, before trying to
      // read again.
      if (wl_display_prepare_read(display_) != 0) {
        fine = wl_display_dispatch_pending(display_) >= 0;
        continue;
      }
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        fine = false;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
      // `left` counts down to one end point for the whole trip, so a compositor that sends other
      // events without answering cannot extend it.
      if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) {
        wl_display_cancel_read(display_);
        fine = false;
        break;
      }
      fine = wl_display_read_events(display_) >= 0 && wl_display_dispatch_pending(display_) >= 0;
    }
    // The listener points at the local `done`, so the callback must be gone before this function
    // returns.
    wl_callback_destroy(callback);
    return done;
  }

  // --- selections

  std::optional<std::string> unusable_data_control(Selection which) const {
    if (dead_) return dead_reason_;
    if (!device_) return std::string("the Wayland compositor offers no data control");
    // The primary selection came with version 2 of the protocol; asking for it on a version 1
    // object would be a protocol error and cost the connection.
    if (which == Selection::Primary && manager_version_ < 2)
      return std::string("the Wayland compositor's data control has no primary selection");
    return std::nullopt;
  }

  void set_owned(int index, std::optional<std::uint64_t> generation, bool owned) {
    auto& record = records_[index];
    std::lock_guard lock(record.mutex);
    // With a generation given, the change holds only while that offer is still the newest: a
    // cancel for generation 4 does nothing once 5 is out. Without one it applies to whatever is
    // current.
    if (!generation || record.now.generation == *generation) record.now.owned = owned;
    record.changed.notify_all();
  }

  void offer_selection(Selection which, std::shared_ptr<const ClipboardContents> contents) {
    const int index = index_of(which);
    auto& record = records_[index];
    std::uint64_t generation;
    {
      std::lock_guard lock(record.mutex);
      // A new generation starts as not owned with nothing served; it becomes owned at the end,
      // once the source has been set. Contents without any format to offer stay at not owned.
      generation = ++record.now.generation;
      record.now.owned = false;
      record.now.served = 0;
      record.changed.notify_all();
    }
    auto names = offered_formats(*contents);
    // A null source clears the selection, which is what contents without a usable format come to.
    zwlr_data_control_source_v1* source = nullptr;
    if (!names.empty()) {
      source = zwlr_data_control_manager_v1_create_data_source(manager_);
      // Formats must be named before the source is set on the device; the protocol allows no
      // additions afterwards.
      for (const auto& name : names) zwlr_data_control_source_v1_offer(source, name.first.c_str());
    }
    if (which == Selection::Primary) {
      zwlr_data_control_device_v1_set_primary_selection(device_, source);
    } else {
      zwlr_data_control_device_v1_set_selection(device_, source);
    }
    // What we offered before is not ours to serve any more.
    if (own_[index]) zwlr_data_control_source_v1_destroy(own_[index]->source);
    own_[index].reset();
    if (!source) return;
    own_[index] =
        std::make_unique<OwnSource>(OwnSource{this, source, which, generation, std::move(contents)});
    // The listener keeps a raw pointer to the OwnSource, so its address must hold until the source
    // is destroyed; that is why it lives on the heap.
    zwlr_data_control_source_v1_add_listener(source, &SOURCE, own_[index].get());
    set_owned(index, generation, true);
  }

  void on_send(OwnSource* own, const char* mime, int raw_fd) {
    Fd fd(raw_fd);
    auto index = item_for_format(*own->contents, mime);
    if (!index) return;
    // The descriptor comes from the reading program and may be blocking. One slow reader must not
    // hold up this thread, so it is made non-blocking or not served.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return;
    writers_.push_back(Writer{std::move(fd), own->contents, *index, 0, Clock::now() + WRITE_IDLE_LIMIT});
    auto& record = records_[index_of(own->which)];
    std::lock_guard lock(record.mutex);
    // Counted when a transfer is accepted, not when its last byte is written, and only for the
    // newest offer.
    if (record.now.generation == own->generation) ++record.now.served;
    record.changed.notify_all();
  }

  void on_cancelled(OwnSource* own) {
    // The index and the generation are read from `own` before the reset below frees it.
    const int index = index_of(own->which);
    set_owned(index, own->generation, false);
    zwlr_data_control_source_v1_destroy(own->source);
    if (own_[index].get() == own) own_[index].reset();
  }

  void service_writers(const std::set<int>& writable) {
    auto now = Clock::now();
    for (auto w = writers_.begin(); w != writers_.end();) {
      bool finished = false;
      if (writable.contains(w->fd.get())) {
        const std::string& bytes = (*w->contents)[w->index].data;
        while (w->offset < bytes.size()) {
          ssize_t n = ::write(w->fd.get(), bytes.data() + w->offset, bytes.size() - w->offset);
          if (n > 0) {
            w->offset += static_cast<std::size_t>(n);
            // Progress renews the limit, so a large transfer may take longer than WRITE_IDLE_LIMIT
            // in all, as long as the reader keeps taking bytes.
            w->deadline = now + WRITE_IDLE_LIMIT;
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          // EAGAIN only means the pipe is full: the writer stays and goes on from `offset` at the
          // next POLLOUT. Other errors end the transfer.
          if (n < 0 && errno != EAGAIN) {
            if (errno == EPIPE) drop_pipe_signal();
            finished = true;
          }
          break;
        }
        // Also true at once for an empty item, which writes nothing and just ends.
        if (w->offset >= bytes.size()) finished = true;
      }
      // Checked for writers that were not ready as well; poll_timeout wakes the loop for this.
      if (!finished && now >= w->deadline) finished = true;
      w = finished ? writers_.erase(w) : std::next(w);
    }
  }

  // A write to a closed pipe left SIGPIPE pending on this thread.
  static void drop_pipe_signal() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    timespec none{0, 0};
    // With a zero timeout this takes signals already pending and never waits.
    while (sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
    }
  }

  Result<ClipboardContents> read(Selection which, ReadRules::Wanted wanted) {
    return wait_for<ClipboardContents>(
        READ_CAP + CALL_LIMIT, [this, which, wanted](std::function<void(Result<ClipboardContents>)> done) {
          start_read(which, wanted, std::move(done));
        });
  }

  void start_read(Selection which, ReadRules::Wanted wanted,
                  std::function<void(Result<ClipboardContents>)> done) {
    if (auto why = unusable_data_control(which)) return done(fail(*why));
    const int index = index_of(which);
    // Our own offer is answered from memory: that read is not a paste.
    if (own_[index]) {
      bool owned;
      {
        std::lock_guard lock(records_[index].mutex);
        owned = records_[index].now.owned;
      }
      // Asking the compositor would send the request back to this same client and count as a
      // served read in `served`.
      if (owned) return done(own_contents(*own_[index]->contents, wanted));
    }
    auto* offer = current_[index];
    // Nothing on the selection is an empty result, not an error.
    if (!offer) return done(ClipboardContents{});
    auto read = std::make_unique<Read>();
    read->which = which;
    read->offer = offer;
    read->rules = ReadRules{wanted};
    // The read rules pick from the formats the offer announced; they are then asked for one at a
    // time, each through a pipe of its own.
    auto chosen = read->rules.chosen(offers_[offer]);
    read->queue.assign(chosen.begin(), chosen.end());
    read->done = std::move(done);
    reads_.push_back(std::move(read));
    // The raw pointer stays good while `reads_` holds the object. With no format chosen, this call
    // ends the read and frees it.
    ask_next(reads_.back().get());
  }

  // Asks the owner for the next format, or ends the read.
  void ask_next(Read* read) {
    read->fd.reset();
    read->data.clear();
    read->pending.clear();
    while (!read->queue.empty()) {
      std::string format = std::move(read->queue.front());
      read->queue.pop_front();
      // An offer that has been replaced is destroyed in on_selection, so it must not be asked for
      // anything more.
      if (current_[index_of(read->which)] != read->offer) {
        // Someone else's newer copy: the rest of the old one is gone.
        read->rules.skipped.push_back(format);
        continue;
      }
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        read->rules.skipped.push_back(format);
        continue;
      }
      // libwayland sends a duplicate of the descriptor. Our own copy of the write end is closed
      // next, or the pipe would never show its end when the owner is done.
      zwlr_data_control_offer_v1_receive(read->offer, format.c_str(), fds[1]);
      ::close(fds[1]);
      read->fd = Fd(fds[0]);
      read->pending = std::move(format);
      read->deadline = Clock::now() + ReadRules::first_reply_limit(read->pending);
      return;
    }
    finish_read(read);
  }

  void finish_read(Read* read) {
    read->rules.report(name_of(read->which));
    // The callback and the result are moved out first, because erasing the entry frees `read`.
    auto done = std::move(read->done);
    auto out = std::move(read->rules.out);
    std::erase_if(reads_, [&](const auto& r) { return r.get() == read; });
    done(std::move(out));
  }

  void service_reads(const std::set<int>& readable) {
    auto now = Clock::now();
    // Worked from a copy of the pointers: ask_next and finish_read can erase the current entry
    // from `reads_`, which would break an iteration over the list itself.
    std::vector<Read*> active;
    for (auto& r : reads_) active.push_back(r.get());
    for (Read* read : active) {
      if (!read->fd) continue;
      if (readable.contains(read->fd.get())) {
        char buffer[65536];
        for (;;) {
          ssize_t n = ::read(read->fd.get(), buffer, sizeof buffer);
          if (n > 0) {
            read->data.append(buffer, static_cast<std::size_t>(n));
            // Too large a format is dropped whole, noted with its limit, and the next one is asked
            // for.
            if (read->data.size() > ReadRules::size_limit(read->pending)) {
              read->rules.skipped.push_back(fmt::format("{} of more than {} bytes", read->pending,
                                                        ReadRules::size_limit(read->pending)));
              ask_next(read);
              break;
            }
            // Still coming: more time, up to the read's cap.
            read->deadline = std::min(now + PIECE_LIMIT, read->rules.started + READ_CAP);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          // Nothing more for now; the bytes so far stay in `data` until the next POLLIN.
          if (n < 0 && errno == EAGAIN) break;
          // The end of this format (or a broken pipe, which ends it too).
          if (n == 0) read->rules.out.push_back({read->pending, std::move(read->data)});
          ask_next(read);
          // ask_next may have finished and freed `read`, so nothing may touch it after this.
          break;
        }
        continue;
      }
      if (now >= read->deadline) {
        read->rules.skipped.push_back(read->pending);
        // An owner that let one format run out of time is not asked for the others. They are noted
        // as skipped, and the formats already complete are still returned.
        for (auto& rest : read->queue) read->rules.skipped.push_back(rest);
        read->queue.clear();
        read->fd.reset();
        finish_read(read);
      }
    }
  }

  void on_data_offer(zwlr_data_control_offer_v1* offer) {
    // The compositor announces an offer before its formats and before the selection that uses it.
    // Starting from an empty list also clears anything kept under a reused address.
    offers_[offer] = {};
    zwlr_data_control_offer_v1_add_listener(offer, &OFFER, this);
  }

  void on_selection(Selection which, zwlr_data_control_offer_v1* offer) {
    auto& current = current_[index_of(which)];
    // Both selections may name the same offer, so the old one is destroyed only when the other
    // selection does not use it.
    if (current && current != offer && current != current_[1 - index_of(which)]) {
      offers_.erase(current);
      zwlr_data_control_offer_v1_destroy(current);
    }
    // Null when the selection was cleared; start_read then reports empty contents.
    current = offer;
  }

  void on_finished() {
    // The seat went: its data device is inert.
    drop_sources_and_offers();
    zwlr_data_control_device_v1_destroy(device_);
    device_ = nullptr;
    data_control_ = false;
    for (int i = 0; i < 2; ++i) set_owned(i, std::nullopt, false);
  }

  // --- the keyboard

  void on_toplevel(zwlr_foreign_toplevel_handle_v1* handle) {
    auto t = std::make_unique<Toplevel>();
    t->client = this;
    t->handle = handle;
    // Ids count up from 1 and are not reused, so a window that closed is not mistaken for a later
    // one even if its handle's address comes back.
    t->pending.id = ++toplevel_ids_;
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &TOPLEVEL, t.get());
    toplevels_.push_back(std::move(t));
  }

  void on_toplevel_closed(Toplevel* t) {
    zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
    // Frees `t`, the listener's own data, so the handle is destroyed before it.
    std::erase_if(toplevels_, [t](const auto& each) { return each.get() == t; });
  }

  void drop_toplevels() {
    for (auto& t : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
    toplevels_.clear();
    if (toplevel_manager_) zwlr_foreign_toplevel_manager_v1_destroy(toplevel_manager_);
    toplevel_manager_ = nullptr;
    toplevel_list_ = false;
  }

  void on_capabilities(std::uint32_t caps) {
    // Capabilities are announced again whenever they change, and a keyboard already held is kept.
    // It is wanted for its keymap; the other keyboard events are ignored.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !seat_keyboard_) {
      seat_keyboard_ = wl_seat_get_keyboard(seat_);
      wl_keyboard_add_listener(seat_keyboard_, &KEYBOARD, this);
    } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD)) {
      release_keyboard();
    }
  }

  void release_keyboard() {
    if (!seat_keyboard_) return;
    // The release request exists only from version 3 on; an older object can just be destroyed on
    // our side.
    if (wl_keyboard_get_version(seat_keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
      wl_keyboard_release(seat_keyboard_);
    } else {
      wl_keyboard_destroy(seat_keyboard_);
    }
    seat_keyboard_ = nullptr;
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version);
  static const wl_registry_listener REGISTRY;
  static const wl_seat_listener SEAT;
  static const wl_keyboard_listener KEYBOARD;
  static const zwlr_data_control_device_v1_listener DEVICE;
  static const zwlr_data_control_offer_v1_listener OFFER;
  static const zwlr_data_control_source_v1_listener SOURCE;
  static const wl_callback_listener SYNC;
  static const zwlr_foreign_toplevel_manager_v1_listener TOPLEVELS;
  static const zwlr_foreign_toplevel_handle_v1_listener TOPLEVEL;

  // Set before the thread starts, then the thread's own.
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_keyboard* seat_keyboard_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  std::uint32_t manager_version_ = 0;
  zwlr_data_control_device_v1* device_ = nullptr;
  // Bound with the globals, the keyboard's once the seat is known.
  zwp_virtual_keyboard_manager_v1* keyboards_ = nullptr;
  VirtualKeyboard keyboard_;
  zwlr_foreign_toplevel_manager_v1* toplevel_manager_ = nullptr;
  std::vector<std::unique_ptr<Toplevel>> toplevels_;
  std::uint64_t toplevel_ids_ = 0;

  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;
  // Indexed by index_of. These point at keys of `offers_`, which is what keeps track of the
  // proxies to destroy.
  zwlr_data_control_offer_v1* current_[2] = {nullptr, nullptr};
  std::unique_ptr<OwnSource> own_[2];
  std::list<Writer> writers_;
  std::list<std::unique_ptr<Read>> reads_;
  // Owned by this list; each entry is deleted by the SYNC listener or by fail_pending, whichever
  // takes it out.
  std::vector<Sync*> syncs_;

  // Read and written by the connection's thread, which is why callers learn of a failure through a
  // job or the atomics below.
  bool dead_ = false;
  std::string dead_reason_;
  bool stopping_ = false;

  // Shared with callers.
  Record records_[2];
  std::atomic<bool> data_control_{false};
  std::atomic<bool> keyboard_ready_{false};
  std::atomic<bool> toplevel_list_{false};
  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  // Guarded by `jobs_mutex_`, like `jobs_`.
  bool closed_ = false;
  Fd wake_read_, wake_write_;
  bool running_ = false;
  std::promise<void> exited_;
  // Holds an id that matches no running thread until the loop sets it, so calls before that are
  // let through to post().
  std::atomic<std::thread::id> thread_{};
};

void Client::on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
  auto* self = static_cast<Client*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
    // Only the first seat is used. The version is the lower of what is offered and 5, the newest
    // whose events the listeners here provide for: an offer of 9 binds 5, an offer of 3 binds 3.
    self->seat_ = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min<std::uint32_t>(version, 5)));
    wl_seat_add_listener(self->seat_, &SEAT, self);
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !self->manager_) {
    self->manager_version_ = std::min<std::uint32_t>(version, 2);
    self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, self->manager_version_));
    self->data_control_ = true;
  } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 &&
             !self->keyboards_) {
    self->keyboards_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 &&
             !self->toplevel_manager_) {
    // Bound at version 1, so the compositor sends no events from later versions, for which the
    // handle's listener has no function.
    self->toplevel_manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, 1));
    zwlr_foreign_toplevel_manager_v1_add_listener(self->toplevel_manager_, &TOPLEVELS, self);
    self->toplevel_list_ = true;
  }
}

const zwlr_foreign_toplevel_manager_v1_listener Client::TOPLEVELS{
    [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
      static_cast<Client*>(data)->on_toplevel(handle);
    },
    // The compositor stopped listing windows; it destroys the manager.
    [](void* data, zwlr_foreign_toplevel_manager_v1* manager) {
      auto* self = static_cast<Client*>(data);
      // Cleared so that drop_toplevels does not destroy the manager again.
      if (self->toplevel_manager_ == manager) self->toplevel_manager_ = nullptr;
      zwlr_foreign_toplevel_manager_v1_destroy(manager);
      self->toplevel_list_ = false;
    }};

const zwlr_foreign_toplevel_handle_v1_listener Client::TOPLEVEL{
    [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
      static_cast<Toplevel*>(data)->pending.title = title ? title : "";
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
      static_cast<Toplevel*>(data)->pending.app_id = app_id ? app_id : "";
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
      auto* t = static_cast<Toplevel*>(data);
      // Each state event carries the full list of states, so a window missing from it is no longer
      // active.
      t->pending.activated = false;
      const auto* state = static_cast<const std::uint32_t*>(states->data);
      for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
        if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->pending.activated = true;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*) {
      auto* t = static_cast<Toplevel*>(data);
      // Title, application id and state come as separate events; copying them together at `done`
      // keeps half-made changes from callers.
      t->described = t->pending;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*) {
      auto* t = static_cast<Toplevel*>(data);
      t->client->on_toplevel_closed(t);
    }};
const wl_registry_listener Client::REGISTRY{on_global, [](void*, wl_registry*, std::uint32_t) {}};

const wl_seat_listener Client::SEAT{
    [](void* data, wl_seat*, std::uint32_t caps) { static_cast<Client*>(data)->on_capabilities(caps); },
    [](void*, wl_seat*, const char*) {}};

const wl_keyboard_listener Client::KEYBOARD{
    [](void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
      auto* self = static_cast<Client*>(data);
      self->keyboard_.seat_keymap(format, fd, size);
      // A new keymap decides anew whether keys can be typed, so the flag callers see is set again.
      self->keyboard_ready_ = self->keyboard_.ready();
    },
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {}};

const zwlr_data_control_device_v1_listener Client::DEVICE{
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
      static_cast<Client*>(data)->on_data_offer(offer);
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
      static_cast<Client*>(data)->on_selection(Selection::Clipboard, offer);
    },
    [](void* data, zwlr_data_control_device_v1*) { static_cast<Client*>(data)->on_finished(); },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
      static_cast<Client*>(data)->on_selection(Selection::Primary, offer);
    }};

const zwlr_data_control_offer_v1_listener Client::OFFER{
    [](void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
      static_cast<Client*>(data)->offers_[offer].emplace_back(mime);
    }};

const zwlr_data_control_source_v1_listener Client::SOURCE{
    [](void* data, zwlr_data_control_source_v1*, const char* mime, int fd) {
      auto* own = static_cast<OwnSource*>(data);
      own->client->on_send(own, mime, fd);
    },
    [](void* data, zwlr_data_control_source_v1*) {
      auto* own = static_cast<OwnSource*>(data);
      own->client->on_cancelled(own);
    }};

const wl_callback_listener Client::SYNC{[](void* data, wl_callback* callback, std::uint32_t) {
  auto* entry = static_cast<Sync*>(data);
  auto& syncs = entry->client->syncs_;
  // Taken off the list before `done` runs, so a callback that starts another sync finds the list
  // in order.
  syncs.erase(std::remove(syncs.begin(), syncs.end(), entry), syncs.end());
  wl_callback_destroy(callback);
  entry->done(ok());
  delete entry;
}};

}  // namespace

Result<std::unique_ptr<WaylandClient>> connect_wayland() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return fail("WAYLAND_DISPLAY is not set: no Wayland compositor to connect to");
  std::string where = name;
  // A relative name such as "wayland-0" lies in the runtime directory: with "/run/user/1000" it
  // becomes "/run/user/1000/wayland-0". An absolute path is taken as it stands.
  if (!where.starts_with("/")) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return fail("XDG_RUNTIME_DIR is not set: the Wayland socket cannot be found");
    where = std::string(runtime) + "/" + where;
  }
  auto client = std::make_unique<Client>();
  // On failure the client is destroyed here, which frees whatever part of the connection had been
  // set up.
  if (auto opened = client->open(where); !opened) return fail(opened.error());
  return std::unique_ptr<WaylandClient>(std::move(client));
}

}  // namespace quorvel::platform::linux_desktop
