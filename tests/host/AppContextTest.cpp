/*
 * Tests of the host's event bus and of the default application context. The bus tests publish to
 * named events and check three things: only handlers of that event run, an unsubscribe made during
 * a publish takes effect for the remaining handlers of that same publish, and a throwing handler
 * is logged without stopping the ones after it. The context test looks components up by name,
 * casts them with qobject_cast, and hands the workspace manager a small volume.
 */
#include "host/sdk/AppContext.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/LogCapture.h"

using varnel::AppContext;
using varnel::EventBus;

TEST(EventBus, DeliversToSubscribersOfTheEventOnly) {
  EventBus bus;
  QStringList got;
  // Each handler appends to got, so the list records which handlers ran and in what order; the
  // handler of "other" must stay silent.
  bus.subscribe("theme_changed", [&](const QVariantMap& d) { got << d.value("theme_id").toString(); });
  bus.subscribe("other", [&](const QVariantMap&) { got << "other"; });
  bus.publish("theme_changed", {{"theme_id", "light"}});
  EXPECT_EQ(got, QStringList{"light"});
}

TEST(EventBus, UnsubscribeDuringDeliveryAndFailingHandlers) {
  testsupport::LogCapture log;
  EventBus bus;
  int calls = 0;
  // second is still 0 when the first handler is registered; the lambda captures it by reference,
  // so at publish time it unsubscribes the real second subscription.
  EventBus::Subscription second = 0;
  bus.subscribe("e", [&](const QVariantMap&) {
    ++calls;
    bus.unsubscribe(second);
    throw std::runtime_error("boom");
  });
  second = bus.subscribe("e", [&](const QVariantMap&) { ++calls; });
  bus.subscribe("e", [&](const QVariantMap&) { ++calls; });
  bus.publish("e", {});
  EXPECT_EQ(calls, 2);  // the second was removed before its turn; the throw did not stop the third
  EXPECT_TRUE(log.contains("boom"));
  bus.unsubscribe(second);  // twice is harmless
}

TEST(EventBus, AHandlerThrowingANonStandardExceptionIsLoggedToo) {
  testsupport::LogCapture log;
  EventBus bus;
  int calls = 0;
  // The thrown value is an int, not a std::exception, so there is no what() text; the log check
  // looks for the bus's own message naming the event.
  bus.subscribe("e", [](const QVariantMap&) { throw 42; });
  bus.subscribe("e", [&](const QVariantMap&) { ++calls; });
  EXPECT_NO_THROW(bus.publish("e", {}));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log.contains("handler of \"e\" failed"));
}

TEST(AppContext, DefaultContextHasThemeAndWorkspace) {
  // createDefault hands back a raw pointer that the test owns through unique_ptr.
  std::unique_ptr<AppContext> ctx(AppContext::createDefault("/opt/varnel"));
  auto* theme = qobject_cast<varnel::ThemeManager*>(ctx->get_component("theme_manager"));
  ASSERT_NE(theme, nullptr);
  EXPECT_EQ(theme->current_theme(), "dark");
  auto* ws = qobject_cast<varnel::WorkspaceManager*>(ctx->get_component("workspace_manager"));
  ASSERT_NE(ws, nullptr);
  varnel::Dict vars;
  vars.set("vol", varnel::NdArray(varnel::DType::UInt8, {2, 2, 2}));
  ws->update_workspace_data(vars, "StrataEditor");
  EXPECT_TRUE(ws->get_workspace_data().contains("vol"));
  // An unknown component name yields nullptr rather than an exception.
  EXPECT_EQ(ctx->get_component("missing"), nullptr);
  EXPECT_EQ(ctx->root_path(), "/opt/varnel");
}
