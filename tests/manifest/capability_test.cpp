/*
 * Checks which commands a window may call and which addresses may be opened. authorize takes a
 * window label and a command name and gives either success or an error text, and a command without
 * the plugin: prefix passes whatever the label in these tests. The allowed list and the opener
 * check are tested on their own, without a window.
 */
#include "manifest/capability.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvel::manifest::capability {
namespace {

// Pairs each of the five labels with each of the eight commands, 40 checks in all, so a grant
// given to just some windows fails here.
TEST(Capability, GrantsTheListedHostCommandsToTheFiveWindows) {
  for (const char* label : {"main", "overlay", "preview", "toast", "update-dialog"}) {
    for (const char* command :
         {"plugin:window|close", "plugin:window|hide", "plugin:window|start_dragging",
          "plugin:window|internal_toggle_maximize", "plugin:event|listen", "plugin:event|unlisten",
          "plugin:opener|open_url", "plugin:process|restart"}) {
      EXPECT_TRUE(authorize(label, command)) << label << " " << command;
    }
  }
}

TEST(Capability, RefusesEverythingElseWithTheCommandsName) {
  struct Case {
    const char* label;
    const char* command;
  } cases[] = {
      {"main", "plugin:window|set_size"},
      {"overlay", "plugin:window|set_position"},
      {"main", "plugin:global-shortcut|register"},
      {"toast", "plugin:global-shortcut|is_registered"},
      {"main", "plugin:deep-link|register"},
      {"main", "plugin:opener|open_path"},
      {"main", "plugin:webview|create_webview"},
      {"scratch", "plugin:window|close"},  // a label outside the five
      {"Main", "plugin:window|close"},     // labels match exactly
  };
  for (const auto& c : cases) {
    auto verdict = authorize(c.label, c.command);
    // error() may be read only when the verdict holds no value, so an unexpected grant must end
    // the test first.
    ASSERT_FALSE(verdict) << c.label << " " << c.command;
    EXPECT_EQ(verdict.error(), std::string("Command ") + c.command + " not allowed by ACL");
  }
}

TEST(Capability, OwnCommandsPassFromAnyWindow) {
  EXPECT_TRUE(authorize("overlay", "history_list"));
  EXPECT_TRUE(authorize("scratch", "get_settings"));
}

TEST(Capability, HoldsOneHundredTenDistinctHostCommandsAndNoShortcuts) {
  auto all = allowed_host_commands();
  // The set drops duplicates, so a repeated entry can't make up for a lost one in the count of
  // 110.
  std::set<std::string_view> distinct(all.begin(), all.end());
  EXPECT_EQ(distinct.size(), 110u);
  for (auto c : all) {
    EXPECT_TRUE(c.starts_with("plugin:")) << c;
    EXPECT_FALSE(c.starts_with("plugin:global-shortcut|")) << c;
  }
}

TEST(Capability, OpenerScope) {
  for (const char* url : {"https://quorvel.app/privacy", "http://example.com", "mailto:help@quorvel.app",
                          "tel:+49301234", "https://"}) {
    EXPECT_TRUE(opener_url_allowed(url)) << url;
  }
  // Matching is exact from the first character, so an upper-case scheme or a leading space is
  // refused, and so is the app's own quorvel scheme.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://QUORVEL.APP",
                          " https://x", "", "quorvel://auth"}) {
    EXPECT_FALSE(opener_url_allowed(url)) << url;
  }
}

}  // namespace
}  // namespace quorvel::manifest::capability
