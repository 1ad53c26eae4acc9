// The JSON declarations of every record, shared by the module's readers and
// writers (records nest across files: a LocalConversation holds a
// ConversationInfo). Not for use outside src/records: include records/records.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_record.h"
#include "records/account.h"
#include "records/conversation.h"
#include "records/device_files.h"
#include "records/enrollment.h"
#include "records/interface.h"
#include "records/message.h"

namespace vor {

// ---- value forms that are not plain JSON types ----

struct Ipv4Form {
  using type = Ipv4Address;
  static constexpr std::string_view expected = "IPv4 address";
  // Text that isn't an address gives an error, which fails the read of the whole record.
  // DeviceState and EnrollResponse both use this form for `address` and `gateway`.
  static Result<Ipv4Address> parse(std::string_view text);
  static std::string format(const Ipv4Address& address) { return address.to_string(); }
};
using Ipv4Codec = json::TextForm<Ipv4Form>;

// Bytes as a standard Base64 text; the decoder's error is the record's error.
struct Base64Form {
  using type = Bytes;
  static constexpr std::string_view expected = "a standard Base64 string";
  static Result<Bytes> parse(std::string_view text);
};
using Base64Codec = json::TextForm<Base64Form>;

// Sizes and durations that later arithmetic scales (encrypted sizes, chunk
// offsets, milliseconds) and that the web view must hold exactly: at most
// 2^53 - 1.
struct ExactCountCodec {
  // From 2^53 on, a double can't tell each integer from the next: 2^53 + 1 rounds to 2^53. The
  // text of `expected` below repeats this limit in digits, so the two must change together.
  static constexpr std::uint64_t max = (std::uint64_t{1} << 53) - 1;
  static constexpr std::string_view expected = "an integer from 0 to 9007199254740991";
  // A value out of range is refused, not clamped: -1 and 9007199254740992 are both errors that
  // quote `expected`.
  static Result<void> read(json::TextReader& reader, std::uint64_t& out);
  // The same rule for a value already parsed, so a FileRef or CallLog from a payload has the
  // limits of one from the store. The error then has no line and column.
  static Result<void> read(const json::Document& document, std::uint64_t& out);
  static void write(json::Writer& writer, std::uint64_t value) { writer.unsigned_integer(value); }
};

// Internally tagged by "kind": an object with "kind" anywhere among the
// variant's members, or an array of the kind followed by the variant's fields.
struct KeyStorageCodec {
  static constexpr std::string_view expected = "internally tagged enum KeyStorage";
  // The kind may come after the variant's fields, so a reader going once from front to back can
  // meet fields before it knows which variant they belong to. Unlike ExactCountCodec, there is no
  // overload for a json::Document.
  static Result<void> read(json::TextReader& reader, KeyStorage& out);
  static void write(json::Writer& writer, const KeyStorage& storage);
};

// The pointer parameter has no name and is never read: its type alone picks the overload, so no
// object is needed. The json_record functions below work the same way, and being constexpr they
// are inline, so several .cpp files can include them.
constexpr auto json_enum(const NcryptProvider*) {
  // These texts are the stored form of the provider, inside `key_storage` of a DeviceState.
  // Renaming one makes files already written with it unreadable, while the C++ names can change
  // freely.
  return json::enumeration<NcryptProvider>(
      "enum NcryptProvider", {{NcryptProvider::Tpm, "tpm"}, {NcryptProvider::Software, "software"}});
}

// ---- device files ----

constexpr auto json_record(const NcryptKeyStorage*) {
  using json::field;
  // The first argument is the name an error gives as expected. The tag "kind" isn't in this table:
  // KeyStorageCodec deals with it.
  return json::record<NcryptKeyStorage>("struct variant KeyStorage::Ncrypt", field("provider", &NcryptKeyStorage::provider),
                                        field("name", &NcryptKeyStorage::name));
}

constexpr auto json_record(const AndroidKeystoreKeyStorage*) {
  using json::field;
  // In the array form the kind comes first and then these two by position, so their order is part
  // of the format.
  return json::record<AndroidKeystoreKeyStorage>("struct variant KeyStorage::AndroidKeystore",
                                                 field("alias", &AndroidKeystoreKeyStorage::alias),
                                                 field("strongbox", &AndroidKeystoreKeyStorage::strongbox));
}

constexpr auto json_record(const DeviceState*) {
  using json::field;
  using S = DeviceState;
  // The order of a table is both the order of the written keys and the positions of the array
  // form, so a field added or moved in the middle changes what an array means. No field here has
  // an omit mark, so every key is written.
  return json::record<S>("struct DeviceState", field("server_name", &S::server_name), field("rp_id", &S::rp_id),
                         field("user", &S::user), field("device_id", &S::device_id),
                         field("device_name", &S::device_name), field<Ipv4Codec>("address", &S::address),
                         field<Ipv4Codec>("gateway", &S::gateway), field("endpoints", &S::endpoints),
                         field("server_key", &S::server_key), field("ca_pem", &S::ca_pem),
                         field("cert_pem", &S::cert_pem), field<KeyStorageCodec>("key_storage", &S::key_storage),
                         field("key_protection", &S::key_protection), field("status", &S::status),
                         field("verification_code", &S::verification_code), field("enrolled_at", &S::enrolled_at));
}

constexpr auto json_record(const WgSecrets*) {
  using json::field;
  return json::record<WgSecrets>("struct WgSecrets", field("private_key", &WgSecrets::private_key),
                                 field("psk", &WgSecrets::psk));
}

constexpr auto json_record(const Persisted*) {
  using json::field;
  // The two marks on `consumed` belong together. When empty it is left out on writing, and
  // json::defaulted lets the read accept the missing key; with the omission alone, the record
  // would refuse its own output for a missing field.
  return json::record<Persisted>("struct Persisted", field("identity", &Persisted::identity),
                                 field("signer_public", &Persisted::signer_public), field("values", &Persisted::values),
                                 field("consumed", &Persisted::consumed, json::defaulted, json::omit_when_empty));
}

constexpr auto json_record(const Stored*) {
  using json::field;
  return json::record<Stored>("struct Stored", field("id", &Stored::id), field("key", &Stored::key));
}

constexpr auto json_record(const SoftState*) {
  using json::field;
  return json::record<SoftState>("struct SoftState", field("credentials", &SoftState::credentials),
                                 field("counter", &SoftState::counter),
                                 field("hmac", &SoftState::hmac, json::defaulted));
}

// ---- account answers ----

constexpr auto json_record(const AuthState*) {
  using json::field;
  using S = AuthState;
  // `has_totp` and `password_must_change` may be missing from an object. They stand before
  // `platform_allowed`, though, and an array goes by position, so it has to hold both to reach
  // that field.
  return json::record<S>("struct AuthState", field("username", &S::username), field("display_name", &S::display_name),
                         field("has_password", &S::has_password), field("key_count", &S::key_count),
                         field("registration_open", &S::registration_open), field("rp_id", &S::rp_id),
                         field("allowed_authenticators", &S::allowed_authenticators),
                         field("password_min", &S::password_min), field("min_keys", &S::min_keys),
                         field("has_totp", &S::has_totp, json::defaulted),
                         field("password_must_change", &S::password_must_change, json::defaulted),
                         field("platform_allowed", &S::platform_allowed),
                         field("passwordless", &S::passwordless, json::defaulted));
}

constexpr auto json_record(const TotpSecret*) {
  using json::field;
  return json::record<TotpSecret>("struct TotpSecret", field("secret", &TotpSecret::secret),
                                  field("uri", &TotpSecret::uri), field("issuer", &TotpSecret::issuer),
                                  field("account", &TotpSecret::account));
}

constexpr auto json_record(const SessionUser*) {
  using json::field;
  return json::record<SessionUser>("struct SessionUser", field("id", &SessionUser::id),
                                   field("username", &SessionUser::username),
                                   field("display_name", &SessionUser::display_name));
}

// ---- conversations, calls, presence, directory ----

constexpr auto json_record(const Member*) {
  using json::field;
  // json::omit_when_none concerns writing only: an optional already reads as none when its key is
  // missing. json::defaulted concerns reading only: `read_seq` may be missing from the input, yet
  // its key is always written.
  return json::record<Member>("struct Member", field("user_id", &Member::user_id), field("username", &Member::username),
                              field("display_name", &Member::display_name), field("role", &Member::role),
                              field("read_seq", &Member::read_seq, json::defaulted),
                              field("avatar_at", &Member::avatar_at, json::omit_when_none));
}

constexpr auto json_record(const CallParticipant*) {
  using json::field;
  return json::record<CallParticipant>("struct CallParticipant", field("id", &CallParticipant::id),
                                       field("user", &CallParticipant::user));
}

constexpr auto json_record(const CallInfo*) {
  using json::field;
  // A call without `kind`, `answered` or `participants` still reads, with those members left at
  // the defaults of their struct.
  return json::record<CallInfo>("struct CallInfo", field("id", &CallInfo::id),
                                field("kind", &CallInfo::kind, json::defaulted),
                                field("started_by", &CallInfo::started_by),
                                field("answered", &CallInfo::answered, json::defaulted),
                                field("participants", &CallInfo::participants, json::defaulted));
}

constexpr auto json_record(const CallSummary*) {
  using json::field;
  // A missing duration keeps the member's default, but one that is there must pass
  // ExactCountCodec: -1 or 2^53 fails the whole record.
  return json::record<CallSummary>("struct CallSummary", field("id", &CallSummary::id),
                                   field("started_by", &CallSummary::started_by),
                                   field("answered", &CallSummary::answered, json::defaulted),
                                   field("declined_by", &CallSummary::declined_by),
                                   field<ExactCountCodec>("duration", &CallSummary::duration, json::defaulted));
}

constexpr auto json_record(const ConversationInfo*) {
  using json::field;
  using C = ConversationInfo;
  // LocalConversation holds this record in `info`, so a change here reaches the saved store and
  // the journal too. A new field that is neither an optional nor json::defaulted makes stores
  // saved before it unreadable.
  return json::record<C>("struct ConversationInfo", field("id", &C::id), field("kind", &C::kind),
                         field("name", &C::name), field("topic", &C::topic), field("created_by", &C::created_by),
                         field("epoch", &C::epoch), field("last_seq", &C::last_seq), field("members", &C::members),
                         field("in_group", &C::in_group), field("group_devices", &C::group_devices),
                         field("pending_removals", &C::pending_removals), field("call", &C::call),
                         field("last_call", &C::last_call));
}

constexpr auto json_record(const SyncAnswer*) {
  using json::field;
  return json::record<SyncAnswer>("struct SyncAnswer", field("version", &SyncAnswer::version),
                                  field("conversations", &SyncAnswer::conversations), field("left", &SyncAnswer::left));
}

constexpr auto json_record(const Presence*) {
  using json::field;
  // An answer may lack `mine` and `in_call`, but this table writes both even when they hold their
  // defaults.
  return json::record<Presence>("struct Presence", field("users", &Presence::users),
                                field("mine", &Presence::mine, json::defaulted),
                                field("in_call", &Presence::in_call, json::defaulted));
}

constexpr auto json_record(const DirectoryEntry*) {
  using json::field;
  using D = DirectoryEntry;
  return json::record<D>("struct DirectoryEntry", field("id", &D::id), field("username", &D::username),
                         field("display_name", &D::display_name), field("department", &D::department),
                         field("job_title", &D::job_title), field("avatar_at", &D::avatar_at, json::omit_when_none));
}

constexpr auto json_record(const ServerMessage*) {
  using json::field;
  using M = ServerMessage;
  // The codec applies to `payload` alone: the JSON has Base64 text and the member gets the decoded
  // bytes. FileRef::key, by contrast, stays Base64 text in memory.
  return json::record<M>("struct ServerMessage", field("seq", &M::seq), field("kind", &M::kind),
                         field("sender_user", &M::sender_user), field("sender_device", &M::sender_device),
                         field<Base64Codec>("payload", &M::payload));
}

// ---- messages and the local store ----

constexpr auto json_record(const Reaction*) {
  using json::field;
  return json::record<Reaction>("struct Reaction", field("emoji", &Reaction::emoji), field("users", &Reaction::users));
}

constexpr auto json_record(const FileRef*) {
  using json::field;
  // `key` may be missing from an object and then reads as empty. It stands before `sha256`, so an
  // array can't drop it: ["f","n",1,"m","k"] takes "k" as the key and then fails for want of a
  // sixth element.
  return json::record<FileRef>("struct FileRef", field("id", &FileRef::id), field("name", &FileRef::name),
                               field<ExactCountCodec>("size", &FileRef::size), field("mime", &FileRef::mime),
                               field("key", &FileRef::key, json::defaulted), field("sha256", &FileRef::sha256));
}

constexpr auto json_record(const CallLog*) {
  using json::field;
  // {"call_id":"k","answered":true} is enough and gives `declined` false and `duration` 0. Both
  // are written back all the same.
  return json::record<CallLog>("struct CallLog", field("call_id", &CallLog::call_id),
                               field("answered", &CallLog::answered),
                               field("declined", &CallLog::declined, json::defaulted),
                               field<ExactCountCodec>("duration", &CallLog::duration, json::defaulted));
}

constexpr auto json_record(const ChatMessage*) {
  using json::field;
  using M = ChatMessage;
  // The first nine fields are required. A plain message is written as eleven keys, those nine plus
  // `edited` and `deleted`, which have no omit mark. The other fields may be missing, so an array
  // may stop after nine of its fifteen elements. A new field belongs at the end, as an optional or
  // with json::defaulted, or saved messages no longer read. Null is accepted for the optionals
  // only: "edited":null and "reactions":null are errors.
  return json::record<M>("struct ChatMessage", field("id", &M::id), field("seq", &M::seq),
                         field("sender_user", &M::sender_user), field("sender_name", &M::sender_name),
                         field("body", &M::body), field("sent_at", &M::sent_at), field("mine", &M::mine),
                         field("kind", &M::kind), field("verified", &M::verified),
                         field("file", &M::file, json::omit_when_none),
                         field("reactions", &M::reactions, json::defaulted, json::omit_when_empty),
                         field("edited", &M::edited, json::defaulted), field("deleted", &M::deleted, json::defaulted),
                         field("expires_at", &M::expires_at, json::omit_when_none),
                         field("call", &M::call, json::omit_when_none));
}

constexpr auto json_record(const OutgoingMessage*) {
  using json::field;
  return json::record<OutgoingMessage>("struct OutgoingMessage", field("sha256", &OutgoingMessage::sha256),
                                       field("plaintext", &OutgoingMessage::plaintext));
}

constexpr auto json_record(const LocalConversation*) {
  using json::field;
  using C = LocalConversation;
  // `info` is an optional, so an object may lack it, and none is written as null.
  // json::required_in_array makes an array keep its place: [null,0,0,[]] reads, while [] fails
  // with length 0. An empty `logged_calls` is written as [], an empty `outgoing` not at all.
  return json::record<C>("struct LocalConversation", field("info", &C::info, json::required_in_array),
                         field("processed_seq", &C::processed_seq), field("joined_seq", &C::joined_seq),
                         field("messages", &C::messages), field("logged_calls", &C::logged_calls, json::defaulted),
                         field("outgoing", &C::outgoing, json::defaulted, json::omit_when_empty));
}

constexpr auto json_record(const LocalStore*) {
  using json::field;
  // `owner` may be missing and then reads as empty. In an array its default counts as filled,
  // which is why [] fails with "invalid length 1" and not 0: `version`, at index 1, is the first
  // field found missing.
  return json::record<LocalStore>("struct LocalStore", field("owner", &LocalStore::owner, json::defaulted),
                                  field("version", &LocalStore::version),
                                  field("conversations", &LocalStore::conversations));
}

constexpr auto json_record(const StoreJournalConversation*) {
  using json::field;
  using C = StoreJournalConversation;
  // `header` is a whole LocalConversation whose own `messages` field is required, so its empty
  // list is still written. The `messages` here is a separate list that pairs a position with each
  // message.
  return json::record<C>("struct StoreJournalConversation", field("header", &C::header),
                         field("messages", &C::messages));
}

constexpr auto json_record(const StoreJournalRecord*) {
  using json::field;
  using R = StoreJournalRecord;
  // An empty `base` or `folded_into` is left out and reads back as empty. A first record made when
  // there was no messages.secret therefore looks, by its `base`, like a later one, and `seq` tells
  // them apart. Unlike in LocalStore, `owner` is required.
  return json::record<R>("struct StoreJournalRecord", field("seq", &R::seq),
                         field("base", &R::base, json::defaulted, json::omit_when_empty),
                         field("folded_into", &R::folded_into, json::defaulted, json::omit_when_empty),
                         field("owner", &R::owner),
                         field("version", &R::version), field("conversations", &R::conversations));
}

constexpr auto json_record(const HistoryBackup*) {
  using json::field;
  // `v` is required although the member starts at 1, so text without it isn't taken for version 1.
  // Any 32-bit value reads, 7 as well as 1, so telling known versions from others is up to the
  // caller.
  return json::record<HistoryBackup>("struct HistoryBackup", field("v", &HistoryBackup::v),
                                     field("conversations", &HistoryBackup::conversations));
}

// ---- enrollment ----

constexpr auto json_record(const TpmActivationProof*) {
  using json::field;
  using P = TpmActivationProof;
  return json::record<P>("struct TpmActivationProof", field("session_id", &P::session_id),
                         field("activated_secret", &P::activated_secret), field("key_public", &P::key_public),
                         field("certify_info", &P::certify_info), field("certify_signature", &P::certify_signature));
}

constexpr auto json_record(const EnrollRequest*) {
  using json::field;
  using R = EnrollRequest;
  // An absent attestation leaves no key at all, not a null. Nothing in this table ties the three
  // optional fields together: which of them may go together is for the code that fills them.
  // `key_storage` doesn't use KeyStorageCodec as it does in DeviceState.
  return json::record<R>("struct EnrollRequest", field("csr_pem", &R::csr_pem), field("hostname", &R::hostname),
                         field("os", &R::os), field("client_version", &R::client_version),
                         field("wg_public_key", &R::wg_public_key), field("key_storage", &R::key_storage),
                         field("attestation", &R::attestation, json::omit_when_none),
                         field("attestation_error", &R::attestation_error, json::omit_when_none),
                         field("android_attestation", &R::android_attestation, json::omit_when_none));
}

constexpr auto json_record(const AttestStartRequest*) {
  using json::field;
  using R = AttestStartRequest;
  // The marks differ because the types do: an optional may be missing by itself, while a list
  // needs json::defaulted, or the request would refuse its own output when `ek_chain` is empty.
  return json::record<R>("struct AttestStartRequest", field("ek_certificate", &R::ek_certificate, json::omit_when_none),
                         field("ek_chain", &R::ek_chain, json::defaulted, json::omit_when_empty),
                         field("ek_public", &R::ek_public), field("ak_public", &R::ak_public));
}

constexpr auto json_record(const AttestRebindRequest*) {
  using json::field;
  return json::record<AttestRebindRequest>("struct AttestRebindRequest",
                                           field("session_id", &AttestRebindRequest::session_id),
                                           field("ak_public", &AttestRebindRequest::ak_public));
}

constexpr auto json_record(const EnrollResponse*) {
  using json::field;
  using R = EnrollResponse;
  // A malformed `address` or `gateway` fails the whole answer here. The certificate's key is
  // `certificate_pem`, but `cert_pem` in DeviceState, so the two tables can't stand in for each
  // other.
  return json::record<R>("struct EnrollResponse", field("device_id", &R::device_id), field("status", &R::status),
                         field("verification_code", &R::verification_code),
                         field("certificate_pem", &R::certificate_pem), field("ca_pem", &R::ca_pem),
                         field<Ipv4Codec>("address", &R::address), field("psk", &R::psk),
                         field("server_key", &R::server_key), field<Ipv4Codec>("gateway", &R::gateway),
                         field("key_protection", &R::key_protection));
}

constexpr auto json_record(const AttestStartResponse*) {
  using json::field;
  return json::record<AttestStartResponse>("struct AttestStartResponse",
                                           field("session_id", &AttestStartResponse::session_id),
                                           field("credential", &AttestStartResponse::credential),
                                           field("nonce", &AttestStartResponse::nonce));
}

constexpr auto json_record(const AttestRebindResponse*) {
  using json::field;
  return json::record<AttestRebindResponse>("struct AttestRebindResponse",
                                            field("credential", &AttestRebindResponse::credential));
}

// What the user interface receives: only written, never read.
constexpr auto json_record(const ConversationSummary*) {
  using json::field;
  using S = ConversationSummary;
  // `call` has no key when there is none, while `last_message` has no omit mark and its key is
  // there in every summary. The interface must test for the one and can count on the other.
  return json::record<S>("struct ConversationSummary", field("id", &S::id), field("kind", &S::kind),
                         field("title", &S::title), field("topic", &S::topic), field("members", &S::members),
                         field("last_message", &S::last_message), field("unread", &S::unread),
                         field("ready", &S::ready), field("call", &S::call, json::omit_when_none));
}

constexpr auto json_record(const SearchHit*) {
  using json::field;
  using H = SearchHit;
  return json::record<H>("struct SearchHit", field("conversation", &H::conversation),
                         field("conversation_title", &H::conversation_title), field("kind", &H::kind),
                         field("message", &H::message));
}

constexpr auto json_record(const MessageNotice*) {
  using json::field;
  using N = MessageNotice;
  // `kind` and `message_kind` are separate keys. No field has an omit mark, so the interface gets
  // all seven keys in each notice.
  return json::record<N>("struct MessageNotice", field("conversation", &N::conversation), field("kind", &N::kind),
                         field("name", &N::name), field("sender_name", &N::sender_name), field("body", &N::body),
                         field("file_name", &N::file_name), field("message_kind", &N::message_kind));
}

}  // namespace vor
