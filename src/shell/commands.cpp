// The commands the page invokes: one fixed table, strict argument reading,
// one reply per call.
//
// Arguments are never logged: the password sign-in carries the password as
// one, and the session hand-over carries tokens.

#include "account/auth.hpp"
#include "account/zenuk_api.hpp"
#include "audio/audio.hpp"
#include "data/config.hpp"
#include "data/history.hpp"
#include "dictation/overlay.hpp"
#include "shell/config_commands.hpp"
#include "shell/lib.hpp"
#include "shell/tray.hpp"
#include "support/json_read.hpp"
#include "transcript/preview.hpp"
#include "updater/updater.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::lib {
namespace {

using host::Json;

// These texts reach the page verbatim as the rejection when work is dropped. They are literals, so
// a GuardedReply can hold a view of one for as long as the task lives.
constexpr std::string_view SIGN_IN_INTERRUPTED = "Sign-in was interrupted. Try again.";
constexpr std::string_view CATALOG_INTERRUPTED = "Failed to fetch mode catalog: the request was interrupted";
constexpr std::string_view DEVICES_INTERRUPTED = "Failed to list input devices: the request was interrupted";
constexpr std::string_view LABEL_INTERRUPTED = "Failed to read the input device: the request was interrupted";

// A reply for work that leaves the main thread: if the work is dropped, or
// ends without answering, the page still gets one answer.
class GuardedReply final : public host::Reply {
 public:
  // Only a view of the interrupted text is kept, so pass a string that outlives the reply, such as
  // the constants above. The inner reply is shared, because the Call that first held it is usually
  // gone before the answer comes.
  GuardedReply(std::shared_ptr<host::Reply> inner, std::string_view interrupted)
      : inner_(std::move(inner)), interrupted_(interrupted) {}
  // Runs when the last holder lets go, on whichever thread that is. exchange returns the previous
  // value: after resolve it yields true and nothing is sent, while a task destroyed before
  // answering yields false and the page gets the interrupted text.
  ~GuardedReply() override {
    if (!answered_.exchange(true)) inner_->reject(std::string(interrupted_));
  }
  // The first answer wins. A later resolve or reject finds the flag already set and is dropped
  // without notice, so the inner reply is never answered twice.
  void resolve(Json value) override {
    if (!answered_.exchange(true)) inner_->resolve(std::move(value));
  }
  void reject(std::string error) override {
    if (!answered_.exchange(true)) inner_->reject(std::move(error));
  }

