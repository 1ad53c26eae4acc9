/*
 * Checks the user reader on parsed JSON values: each text in an accepted user must equal the
 * document's own field, and both the object and the array form rebuilt from that user must read
 * back equal to it.
 */
#include "records/records.h"
#include "text_record_checks.h"

// A user read from a document value holds exactly that value's texts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = vor::json::parse_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  auto user = vor::session_user_from_value(*document);
  if (!user) return 0;
  const char* keys[] = {"id", "username", "display_name"};
  const std::string* fields[] = {&user->id, &user->username, &user->display_name};
  for (std::size_t i = 0; i < 3; ++i) {
    // The index doubles as the array position, so keys and fields must stay in array order: 1 is
    // the username in both.
    const auto* value = vor::fuzz::member(*document, keys[i], i);
    vor::fuzz::check(value && value->is_string() && value->get<std::string>() == *fields[i]);
  }
  vor::json::Document as_object{{"id", user->id}, {"username", user->username}, {"display_name", user->display_name}};
  vor::json::Document as_array = vor::json::Document::array({user->id, user->username, user->display_name});
  vor::fuzz::check(*vor::session_user_from_value(as_object) == *user);
  vor::fuzz::check(*vor::session_user_from_value(as_array) == *user);
  return 0;
}
