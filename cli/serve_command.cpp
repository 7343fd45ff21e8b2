// tracklore serve: a CDDB server, over CDDBP and HTTP, for a database file that tracklore
// import made or a directory in freedb's layout.
#include "arguments.h"
#include "commands.h"
#include "output.h"
#include "usage.h"

#include "protocol/http.h"
#include "protocol/text.h"
#include "server/cddb_server.h"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <optional>
#include <cstdio>
#include <system_error>
#include <thread>

#include <sys/resource.h>

namespace tracklore::cli {
namespace {

// Both ways of explaining the command print this: UsageError on standard error after its message,
// Help on standard output before kHelp. It ends with a newline because both callers append
// straight after it.
constexpr const char* kUsageLine =
    "usage: tracklore serve FILE|DIR [--port P] [--host ADDR] [--http] [--http-port P]\n"
    "                       [--clients NAME,...] [--max-clients N] [--idle SECONDS]\n"
    "                       [--threads N] [test modes] [-v]\n";

// Opens with a blank line, since Help joins it directly to kUsageLine. The defaults, ranges and
// exit statuses quoted here are plain text: a change to a check or a return value in Serve has to
// be repeated by hand.
constexpr const char* kHelp =
    "\n"
    "Serves the CDDB entries of FILE, a database that tracklore import made (a freedb mirror:\n"
    "opened at once whatever its size, entries read from it as asked), or of DIR, a folder in\n"
    "freedb's layout (DIR/CATEGORY/DISCID, CATEGORY one of blues classical country data folk\n"
    "jazz misc newage reggae rock soundtrack; other folders are reported and skipped), read\n"
    "into memory at the start. Over CDDBP: the greeting, cddb hello, proto (levels 1 to 6:\n"
    "UTF-8 at 6, Latin-1 below), cddb query (200 exact, 210/211 lists, 202 none; inexact\n"
    "means the same number of tracks and a length within 10 s, closest length first, then\n"
    "closest offsets, at most 100), cddb read (210, 401) and quit. An entry line that starts\n"
    "with \".\" goes out with another \".\" before it, so that it cannot end the reply.\n"
    "\n"
    "When an import renames a new FILE over the one served, the server reads the new one\n"
    "from then on (it looks at most once a second); nothing needs restarting.\n"
    "\n"
    "Over HTTP, as gnudb's cddb.cgi: each command is one request,\n"
    "  GET /~cddb/cddb.cgi?cmd=COMMAND&hello=USER+HOST+CLIENT+VERSION&proto=N HTTP/1.1\n"
    "form-encoded, and the body of the 200 response is the CDDB reply (text/plain, UTF-8 at\n"
    "level 6, ISO-8859-1 below). No greeting, no quit; connections stay open for the next\n"
    "request unless the client says Connection: close or speaks HTTP/1.0. A missing or\n"
    "malformed hello is answered \"500 Command syntax error: incorrect number of arguments.\";\n"
    "another path gets 404, another method than GET or HEAD 405, a head over 16 KiB 431.\n"
    "\n"
    "The first line printed is \"listening on ADDR:PORT\" for CDDBP, or with --http alone\n"
    "\"listening on http://ADDR:PORT/~cddb/cddb.cgi\"; with --http-port a second line gives the\n"
    "HTTP listener the same way. Runs until interrupted.\n"
    "\n"
    "A client's own words in a reply (the hello's, the category of a 401) show only printable\n"
    "ASCII, any other byte as '?'; -v shows control characters as \\xNN. While a connection\n"
    "has 256 KiB of replies its client has not read, the server reads no more of its commands.\n"
    "When the system has no descriptor for another connection, the server tries again every\n"
    "100 ms; the client waits in the listen backlog meanwhile.\n"
    "\n"
    "Options:\n"
    "  --port P            the port to listen on (default 8880; 0: any free one)\n"
    "  --host ADDR         the address to listen on (default 127.0.0.1, loopback only)\n"
    "  --http              the port speaks HTTP (cddb.cgi) instead of CDDBP\n"
    "  --http-port P       an HTTP listener on port P beside the CDDBP one (0: any free one)\n"
    "  --clients NAME,...  welcome only these client names (a hello's third word, case\n"
    "                      counts); any other is answered \"500 Unknown developer email\", over\n"
    "                      CDDBP to its cddb hello, and the connection closes; over HTTP as\n"
    "                      the body for any command. Without it every name is welcome.\n"
    "  --max-clients N     serve at most N connections at once, for each listener (default\n"
    "                      256); one more is answered \"433 No connections allowed: N users\n"
    "                      allowed, M currently active.\" over CDDBP, 503 over HTTP, and closed\n"
    "  --idle SECONDS      close a connection after SECONDS without a whole command line (or\n"
    "                      request head) from its client and without the client reading any\n"
    "                      of its replies: silent, sending a line byte by byte, or not reading\n"
    "                      (default 60; 0: never)\n"
    "  --threads N         serve on N threads, each with its own share of the connections\n"
    "                      (default: one per core, fewer under a low descriptor limit: each\n"
    "                      thread holds three)\n"
    "  -v, --verbose       show every line received and sent on standard error\n"
    "  -h, --help          this text\n"
    "Values go as --port P or --port=P; -- ends the options (for a FILE or DIR starting\n"
    "with '-').\n"
    "\n"
    "Test modes, which make the server misbehave on purpose. Over HTTP, CMD is the word of\n"
    "cmd=, and \"hello\" and \"proto\" name every request with a hello= or a proto=:\n"
    "  --split N           send every reply in writes of N bytes (HTTP: the head, then one\n"
    "                      chunk of N bytes per write, Transfer-Encoding: chunked)\n"
    "  --gap MS            ... with MS milliseconds between the writes\n"
    "  --silent-after CMD  answer nothing after CMD (hello, proto, query, read, quit)\n"
    "  --close-after CMD   close the connection on receiving CMD, unanswered\n"
    "  --huge-line BYTES   answer 'cddb read' with one line of BYTES bytes\n"
    "  --invalid-utf8      send entries as Latin-1 even at protocol level 6\n"
    "  --no-keepalive      HTTP: close the connection after every response\n"
    "  --reverse-matches   list exact matches last first (misc before jazz), as a server\n"
    "                      with an order of its own\n"
    "\n"
    "Examples:\n"
    "  tracklore import --database freedb.db freedb-complete.tar.bz2\n"
    "  tracklore serve freedb.db --host 0.0.0.0 --port 8880 --http-port 8080\n"
    "  tracklore serve examples/cddb --port 8880\n"
    "    printf 'cddb hello me here test 1.0\\r\\nproto 6\\r\\ncddb read rock 6809320a\\r\\nquit\\r\\n' |\n"
    "      nc 127.0.0.1 8880\n"
    "  tracklore serve examples/cddb --http --port 8080 --clients test\n"
    "    curl 'http://127.0.0.1:8080/~cddb/cddb.cgi?cmd=cddb+read+rock+6809320a&hello=me+here+test+1.0&proto=6'\n"
    "  tracklore serve examples/cddb --port=0 --http-port=0 &\n"
    "    (any free ports; the two \"listening on\" lines say which)\n"
    "\n"
    "Exit status: 0 stopped by SIGINT or SIGTERM, 2 bad arguments, or FILE not a database of\n"
    "tracklore's (or of a newer version), 4 a port that cannot be listened on (or no\n"
    "descriptors for the threads), 6 the \"listening on\" line could not be written. The\n"
    "manual: man tracklore.\n";

// What ParseArguments accepts for this command. The second string is the value's placeholder,
// empty for a switch. -v and --verbose are two rows that Serve treats alike, and an option added
// here also needs its branch in Serve, or it falls through to the database argument.
constexpr std::array kOptions{
    Option{"--port", "P"},           Option{"--host", "ADDR"},       Option{"--http", ""},
    Option{"--http-port", "P"},      Option{"--clients", "NAME,..."}, Option{"--max-clients", "N"},
    Option{"--idle", "SECONDS"},     Option{"--threads", "N"},       Option{"-v", ""},               Option{"--verbose", ""},
    Option{"--split", "N"},          Option{"--gap", "MS"},          Option{"--silent-after", "CMD"},
    Option{"--close-after", "CMD"},  Option{"--huge-line", "BYTES"}, Option{"--invalid-utf8", ""},
    Option{"--no-keepalive", ""},    Option{"--reverse-matches", ""}};

// Binds the command's name and usage line, so that the checks in Serve give a message alone and
// return the result as the exit status. The cli:: is needed: unqualified, the name would find this
// one-argument function first and hide the shared one.
int UsageError(const std::string& message) { return cli::UsageError("serve", kUsageLine, message); }

// Turns an option's value into a number no larger than max, or nothing when it does not parse.
// Zero gets through, so a caller for whom 0 makes no sense tests for it separately.
std::optional<std::size_t> Count(const std::string& s, std::uint32_t max) {
    const auto n = ParseDecimal(s, max);  // 1 to 9 digits: no padding past what a count needs
    if (!n) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

// "ADDR:PORT" as --server takes it back: an IPv6 address in brackets.
std::string HostPort(const std::string& address, std::uint16_t port) {
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return host + ":" + std::to_string(port);
}

// "http://ADDR:PORT/~cddb/cddb.cgi".
std::string HttpUrl(const std::string& address, std::uint16_t port) {
    return "http://" + HostPort(address, port) + std::string(http::kDefaultPath);
}

// The words the two test modes that wait for a command may name, compared with case. Checking at
// the start turns a mistyped word into a usage error instead of a mode that silently does nothing.
bool IsCommand(const std::string& s) {
    return s == "hello" || s == "proto" || s == "query" || s == "read" || s == "quit";
}

} // namespace

// Runs in stages, each with its own exit status: arguments and then the database (kUsage), threads
// and listeners (kNetworkFailure), the announcement (kOutputFailed), then the loops until a
// signal. A later stage uses what the earlier ones built, and the locals are destroyed in reverse
// order, servers before loops and loops before the database.
int Serve(const std::vector<std::string>& args) {
    server::ServerOptions options;
    std::optional<std::uint16_t> httpPort;
    std::string dir;
    bool verbose = false;
    std::optional<unsigned> threads;
    std::string error;
    const auto parsed = ParseArguments(args, kOptions, error);
    if (!parsed) return UsageError(error);
    for (const Argument& arg : *parsed) {
        const std::string& a = arg.name;
        const std::string& value = arg.value;
        // Answered as soon as the loop reaches it: no later value is checked and no database is
        // opened.
        if (a == "--help") return Help(kUsageLine, kHelp);
        if (a == "--port") {
            const auto port = Count(value, 65535);
            if (!port) return UsageError("--port takes 0 to 65535");
            // Count has already held the value to 65535, so the narrowing loses nothing. Port 0 is
            // allowed and leaves the choice to the system; the real number is asked of the server
            // afterwards.
            options.port = static_cast<std::uint16_t>(*port);
        } else if (a == "--host") {
            options.address = value;
        } else if (a == "--http") {
            options.http = true;
        } else if (a == "--http-port") {
            const auto port = Count(value, 65535);
            if (!port) return UsageError("--http-port takes 0 to 65535");
            // Kept apart from options.port, because its presence is what asks for a second
            // listener. Being optional, it can tell "not given" from port 0, which is a valid
            // request.
            httpPort = static_cast<std::uint16_t>(*port);
        } else if (a == "--clients") {
            options.clients = Split(value, ",");
            // The name compared is a single word of the client's hello, so an entry that is empty
            // or holds a space could match nobody; it is refused before the server starts.
            for (const std::string& name : options.clients)
                if (name.empty() || name.find(' ') != std::string::npos)
                    return UsageError("--clients takes NAME,NAME,... (no empty names, no spaces)");
        } else if (a == "--max-clients") {
            const auto n = Count(value, 65535);
            // Zero parses but would turn every client away, so it is an error here, unlike in
            // --idle, where 0 means no time limit.
            if (!n || *n == 0) return UsageError("--max-clients takes a number from 1 to 65535");
            options.maxClients = *n;
        } else if (a == "--idle") {
            const auto n = Count(value, 86400);
            if (!n) return UsageError("--idle takes whole seconds from 0 (never) to 86400");
            options.idle = std::chrono::seconds(*n);
        } else if (a == "--threads") {
            const auto n = Count(value, 1024);
            if (!n || *n == 0) return UsageError("--threads takes a number from 1 to 1024");
            // A number given here is used as it stands. The cut for a low descriptor limit further
            // down applies when this is still empty.
            threads = static_cast<unsigned>(*n);
        } else if (a == "--no-keepalive") {
            options.noKeepAlive = true;
        } else if (a == "--split") {
            // At most 1 << 20 = 1048576 bytes a write. Zero is refused because a reply sent in
            // pieces of no bytes would never get anywhere.
            const auto n = Count(value, 1 << 20);
            if (!n || *n == 0) return UsageError("--split takes a number of bytes from 1");
            options.splitBytes = *n;
        } else if (a == "--gap") {
            const auto n = Count(value, 60000);
            if (!n) return UsageError("--gap takes milliseconds from 0 to 60000");
            options.gap = std::chrono::milliseconds(*n);
        } else if (a == "--silent-after" || a == "--close-after") {
            // The two modes take the same words, so they share the check; the option's name then
            // picks which of the two fields receives the word.
            const std::string& command = value;
            if (!IsCommand(command)) return UsageError(a + " takes hello, proto, query, read or quit");
            (a == "--silent-after" ? options.silentAfter : options.closeAfter) = command;
        } else if (a == "--huge-line") {
            // 256u << 20 is 268435456, nine digits, which is as many as Count reads.
            const auto n = Count(value, 256u << 20);
            if (!n || *n == 0) return UsageError("--huge-line takes a number of bytes from 1");
            options.hugeLine = *n;
        } else if (a == "--invalid-utf8") {
            options.invalidUtf8 = true;
        } else if (a == "--reverse-matches") {
            options.reverseMatches = true;
        } else if (a == "-v" || a == "--verbose") {
            verbose = true;
        } else if (dir.empty()) {
            // Reached by what no branch above claimed, the database's path. An empty argument
            // leaves dir empty and so counts as no database at all.
            dir = value;
        } else {
            return UsageError("one database only: '" + dir + "' and " + arg.Shown());
        }
    }
    // Checks that involve more than one option wait until the loop is over, since options may come
    // in either order: --no-keepalive may stand before the --http that justifies it.
    if (dir.empty()) return UsageError("which database? (a FILE from tracklore import, or DIR/CATEGORY/DISCID files)");
    if (options.http && httpPort)
        return UsageError("--http makes the port speak HTTP, --http-port adds HTTP beside CDDBP: one of them");
    if (options.noKeepAlive && !options.http && !httpPort)
        return UsageError("--no-keepalive is for HTTP: add --http or --http-port");
    std::error_code ec;
    // Optional so that either factory can fill it inside the try while the database itself
    // outlives that block. With ec given, is_directory answers false for a path that does not
    // exist instead of throwing, and Open is left to report it.
    std::optional<server::Database> opened;
    try {
        if (std::filesystem::is_directory(dir, ec)) {
            std::vector<std::string> problems;
            opened.emplace(server::Database::Load(dir, problems));
            // A skipped folder is a warning: the server still starts with what did load.
            for (const std::string& p : problems) std::fprintf(stderr, "tracklore serve: skipped %s\n", p.c_str());
        } else {
            opened.emplace(server::Database::Open(dir));
        }
    } catch (const std::exception& e) {  // DatabaseError, or a folder that could not be read
        std::fprintf(stderr, "tracklore serve: %s\n", e.what());
        return kUsage;
    }
    const server::Database& database = *opened;
    // Set before the options are copied for the HTTP listener, so -v covers both listeners.
    if (verbose) options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };

