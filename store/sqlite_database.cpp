// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/sqlite_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/host_calls.h"
#include "store/sqlite_calls.h"

namespace adda {

namespace {

// How long a write waits for another run's write to the same file to end. Runs hold the
// file's write lock for a few milliseconds at their start and at their end only.
constexpr int kBusyTimeoutMs = 30000;

// Why path (or, when it is not there, its folder) cannot be written, or 0.
int unwritable(const std::string& path) {
    const HostCalls& calls = host_calls();
    if (calls.faccessat(AT_FDCWD, path.c_str(), W_OK, 0) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        return errno;
    }
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    return calls.faccessat(AT_FDCWD, folder.c_str(), W_OK, 0) == 0 ? 0 : errno;
}

std::string folder_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// Whether the folder's group, and not everyone, may write in it: a station's shared folder, whose
// new files and folders are its group's too.
bool shared_folder(const std::string& folder) {
    struct stat st {};
    return host_calls().stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWGRP) != 0 &&
           (st.st_mode & S_IWOTH) == 0;
}

// A shared folder's group keeps its access whatever the umask (022 would leave it no write):
// fd (closed here) is given mode.
void keep_group_access(int fd, mode_t mode) {
    if (fd >= 0) {
        // A folder's set-group-ID bit, which hands the group on to what is made in it, stays.
        struct stat st {};
        if (host_calls().fstat(fd, &st) == 0) {
            host_calls().fchmod(fd, mode | (st.st_mode & S_ISGID));
        }
        host_calls().close(fd);
    }
}

// Makes folder and each missing folder above it, one level at a time from the highest missing
// one down, each of mode 0770 in a folder whose group (and not everyone) may write it, whatever
// the umask, 0700 elsewhere (less the umask); owned by whoever runs the program. A level that
// cannot be made ends it: the levels below it are not tried, and the open that follows says why the
// store cannot be made.
void make_folders(const std::string& folder) {
    const HostCalls& calls = host_calls();
    // The folder's levels, the highest first: "a/b/c" is "a", "a/b", "a/b/c".
    std::vector<std::string> levels;
    for (std::string::size_type end = 0; end <= folder.size(); ++end) {
        if ((end == folder.size() || folder[end] == '/') && end > 0 && folder[end - 1] != '/') {
            levels.push_back(folder.substr(0, end));
        }
    }
    // The levels that are there already are left alone.
    std::size_t first_missing = levels.size();
    struct stat st {};
    while (first_missing > 0 && calls.stat(levels[first_missing - 1].c_str(), &st) != 0) {
        --first_missing;
    }
    for (std::size_t level = first_missing; level < levels.size(); ++level) {
        const bool shared = shared_folder(folder_of(levels[level]));
        if (calls.mkdir(levels[level].c_str(), shared ? 0770 : 0700) != 0) {
            if (errno != EEXIST) {
                return;
            }
        } else if (shared) {
            keep_group_access(calls.open(levels[level].c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0),
                              0770);
        }
    }
}

// What a name is, for the line that refuses it.
const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) {
        return "a symbolic link: name the file itself";
    }
    if (S_ISDIR(mode)) {
        return "a directory, not a file";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO, not a file";
    }
    if (S_ISSOCK(mode)) {
        return "a socket, not a file";
    }
    return "a device, not a file";
}

