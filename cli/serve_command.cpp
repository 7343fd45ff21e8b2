// tracklore serve: a local CDDBP server for a directory in freedb's layout.
#include "command.h"

#include "protocol/text.h"
#include "server/cddb_server.h"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <filesystem>
#include <optional>
#include <cstdio>

namespace tracklore::cli {
namespace {

constexpr const char* kUsageLine = "usage: tracklore serve DIR [--port P] [--host ADDR] [test modes] [-v]\n";

constexpr const char* kHelp =
    "\n"
    "Serves the CDDB entries below DIR (freedb's layout: DIR/CATEGORY/DISCID) over CDDBP:\n"
    "the greeting, cddb hello, proto (levels 1 to 6: UTF-8 at 6, Latin-1 below), cddb\n"
    "query (200 exact, 210/211 lists, 202 none; inexact means the same number of tracks\n"
    "and a length within 10 s), cddb read (210, 401) and quit. The first line printed is\n"
    "\"listening on ADDR:PORT\". Runs until interrupted.\n"
    "\n"
    "Options:\n"
    "  --port P            the port to listen on (default 8880; 0: any free one)\n"
    "  --host ADDR         the address to listen on (default 127.0.0.1, loopback only)\n"
    "  -v, --verbose       show every line received and sent on standard error\n"
    "\n"
    "Test modes, which make the server misbehave on purpose:\n"
    "  --split N           send every reply in writes of N bytes\n"
    "  --gap MS            ... with MS milliseconds between the writes\n"
    "  --silent-after CMD  answer nothing after CMD (hello, proto, query, read, quit)\n"
    "  --close-after CMD   close the connection on receiving CMD\n"
    "  --huge-line BYTES   answer 'cddb read' with one line of BYTES bytes\n"
    "  --invalid-utf8      send entries as Latin-1 even at protocol level 6\n";

int UsageError(const std::string& message) { return cli::UsageError("serve", kUsageLine, message); }

std::optional<std::size_t> Count(const std::string& s, std::uint32_t max) {
    const auto n = ParseDecimal(s, max);
    if (!n) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

bool IsCommand(const std::string& s) {
    return s == "hello" || s == "proto" || s == "query" || s == "read" || s == "quit";
}

} // namespace

int Serve(const std::vector<std::string>& args) {
    server::ServerOptions options;
    std::string dir;
    bool verbose = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") return Help(kUsageLine, kHelp);
        const bool takesValue = a == "--port" || a == "--host" || a == "--split" || a == "--gap" ||
                                a == "--silent-after" || a == "--close-after" || a == "--huge-line";
        if (takesValue && (i + 1 >= args.size() || args[i + 1].empty())) return UsageError(a + " needs a value");
        if (a == "--port") {
            const auto port = Count(args[++i], 65535);
            if (!port) return UsageError("--port takes 0 to 65535");
            options.port = static_cast<std::uint16_t>(*port);
        } else if (a == "--host") {
            options.address = args[++i];
        } else if (a == "--split") {
            const auto n = Count(args[++i], 1 << 20);
            if (!n || *n == 0) return UsageError("--split takes a number of bytes from 1");
            options.splitBytes = *n;
        } else if (a == "--gap") {
            const auto n = Count(args[++i], 60000);
            if (!n) return UsageError("--gap takes milliseconds from 0 to 60000");
            options.gap = std::chrono::milliseconds(*n);
        } else if (a == "--silent-after" || a == "--close-after") {
            const std::string& command = args[++i];
            if (!IsCommand(command)) return UsageError(a + " takes hello, proto, query, read or quit");
            (a == "--silent-after" ? options.silentAfter : options.closeAfter) = command;
        } else if (a == "--huge-line") {
            const auto n = Count(args[++i], 256u << 20);
            if (!n || *n == 0) return UsageError("--huge-line takes a number of bytes from 1");
            options.hugeLine = *n;
        } else if (a == "--invalid-utf8") {
            options.invalidUtf8 = true;
        } else if (a == "-v" || a == "--verbose") {
            verbose = true;
        } else if (!a.empty() && a[0] == '-') {
            return UsageError("unknown option '" + a + "'");
        } else if (dir.empty()) {
            dir = a;
        } else {
            return UsageError("one directory only");
        }
    }
    if (dir.empty()) return UsageError("which directory? (DIR/CATEGORY/DISCID files)");
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        std::fprintf(stderr, "tracklore serve: '%s' is not a directory\n", dir.c_str());
        return kUsage;
    }
    std::vector<std::string> problems;
    const server::Database database = server::Database::Load(dir, problems);
    for (const std::string& p : problems) std::fprintf(stderr, "tracklore serve: skipped %s\n", p.c_str());
    if (verbose) options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };

    asio::io_context io;
    std::optional<server::CddbServer> server;
    try {
        server.emplace(io, database, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tracklore serve: cannot listen on %s port %u: %s\n", options.address.c_str(),
                     options.port, e.what());
        return kNetworkFailure;
    }
    std::printf("listening on %s:%u\n", options.address.c_str(), server->Port());
    std::fprintf(stderr, "tracklore serve: %zu entries from %s\n", database.size(), dir.c_str());
    std::fflush(stdout);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) {
        server->Stop();
        io.stop();
    });
    io.run();
    return kOk;
}

} // namespace tracklore::cli
