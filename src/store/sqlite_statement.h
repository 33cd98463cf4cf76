// A prepared SQLite statement with bound parameters; errors become DatabaseError.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "store/internal.h"

namespace ledgermoss::detail {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw database_error(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  Statement& bind(int index, const std::string& text) {
    return check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  Statement& bind(int index, int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }
  Statement& bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, *text) : check(sqlite3_bind_null(stmt_, index));
  }

  // Runs to the next row; false when the statement is done.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw database_error(db_);
  }

  int64_t column_int64(int index) { return sqlite3_column_int64(stmt_, index); }
  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
  int column_type(int index) { return sqlite3_column_type(stmt_, index); }
  bool column_is_null(int index) { return column_type(index) == SQLITE_NULL; }
  // The column as text (SQLite converts numbers); nullopt for null.
  std::optional<std::string> column_text(int index) {
    if (column_is_null(index)) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (text == nullptr) return std::string();
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
  }

 private:
  Statement& check(int rc) {
    if (rc != SQLITE_OK) throw database_error(db_);
    return *this;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs a statement without parameters and steps through all of its rows.
inline void execute(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  while (statement.step()) {
  }
}

}  // namespace ledgermoss::detail
