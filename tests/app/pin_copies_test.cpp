// The security-key PIN on its way from the page's call to the waiting
// ceremony leaves no copy behind in freed memory: every heap block released
// on the way is searched for the PIN before it goes. A program of its own,
// since it replaces the global operator new and delete.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <optional>
#include <string>

#include "app/key_prompt.h"
#include "base/bytes.h"
#include "command_driver.h"
#include "shell/binding.h"
#include "shell/devtools_channel.h"

namespace {

// The PIN looked for in every freed block while it travels.
std::string_view watched_pin;
std::atomic<bool> watching{false};
std::atomic<int> copies_freed{0};

// Without its first character too: a moved-from short string keeps the
// rest of its characters.
void look_into(void* block) {
  if (!block || !watching.load(std::memory_order_relaxed)) return;
  if (memmem(block, malloc_usable_size(block), watched_pin.data() + 1, watched_pin.size() - 1))
    copies_freed.fetch_add(1);
}

void* allocate(std::size_t size) {
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept {
  look_into(block);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  look_into(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  look_into(block);
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  look_into(block);
  std::free(block);
}

namespace vor::app {
namespace {

using namespace std::chrono_literals;

// The binding event as it comes down the pipe, read by the shell's channel,
// taken by the shell, dispatched, and taken by the ceremony. Eight digits:
// the argument text is then longer than a string's inline buffer and lives
// on the heap, while the PIN itself fits in one; twenty: the PIN's own text
// is on the heap too.
TEST(PinCopies, NoneIsFreedBetweenThePageAndTheCeremony) {
  for (std::string_view pin : {"83920475", "83920475610293847561"}) {
    SCOPED_TRACE(pin);
    test::CommandDriver driver;
    auto prompt = std::make_shared<AppKeyPrompt>(driver.dispatcher().app(), CeremonyWindow::App, 10s);
    auto asked = std::async(std::launch::async, [prompt] { return prompt->request_key_pin({}); });
    ASSERT_TRUE(driver.recorder().wait_for("key-pin", 1, 5s));

    {
      // The text Chromium sends, made before anything is watched.
      std::string wire = json::Document{
          {"method", "Runtime.bindingCalled"},
          {"params",
           {{"name", "vorlithPost"},
            {"executionContextId", 1},
            {"payload", R"({"id":7,"cmd":"key_pin","args":{"pin":")" + std::string(pin) + "\"}}"}}}}.dump();
      watched_pin = pin;
      watching = true;
      json::Document message = shell::parse_message(wire);
      secure_wipe(wire);  // as the channel wipes what it read
      auto call = shell::take_binding_call(message["params"]);
      ASSERT_TRUE(call);
      auto reply = driver.try_call({call->cmd, "main", CommandCall::Route::Binding, std::move(call->args_json), ""});
      ASSERT_TRUE(reply && reply->ok);
    }
    ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
    watching = false;
    EXPECT_EQ(asked.get(), std::string(pin));
    EXPECT_EQ(copies_freed.exchange(0), 0);
  }
}

}  // namespace
}  // namespace vor::app
