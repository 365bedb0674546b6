// SPDX-License-Identifier: Apache-2.0
#include <perch/common/spool_root.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/spool_root.hpp"
#include "text/path_text.hpp"

namespace common::spool {

bool is_server_uri(std::string_view root) noexcept {
  return root.starts_with("postgresql://") || root.starts_with("postgres://");
}

std::optional<std::string> server_uri_of(const std::filesystem::path& root) {
  auto text = text::path_text(root);
  if (!text || !is_server_uri(*text)) return std::nullopt;
  return text;
}

bool is_server_root(const std::filesystem::path& root) { return server_uri_of(root).has_value(); }

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with its %XX sequences decoded; a malformed one is kept as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool is_password_key(std::string_view raw_key) {
  const std::string key = percent_decoded(raw_key);
  return std::ranges::equal(key, std::string_view("password"), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// Where the passwords of `uri` are, as [begin, end) byte ranges in order: the one in the user
// information and the value of every "password" query parameter. The client library takes the
// user information to end at the first '@' before any '/'. A password's '@' and '/' ought to be
// percent-encoded; when they are not, the user information is taken to reach the last '@' before
// the query, so that the whole password is covered, even if something else is covered with it.
std::vector<std::pair<std::size_t, std::size_t>> password_ranges(std::string_view uri) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return ranges;
  const std::size_t start = scheme + 3;
  const std::size_t slash = std::min(uri.find('/', start), uri.size());
  const std::size_t first_question = std::min(uri.find('?', start), uri.size());
  const std::size_t first_at = uri.find('@', start);
  const std::size_t first_colon = uri.find(':', start);
  std::size_t limit = 0;  // the user information ends at the last '@' before this
  if (first_at < slash) {
    limit = std::min(slash, uri.find('?', first_at));
  } else if (first_at < first_question && first_colon < slash) {
    limit = first_question;  // "user:pa/ss@host": a '/' of the password left as it is
  }
  std::size_t query_from = start;
  if (limit > 0) {
    const std::size_t last_at = uri.rfind('@', limit - 1);
    if (first_colon < last_at && first_colon + 1 < last_at) {
      ranges.emplace_back(first_colon + 1, last_at);
    }
    query_from = last_at + 1;
  }
  const std::size_t question = uri.find('?', query_from);
  if (question == std::string_view::npos) return ranges;
  std::size_t at = question + 1;
  while (at <= uri.size()) {
    const std::size_t end = std::min(uri.find('&', at), uri.size());
    const std::string_view parameter = uri.substr(at, end - at);
    if (const std::size_t equals = parameter.find('=');
        equals != std::string_view::npos && equals + 1 < parameter.size() &&
        is_password_key(parameter.substr(0, equals))) {
      ranges.emplace_back(at + equals + 1, end);
    }
    at = end + 1;
  }
  return ranges;
}

}  // namespace

std::string redact_server_uri(std::string_view uri) {
  if (!is_server_uri(uri)) return std::string(uri);
  std::string out;
  std::size_t copied = 0;
  for (const auto& [begin, end] : password_ranges(uri)) {
    out.append(uri.substr(copied, begin - copied)).append("***");
    copied = end;
  }
  out.append(uri.substr(copied));
  return out;
}

std::vector<std::string> server_uri_passwords(std::string_view uri) {
  std::vector<std::string> passwords;
  if (!is_server_uri(uri)) return passwords;
  for (const auto& [begin, end] : password_ranges(uri)) {
    const std::string_view raw = uri.substr(begin, end - begin);
    passwords.emplace_back(raw);
    if (std::string decoded = percent_decoded(raw); decoded != raw) {
      passwords.push_back(std::move(decoded));
    }
  }
  return passwords;
}

}  // namespace common::spool