// Whether path may be opened as the store's file, as a report's file is written: no symbolic
// link, nothing but a regular file, and, in a sticky folder or one that anyone may write, no
// file of another user (than this one and the folder's owner), root included. A name that
// is not there is made here (with create), a regular file of mode 0660 in a folder whose group
// may write it (a station's shared folder, whatever the umask), 0600 elsewhere, so that SQLite
// opens it as an empty file and gives its log and index the same mode. False with one line in
// error.
bool fit_to_open(const std::string& path, bool create, std::string& error) {
    const HostCalls& calls = host_calls();
    struct stat st {};
    if (calls.lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) {
            return true;  // SQLite's open says why
        }
        const bool shared = shared_folder(folder_of(path));
        const int fd =
            calls.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       shared ? 0660 : 0600);
        if (fd >= 0) {
            if (shared) {
                keep_group_access(fd, 0660);
            } else {
                calls.close(fd);
            }
            return true;
        }
        // Made by another run meanwhile: looked at as any file that is there.
        if (errno != EEXIST || calls.lstat(path.c_str(), &st) != 0) {
            return true;  // SQLite's open says why, with the folder's reason
        }
    }
    if (!S_ISREG(st.st_mode)) {
        error = "the store '" + path + "' is " + kind_of(st.st_mode);
        return false;
    }
    struct stat in {};
    if (calls.stat(folder_of(path).c_str(), &in) == 0 && (in.st_mode & (S_IWOTH | S_ISVTX)) != 0 &&
        st.st_uid != geteuid() && st.st_uid != in.st_uid) {
        error = "the store '" + path + "' belongs to another user (uid " +
                std::to_string(st.st_uid) + ") in a sticky or world-writable folder: not opened";
        return false;
    }
    return true;
}

}  // namespace

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(statement_);
}

void SqliteStatement::bind_text_or_null(int index, const std::string& text) {
    if (text.empty()) {
        sqlite3_bind_null(statement_, index);
    } else {
        bind_text(index, text);
    }
}

