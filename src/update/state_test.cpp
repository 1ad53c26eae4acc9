#include "update/state.h"

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "update/test_folder.h"

namespace vor::update {
namespace {

constexpr std::int64_t kHour = 3'600'000;
const ReleaseVersion kRunning{0, 2, 40};

ReleaseDescription release_of(std::string version, std::string severity = "normal",
                              PublishedTime published = {2'000'000'000, 0}) {
  ReleaseDescription release;
  release.channel = "stable";
  release.severity = std::move(severity);
  release.published = published;
  release.notes = "notes";
  release.linux_client = ClientPackage{*parse_release_version(version), "v.zip", std::string(64, 'a'), 10};
  return release;
}

TEST(UpdateState, ReadsDamagedFilesAsEmpty) {
  TestFolder folder;
  const auto path = folder.path() / "update-state.json";
  EXPECT_EQ(load_update_state(path), SavedUpdateState{});
  SavedUpdateState full{7, std::pair{std::string("0.2.41"), std::int64_t{5}}, UpdateFailure{"0.2.41", 6, "a\"b"}};
  struct Case {
    const char* text;
    SavedUpdateState read;
  } cases[] = {
      {R"({"last_accepted":7,"first_seen":["0.2.41",5],"failed":{"version":"0.2.41","at":6,"error":"a\"b"}})", full},
      {R"({"failed":{"error":"a\"b","at":6,"version":"0.2.41"},"first_seen":["0.2.41",5],"last_accepted":7,"x":1})",
       full},
      {R"([7,["0.2.41",5],["0.2.41",6,"a\"b"]])", full},
      {R"({"last_accepted":null})", {}},
      {R"({"last_accepted":7,"last_accepted":8})", {}},
      {R"({"last_accepted":7,"failed":{"version":"0.2.41","error":"x"}})", {}},
      {R"({"last_accepted":9223372036854775808})", {}},
      {R"({"last_accepted":"7"})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(write_file(path, std::string_view(c.text)));
    EXPECT_EQ(load_update_state(path), c.read);
  }
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a folder in its place reads as no file
  EXPECT_EQ(load_update_state(path), SavedUpdateState{});
}

TEST(UpdateState, WritesTheCompactFormWhole) {
  TestFolder folder;
  auto path = update_state_path(folder.path() / "profile");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, folder.path() / "profile" / "update-state.json");
  EXPECT_EQ(std::filesystem::status(path->parent_path()).permissions(), std::filesystem::perms::owner_all);

  SavedUpdateState state;
  state.last_accepted = 2'000'000'000;
  state.first_seen = std::pair{std::string("0.2.41"), std::int64_t{1700000000123}};
  ASSERT_TRUE(save_update_state(state, *path));
  auto bytes = read_file(*path);
  EXPECT_EQ(to_text(**bytes), R"({"last_accepted":2000000000,"first_seen":["0.2.41",1700000000123],"failed":null})");
  EXPECT_EQ(load_update_state(*path), state);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path->parent_path()), {}), 1);
}

TEST(UpdateDecision, AntiRollback) {
  const auto published = PublishedTime{2'000'000'000, 0};
  SavedUpdateState state;
  state.last_accepted = 2'000'000'000;
  EXPECT_TRUE(plan_update(state, release_of("0.2.41", "normal", published), "client_linux", kRunning, "user", 0));
  auto earlier = plan_update(state, release_of("0.2.41", "normal", {1'999'999'999, 999'999'999}), "client_linux",
                             kRunning, "user", 0);
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error().display(), "release description older than the last accepted one (anti-rollback)");
  EXPECT_EQ(state.last_accepted, 2'000'000'000);

  // The same version as the running one offers nothing but moves the time on.
  SavedUpdateState fresh;
  auto same = plan_update(fresh, release_of("0.2.40", "normal", {2'000'000'100, 5}), "client_linux", kRunning, "user", 0);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->offer);
  EXPECT_EQ(fresh.last_accepted, 2'000'000'100);
  EXPECT_FALSE(fresh.first_seen);

  // Beyond the year 9999 the stored time counts as none.
  SavedUpdateState far;
  far.last_accepted = 300'000'000'000;
  EXPECT_TRUE(plan_update(far, release_of("0.2.41"), "client_linux", kRunning, "user", 0));
  EXPECT_EQ(far.last_accepted, 2'000'000'000);
}

TEST(UpdateDecision, DueTimes) {
  const std::int64_t t = 1'700'000'000'000;
  struct Case {
    const char* name;
    const char* severity;
    const char* policy;
    std::optional<std::int64_t> due;
  } cases[] = {
      {"normal, user", "normal", "user", t + 4 * kHour},
      {"normal, other text", "normal", "", t + 4 * kHour},
      {"normal, auto", "normal", "auto", t},
      {"normal, it", "normal", "it", std::nullopt},
      {"security, it", "security", "it", t},
      {"critical, user", "critical", "user", t},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SavedUpdateState state;
    auto decision = plan_update(state, release_of("0.2.41", c.severity), "client_linux", kRunning, c.policy, t);
    ASSERT_TRUE(decision && decision->offer);
    EXPECT_EQ(decision->due, c.due);
    EXPECT_EQ(decision->offer->version, "0.2.41");
    EXPECT_EQ(state.first_seen, (std::pair{std::string("0.2.41"), t}));
  }
  // An hour later the first sighting holds; a newer version starts again.
  SavedUpdateState state;
  (void)plan_update(state, release_of("0.2.41"), "client_linux", kRunning, "user", t);
  EXPECT_EQ(plan_update(state, release_of("0.2.41"), "client_linux", kRunning, "user", t + kHour)->due, t + 4 * kHour);
  EXPECT_EQ(plan_update(state, release_of("0.2.42"), "client_linux", kRunning, "user", t + kHour)->due, t + 5 * kHour);

  // A failure of the offered version delays it by 6 hours and comes with it; another version's does not.
  state.failed = UpdateFailure{"0.2.42", t + 2 * kHour, "it broke"};
  auto failed = plan_update(state, release_of("0.2.42"), "client_linux", kRunning, "user", t + 3 * kHour);
  EXPECT_EQ(failed->due, t + 8 * kHour);
  EXPECT_EQ(failed->last_failure, "it broke");
  state.failed->version = "0.2.41";
  auto other = plan_update(state, release_of("0.2.42"), "client_linux", kRunning, "user", t + 3 * kHour);
  EXPECT_EQ(other->due, t + 5 * kHour);
  EXPECT_FALSE(other->last_failure);
  // Another platform's package offers nothing here.
  EXPECT_FALSE(plan_update(state, release_of("0.2.42"), "client_win", kRunning, "user", t)->offer);
}

}  // namespace
}  // namespace vor::update
