/*
 * Picks an enrollment link out of start arguments or a list of texts, keeps it in Core and tells
 * the page. deep_link_argument lower-cases the scheme because accepted_enrollment_link compares
 * the prefix byte for byte.
 */
#include "app/deep_link.h"

#include <algorithm>
#include <cctype>

#include "shell/shell.h"

namespace vor::app {
namespace {

constexpr std::string_view kScheme = "vorlith:";

bool starts_with_scheme(std::string_view text) {
  return text.size() >= kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), text.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

std::optional<std::string> deep_link_argument(std::span<const std::string> argv) {
  if (argv.size() != 2 || !starts_with_scheme(argv[1])) return std::nullopt;
  std::string link = argv[1];
  std::transform(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(kScheme.size()), link.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return link;
}

std::optional<std::string> accepted_enrollment_link(std::span<const std::string> links) {
  for (const auto& link : links) {
    if (link.starts_with(kEnrollLinkPrefix) && link.size() < kEnrollLinkLimit) return link;
  }
  return std::nullopt;
}

void handle_enroll_link(App& app, std::span<const std::string> links) {
  auto link = accepted_enrollment_link(links);
  if (!link) return;
  // Stored before the event goes out, so a page that reacts to it at once finds the link.
  app.core.deep_link.set(*link);
  emit_value(app.events, Event::enroll_link, *link);
  if (app.shell && app.shell->has_window("main")) (void)app.shell->bring_to_front("main");
}

}  // namespace vor::app
