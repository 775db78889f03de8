// SPDX-License-Identifier: GPL-2.0-or-later
// A SQLite database file as the store uses it: opened in WAL mode with a busy timeout, its
// statements prepared with bound parameters only, its writes in transactions, and its errors
// as one line that names the file.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace adda {

// One prepared statement; its parameters are bound, never spliced into its text.
class SqliteStatement {
  public:
    SqliteStatement(sqlite3* db, const char* sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool prepared() const { return statement_ != nullptr; }
    // Parameters count from 1. Empty text, and an empty optional, are bound as NULL.
    void bind_text_or_null(int index, const std::string& text);
    void bind_text(int index, const std::string& text);
    void bind_int(int index, std::int64_t value);
    void bind_int(int index, std::optional<std::int64_t> value);
    void bind_real(int index, std::optional<double> value);
    void bind_blob(int index, const void* data, int size);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // The columns of the current row, counting from 0.
    std::string text(int column) const;
    std::int64_t integer(int column) const;
    std::optional<std::int64_t> optional_integer(int column) const;
    std::optional<double> real(int column) const;
    bool null(int column) const;
    sqlite3_stmt* get() const { return statement_; }

  private:
    sqlite3_stmt* statement_ = nullptr;
};

class SqliteDatabase {
  public:
    // The file path, opened for reading and writing (made, with its folders, when it is not
    // there and create is true), in WAL mode with a busy timeout. nullopt with "the store
    // PATH: WHY" in error.
    static std::optional<SqliteDatabase> open(const std::string& path, std::string& error,
                                              bool create = true);
    // The file path, there already, opened for reading only (--history, --stats): nothing is
    // made or written, not even beside it, so that read access to the file is enough. A file
    // with no write-ahead log beside it (no run writes it now) is read as it is on the disk
    // (read_as_it_is()), without the log and index SQLite would otherwise make.
    static std::optional<SqliteDatabase> open_for_reading(const std::string& path,
                                                          std::string& error);
    ~SqliteDatabase();
    SqliteDatabase(SqliteDatabase&& other) noexcept;
    SqliteDatabase& operator=(SqliteDatabase&& other) noexcept;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    sqlite3* get() const { return db_; }
    // Opened by open_for_reading with no log beside the file: what was read is the file's
    // state only while log_beside() stays false (a run that begins to write makes the log
    // before it changes the file).
    bool read_as_it_is() const { return as_it_is_; }
    // Whether FILE-wal is there (or cannot be looked at).
    bool log_beside() const;
    const std::string& path() const { return path_; }
    // Runs statements that take no parameters; false on the first that fails.
    bool exec(const char* sql);
    // "the store PATH: " and SQLite's message of the last failure.
    std::string error_line() const;
    // body within BEGIN IMMEDIATE and COMMIT (a ROLLBACK when body gives false or the commit
    // fails). False with body's error, or else error_line(), in error.
    bool transaction(std::string& error, const std::function<bool(std::string&)>& body);

  private:
    SqliteDatabase(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    // Sets WAL mode; false on an error other than a wait for another connection.
    bool wal_mode();
    sqlite3* db_ = nullptr;
    std::string path_;
    bool as_it_is_ = false;
};

}  // namespace adda
