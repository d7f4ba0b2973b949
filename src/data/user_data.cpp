#include "data/user_data.hpp"

#include <fstream>

namespace quorvel::user_data {

Result<std::filesystem::path> support_root(host::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail(dir.error());
  auto root = dir->parent_path() / "Quorvel";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail("create support dir: " + ec.message());
  return root;
}

std::optional<std::string> active_user_id(host::App& app) {
  auto state = app.state<ActiveUserState>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  return state->user_id;
}

void set_active_user_id(host::App& app, std::optional<std::string> user_id) {
  auto state = app.state<ActiveUserState>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->user_id = std::move(user_id);
}

std::optional<std::string> sanitize_user_id(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  return std::string(raw);
}

Result<std::filesystem::path> user_dir(host::App& app, const std::string& user_id) {
  auto root = support_root(app);
  if (!root) return root;
  auto dir = *root / "users" / user_id;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return dir;
}

static Result<std::filesystem::path> in_user_folder(host::App& app, const char* file) {
  auto root = support_root(app);
  if (!root) return root;
  if (auto id = active_user_id(app)) {
    auto dir = user_dir(app, *id);
    if (!dir) return dir;
    return *dir / file;
  }
  return *root / "users" / "_logged_out" / file;
}

Result<std::filesystem::path> resolve_config_path(host::App& app) { return in_user_folder(app, "config.json"); }
Result<std::filesystem::path> resolve_history_path(host::App& app) { return in_user_folder(app, "history.json"); }

Status migrate_legacy_if_needed(host::App&, const std::string&) { return ok(); }

void unbind_user(host::App& app) { set_active_user_id(app, std::nullopt); }

Status write_private_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("open " + path.string());
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) return fail("write " + path.string());
  return ok();
}

Result<bool> move_file_if_present(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  if (!std::filesystem::exists(from, ec)) return false;
  std::filesystem::rename(from, to, ec);
  if (ec) return fail(ec.message());
  return true;
}

Status migrate_legacy_support_dir(const std::filesystem::path&, const std::filesystem::path&) { return ok(); }

void remove_empty_dir_if_present(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec) && std::filesystem::is_empty(dir, ec))
    std::filesystem::remove(dir, ec);
}

}  // namespace quorvel::user_data