void SqliteStatement::bind_text(int index, const std::string& text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

void SqliteStatement::bind_int(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
}

void SqliteStatement::bind_int(int index, std::optional<std::int64_t> value) {
    if (value) {
        sqlite3_bind_int64(statement_, index, *value);
    } else {
        sqlite3_bind_null(statement_, index);
    }
}

void SqliteStatement::bind_real(int index, std::optional<double> value) {
    if (value) {
        sqlite3_bind_double(statement_, index, *value);
    } else {
        sqlite3_bind_null(statement_, index);
    }
}

void SqliteStatement::bind_blob(int index, const void* data, int size) {
    sqlite3_bind_blob(statement_, index, data, size, SQLITE_TRANSIENT);
}

int SqliteStatement::step() {
    return statement_ == nullptr ? SQLITE_MISUSE : sqlite3_step(statement_);
}

std::string SqliteStatement::text(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    if (text == nullptr) {
        return "";
    }
    return {reinterpret_cast<const char*>(text),
            static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::int64_t SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::optional<std::int64_t> SqliteStatement::optional_integer(int column) const {
    if (null(column)) {
        return std::nullopt;
    }
    return sqlite3_column_int64(statement_, column);
}

std::optional<double> SqliteStatement::real(int column) const {
    if (null(column)) {
        return std::nullopt;
    }
    return sqlite3_column_double(statement_, column);
}

bool SqliteStatement::null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::optional<SqliteDatabase> SqliteDatabase::open(const std::string& path, std::string& error,
                                                   bool create) {
    // A store's own folders (~/.local/share/adda-test) are made for it; one that cannot be
    // made fails the open, which says why.
    if (const std::string::size_type slash = path.rfind('/');
        create && slash != std::string::npos && slash > 0) {
        make_folders(path.substr(0, slash));
    }
    if (!fit_to_open(path, create, error)) {
        return std::nullopt;
    }
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(
        path.c_str(), &handle,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
    SqliteDatabase db(handle, path);
    if (opened != SQLITE_OK) {
        error = db.error_line();
        return std::nullopt;
    }
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    // A file that is no database, or a damaged one, fails on its first read, here. WAL lets
    // runs read while another writes; a commit is on the disk when it returns.
    if (!db.wal_mode() || !db.exec("PRAGMA synchronous=FULL") ||
        !db.exec("PRAGMA foreign_keys=ON")) {
        error = db.error_line();
        // SQLite's "unable to open" names no reason: the file's, or its folder's, is told.
        if (const int err = unwritable(path); err != 0) {
            error += std::string(" (") + std::strerror(err) + ")";
        }
        return std::nullopt;
    }
    return db;
}

bool SqliteDatabase::log_beside() const {
    struct stat st {};
    return host_calls().lstat((path_ + "-wal").c_str(), &st) == 0 || errno != ENOENT;
}

std::optional<SqliteDatabase> SqliteDatabase::open_for_reading(const std::string& path,
                                                               std::string& error) {
    // With no write-ahead log beside it, every commit is in the file itself, which is read as
    // it is: a reader in a folder it may write would otherwise leave a log and an index of its
    // own there, which the store's own user could not write.
    if (!fit_to_open(path, false, error)) {
        return std::nullopt;
    }
    SqliteDatabase probe(nullptr, path);
    const bool as_it_is = !probe.log_beside();
    std::string name = path;
    if (as_it_is) {
        name = path.front() == '/' ? "file://" : "file:";
        for (const char c : path) {
            if (c == '%' || c == '?' || c == '#') {
                static constexpr char kHex[] = "0123456789abcdef";
                name += '%';
                name += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
                name += kHex[static_cast<unsigned char>(c) & 0xF];
            } else {
                name += c;
            }
        }
        name += "?immutable=1";
    }
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(
        name.c_str(), &handle,
        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | (as_it_is ? SQLITE_OPEN_URI : 0), nullptr);
    SqliteDatabase db(handle, path);
    db.as_it_is_ = as_it_is;
    if (opened != SQLITE_OK) {
        error = db.error_line();
        return std::nullopt;
    }
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    // A file that is no database fails on its first read, here.
    if (SqliteStatement(handle, "SELECT count(*) FROM sqlite_schema").step() != SQLITE_ROW) {
        error = db.error_line();
        return std::nullopt;
    }
    return db;
}

SqliteDatabase::~SqliteDatabase() {
    sqlite3_close_v2(db_);
}

SqliteDatabase::SqliteDatabase(SqliteDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      as_it_is_(other.as_it_is_) {}

SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
        as_it_is_ = other.as_it_is_;
    }
    return *this;
}

bool SqliteDatabase::wal_mode() {
    // The change to WAL takes the file's lock without the busy timeout's wait when another
    // connection reads it (SQLite's way out of a deadlock): tried again until the timeout.
    for (int waited_ms = 0;; waited_ms += 5) {
        SqliteStatement mode(db_, "PRAGMA journal_mode=WAL");
        const int step = mode.step();
        if (step == SQLITE_ROW) {
            return true;
        }
        if ((step & 0xFF) != SQLITE_BUSY && (step & 0xFF) != SQLITE_LOCKED) {
            return false;
        }
        if (waited_ms >= kBusyTimeoutMs) {
            return false;
        }
        host_calls().sleep_ms(5);
    }
}

bool SqliteDatabase::exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string SqliteDatabase::error_line() const {
    if (db_ == nullptr) {
        const std::string missing = sqlite_missing();
        return "the store " + path_ + ": " + (missing.empty() ? "out of memory" : missing);
    }
    std::string line = "the store " + path_ + ": " + sqlite3_errmsg(db_);
    // What the kernel said of the file, where SQLite's words alone would not tell (a file
    // system mounted read-only, a folder that may not be written).
    if (const int err = sqlite3_system_errno(db_); err != 0) {
        line += std::string(" (") + std::strerror(err) + ")";
    }
    return line;
}

bool SqliteDatabase::transaction(std::string& error,
                                 const std::function<bool(std::string&)>& body) {
    if (!exec("BEGIN IMMEDIATE")) {
        error = error_line();
        return false;
    }
    error.clear();
    if (!body(error) || !exec("COMMIT")) {
        // The error stays the first failure's: the rollback's own result changes nothing.
        if (error.empty()) {
            error = error_line();
        }
        exec("ROLLBACK");
        return false;
    }
    return true;
}

}  // namespace adda
