// SPDX-License-Identifier: Apache-2.0
#include <perch/common/spool_root.hpp>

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

}  // namespace common::spool
