// URL pieces from data: every id or name that goes into a request path is
// percent-encoded as one segment, every query value form-encoded, so text
// from the server or the web view can't change which resource is asked for.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vor::net {

// One path segment: unreserved characters (letters, digits, "-", ".", "_",
// "~") stay, every other byte becomes %XX; "." and ".." are encoded whole so
// they never act as dot segments.
std::string encode_path_segment(std::string_view segment);

// "/" followed by the segments, each encoded, joined by "/".
std::string api_path(std::initializer_list<std::string_view> segments);

// application/x-www-form-urlencoded: a blank becomes "+", letters, digits,
// "*", "-", ".", "_" stay, every other byte %XX.
std::string form_encode(std::string_view value);

// "?k=v&k2=v2", keys and values form-encoded.
std::string query_string(std::initializer_list<std::pair<std::string_view, std::string_view>> parameters);

}  // namespace vor::net
