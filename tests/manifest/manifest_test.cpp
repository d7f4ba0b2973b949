/*
 * Pins the values that run_inner puts into the application context: identity, update endpoints,
 * permission hooks and the one declared window. Each test builds a fresh context and only reads
 * it, so the tests need no order.
 */
#include "manifest/manifest.hpp"

#include <gtest/gtest.h>

namespace quorvel::manifest {
namespace {

TEST(Manifest, IdentityAndServices) {
  auto context = run_inner();
  EXPECT_EQ(context.identity.product_name, "Quorvel");
  EXPECT_EQ(context.identity.version, "0.1.22");
  EXPECT_EQ(context.identity.identifier, "com.quorvel.app");
  EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"quorvel"});
  // The size is asserted first because the next lines index both entries. Their order counts too:
  // the endpoint with the target placeholder, still unexpanded here, comes before the general one.
  ASSERT_EQ(context.updater_endpoints.size(), 2u);
  EXPECT_TRUE(context.updater_endpoints[0].ends_with("/v1/desktop/{{target}}/latest.json"));
  EXPECT_TRUE(context.updater_endpoints[1].ends_with("/v1/desktop/latest.json"));
  // The hook must be set before it can be called; the call then shows that it really refuses a
  // command.
  ASSERT_TRUE(context.authorize);
  EXPECT_FALSE(context.authorize("main", "plugin:window|set_size"));
  ASSERT_TRUE(context.opener_scope);
  EXPECT_FALSE(context.opener_scope("file:///"));
}

TEST(Manifest, DeclaresOnlyTheHiddenSettingsWindow) {
  auto context = run_inner();
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Quorvel");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 880);
  EXPECT_EQ(main.height, 640);
  EXPECT_EQ(main.min_width, 720);
  EXPECT_EQ(main.min_height, 520);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
  EXPECT_TRUE(main.decorations && main.shadow && main.focused);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.visible_on_all_workspaces || main.center);
}

}  // namespace
}  // namespace quorvel::manifest
