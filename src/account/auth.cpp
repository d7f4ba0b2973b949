#include "account/auth.hpp"

#include "build_settings.hpp"
#include "data/user_data.hpp"
#include "shell/http_client.hpp"
#include "support/json_read.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::auth {

void init(host::App& app, std::string supabase_url, std::string supabase_anon_key) {
  auto state = app.state<AuthState>();
  if (!state) return;
  if (supabase_url.empty()) log::err("[quorvel] auth service address is not configured");
  if (supabase_anon_key.empty()) log::err("[quorvel] auth service public key is not configured");
  std::lock_guard lock(state->mutex);
  state->supabase_url = std::move(supabase_url);
  state->supabase_anon_key = std::move(supabase_anon_key);
}

bool is_locally_logged_in(host::App& app) {
  auto state = app.state<AuthState>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->access_token && !state->access_token->empty();
}

void open_settings_with_notice(host::App&, const std::string&, const std::string&) {}

Result<host::Json> auth_get_config(AuthState& state) {
  std::lock_guard lock(state.mutex);
  return host::Json{{"supabase_url", state.supabase_url},
                    {"supabase_anon_key", state.supabase_anon_key},
                    {"site_url", std::string(build_settings::SITE_URL)},
                    {"cloud_mode", true}};
}

AuthSessionView auth_get_session(host::App& app, AuthState&) {
  AuthSessionView view;
  view.logged_in = is_locally_logged_in(app);
  view.user_id = user_data::active_user_id(app);
  return view;
}

AuthSessionStatus auth_session_status(host::App& app, AuthState& state) {
  AuthSessionStatus s;
  std::lock_guard lock(state.mutex);
  s.supabase_configured = !state.supabase_url.empty() && !state.supabase_anon_key.empty();
  s.has_access_token = state.access_token && !state.access_token->empty();
  (void)app;
  return s;
}

static const char* const UNREACHABLE =
    "Can't reach the sign-in service right now. Check your connection and try again.";

Result<AuthSessionView> auth_try_restore(host::App&) {
  return fail(UNREACHABLE);
}
Result<AuthSessionView> auth_set_session(host::App&, AuthState&, const std::string&, const std::string&) {
  return fail(UNREACHABLE);
}
Result<AuthSessionView> auth_sign_in_password(host::App&, const std::string&, const std::string&) {
  return fail(UNREACHABLE);
}
Result<AuthSessionView> auth_exchange_handoff(host::App&, AuthState&, const std::string&) {
  return fail("Sign-in from the browser did not finish. Try Continue with Google again.");
}
Result<GoogleLoopbackStart> auth_start_google_loopback(AuthState&) {
  return fail("Could not start Google sign-in: not available");
}
Result<std::string> auth_wait_google_loopback(AuthState&) {
  return fail("Google sign-in was not started. Try again.");
}
void auth_cancel_google_loopback(AuthState&) {}
Status auth_logout(host::App& app, AuthState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.access_token.reset();
  }
  user_data::unbind_user(app);
  return ok();
}

host::Json to_json(const AuthSessionView& v) {
  return host::Json{{"logged_in", v.logged_in},
                    {"email", v.email ? host::Json(*v.email) : host::Json(nullptr)},
                    {"user_id", v.user_id ? host::Json(*v.user_id) : host::Json(nullptr)},
                    {"cloud_mode", v.cloud_mode}};
}

host::Json to_json(const AuthSessionStatus& s) {
  return host::Json{{"cloud_mode", s.cloud_mode},
                    {"supabase_configured", s.supabase_configured},
                    {"has_access_token", s.has_access_token},
                    {"has_refresh_token", s.has_refresh_token},
                    {"access_token_expired", s.access_token_expired}};
}

host::Json to_json(const GoogleLoopbackStart& s) {
  return host::Json{{"port", s.port}};
}

// --- least body until sign-in lands

namespace {

std::filesystem::path refresh_token_file(host::App& app) {
  auto root = user_data::support_root(app);
  return root ? *root / "supabase_refresh_token" : std::filesystem::path();
}

std::optional<std::string> load_saved_refresh_token(host::App& app) {
  auto path = refresh_token_file(app);
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string token(text::trim(text.str()));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace

Result<std::string> bearer_or_refresh(host::App& app) {
  auto state = app.state<AuthState>();
  if (!state) return fail("Not logged in.");
  std::string url;
  std::string key;
  {
    std::lock_guard lock(state->mutex);
    if (state->access_token && !state->access_token->empty()) return *state->access_token;
    url = state->supabase_url;
    key = state->supabase_anon_key;
  }
  auto refresh = load_saved_refresh_token(app);
  if (!refresh) return fail("Not logged in.");
  auto client = http_client::make_client({.overall_timeout = std::chrono::seconds(30)});
  if (!client) return fail(client.error());
  while (!url.empty() && url.back() == '/') url.pop_back();
  http_client::Request request{
      .method = "POST",
      .url = url + "/auth/v1/token?grant_type=refresh_token",
      .headers = {{"apikey", key}},
      .body = http_client::Body{nlohmann::json{{"refresh_token", *refresh}}.dump(), "application/json"}};
  auto outcome = client->send(request);
  const std::string unreachable(UNREACHABLE);
  if (!outcome) return fail(unreachable + " (transport: " + outcome.error().message + ")");
  if (outcome->status == 401 || outcome->status == 403) {
    const std::string revoked =
        "You've been signed out because this account was signed in on another device.";
    (void)clear_refresh_token(app);
    invalidate_access_token(app);
    user_data::unbind_user(app);
    (void)app.emit_all("auth:session-revoked", nullptr);
    return fail(revoked);
  }
  if (outcome->status < 200 || outcome->status > 299)
    return fail(unreachable + " (upstream " + std::to_string(outcome->status) + ")");
  auto body = json_read::parse_strict(outcome->body);
  if (!body || !body->is_object() || !body->contains("access_token") || !(*body)["access_token"].is_string())
    return fail(unreachable + " (bad body)");
  std::string token = (*body)["access_token"].get<std::string>();
  {
    std::lock_guard lock(state->mutex);
    state->access_token = token;
  }
  return token;
}

void invalidate_access_token(host::App& app) {
  auto state = app.state<AuthState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->access_token.reset();
}

Status clear_refresh_token(host::App& app) {
  auto path = refresh_token_file(app);
  if (path.empty()) return ok();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return fail("remove refresh token file: " + ec.message());
  return ok();
}

}  // namespace quorvel::auth
