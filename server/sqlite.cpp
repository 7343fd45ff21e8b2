/*
 * Wraps SQLite's handles in owners that can be moved but not copied, and turns its failures into
 * Error. FileUri makes a name that a Connection can open; a Statement is prepared on that
 * connection, then goes round Bind, Step, reading columns, and Reset. Statements must be destroyed
 * before their connection, since sqlite3_close refuses to close while one is left.
 */
#include "sqlite.h"

#include "protocol/text.h"

namespace tracklore::server::sqlite {

std::string FileUri(const std::filesystem::path& file, std::string_view parameters) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    const std::string path = (ec ? file : absolute).string();
    // An absolute path after an empty authority ("file://" "/srv/x"), so that one
    // starting with "//" is not read as a host.
    std::string uri = path.starts_with('/') ? "file://" : "file:";
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '/' || c == '.' ||
            c == '_' || c == '-' || c == '~') {
            uri += c;
        } else {
            uri += '%';
            AppendHex(uri, u, 2, true);
        }
    }
    if (!parameters.empty()) uri += "?" + std::string(parameters);
    return uri;
}

Connection::Connection(const std::string& uri, int flags) {
    const int rc = sqlite3_open_v2(uri.c_str(), &db_, flags | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which must be closed here because no
        // destructor runs after a throwing constructor. The message belongs to the handle, so it
        // is copied first.
        std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        // The low byte is the primary code: 266 (SQLITE_IOERR_READ) & 0xFF is 10, SQLITE_IOERR.
        throw Error(why, rc & 0xFF);
    }
    sqlite3_extended_result_codes(db_, 0);
}

Connection::~Connection() { sqlite3_close(db_); }

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        sqlite3_close(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

void Connection::Execute(const char* sql) const {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string why = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw Error(why, rc & 0xFF);
    }
}

std::int64_t Connection::Integer(const char* sql) const {
    Statement statement(*this, sql);
    // No row gives 0, the same as a stored 0 or NULL.
    return statement.Step() ? statement.Integer(0) : 0;
}

std::string Connection::Message(std::string_view what) const {
    return std::string(what) + ": " + sqlite3_errmsg(db_);
}

Statement::Statement(const Connection& connection, const char* sql) {
    const int rc = sqlite3_prepare_v3(connection.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(connection.get()), rc & 0xFF);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement& Statement::Bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

// Unless `transient`, the bytes must stay in place and unchanged until Reset or a new Bind at the
// same index.
Statement& Statement::Bind(int index, std::string_view text, bool transient) {
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), transient ? SQLITE_TRANSIENT : SQLITE_STATIC,
                        SQLITE_UTF8);
    return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes, bool transient) {
    sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), transient ? SQLITE_TRANSIENT : SQLITE_STATIC);
    return *this;
}

bool Statement::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Error(sqlite3_errmsg(sqlite3_db_handle(stmt_)), rc & 0xFF);
}

void Statement::Reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bound values; clearing them also drops the pointers to the caller's
    // bytes.
    sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::Integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::Bytes(int column) const {
    // The size is asked second, as reading the column may convert the value. NULL and a
    // zero-length blob both give a null pointer, returned as an empty view.
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string_view();
}

} // namespace tracklore::server::sqlite
