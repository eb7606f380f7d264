// Notifications through libnotify, received by the notification server stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/notifications.h"
#include "desktop/core/standin_process.h"
#include "platform/linux/notifications.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using testing::StandinProcess;

const std::string kNotifyd = std::string(TALVENOR_SOURCE_DIR) + "/tests/dbus/fake_notifyd.py";

// An empty line becomes a null json instead of a parse exception, so callers check is_object()
// before they index the result.
nlohmann::json last_notify(StandinProcess& d, const std::string& summary) {
  std::string line = d.wait_for({"\"notify\"", summary}, 5s);
  return line.empty() ? nlohmann::json() : nlohmann::json::parse(line);
}

TEST(DesktopNotifications, BodyArrivesEscapedForAMarkupServer) {
  install_notifier(make_libnotify_notifier());
  // The body-markup capability is what makes the escaped text the expected one; the next test
  // leaves it out.
  StandinProcess d({"/usr/bin/python3", kNotifyd, "--caps", "actions,body,body-markup"});
  ASSERT_FALSE(d.wait_for({"\"ready\""}, 5s).empty());
  auto r = show_app_notification("Talvenor markup", "Save <&> go");
  ASSERT_TRUE(r.ok()) << r.error();
  auto n = last_notify(d, "Talvenor markup");
  ASSERT_TRUE(n.is_object());
  // Each special character is escaped exactly once: <&> arrives as &lt;&amp;&gt;, and a second
  // pass would turn &lt; into &amp;lt;.
  EXPECT_EQ(n["body"], "Save &lt;&amp;&gt; go");
  EXPECT_EQ(n["app"], "Talvenor");
  EXPECT_EQ(n["timeout"], 0);  // stays until dismissed
  EXPECT_EQ(n["hints"]["desktop-entry"], "talvenor");
  install_notifier(nullptr);
}

TEST(DesktopNotifications, PlainServerGetsTheTextAsItIs) {
  install_notifier(make_libnotify_notifier());
  // Without body-markup the server shows the body literally, so escaped text would put entities
  // such as &lt; in front of the user.
  StandinProcess d({"/usr/bin/python3", kNotifyd, "--caps", "actions,body"});
  ASSERT_FALSE(d.wait_for({"\"ready\""}, 5s).empty());
  auto r = show_app_notification("Talvenor plain", "Save <&> go");
  ASSERT_TRUE(r.ok()) << r.error();
  auto n = last_notify(d, "Talvenor plain");
  ASSERT_TRUE(n.is_object());
  EXPECT_EQ(n["body"], "Save <&> go");
  install_notifier(nullptr);
}

TEST(DesktopNotifications, NoServerIsAFailureWithItsText) {
  install_notifier(make_libnotify_notifier());
  auto r = show_app_notification("Talvenor", "nobody listens");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  install_notifier(nullptr);
}

}  // namespace
}  // namespace talvenor
