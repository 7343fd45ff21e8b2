#pragma once
// One CDDBP conversation, server side, as code without I/O: a command line in, the reply
// text out (CR LF line ends), and whether the connection is to close after it.
#include "database.h"

#include <string>
#include <string_view>

namespace tracklore::server {

class Session {
public:
    Session(const Database& database, std::string serverName);

    std::string Greeting() const;

    struct Answer {
        std::string text;
        bool close = false;
    };
    Answer Handle(std::string_view line);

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
    int level_ = 1;
    bool shookHands_ = false;
};

inline constexpr int kMaxProtocolLevel = 6;

} // namespace tracklore::server
