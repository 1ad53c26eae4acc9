/*
 * Checks body_for_service on one text that holds all five escaped characters, for a service with
 * and without markup.
 */
#include "platform/notifications/notifications.h"

#include <gtest/gtest.h>

namespace vor::notifications {
namespace {

TEST(BodyForService, EscapesMarkupOnlyForAServiceThatReadsIt) {
  const std::string body = "<b>Tom & \"Jerry\"</b> it's";
  EXPECT_EQ(body_for_service(body, true), "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; it&apos;s");
  EXPECT_EQ(body_for_service(body, false), body);
}

}  // namespace
}  // namespace vor::notifications