    // Each loop holds three descriptors (its epoll, its wake-up, its timers): by default no
    // more loops than leave most of a low limit to the connections.
    if (!threads) {
        // hardware_concurrency may answer 0 when the number of cores is unknown, hence the floor
        // of one.
        threads = std::max(1u, std::thread::hardware_concurrency());
        // One loop for each 16 descriptors at most. With a limit of 256 and 32 cores that is 256 /
        // 16 = 16 loops, holding 48 descriptors; with a limit of 8 the division gives 0 and the
        // floor makes it 1. An unlimited or unreadable limit leaves the number of cores.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            threads = static_cast<unsigned>(std::max<rlim_t>(1, std::min<rlim_t>(files.rlim_cur / 16, *threads)));
    }
    std::optional<server::EventLoops> made;
    try {
        made.emplace(*threads);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "tracklore serve: cannot start %u threads: %s\n", *threads, e.what());
        return kNetworkFailure;
    }
    server::EventLoops& loops = *made;
    std::optional<server::CddbServer> server, httpServer;
    // Builds a server in place with the options given, and turns the exception of a failed start
    // into a message and false. Both listeners go through it, on the same loops and the same
    // database.
    const auto listen = [&](std::optional<server::CddbServer>& into, const server::ServerOptions& o) {
        try {
            into.emplace(loops, database, o);
            return true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tracklore serve: cannot listen on %s port %u: %s\n", o.address.c_str(), o.port,
                         e.what());
            return false;
        }
    };
    if (!listen(server, options)) return kNetworkFailure;
    // Written line by line: whoever started the server waits for these before connecting,
    // and a server that cannot say where it listens is of no use to them.
    const auto say = [](const std::string& line) { return WriteOutput(line + "\n") == kOk; };
    // The port comes from the running server, not from the options: after --port 0 the options
    // still say 0, which nobody could connect to.
    if (!say(options.http ? "listening on " + HttpUrl(options.address, server->Port())
                          : "listening on " + HostPort(options.address, server->Port())))
        return kOutputFailed;
    if (httpPort) {
        // The second listener inherits the address, clients, limits and test modes of the first
        // and differs in protocol and port. If it cannot listen, the CDDBP line has already been
        // printed, so a reader must also watch for the exit.
        server::ServerOptions httpOptions = options;
        httpOptions.http = true;
        httpOptions.port = *httpPort;
        if (!listen(httpServer, httpOptions)) return kNetworkFailure;
        if (!say("listening on " + HttpUrl(httpOptions.address, httpServer->Port()))) return kOutputFailed;
    }
    // On standard error, so that standard output carries nothing but the "listening on" lines a
    // script reads.
    std::fprintf(stderr, "tracklore serve: %zu entries from %s\n", database.size(), dir.c_str());
    asio::signal_set signals(loops.front(), SIGINT, SIGTERM);
    // The servers are stopped before the loops that run their work. Capturing the locals by
    // reference works because Serve stays in Run below while the handler is waiting.
    signals.async_wait([&](const std::error_code&, int) {
        server->Stop();
        if (httpServer) httpServer->Stop();
        loops.Stop();
    });
    loops.Run();
    return kOk;
}

} // namespace tracklore::cli
