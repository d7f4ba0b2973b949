/*
 * Turns lists of format names and keymaps into choices, keeping no state between calls. For a
 * read, the offered names are narrowed to a short ordered list, and each name then maps to its own
 * size and time limits. For contents held here, one function lists the names to advertise and
 * another finds the item that answers a requested name. Both take the first text item, so what is
 * advertised and what is served agree. The key lookup is separate and walks the keymap group by
 * group.
 */
#include "platform/linux/wayland_parts.hpp"

#include "support/log.hpp"

#include <algorithm>

namespace quorvel::platform::linux_desktop::wayland_parts {

bool is_text_format(std::string_view name) {
  return name == "text/plain;charset=utf-8" || name == "UTF8_STRING" || name == "text/plain" ||
         name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT";
}

std::vector<std::string> chosen_formats(const std::vector<std::string>& offered,
                                        std::initializer_list<std::string_view> text_order, bool text_only) {
  std::vector<std::string> out;
  auto has = [&](std::string_view t) {
    return std::find(offered.begin(), offered.end(), t) != offered.end();
  };
  for (std::string_view t : text_order) {
    if (has(t)) {
      out.emplace_back(t);
      break;
    }
  }
  // Returning here leaves at most one entry, and none when no name of `text_order` was offered.
  if (text_only) return out;
  if (has("text/html")) out.emplace_back("text/html");
  for (std::string_view t : {"text/uri-list", "x-special/gnome-copied-files"})
    if (has(t)) out.emplace_back(t);
  if (has("image/png")) {
    out.emplace_back("image/png");
  } else {
    // Without PNG, the owner's own order decides: image/bmp listed before image/jpeg gives
    // image/bmp alone.
    for (const auto& t : offered) {
      if (t.starts_with("image/")) {
        out.push_back(t);
        break;
      }
    }
  }
  return out;
}

// HTML and file lists are neither text names nor image/ types, so they fall through to the 4 MiB
// limit.
std::size_t format_size_limit(std::string_view format) {
  if (is_text_format(format)) return TEXT_LIMIT;
  if (format.starts_with("image/")) return IMAGE_LIMIT;
  return OTHER_LIMIT;
}

std::chrono::milliseconds format_first_reply_limit(std::string_view format) {
  return format.starts_with("image/") ? PICTURE_REPLY_LIMIT : FIRST_REPLY_LIMIT;
}

std::vector<std::string> ReadRules::chosen(const std::vector<std::string>& offered) const {
  // UTF-8 first: Wayland clients name it by its MIME type.
  return chosen_formats(offered, {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"},
                        wanted == TextOnly);
}

void ReadRules::report(const char* which) const {
  if (skipped.empty()) return;
  std::string list;
  for (const auto& t : skipped) list += (list.empty() ? "" : ", ") + t;
  log::err("[zenuk] FR-D-17 Wayland {} not read in time or too large ({}); not given back", which, list);
}

std::chrono::milliseconds ReadRules::first_reply_limit(std::string_view format) {
  return format_first_reply_limit(format);
}

std::size_t ReadRules::size_limit(std::string_view format) {
  return format_size_limit(format);
}

// Items UTF8_STRING, text/html, STRING give five text names with index 0 and text/html with index
// 1; the later STRING item adds nothing.
std::vector<std::pair<std::string, std::size_t>> offered_formats(const ClipboardContents& contents) {
  std::vector<std::pair<std::string, std::size_t>> names;
  bool text_offered = false;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (is_text_format(contents[i].format)) {
      if (text_offered) continue;
      text_offered = true;
      for (const char* t : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
        names.emplace_back(t, i);
      continue;
    }
    // A repeated format keeps its first item, the one `item_for_format` would return too.
    auto same = [&](const auto& n) { return n.first == contents[i].format; };
    if (std::none_of(names.begin(), names.end(), same)) names.emplace_back(contents[i].format, i);
  }
  return names;
}

std::optional<std::size_t> item_for_format(const ClipboardContents& contents, std::string_view format) {
  bool text = is_text_format(format);
  for (std::size_t i = 0; i < contents.size(); ++i)
    if (text ? is_text_format(contents[i].format) : contents[i].format == format) return i;
  return std::nullopt;
}

// In text-only mode the result is the first text item alone, or empty when there is none.
ClipboardContents own_contents(const ClipboardContents& contents, ReadRules::Wanted wanted) {
  if (wanted == ReadRules::Restorable) return contents;
  for (const auto& item : contents)
    if (is_text_format(item.format)) return {item};
  return {};
}

std::optional<KeyPlace> key_for(xkb_keymap* keymap, xkb_keysym_t keysym, xkb_layout_index_t preferred) {
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap);
  // A keymap without layouts gets one pass at group 0, which also keeps the modulo from dividing
  // by zero.
  for (xkb_layout_index_t step = 0; step < std::max<xkb_layout_index_t>(layouts, 1); ++step) {
    // Wraps round from the preferred group: with 3 layouts and `preferred` 1, the order is 1, 2,
    // 0.
    xkb_layout_index_t group = layouts ? (preferred + step) % layouts : 0;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap);
         ++code) {
      // Keys can have fewer groups than the map. libxkbcommon would wrap the group into the key's
      // range, and a match would be reported under a group the key lacks.
      if (group >= xkb_keymap_num_layouts_for_key(keymap, code)) continue;
      const xkb_keysym_t* syms = nullptr;
      // Level 0 is the key without Shift, so a symbol found only on a shifted level gives no
      // match.
      int n = xkb_keymap_key_get_syms_by_level(keymap, code, group, 0, &syms);
      for (int i = 0; i < n; ++i)
        if (syms[i] == keysym) return KeyPlace{code, group};
    }
  }
  return std::nullopt;
}

std::string keysym_name(std::uint32_t keysym) {
  char name[64];
  if (xkb_keysym_get_name(keysym, name, sizeof name) > 0) return name;
  return fmt::format("0x{:x}", keysym);
}

}  // namespace quorvel::platform::linux_desktop::wayland_parts
