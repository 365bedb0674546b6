// SPDX-License-Identifier: Apache-2.0
// A plain engine connection for tests that look at a spool file behind the library's back.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/platform.hpp"

namespace perch_test {

class RawDb {
 public:
  // Through the VFS named `vfs` (registered by the caller), or the default one.
  explicit RawDb(const std::filesystem::path& file, const char* vfs = nullptr) {
    if (sqlite3_open_v2(utf8(file).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        vfs) != SQLITE_OK) {
      const std::string message = sqlite3_errmsg(db_);
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + utf8(file) + ": " + message);
    }
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* get() const { return db_; }

  // Runs statements for their effect; throws on failure.
  void exec(const std::string& sql) const {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + message);
    }
  }
  // The engine's result code of running `sql` (for statements expected to fail).
  int exec_rc(const std::string& sql) const {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }

  // Every row of a query, each column rendered as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) const {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(text != nullptr ? std::string(text, static_cast<std::size_t>(
                                                                 sqlite3_column_bytes(stmt, i)))
                                         : std::string("NULL"));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string scalar(const std::string& sql) const {
    auto r = rows(sql);
    if (r.empty() || r[0].empty()) throw std::runtime_error(sql + ": no row");
    return r[0][0];
  }
  std::int64_t integer(const std::string& sql) const { return std::stoll(scalar(sql)); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace perch_test