 private:
  std::shared_ptr<host::Reply> inner_;
  std::string_view interrupted_;
  // Atomic because the reply can be answered on one thread and released on another; the exchange
  // makes testing and claiming the answer a single step.
  std::atomic<bool> answered_{false};
};

// Takes the result by value so that the payload or the error text can be moved into the reply.
// This is where a handler's failure becomes a rejection on the page.
void send(host::Reply& reply, Result<Json> result) {
  if (result)
    reply.resolve(std::move(*result));
  else
    reply.reject(std::move(result.error()));
}

// For work that has no value to return: success becomes JSON null, so the page's call still
// resolves.
Result<Json> as_reply(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

// The converter runs only on success; an error passes through with its text unchanged.
template <typename T, typename ToJson>
Result<Json> as_reply(const Result<T>& result, ToJson to_json) {
  if (!result) return fail(result.error());
  return to_json(*result);
}

// Starts from an explicit array, so an empty list reaches the page as [] and not as null.
template <typename List, typename ToJson>
Json list_json(const List& items, ToJson to_json) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// An empty optional is sent as null, a successful answer and not an error. T must be something
// Json can be built from.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// One invocation while its inputs are gathered, in the table's order. The
// first input that cannot be had rejects the call; every later read then
// yields nothing and the handler does not run.
class Call {
 public:
  // Keeps the arguments by reference and the command name as a view, so a Call must not outlive
  // either. Work that continues after the handler returns has to capture its own values and never
  // the Call.
  Call(host::App& app, std::string_view command, const Json& args, std::shared_ptr<host::Reply> reply)
      : app_(app), command_(command), args_(args), reply_(std::move(reply)) {}

  host::App& app() { return app_; }
  const std::shared_ptr<host::Reply>& reply() const { return reply_; }
  bool failed() const { return failed_; }

  // The type name serves only the error text; the lookup goes by T. The result is null after any
  // failure, so handlers test failed() before they dereference it. The shared pointer also lets a
  // task keep the state alive after the handler has returned.
  template <typename T>
  std::shared_ptr<T> state(std::string_view type_name) {
    if (failed_) return nullptr;
    auto object = app_.state<T>();
    if (!object) refuse(fmt::format("state `{}` is not managed for command `{}`", type_name, command_));
    return object;
  }

  // All four readers go through arg and differ only in the conversion. Each returns an empty
  // optional after a failure, so a handler may read everything first and check failed() once
  // before unwrapping.
  std::optional<std::string> text(std::string_view key) { return arg(key, json_read::as_text); }
  std::optional<bool> flag(std::string_view key) { return arg(key, json_read::as_boolean); }
  std::optional<double> number(std::string_view key) { return arg(key, json_read::as_f64); }
  std::optional<Profile> profile(std::string_view key) { return arg(key, config::profile_from_command); }
  // A count the page may leave out (or send as null); one of another type is refused.
  std::optional<std::uint64_t> optional_count(std::string_view key) {
    // An empty result has two meanings here: the count was left out, or the call has failed. Only
    // failed() tells them apart. Arguments that are not an object count as left out, where arg
    // would refuse them.
    if (failed_ || !args_.is_object()) return std::nullopt;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    // A value such as -1, 2.5 or "3" is refused and not converted, so the handler never sees a
    // rounded or wrapped count.
    if (!it->is_number_unsigned()) {
      refuse(fmt::format("invalid args `{}` for command `{}`: not a count", key, command_));
      return std::nullopt;
    }
    return it->get<std::uint64_t>();
  }

  void send(Result<Json> result) { lib::send(*reply_, std::move(result)); }

 private:
  // The return type is taken from the reader: the decltype asks, without running it, what read
  // would give for some Json, and wraps that result's value type in an optional. A new reader
  // therefore needs a result with value_type and an error that can be formatted.
  template <typename Read>
  auto arg(std::string_view key, Read read) -> std::optional<typename decltype(read(Json()))::value_type> {
    if (failed_) return std::nullopt;
    // Arguments that are not an object leave the pointer null and are reported like a missing key.
    // A key that is present but null does get to the reader, which decides whether null is
    // acceptable.
    const Json* value = nullptr;
    if (args_.is_object()) {
      auto it = args_.find(key);
      if (it != args_.end()) value = &*it;
    }
    if (!value) {
      refuse(fmt::format("invalid args `{}` for command `{}`: missing required key {}", key, command_, key));
      return std::nullopt;
    }
    auto read_value = read(*value);
    if (!read_value) {
      refuse(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, read_value.error()));
      return std::nullopt;
    }
    return std::move(*read_value);
  }

  // Callers test failed_ before they get here, so a call is rejected at most once, with the first
  // problem found. After this the handler must return without sending, since the reply has already
  // been used.
  void refuse(std::string error) {
    failed_ = true;
    reply_->reject(std::move(error));
  }

  host::App& app_;
  std::string_view command_;
  const Json& args_;
  std::shared_ptr<host::Reply> reply_;
  bool failed_ = false;
};

// Handlers that wait on the network or on the sign-in listener run on the
// task pool, so the main thread goes on dispatching while they wait; their
// answer goes out through the same reply.
template <typename Work>
void off_main(Call& call, std::string_view interrupted, Work work) {
  // The task holds the guard, so the page is answered in each case: work returns and send answers,
  // work throws and the swallowed exception leaves the guard to reject, or the task is discarded
  // unrun and destroying it has the same effect.
  auto reply = std::make_shared<GuardedReply>(call.reply(), interrupted);
  // Nothing of the Call is captured, because it lives on the stack of dispatch and is gone by the
  // time the task runs. The lambda is mutable so that work may change or move from its own
  // captures.
  call.app().spawn_task([reply, work = std::move(work)]() mutable {
    try {
      send(*reply, work());
    } catch (...) {
      // The guard answers when the task is destroyed.
    }
  });
}

// config::to_json is overloaded, and an overload set cannot be passed as a template argument. This
// wrapper and the two below each pick one overload so that as_reply can take it by name.
Json settings_json(const config::SettingsView& view) {
  return config::to_json(view);
}
Json profiles_json(const config::ProfilesView& view) {
  return config::to_json(view);
}
Json session_json(const AuthSessionView& view) {
  return auth::to_json(view);
}

enum class Route {
  // Read, run and reply on the main thread (or hand the wait to the pool).
  MainThread,
  // Everything past the name, argument reading included, on the task pool.
  TaskPool,
};

// Handlers are lambdas without captures, which convert to plain function pointers and let the
// whole table be constexpr. An entry that names no route runs on the main thread.
struct Command {
  std::string_view name;
  void (*run)(Call&);
  Route route = Route::MainThread;
};

// Arguments are read in the order the page's call lists them; the order of
// the reads below is the order in which a missing input is reported.
constexpr std::array<Command, 45> COMMANDS{{
    {"get_settings",
     [](Call& c) {
       auto config = c.state<ConfigState>("ConfigState");
       if (c.failed()) return;
       c.send(as_reply(config::get_settings(c.app(), *config), settings_json));
     }},
    {"save_settings",
     [](Call& c) {
       // If both hotkey and cancelHotkey are missing, only hotkey is reported: the first refusal
       // makes the later reads return at once.
       auto config = c.state<ConfigState>("ConfigState");
       auto hotkey = c.text("hotkey");
       auto recording_mode = c.text("recordingMode");
       auto push_to_talk = c.text("pushToTalkHotkey");
       auto cancel = c.text("cancelHotkey");
       auto polish = c.text("polishHotkey");
       auto copy = c.flag("copyInsteadOfPaste");
       auto noise = c.flag("noiseRemoval");
       auto sounds = c.flag("dictationSounds");
       auto device = c.text("inputDevice");
       if (c.failed()) return;
       // Filled by position: five strings, three flags, then the device. Swapping two of the
       // strings would still compile, so keep this order in step with SettingsInput.
       config::SettingsInput input{*hotkey, *recording_mode, *push_to_talk, *cancel, *polish,
                                   *copy,   *noise,          *sounds,       *device};
       c.send(as_reply(config::save_settings(c.app(), *config, input), settings_json));
     }},
    {"get_profiles",
     [](Call& c) {
       auto config = c.state<ConfigState>("ConfigState");
       if (c.failed()) return;
       c.send(as_reply(config::get_profiles(c.app(), *config), profiles_json));
     }},
    {"save_profile",
     [](Call& c) {
       auto config = c.state<ConfigState>("ConfigState");
       // Conversion happens while arguments are read, so a malformed profile is rejected as
       // invalid args and save_profile is never entered. Rules about the content, such as an empty
       // or duplicate name, come later from save_profile.
       auto profile = c.profile("profile");
       if (c.failed()) return;
       c.send(as_reply(config::save_profile(c.app(), *config, std::move(*profile)), profiles_json));
     }},
    {"delete_profile",
     [](Call& c) {
       auto config = c.state<ConfigState>("ConfigState");
       auto id = c.text("id");
       if (c.failed()) return;
       c.send(as_reply(config::delete_profile(c.app(), *config, *id), profiles_json));
     }},
    {"set_active_profile",
     [](Call& c) {
       auto config = c.state<ConfigState>("ConfigState");
       auto id = c.text("id");
       if (c.failed()) return;
       c.send(as_reply(config::set_active_profile(c.app(), *config, *id), profiles_json));
     }},
    {"get_api_keys",
     // Keys are never reported, whatever was saved before.
     [](Call& c) { c.send(config::to_json(config::ApiKeysView{})); }},
    {"save_api_keys",
     [](Call& c) {
       // All five keys are required even though config::save_api_keys refuses every call: a
       // missing one is reported as an invalid argument before that refusal is reached.
       auto config = c.state<ConfigState>("ConfigState");
       auto anthropic = c.text("anthropicApiKey");
       auto openai = c.text("openaiApiKey");
       auto elevenlabs = c.text("elevenlabsApiKey");
       auto groq = c.text("groqApiKey");
       auto soniox = c.text("sonioxApiKey");
       if (c.failed()) return;
       config::ApiKeysView keys{*anthropic, *openai, *elevenlabs, *groq, *soniox};
       c.send(as_reply(config::save_api_keys(c.app(), *config, keys),
                       [](const config::ApiKeysView& v) { return config::to_json(v); }));
     }},
    // Lists the microphones as list_audio_input_devices does, so it never
    // holds the main thread on the sound server either.
    {"get_input_device_label",
     [](Call& c) {
       auto config = c.state<ConfigState>("ConfigState");
       if (c.failed()) return;
       // The guard covers a listing that ends without calling back: once the callback is
       // destroyed, the page gets the interrupted text. The callback owns config through its
       // shared pointer, since it can run after this handler has returned.
       auto reply = std::make_shared<GuardedReply>(c.reply(), LABEL_INTERRUPTED);
       audio::list_input_devices_shared(c.app(), [reply, config](const auto& devices) {
         std::string configured;
         {
           // The lock covers only the copy of the string, so neither building the label nor
           // replying happens under it. The setting is read when the devices arrive, so a change
           // saved in the meantime is reflected.
           std::lock_guard lock(config->config_mutex);
           configured = config->config.input_device;
         }
         reply->resolve(Json(config::input_device_label(configured, devices)));
       });
     }},
    {"fetch_mode_catalog",
     [](Call& c) {
       // Takes the address of the app and not the Call, which no longer exists when the task runs.
       // The app must outlive the pool's tasks.
       off_main(c, CATALOG_INTERRUPTED, [app = &c.app()]() -> Result<Json> {
         return as_reply(config::fetch_mode_catalog(*app), [](const std::vector<ModeCatalogEntry>& entries) {
           return list_json(entries, [](const ModeCatalogEntry& e) { return zenuk_api::to_json(e); });
         });
       });
     }},
    {"history_list",
     [](Call& c) {
       auto history = c.state<HistoryState>("HistoryState");
       if (c.failed()) return;
       c.send(
           as_reply(history::history_list(c.app(), *history), [](const std::vector<HistoryEntry>& entries) {
             return list_json(entries, [](const HistoryEntry& e) { return history::to_reply_json(e); });
           }));
     }},
    {"history_delete",
     [](Call& c) {
       auto history = c.state<HistoryState>("HistoryState");
       auto id = c.text("id");
       if (c.failed()) return;
       c.send(as_reply(history::history_delete(c.app(), *history, *id)));
     }},
    {"history_clear",
     [](Call& c) {
       auto history = c.state<HistoryState>("HistoryState");
       if (c.failed()) return;
       c.send(as_reply(history::history_clear(c.app(), *history)));
     }},
    // The sound server may hang: the main thread never waits on it, and a
    // poll while a listing runs shares that listing's answer.
    {"list_audio_input_devices",
     [](Call& c) {
       auto reply = std::make_shared<GuardedReply>(c.reply(), DEVICES_INTERRUPTED);
       audio::list_input_devices_shared(c.app(), [reply](const auto& devices) {
         reply->resolve(list_json(devices, [](const AudioInputDeviceInfo& d) { return audio::to_json(d); }));
       });
     }},
    {"toast_take_pending", [](Call& c) { c.send(optional_json(overlay::toast_take_pending(c.app()))); }},
    {"toast_fit_content",
     [](Call& c) {
       // Height is read and passed before width. Both are plain doubles, so swapping them would
       // compile and go unnoticed.
       auto height = c.number("height");
       auto width = c.number("width");
       if (c.failed()) return;
       c.send(as_reply(overlay::fit_toast_to_content(c.app(), *height, *width)));
     }},
    {"toast_painted",
     [](Call& c) {
       auto message = c.text("message");
       // May be left out: an empty optional is handed on as it is, and it is up to toast_painted
       // what to do without a generation. Only a value of the wrong type stops the call.
       auto generation = c.optional_count("generation");
       if (c.failed()) return;
       overlay::toast_painted(c.app(), *message, generation);
       c.send(Json(nullptr));
     }},
    {"preview_get_state", [](Call& c) { c.send(preview::preview_get_state(c.app())); }},
    {"preview_retry", [](Call& c) { c.send(as_reply(preview::preview_retry(c.app()))); }},
    {"preview_cancel",
     [](Call& c) {
       preview::abort_and_close(c.app());
       c.send(Json(nullptr));
     }},
    {"auth_get_config",
     [](Call& c) {
       auto auth = c.state<AuthState>("AuthState");
       if (c.failed()) return;
       c.send(auth::auth_get_config(*auth));
     }},
    {"auth_get_session",
     [](Call& c) {
       auto auth = c.state<AuthState>("AuthState");
       if (c.failed()) return;
       c.send(session_json(auth::auth_get_session(c.app(), *auth)));
     }},
    {"auth_session_status",
     [](Call& c) {
       auto auth = c.state<AuthState>("AuthState");
       if (c.failed()) return;
       c.send(auth::to_json(auth::auth_session_status(c.app(), *auth)));
     }},
    {"auth_take_links", [](Call& c) { c.send(Json(lib::take_links())); }},
    {"auth_take_notice",
     [](Call& c) {
       // Having no notice is a normal answer and is sent as null.
       auto notice = auth::take_settings_notice();
       c.send(notice ? auth::to_json(*notice) : Json(nullptr));
     }},
    {"auth_try_restore",
     [](Call& c) {
       off_main(c, SIGN_IN_INTERRUPTED, [app = &c.app()]() -> Result<Json> {
         return as_reply(auth::auth_try_restore(*app), session_json);
       });
     }},
    {"auth_set_session",
     [](Call& c) {
       // Tokens are read on the main thread and then moved into the task. The task also holds the
       // state's shared pointer, because the work takes AuthState by reference and may still be
       // running long after this handler has returned.
       auto auth = c.state<AuthState>("AuthState");
       auto access_token = c.text("accessToken");
       auto refresh_token = c.text("refreshToken");
       if (c.failed()) return;
       off_main(c, SIGN_IN_INTERRUPTED,
                [app = &c.app(), auth, access = std::move(*access_token),
                 refresh = std::move(*refresh_token)]() -> Result<Json> {
                  return as_reply(auth::auth_set_session(*app, *auth, access, refresh), session_json);
                });
     }},
    {"auth_sign_in_password",
     [](Call& c) {
       // The whole handler already runs on the task pool, so it can call the sign-in directly
       // without off_main. Its Call was given a GuardedReply by dispatch, which answers if
       // anything here throws.
       auto email = c.text("email");
       auto password = c.text("password");
       if (c.failed()) return;
       c.send(as_reply(auth::auth_sign_in_password(c.app(), *email, *password), session_json));
     },
     Route::TaskPool},
    {"auth_exchange_handoff",
     [](Call& c) {
       auto auth = c.state<AuthState>("AuthState");
       auto code = c.text("code");
       if (c.failed()) return;
       off_main(c, SIGN_IN_INTERRUPTED, [app = &c.app(), auth, code = std::move(*code)]() -> Result<Json> {
         return as_reply(auth::auth_exchange_handoff(*app, *auth, code), session_json);
       });
     }},
    {"auth_start_google_loopback",
     [](Call& c) {
       // Answers on the main thread as soon as the start call returns. Waiting for the outcome is
       // a separate command, auth_wait_google_loopback, which moves to the pool.
       auto auth = c.state<AuthState>("AuthState");
       if (c.failed()) return;
       c.send(as_reply(auth::auth_start_google_loopback(*auth),
                       [](const GoogleLoopbackStart& s) { return auth::to_json(s); }));
     }},
    {"auth_wait_google_loopback",
     [](Call& c) {
       auto auth = c.state<AuthState>("AuthState");
       if (c.failed()) return;
       off_main(c, SIGN_IN_INTERRUPTED, [auth]() -> Result<Json> {
         return as_reply(auth::auth_wait_google_loopback(*auth),
                         [](const std::string& code) { return Json(code); });
       });
     }},
    {"auth_cancel_google_loopback",
     [](Call& c) {
       // Stays on the main thread on purpose: the wait occupies a pool task, so this command can
       // still be dispatched and reach the same AuthState while the wait is going on.
       auto auth = c.state<AuthState>("AuthState");
       if (c.failed()) return;
       auth::auth_cancel_google_loopback(*auth);
       c.send(Json(nullptr));
     }},
    {"auth_logout",
     [](Call& c) {
       auto auth = c.state<AuthState>("AuthState");
       if (c.failed()) return;
       c.send(as_reply(auth::auth_logout(c.app(), *auth)));
     }},
    {"update_dialog_state",
     [](Call& c) {
       auto updater = c.state<UpdaterState>("UpdaterState");
       if (c.failed()) return;
       c.send(optional_json(updater::update_dialog_state(*updater)));
     }},
    {"update_install",
     [](Call& c) {
       // Null only says that start_download has returned; how the download turns out is not part
       // of this reply.
       updater::start_download(c.app());
       c.send(Json(nullptr));
     }},
    {"update_remind_later",
     [](Call& c) {
       auto updater = c.state<UpdaterState>("UpdaterState");
       if (c.failed()) return;
       updater::update_remind_later(c.app(), *updater);
       c.send(Json(nullptr));
     }},
    {"update_skip_version",
     [](Call& c) {
       auto updater = c.state<UpdaterState>("UpdaterState");
       if (c.failed()) return;
       updater::update_skip_version(c.app(), *updater);
       c.send(Json(nullptr));
     }},
    {"update_set_auto_install",
     [](Call& c) {
       auto updater = c.state<UpdaterState>("UpdaterState");
       auto enabled = c.flag("enabled");
       if (c.failed()) return;
       updater::update_set_auto_install(c.app(), *updater, *enabled);
       c.send(Json(nullptr));
     }},
    {"app_menu_items",
     [](Call& c) {
       // The id sent with each item is what app_menu_run expects back. Items without entries are
       // sent as an empty array.
       Json items = Json::array();
       for (const auto& item : tray::window_menu_items(c.app()))
         items.push_back({{"id", item.id}, {"text", item.text}});
       c.send(std::move(items));
     }},
    {"app_menu_run",
     [](Call& c) {
       // An id that the menu code does not recognise makes run_window_menu_item return false, and
       // the page gets an error naming that id.
       auto id = c.text("id");
       if (c.failed()) return;
       // Quit ends the process before any reply.
       if (tray::run_window_menu_item(c.app(), *id))
         c.send(Json(nullptr));
       else
         c.send(fail(fmt::format("no menu item `{}` in this window", *id)));
     }},
    {"update_dialog_close",
     [](Call& c) {
       updater::update_dialog_close(c.app());
       c.send(Json(nullptr));
     }},
    {"update_relaunch",
     [](Call& c) {
       updater::update_relaunch(c.app());
       c.send(Json(nullptr));
     }},
    {"desktop_shortcuts", [](Call& c) { c.send(desktop_shortcuts_json(c.app())); }},
    {"dev_tools_enabled", [](Call& c) { c.send(Json(false)); }},
    {"cloud_mode_enabled", [](Call& c) { c.send(Json(true)); }},
}};

}  // namespace

