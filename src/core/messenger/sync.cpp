/*
 * Carries out sync rounds: sync_conversations asks the server what changed since the stored
 * version, drops the conversations the user left, merges each changed record, brings its MLS group
 * into step and fetches its messages. The group step creates a group, joins one by an external
 * commit or commits pending removals. A conversation whose step or fetch fails goes into retry_
 * and runs again next round. Where two locks are held together here, the order is sync_mutex_,
 * mls_mutex_, store_mutex_, call_event_mutex_; another order could deadlock. Call records are sent
 * last, with the round's lock released.
 */
#include <algorithm>

#include "base/base64.h"
#include "base/clock.h"
#include "core/messenger/internal.h"
#include "core/messenger/messenger.h"
#include "core/messenger/store_journal.h"
#include "net/net.h"

namespace vor::core {
namespace {

constexpr std::string_view kCallBody = "\xF0\x9F\x93\x9E";  // U+1F4DE

bool is_epoch_conflict(const Error& error) { return api_error_code(error) == "epoch_conflict"; }

// A direct conversation is titled with the first member who is not the own user, and the title is
// empty when there is no such member. Other kinds use their stored name.
std::string direct_title(const ConversationInfo& info, const std::string& own_user) {
  if (info.kind != "direct") return info.name;
  for (const auto& m : info.members)
    if (m.user_id != own_user) return m.display_name;
  return "";
}

std::string member_name(const ConversationInfo& info, const std::string& user) {
  for (const auto& m : info.members)
    if (m.user_id == user) return m.display_name;
  return "?";
}

// The wait flag changes both the query and the channel, so the two must stay together: since 42
// with wait gives "/sync?since=42&wait=1" on the long-poll channel.
Result<SyncAnswer> request_sync(const net::ServerLink& link, std::int64_t since, bool wait) {
  net::ApiCall call;
  call.path = "/sync?since=" + std::to_string(since) + (wait ? "&wait=1" : "");
  call.channel = wait ? net::Channel::LongPoll : net::Channel::Ordinary;
  auto answer = net::send_call(link, call);
  if (!answer) return fail(std::move(answer.error()));
  return net::decode_answer_with<SyncAnswer>(*answer, [](std::string_view text) { return sync_answer_from_json(text); });
}

}  // namespace

// The epoch must be the one that group_info describes. After a commit that is the epoch the commit
// created, not the one it was built on.
Result<void> Messenger::put_group_info(const std::string& conversation, std::int64_t epoch, ByteView group_info) {
  json::Document body = {{"epoch", epoch}, {"group_info", encode_base64(group_info)}};
  return net::put_json_expect_ok(*link_, net::api_path({"conversations", conversation, "group-info"}), body);
}

// Joins by a commit of our own, built on the group info the server holds. Each attempt fetches
// that info anew, because an epoch conflict means the group moved on after the last fetch; other
// errors end the join at once.
Result<void> Messenger::join_group_external(const std::string& conversation) {
  const std::string info_path = net::api_path({"conversations", conversation, "group-info"});
  const std::string commit_path = net::api_path({"conversations", conversation, "commits"});
  for (int attempt = 1; attempt <= kJoinAttempts; ++attempt) {
    auto answer = net::get_json(*link_, info_path);
    if (!answer) return fail(std::move(answer.error()));
    const std::string* text = answer_text(*answer, "group_info");
    auto group_info = decode_base64(text ? *text : std::string());
    if (!group_info) return fail(std::move(group_info.error()).context("reading the group info"));
    // This epoch came in the same answer as the group info, and goes back with the commit to name
    // the state the commit was built on.
    const std::int64_t epoch = answer_integer(*answer, "epoch");

    // Held from the join until the sequence number is stored, so that no other holder of
    // mls_mutex_ sees a group the server has not accepted. It belongs to the loop body, so each
    // retry fetches without it.
    std::lock_guard mls_lock(mls_mutex_);
    auto joined = mls_.external_join(conversation, *group_info);
    if (!joined) return fail(std::move(joined.error()));
    json::Document body = {{"commit", encode_base64(joined->commit)},
                           {"epoch", epoch},
                           {"external", true},
                           {"group_info", encode_base64(joined->group_info)}};
    auto posted = net::api_post(*link_, commit_path, body);
    if (!posted) {
      // external_join has already stored the new group, so a refused commit has to take it out
      // again. Otherwise is_active_group_member could report a membership the server does not
      // know.
      mls_.delete_group(conversation);
      if (is_epoch_conflict(posted.error())) continue;
      return fail(std::move(posted.error()));
    }
    const std::int64_t seq = answer_integer(*posted, "seq");
    std::lock_guard store_lock(store_mutex_);
    LocalConversation& local = conversation_locked(conversation);
    // Both positions start at our own join commit.
    local.processed_seq = seq;
    local.joined_seq = seq;
    return {};
  }
  // Reached only when every attempt ended in an epoch conflict.
  return fail("the conversation keeps changing; joining later");
}

// Compares the stored record with the new one to derive call events, then replaces it. Calls still
// to be logged are only collected in `pending`, since record_call takes store_mutex_ itself.
void Messenger::merge_conversation(const ConversationInfo& c,
                                   std::vector<std::pair<std::string, CallSummary>>& pending) {
  std::lock_guard store_lock(store_mutex_);
  LocalConversation& local = conversation_locked(c.id);
  // Copied before local.info is overwritten below; afterwards the old call could not be compared.
  std::optional<CallInfo> old_call = local.info ? local.info->call : std::nullopt;
  {
    std::lock_guard event_lock(call_event_mutex_);
    if (!c.call && old_call) {
      call_events_.push_back({CallEvent::Type::ended, c.id, old_call->id, "", "", ""});
    } else if (c.call && (!old_call || old_call->id != c.call->id)) {
      // A call this user started or already takes part in, perhaps on another device, raises no
      // incoming event.
      const bool joined = std::any_of(c.call->participants.begin(), c.call->participants.end(),
                                      [&](const CallParticipant& p) { return p.user == user_id_; });
      if (c.call->started_by != user_id_ && !joined)
        call_events_.push_back({CallEvent::Type::incoming, c.id, c.call->id, member_name(c, c.call->started_by),
                                c.kind, direct_title(c, user_id_)});
      // One call can replace another between two rounds. If the stored record has call A and the
      // new one has call B from someone else, the events are incoming B, then ended A.
      if (old_call) call_events_.push_back({CallEvent::Type::ended, c.id, old_call->id, "", "", ""});
    }
  }
  if (c.last_call && c.last_call->started_by == user_id_ &&
      std::find(local.logged_calls.begin(), local.logged_calls.end(), c.last_call->id) == local.logged_calls.end())
    pending.emplace_back(c.id, *c.last_call);
  local.info = c;
}

// Commits the removal of the listed devices. False puts the conversation into retry_; true also
// covers the cases where there was nothing to remove or another commit won the epoch.
bool Messenger::remove_pending(const ConversationInfo& c, const std::vector<std::string>& removals) {
  // Removals commit on top of everything the others sent before.
  if (auto fetched = fetch_conversation_messages(c.id); !fetched) {
    report(c.id, fetched.error().to_string());
    return false;
  }
  std::lock_guard mls_lock(mls_mutex_);
  auto commit = mls_.remove_pending_members(c.id, removals);
  if (!commit) {
    report(c.id, commit.error().to_string());
    return false;
  }
  // None of the listed devices has a leaf in the group, so there is nothing to send.
  if (!*commit) return true;
  json::Document removed = json::Document::array();
  for (const auto& id : removals) removed.push_back(id);
  json::Document body = {{"commit", encode_base64((*commit)->commit)}, {"epoch", (*commit)->epoch}, {"removed", removed}};
  auto posted = net::api_post(*link_, net::api_path({"conversations", c.id, "commits"}), body);
  if (!posted) {
    // The commit was built but never merged, so discarding it leaves the local group at the epoch
    // it had before.
    mls_.discard_pending_commit(c.id);
    // A later round that still lists the removals tries again.
    if (is_epoch_conflict(posted.error())) return true;
    report(c.id, posted.error().to_string());
    return false;
  }
  // Merged only now that the server has taken the commit; merging earlier could leave this device
  // in an epoch nobody else reaches. A commit built at epoch 7 moves the group to 8, and the group
  // info is uploaded as 8.
  auto group_info = mls_.merge_pending_commit(c.id);
  if (!group_info) {
    report(c.id, group_info.error().to_string());
  } else {
    (void)put_group_info(c.id, static_cast<std::int64_t>((*commit)->epoch) + 1, *group_info);
  }
  const std::int64_t seq = answer_integer(*posted, "seq");
  std::lock_guard store_lock(store_mutex_);
  LocalConversation& local = conversation_locked(c.id);
  // The maximum keeps the position from moving back if it already stands past this commit.
  local.processed_seq = std::max(local.processed_seq, seq);
  return group_info.has_value();
}

// Picks the one step the group needs. A negative epoch means the server has no group yet, so one
// is created; a device outside the group joins; a member commits the pending removals.
bool Messenger::group_step(const ConversationInfo& c) {
  // A unique_lock, because join_group_external and remove_pending lock mls_mutex_ themselves and
  // it has to be released before either is called.
  std::unique_lock mls_lock(mls_mutex_);
  if (c.epoch < 0) {
    auto group_info = mls_.create_group(c.id);
    if (!group_info) {
      mls_lock.unlock();
      report(c.id, group_info.error().to_string());
      return false;
    }
    json::Document body = {{"group_info", encode_base64(*group_info)}};
    auto created = net::post_json_expect_ok(*link_, net::api_path({"conversations", c.id, "group"}), body);
    if (created) {
      std::lock_guard store_lock(store_mutex_);
      LocalConversation& local = conversation_locked(c.id);
      local.processed_seq = c.last_seq;
      local.joined_seq = c.last_seq;
      return true;
    }
    // After an epoch conflict the code goes on below with the local group gone, so the membership
    // test fails and the device joins the group that got there first.
    mls_.delete_group(c.id);
    if (!is_epoch_conflict(created.error())) {
      mls_lock.unlock();
      report(c.id, created.error().to_string());
      return false;
    }
    // Someone else created it first: join theirs.
  }
  // Both views must agree: in_group is the server's record, the second test is the local state. A
  // device that lost its local group joins again even though the server still lists it.
  if (!c.in_group || !mls_.is_active_group_member(c.id)) {
    mls_lock.unlock();
    auto joined = join_group_external(c.id);
    if (!joined) report(c.id, joined.error().to_string());
    return joined.has_value();
  }
  mls_lock.unlock();
  auto removals = other_device_ids(c.pending_removals);
  return removals.empty() || remove_pending(c, removals);
}

// Posts a finished call as a message in its conversation. The id is noted in logged_calls before
// sending, so when two overlapping rounds collect the same call, the second one stops at the
// check.
void Messenger::record_call(const std::string& conversation, const CallSummary& summary) {
  {
    std::lock_guard lock(store_mutex_);
    auto it = store_.conversations.find(conversation);
    if (it == store_.conversations.end()) return;
    auto& logged = it->second.logged_calls;
    if (std::find(logged.begin(), logged.end(), summary.id) != logged.end()) return;
    // The list is bounded, and the oldest id makes room for the new one.
    if (logged.size() >= kMaxLoggedCalls) logged.erase(logged.begin());
    logged.push_back(summary.id);
  }
  CallLog log{summary.id, summary.answered, summary.declined_by.has_value(), summary.duration};
  auto id = new_random_id();
  if (!id) {
    report(conversation, "call not recorded: " + id.error().to_string());
    return;
  }
  const std::int64_t ts = unix_millis_now();
  json::Document payload = {{"v", 1}, {"id", *id}, {"type", "call"}, {"ts", ts}, {"call", call_log_to_value(log)},
                            {"body", kCallBody}};
  const std::string text = json::dump_document(payload);
  auto seq = post_mls_message(conversation, as_bytes(text), std::nullopt);
  if (!seq) {
    report(conversation, "call not recorded: " + seq.error().to_string());
    return;
  }
  {
    std::lock_guard lock(store_mutex_);
    // Looked up again because the lock was free while sending, and the conversation may have been
    // erased meanwhile.
    auto it = store_.conversations.find(conversation);
    if (it != store_.conversations.end() && settle_outgoing_locked(it->second, text)) {
      ChatMessage message;
      message.id = *id;
      message.seq = *seq;
      message.sender_user = user_id_;
      message.sender_name = display_name_locked(conversation, user_id_);
      message.kind = "call";
      message.sent_at = ts;
      message.call = log;
      message.mine = true;
      message.verified = true;
      it->second.messages.push_back(std::move(message));
    }
  }
  if (auto saved = save_local_store(); !saved) report(conversation, "call not recorded: " + saved.error().to_string());
}

Result<bool> Messenger::sync_conversations(bool wait) {
  std::int64_t since;
  {
    std::lock_guard lock(store_mutex_);
    since = store_.version;
  }
  // No lock is held here, since a long poll can stay open for a long time.
  auto answer = request_sync(*link_, since, wait);
  if (!answer) return fail(std::move(answer.error()));

  const bool changed = !answer->conversations.empty() || !answer->left.empty();
  std::vector<std::pair<std::string, CallSummary>> pending;
  {
    std::lock_guard round(sync_mutex_);
    for (const auto& id : answer->left) {
      {
        std::lock_guard lock(mls_mutex_);
        mls_.delete_group(id);
      }
      std::lock_guard lock(store_mutex_);
      // Only a conversation that was really stored calls for a fold.
      if (store_.conversations.erase(id) > 0) files_->note_fold_needed();
      retry_.erase(id);
    }
    // Conversations whose group step or fetch failed in an earlier round
    // come again with their stored record: the version has moved past them.
    std::vector<ConversationInfo> retried;
    {
      std::lock_guard lock(store_mutex_);
      for (const auto& id : retry_) {
        auto it = store_.conversations.find(id);
        bool listed = std::any_of(answer->conversations.begin(), answer->conversations.end(),
                                  [&](const ConversationInfo& c) { return c.id == id; });
        // A conversation that the answer lists as well is left out, because it runs below with its
        // newer record.
        if (it != store_.conversations.end() && it->second.info && !listed) retried.push_back(*it->second.info);
      }
      // Emptied after copying, so that it ends up holding just the failures of this round.
      retry_.clear();
    }
    // Messages are fetched even when the group step failed; a failure of either one is enough for
    // a retry.
    auto run_steps = [&](const ConversationInfo& c) {
      bool ok = group_step(c);
      if (auto fetched = fetch_conversation_messages(c.id); !fetched) {
        report(c.id, fetched.error().to_string());
        ok = false;
      }
      if (!ok) {
        std::lock_guard lock(store_mutex_);
        retry_.insert(c.id);
      }
    };
    for (const auto& c : answer->conversations) {
      merge_conversation(c, pending);
      run_steps(c);
    }
    for (const auto& c : retried) run_steps(c);
    {
      std::lock_guard lock(store_mutex_);
      // Two calls may have asked with the same `since`. The one that finishes later can carry the
      // older version and must not set the stored one back.
      if (answer->version > store_.version) store_.version = answer->version;
    }
    if (auto saved = save_local_store(); !saved) return fail(std::move(saved.error()));
  }
  // Call records go out after the round: sending may run a round itself.
  for (const auto& [conversation, summary] : pending) record_call(conversation, summary);
  return changed;
}

}  // namespace vor::core
