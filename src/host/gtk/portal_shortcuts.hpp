#pragma once

// A client of the desktop's GlobalShortcuts portal: one session, one
// BindShortcuts call, then Activated and Deactivated as presses and
// releases. Several desktops expose the interface without a backend that
// binds anything (they answer with no shortcuts and never signal), so the
// binding counts only when the answer lists every shortcut asked for.
// GIO only, no toolkit; everything runs on the thread whose main context is
// the default one.

#include "host/host.hpp"

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::host::gtk {

class PortalShortcuts : public std::enable_shared_from_this<PortalShortcuts> {
 public:
  using EventFn = std::function<void(const std::string& id, ShortcutState)>;
  using DoneFn = std::function<void(Status)>;

  // Starts the session on `bus` and asks for `shortcuts`; `done` runs once,
  // from the main loop, with the outcome. Events reach `on_event` while the
  // returned object lives.
  static std::shared_ptr<PortalShortcuts> start(GDBusConnection* bus, std::vector<DesktopShortcut> shortcuts,
                                                EventFn on_event, DoneFn done,
                                                std::chrono::milliseconds answer_limit);
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

 private:
  PortalShortcuts(GDBusConnection* bus, std::vector<DesktopShortcut> shortcuts, EventFn on_event, DoneFn done,
                  std::chrono::milliseconds answer_limit);
  using ResponseFn = void (PortalShortcuts::*)(guint32 code, GVariant* results);
  void create_session();
  void on_session(guint32 code, GVariant* results);
  void bind();
  void on_bound(guint32 code, GVariant* results);
  void on_signal(const char* member, GVariant* params);
  // Calls a portal method that answers through a request object.
  void request(const char* method, GVariant* params, const std::string& token, ResponseFn on_response);
  void on_response(guint32 code, GVariant* results);
  void finish(Status outcome);
  std::string next_token();

  GDBusConnection* bus_;
  std::vector<DesktopShortcut> shortcuts_;
  EventFn on_event_;
  DoneFn done_;
  std::chrono::milliseconds answer_limit_;
  std::string session_;
  guint response_subscription_ = 0;
  guint timeout_ = 0;
  ResponseFn pending_ = nullptr;
  std::vector<guint> event_subscriptions_;
  bool finished_ = false;
  bool bound_ = false;
};

}  // namespace quorvel::host::gtk