// True means that the name was found and the call taken over, even if it is later rejected. False
// means that no entry matched and the reply was not touched, so the caller still has to answer it.
bool dispatch(host::App& app, const host::Invocation& invocation) {
  for (const auto& command : COMMANDS) {
    if (command.name != invocation.command) continue;
    if (command.route == Route::TaskPool) {
      // The password grant never holds the main thread.
      auto reply = std::make_shared<GuardedReply>(invocation.reply, SIGN_IN_INTERRUPTED);
      // The arguments are copied into the task because the invocation may be gone once dispatch
      // returns, and the Call inside refers to that copy. Capturing the table entry by reference
      // is fine, since COMMANDS has static storage. The app is captured by reference and must
      // outlive the task.
      app.spawn_task([&app, &command, args = invocation.args, reply] {
        try {
          Call call(app, command.name, args, reply);
          command.run(call);
        } catch (...) {
          // The guard answers when the task is destroyed.
        }
      });
      return true;
    }
    // Here the Call can refer straight to the invocation, because the handler returns before
    // dispatch does. The reply is passed on unguarded, so each path through a main-thread handler
    // has to answer it or hand it to a guard.
    Call call(app, command.name, invocation.args, invocation.reply);
    command.run(call);
    return true;
  }
  return false;
}

}  // namespace quorvel::lib
