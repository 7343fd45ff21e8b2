#pragma once
// One CDDBP conversation, server side, as code without I/O: a command line in, the reply
// text out (CR LF line ends), and whether the connection is to close after it.
#include "database.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tracklore::server {

class Session {
public:
    // With `clients`, only hellos from these client names (the third word, case counts)
    // are welcome; the list must outlive the session.
    Session(const Database& database, std::string serverName, std::span<const std::string> clients = {});

    std::string Greeting() const;

    struct Answer {
        std::string text;
        bool close = false;
    };
    Answer Handle(std::string_view line);
    // Why the store could not answer the last command (a file damaged or gone under the
    // server), for the log, and forgotten; empty when it could. The client got 402 or 403.
    std::string TakeFailure() { return std::exchange(failure_, {}); }

    int level() const { return level_; }
    bool shookHands() const { return shookHands_; }
    // At level 6 text goes out as UTF-8, below it as Latin-1.
    std::string Encode(std::string_view utf8) const;

private:
    Answer Hello(const std::vector<std::string_view>& words);
    Answer Proto(const std::vector<std::string_view>& words);
    Answer Query(const std::vector<std::string_view>& words) const;
    Answer Read(const std::vector<std::string_view>& words) const;

    const Database& database_;
    std::string serverName_;
    std::span<const std::string> clients_;
    int level_ = 1;
    bool shookHands_ = false;
    std::string failure_;
};

inline constexpr int kMaxProtocolLevel = 6;

// What the server says to a client name it does not know, as the public server does.
inline constexpr std::string_view kUnknownClient = "500 Unknown developer email\r\n";

// The status line of the reply to "cddb read" for an entry, with its CR LF.
std::string ReadStatus(std::string_view category, std::string_view discId);

// The command's own word, in lower case: "query" for "cddb query ...", "proto" for
// "proto 6"; empty for an empty line.
std::string CommandWord(std::string_view line);

// Client text as a reply may repeat it: printable ASCII as it came, any other byte (a NUL,
// a CR that would end the reply line early, a terminal escape) as '?'.
std::string Printable(std::string_view clientText);

} // namespace tracklore::server
