#pragma once
// The little of SQLite's C API the database needs, with owners that close what they
// opened. Values are always bound to prepared statements, never written into SQL.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tracklore::server::sqlite {

// A failure of SQLite, with its message; `code` is SQLite's primary result code.
class Error : public std::runtime_error {
public:
    Error(std::string what, int code) : std::runtime_error(std::move(what)), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// A file: URI for `file` (made absolute, every byte but letters, digits and "/._-~"
// escaped), with `parameters` ("immutable=1") after a '?' when given.
std::string FileUri(const std::filesystem::path& file, std::string_view parameters = {});

class Connection {
public:
    Connection() = default;
    // Opens `uri` (a file name or a file: URI) with SQLITE_OPEN_* `flags`; throws Error.
    Connection(const std::string& uri, int flags);
    ~Connection();
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }
    // Runs SQL that takes no values (the schema, pragmas); throws Error.
    void Execute(const char* sql) const;
    // The first column of the first row of a query that takes no values, as an integer.
    std::int64_t Integer(const char* sql) const;
    // "what: SQLite's message" for the last failure on this connection.
    std::string Message(std::string_view what) const;

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement() = default;
    Statement(const Connection& connection, const char* sql);
    ~Statement();
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Values for ?1, ?2, ...; text and blobs are copied only when `transient`.
    Statement& Bind(int index, std::int64_t value);
    Statement& Bind(int index, std::string_view text, bool transient = false);
    Statement& BindBlob(int index, std::string_view bytes, bool transient = false);
    // True while there is a row; false when done. Throws Error.
    bool Step();
    // Ready for new values (the old ones are cleared).
    void Reset();

    std::int64_t Integer(int column) const;
    // Text or blob bytes, valid until the next Step or Reset.
    std::string_view Bytes(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
};

} // namespace tracklore::server::sqlite
