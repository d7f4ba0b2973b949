// The page's side of the host: the embedded assets behind the custom
// scheme, and commands from the page with their replies.

#include "host/gtk/gobject_ptr.hpp"
#include "host/gtk/gtk_host.hpp"
#include "manifest/assets.hpp"
#include "support/log.hpp"

#include <libsoup/soup.h>

namespace quorvel::host::gtk {
namespace {

// This prefix picks the path a page command takes. With it, the command needs a yes from
// context_.authorize and is then answered by handle_host_command. Without it, the command goes
// unchanged to services_.on_command.
constexpr std::string_view HOST_PREFIX = "plugin:";

std::string refusal(const std::string& command) {
  return "Command " + command + " not allowed by ACL";
}

// One reply to one message from the page. The page's promise resolves with a
// JSON envelope, so an error reaches it as the plain text the handler gave.
class PageReply : public Reply {
 public:
  // Takes its own references on the reply and the context, because a handler may answer long after
  // the signal callback that supplied them has returned.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        command_(std::move(command)) {}

  ~PageReply() override {
    // A handler that drops its reply must not leave the page waiting forever.
    if (!done_.load()) finish(envelope_error("Command " + command_ + " produced no reply"));
    // The pointers are copied out because the posted work runs when this object no longer exists.
    // Posting also puts the unrefs on the main loop, whichever thread drops the last owner.
    auto* reply = reply_;
    auto* context = context_;
    post_to_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void resolve(Json value) override {
    Json envelope = Json::object();
    envelope["ok"] = true;
    envelope["value"] = std::move(value);
    // With the replace handler, invalid UTF-8 in a value becomes a replacement character; the
    // default handler would throw here and the page would get no proper answer.
    finish(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  void reject(std::string error) override { finish(envelope_error(std::move(error))); }

 private:
  static std::string envelope_error(std::string error) {
    Json envelope = Json::object();
    envelope["ok"] = false;
    envelope["error"] = std::move(error);
    return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  void finish(std::string envelope) {
    // The first answer wins. The atomic exchange lets one caller through even if two threads
    // answer at once, and later calls to resolve or reject do nothing.
    if (done_.exchange(true)) return;
    auto* reply = reply_;
    auto* context = context_;
    // Runs before the release posted by the destructor: posted work keeps its order.
    post_to_main([reply, context, envelope = std::move(envelope)] {
      // The string is passed as a C string, which would end at a NUL byte; JSON escapes control
      // characters, so a NUL inside a value cannot cut the envelope short.
      GObjectPtr<JSCValue> value = adopt(jsc_value_new_string(context, envelope.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
  std::atomic<bool> done_{false};
};

// Returns a pointer into args, valid only while args lives unchanged. A missing key and a value of
// another type both give nullptr, so callers cannot tell {} from {"url": 5}.
const std::string* string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// Returning TRUE tells WebKit that the reply is taken care of, possibly later. That holds on each
// path, since PageReply either gets an answer or sends an error when its last owner lets go.
gboolean GtkHostWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                          WebKitScriptMessageReply* script_reply, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  std::string text;
  if (jsc_value_is_string(value)) {
    GCharPtr raw(jsc_value_to_string(value));
    text = raw ? raw.get() : "";
  }
  // Parsing runs with exceptions off, as none may cross the C signal code that calls this. Bad
  // JSON gives a discarded value that is not an object, so command stays empty and the message is
  // rejected below. A value that is not a string ends the same way, through the empty text.
  Json message = Json::parse(text, nullptr, false);
  std::string command;
  if (message.is_object() && message.contains("command") && message["command"].is_string()) {
    command = message["command"].get<std::string>();
  }
  auto reply = std::make_shared<PageReply>(script_reply, jsc_value_get_context(value), command);
  if (command.empty()) {
    reply->reject("malformed message from the page");
    return TRUE;
  }
  w->app_.handle_page_message(*w, std::move(message), reply);
  return TRUE;
}

// Expects message["command"] to be a string, which on_script_message has checked. Absent or null
// args become an empty object, so handlers can look up keys without testing the type first.
void GtkApp::handle_page_message(GtkHostWindow& window, Json message, std::shared_ptr<Reply> reply) {
  std::string command = message["command"].get<std::string>();
  Json args = Json::object();
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
    if (!it->is_object()) {
      reply->reject("the arguments of " + command + " must be an object");
      return;
    }
    args = *it;
  }

  // Only our own embedded page may ask anything of the host or the core.
  if (!is_page_url(window.page_url())) {
    reply->reject(refusal(command));
    return;
  }
  if (command.starts_with(HOST_PREFIX)) {
    // Without an authorize function every host command is refused. The window's label is part of
    // the question, so the same command can be allowed in one window and denied in another.
    if (context_.authorize) {
      if (auto allowed = context_.authorize(window.label(), command); !allowed) {
        reply->reject(allowed.error());
        return;
      }
    } else {
      reply->reject(refusal(command));
      return;
    }
    handle_host_command(window, command, args, reply);
    return;
  }
  if (!services_.on_command) {
    reply->reject("unknown command " + command);
    return;
  }
  services_.on_command(*this, Invocation{command, std::move(args), window.label(), std::move(reply)});
}

void GtkApp::handle_host_command(GtkHostWindow& window, const std::string& command, const Json& args,
                                 const std::shared_ptr<Reply>& reply) {
  // Turns a Status into a reply: success resolves with null, failure rejects with its error text.
  auto answer = [&](Status status) {
    if (status) {
      reply->resolve(nullptr);
    } else {
      reply->reject(status.error());
    }
  };
  // A view into command, which must outlive it. The caller has matched the prefix, so
  // "plugin:window|close" is compared below as "window|close".
  std::string_view name = std::string_view(command).substr(HOST_PREFIX.size());

  if (name.starts_with("window|")) {
    // A page moves, hides or closes only the window it runs in.
    if (const std::string* label = string_arg(args, "label"); label && *label != window.label()) {
      reply->reject("window `" + window.label() + "` may only act on itself");
      return;
    }
    // These calls act on the window that sent the message, never on one looked up by label, so
    // leaving the label out is fine. An unknown "window|" name falls through to the rejection at
    // the end.
    if (name == "window|close") return answer(window.close());
    if (name == "window|destroy") return answer(window.destroy());
    if (name == "window|hide") return answer(window.hide());
    if (name == "window|show") return answer(window.show());
    if (name == "window|set_focus") return answer(window.set_focus());
    if (name == "window|start_dragging") return answer(window.start_dragging());
    if (name == "window|internal_toggle_maximize") return answer(window.toggle_maximize());
    if (name == "window|is_visible") {
      auto v = window.is_visible();
      return v ? reply->resolve(*v) : reply->reject(v.error());
    }
    if (name == "window|is_focused") {
      auto v = window.is_focused();
      return v ? reply->resolve(*v) : reply->reject(v.error());
    }
    if (name == "window|scale_factor") {
      auto v = window.scale_factor();
      return v ? reply->resolve(*v) : reply->reject(v.error());
    }
  }
  if (name == "opener|open_url") {
    const std::string* url = string_arg(args, "url");
    if (!url) return reply->reject("open_url needs a url");
    if (auto with = args.find("with"); with != args.end() && !with->is_null()) {
      return reply->reject("opening with a named application is not supported");
    }
    // The scope is checked here because open_url itself turns away only empty text and a leading
    // dash. With no scope set, no address opens.
    if (!context_.opener_scope || !context_.opener_scope(*url)) return reply->reject(refusal(command));
    return answer(open_url(*url));
  }
  if (name == "event|listen" || name == "event|unlisten") {
    // Every event reaches every page it is addressed to; the page keeps its
    // own listeners.
    return reply->resolve(nullptr);
  }
  if (name == "event|emit" || name == "event|emit_to") {
    const std::string* event = string_arg(args, "event");
    if (!event) return reply->reject(command + " needs an event name");
    // The contains test is needed because args is const, and operator[] on a const object must not
    // be given a missing key. An absent payload is sent as null.
    Json payload = args.contains("payload") ? args["payload"] : Json();
    // Success means the scripts were queued, not that a page has run them. Likewise emit_to
    // resolves even when no window has the target label.
    if (name == "event|emit") return answer(emit_all(*event, payload));
    const std::string* target = string_arg(args, "target");
    if (!target) return reply->reject(command + " needs a target label");
    return answer(emit_to(*target, *event, payload));
  }
  if (name == "app|name") return reply->resolve(context_.identity.product_name);
  if (name == "app|version") return reply->resolve(context_.identity.version);
  if (name == "app|identifier") return reply->resolve(context_.identity.identifier);
  if (name == "deep-link|get_current") {
    // The addresses come from the launch arguments and are not cleared by reading, so each call
    // gives the same list. None at all is null, not an empty array.
    if (start_urls_.empty()) return reply->resolve(nullptr);
    Json urls = Json::array();
    for (const auto& u : start_urls_) urls.push_back(u);
    return reply->resolve(std::move(urls));
  }
  if (name == "dialog|message") {
    const std::string* text = string_arg(args, "message");
    if (!text) return reply->reject("message needs a text");
    const std::string* title = string_arg(args, "title");
    const std::string* kind = string_arg(args, "kind");
    // An unrecognised kind, such as "question", is shown as an info dialog.
    DialogKind k = !kind                ? DialogKind::Info
                   : *kind == "error"   ? DialogKind::Error
                   : *kind == "warning" ? DialogKind::Warning
                                        : DialogKind::Info;
    message_dialog(title ? *title : context_.identity.product_name, *text, k);
    // Resolves as soon as the dialog is shown, without waiting for the user to close it.
    return reply->resolve(nullptr);
  }
  if (name == "process|exit") {
    // A code that is not an integer, such as "3" or 1.5, counts as 0.
    int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    // This is GtkApp::exit, which does not return, so the page's promise is never settled. The
    // same goes for restart below: it either replaces the process image or ends the process.
    exit(code);
  }
  if (name == "process|restart") restart();
  reply->reject("Command " + command + " is not available on this desktop");
}

void GtkApp::serve_page_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto refuse = [&](const std::string& why) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
  };
  if (!uri || !is_page_url(uri)) return refuse("only the embedded page is served");
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = manifest::lookup_asset(context_.assets, path ? path : "/");
  if (!asset) return refuse(asset.error());

  // The body moves to the heap so that its bytes keep their address after this function returns,
  // when WebKit may still be reading. The stream's own free callback is empty because the string
  // attached to it owns the buffer.
  auto body = std::make_unique<std::string>(std::move(asset->body));
  gsize size = body->size();
  GObjectPtr<GInputStream> stream =
      adopt(g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(size), [](gpointer) {}));
  // The stream reads the body in place; it goes when the stream does.
  g_object_set_data_full(G_OBJECT(stream.get()), "quorvel-body", body.release(),
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  GObjectPtr<WebKitURISchemeResponse> response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
  // Also as a header, so the page's own requests see the type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  // The response takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace quorvel::host::gtk
