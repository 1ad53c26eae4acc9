/*
 * Sets up the two sides of a conversation test, our own messenger and a server-run bot. A client's
 * profile is written first, then its connection is signed in, and only then is the messenger
 * opened on both. A bot keeps just the ids the server gave it and turns its work into control
 * requests. make_team brings the sides together in one group, and error results from the messenger
 * become exceptions on the way.
 */
#include "test_client.h"

#include <stdexcept>

namespace vor::testing {

using nlohmann::json;

// keys_ points at the store without counting as an owner, so the world must outlive this client.
// It is read from profile_, which therefore has to be declared before it.
TestClient::TestClient(TunnelTestServer& world, std::size_t tunnel, const std::string& name)
    : world_(world),
      profile_(world.write_profile(password_user(name, tunnel))),
      // The world owns the store; the messenger only borrows it.
      keys_(std::shared_ptr<platform::MasterKeyStore>(), profile_.secrets) {
  connect();
  open();
}

void TestClient::connect() {
  connection_ = testing::connect(profile_);
  sign_in_with_password(world_.server(), *connection_, profile_.user_id);
}

// Keys passed here serve this opening only: keys_ stays as it was, so a later restart goes back to
// the profile's own.
void TestClient::open(std::shared_ptr<platform::MasterKeyStore> keys) {
  auto opened = core::open_messenger(connection_, profile_.dir, {keys ? keys : keys_});
  if (!opened) throw std::runtime_error("messenger: " + opened.error().to_string());
  messenger_ = *opened;
}

void TestClient::restart() {
  // Both go before anything new is made, so this client holds no old messenger while the profile's
  // files are opened again.
  messenger_.reset();
  connection_.reset();
  connect();
  open();
}

void TestClient::sync() {
  auto round = messenger_->sync_conversations(false);
  if (!round) throw std::runtime_error("round: " + round.error().to_string());
}

// The reference points into snapshot_, which the next call overwrites, even one for another id.
// Copy the conversation to compare it with a later state.
const LocalConversation& TestClient::conversation(const std::string& id) {
  snapshot_ = messenger_->store_snapshot();
  auto it = snapshot_.conversations.find(id);
  if (it == snapshot_.conversations.end()) throw std::runtime_error("no conversation " + id);
  return it->second;
}

TestBot::TestBot(const TestServer& server, const std::string& name) : server_(server) {
  user_id_ = server.control("POST", "/users", {{"username", name}, {"display_name", name + " Bot"}})["id"];
  device_id_ = server.control("POST", "/messaging/bots", {{"user_id", user_id_}})["device_id"];
}

json TestBot::act(const std::string& action, json body) const {
  return server_.control("POST", "/messaging/bots/" + device_id_ + "/" + action, body);
}

std::string TestBot::send(const std::string& conversation, json payload) const {
  return act("send", {{"conversation", conversation}, {"payload", std::move(payload)}})["id"];
}

json TestBot::received(const std::string& conversation) const {
  return server_.control("GET", "/messaging/bots/" + device_id_ + "/received/" + conversation);
}

// Entries with neither an error nor a plaintext are skipped, so the result can be shorter than the
// list received.
std::vector<json> TestBot::opened(const std::string& conversation) const {
  std::vector<json> out;
  const json answer = received(conversation);
  for (const auto& entry : answer["received"]) {
    if (entry.contains("error")) throw std::runtime_error("the bot could not open " + entry.dump());
    if (entry.contains("plaintext")) out.push_back(json::parse(entry["plaintext"].get<std::string>()));
  }
  return out;
}

std::string make_team(TestClient& owner, const std::vector<TestClient*>& clients, const std::vector<const TestBot*>& bots) {
  std::vector<std::string> members;
  for (auto* c : clients) members.push_back(c->user_id());
  for (auto* b : bots) members.push_back(b->user_id());
  auto id = owner->new_conversation("group", "Team", "plans", members);
  if (!id) throw std::runtime_error("new conversation: " + id.error().to_string());
  // A client learns of the conversation through its round, while a bot has to be told the id.
  for (auto* c : clients) c->sync();
  for (auto* b : bots) b->join(*id);
  return *id;
}

}  // namespace vor::testing
