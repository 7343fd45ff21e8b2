#pragma once
// The sample database the server fuzz targets answer from, loaded once per process.
#include "fuzz_input.h"

#include "server/database.h"

namespace tracklore::fuzz {

inline const server::Database& ServedDatabase() {
    static const server::Database database = [] {
        std::vector<std::string> problems;
        server::Database db = server::Database::Load(TRACKLORE_SOURCE_DIR "/examples/cddb", problems);
        FUZZ_CHECK(db.size() > 0);
        return db;
    }();
    return database;
}

} // namespace tracklore::fuzz
