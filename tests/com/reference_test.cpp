// The hosts' guide to the control (docs/control.md) against the control's type library, as
// the committed table tests/com/typelib.expected gives it (the Windows tests hold that table
// to the library in Tracklore.ocx): every member, event, enumeration value and identifier
// has its row and its section there, and every sample uses only members that exist, with
// their number and kind of parameters. The sample script and host of the Windows zip are
// held to the same rules.
#include "protocol/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reads in binary so the bytes arrive as stored, carriage returns included; Trim takes those off
// later. A path that cannot be opened gives an empty string, not an error, so a caller that must
// tell the two apart has to test for it, as the examples test does.
std::string ReadSource(const std::string& path) {
    std::ifstream in(std::string(TRACKLORE_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes owning copies, so the lines stay valid after `text` is gone. Index i here is line i + 1 in
// reports.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string_view line : tracklore::Lines(text)) lines.emplace_back(line);
    return lines;
}

// Takes spaces, tabs and carriage returns off both ends. A text of nothing else returns early:
// with `first` at npos the substr below would throw.
std::string Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

// With equal lengths, a match found at position 0 can only be the whole string, which turns the
// search into a comparison.
bool SameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && tracklore::FindNoCase(a, b) == 0;
}

// The library as typelib.expected lists it.
struct Param {
    std::string name;  // "?" where the library names none (a property put's value)
    std::string type;  // "BSTR", "long", "CDDB_Server" (the pointer dropped: all are by reference)
};

struct Member {
    std::string name;
    int invkind = 1;  // 1 method or event, 2 property get, 4 property put
    std::int32_t dispid = 0;
    // Set for functions listed under `__CDDB` unless restricted, so a handler can never be matched
    // to the IUnknown or IDispatch entries.
    bool event = false;
    bool restricted = false;  // IUnknown's and IDispatch's own
    bool hidden = false;
    std::string result;  // "void" when none
    std::vector<Param> params;
};

// Filled by ReadTypeLibrary in the order of the table, which the first test below relies on when
// it compares the whole member list.
struct TypeLibrary {
    std::vector<Member> members;
    std::vector<std::pair<std::string, std::int32_t>> values;  // of the enumeration
    std::vector<std::pair<std::string, std::string>> guids;    // type (or library) name, GUID
};

// Reads line by line with two pieces of state: a function belongs to the type header last seen,
// and a parameter to the function last added. The patterns are anchored at the line start with
// their exact indentation (two spaces for functions and values, four for parameters), and a line
// that fits none is passed over.
TypeLibrary ReadTypeLibrary(const std::string& table) {
    TypeLibrary library;
    bool events = false;
    const std::regex type(R"re(^(library|dispinterface|coclass|enum) (\w+) \{([0-9A-Fa-f-]+)\})re");
    const std::regex func(R"re(^  func 0x([0-9a-f]+) (\w+) invkind (\d) flags 0x([0-9a-f]+) returns (\S+))re");
    const std::regex param(R"re(^    param (\S+) (\S+) flags)re");
    const std::regex value(R"re(^  value (\w+) = (-?\d+))re");
    std::smatch m;
    for (const std::string& line : SplitLines(table)) {
        if (std::regex_search(line, m, type)) {
            library.guids.emplace_back(m[2], m[3]);
            // Assigned at every type header, not just switched on at `__CDDB`, so that functions
            // of a type listed after the events are not taken for events.
            events = m[2] == "__CDDB";
        } else if (std::regex_search(line, m, func)) {
            Member member;
            member.name = m[2];
            member.invkind = std::stoi(m[3]);
            // Parsed as unsigned and then cast, because an id with its top bit set does not fit a
            // signed 32-bit parse and has to come out negative. 0x60030006 becomes 1610809350.
            member.dispid = static_cast<std::int32_t>(std::stoul(m[1], nullptr, 16));
            const unsigned long flags = std::stoul(m[4], nullptr, 16);
            // The two bits are FUNCFLAG_FRESTRICTED (0x1) and FUNCFLAG_FHIDDEN (0x40) of the
            // Windows type library flags.
            member.restricted = flags & 0x1;
            member.hidden = flags & 0x40;
            member.event = events && !member.restricted;
            member.result = m[5];
            library.members.push_back(std::move(member));
        } else if (std::regex_search(line, m, param) && !library.members.empty()) {
            // One trailing star is dropped, so "BSTR*" is kept as "BSTR" and can be looked up in
            // kTypeNames.
            std::string t = m[2];
            if (!t.empty() && t.back() == '*') t.pop_back();
            library.members.back().params.push_back({m[1], t});
        } else if (std::regex_search(line, m, value)) {
            library.values.emplace_back(m[1], std::stoi(m[2]));
        }
    }
    return library;
}

// The names the guide's tables (and Basic) and Delphi give the library's types; any other
// (CDDB_Server) is called by its own name.
struct TypeNames {
    const char* library;
    const char* basic;
    const char* delphi;
};
// "void" maps to the dash that the guide's tables print for no result, so a result cell can be
// compared without a special case.
constexpr TypeNames kTypeNames[] = {{"BSTR", "String", "WideString"},
                                    {"long", "Long", "Integer"},
                                    {"VARIANT_BOOL", "Boolean", "WordBool"},
                                    {"VARIANT", "Variant", "OleVariant"},
                                    {"void", "—", "—"}};

// A type without an entry comes back unchanged, which is how CDDB_Server keeps its name. DocType
// and DelphiType share one signature so that Language can hold a pointer to either.
std::string DocType(const std::string& type) {
    for (const TypeNames& names : kTypeNames)
        if (type == names.library) return names.basic;
    return type;
}
std::string DelphiType(const std::string& type) {
    for (const TypeNames& names : kTypeNames)
        if (type == names.library) return names.delphi;
    return type;
}

// The text is compared word for word with the Kind cell of the members table, so rewording it here
// means rewording the guide and the list in the type library test too. Events are tested first
// because they share invkind 1 with methods.
std::string Kind(const Member& member) {
    if (member.event) return "event";
    if (member.invkind == 2) return "property get";
    if (member.invkind == 4) return "property put";
    return member.hidden ? "method, hidden" : "method";
}

// What a problem reports: the file, its line and what is wrong.
struct Problems {
    std::string file;
    // Problems are gathered instead of asserted one by one: a run shows all that it found, and the
    // drift test can look for one message among several.
    std::vector<std::string> found;
    // Line 0: the file as a whole (something it lacks).
    void Add(std::size_t line, const std::string& what) {
        // With a line the message starts "docs/control.md:12: ", without one "docs/control.md: ".
        found.push_back(file + (line ? ":" + std::to_string(line) : std::string()) + ": " + what);
    }
};

// Gives the first span between backticks, or an empty string when either tick is missing, so
// callers can use emptiness to mean that nothing is named. "### `Connect(Server)`" gives
// "Connect(Server)".
std::string Backticked(std::string_view cell) {
    const std::size_t open = cell.find('`');
    if (open == std::string_view::npos) return {};
    const std::size_t close = cell.find('`', open + 1);
    if (close == std::string_view::npos) return {};
    return std::string(cell.substr(open + 1, close - open - 1));
}

// "| `Connected` | event | `3` | — | — |" splits into seven pieces. The first and last lie outside
// the outer bars and are dropped, which leaves the five cells the members table must have. A bar
// inside a cell would split it too.
std::vector<std::string> Cells(const std::string& row) {
    std::vector<std::string> cells;
    for (const std::string& cell : tracklore::Split(Trim(row), "|")) cells.push_back(Trim(cell));
    // Needs two pieces at least: with one, begin() + 1 would lie beyond end() - 1 and the range
    // would be invalid.
    if (cells.size() >= 2) cells = std::vector<std::string>(cells.begin() + 1, cells.end() - 1);  // the outer bars
    return cells;
}

std::vector<std::string> ListNames(const std::vector<Param>& params) {
    std::vector<std::string> names;
    for (const Param& p : params) names.push_back(p.name);
    return names;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The members table, the sections, the enumeration's values and the identifiers.
void CheckReference(const std::string& doc, const TypeLibrary& library, Problems& problems) {
    const std::vector<std::string> lines = SplitLines(doc);
    struct Row {
        std::size_t line;
        std::vector<std::string> cells;
    };
    std::vector<Row> members;                                   // the rows of the members table
    std::vector<Row> rows;                                      // every table row
    std::vector<std::pair<std::size_t, std::string>> headings;  // backticked text of "###" headings
    // On from the header row whose first cell is "Member" until the first line that is not a table
    // row.
    bool inMembers = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string line = Trim(lines[i]);
        if (line.rfind("|", 0) == 0) {
            const std::vector<std::string> cells = Cells(line);
            if (!cells.empty() && cells[0] == "Member") {
                inMembers = true;
            } else if (cells.empty() || cells[0].rfind("---", 0) != 0) {
                // Header rows of other tables land in `rows` as well. That does no harm, because
                // rowWith asks for a name in backticks in the first cell.
                rows.push_back({i + 1, cells});
                if (inMembers && cells.size() == 5)
                    members.push_back({i + 1, cells});
                else if (inMembers)
                    problems.Add(i + 1, "a row of the members table without its five cells");
            }
        } else {
            // Without this a later table would be read as more members, and its rows reported for
            // not having five cells.
            inMembers = false;
        }
        // Headings without backticks are plain prose titles and are not checked. The space in "###
        // " keeps deeper headings out.
        if (line.rfind("### ", 0) == 0 && !Backticked(line).empty()) headings.emplace_back(i + 1, Backticked(line));
    }

    // Marks the rows that some member claimed. What is still unmarked after the loop names
    // something the library lacks.
    std::vector<bool> used(members.size(), false);
    for (const Member& member : library.members) {
        // The methods of IUnknown and IDispatch are in the table but are not expected in the
        // guide.
        if (member.restricted) continue;
        const std::string where = Kind(member) + " " + member.name;
        // Its row: kind, dispatch id, parameters with their types, result.
        std::size_t r = 0;
        // Matches on name and kind together, because a property has two rows under one name,
        // "property get" and "property put". The first match is taken, so a duplicate row stays
        // unclaimed and is reported further down.
        while (r < members.size() &&
               !(Backticked(members[r].cells[0]) == member.name && members[r].cells[1] == Kind(member)))
            ++r;
        if (r == members.size()) {
            problems.Add(0, "the members table has no row for the " + where);
        } else {
            used[r] = true;
            const Row& row = members[r];
            std::smatch m;
            // The hexadecimal form has to come first: the decimal one would be content with the
            // "0" of "0x6003000A". The cell is searched, not matched whole, because the number
            // stands in backticks. Base 0 makes stoll follow the prefix, and the cast to 32 bits
            // lets an id written with its top bit set equal the negative dispid.
            static const std::regex number(R"re((-?0x[0-9A-Fa-f]+|-?\d+))re");
            if (!std::regex_search(row.cells[2], m, number) ||
                static_cast<std::int32_t>(std::stoll(m[1], nullptr, 0)) != member.dispid)
                problems.Add(row.line, "the " + where + " has dispatch id " + std::to_string(member.dispid) + ", not " +
                                           row.cells[2]);
            // The expected parameters in the guide's own notation, such as "`Index` Long". An
            // unnamed one is just its type, "String".
            std::vector<std::string> want;
            for (const Param& p : member.params)
                want.push_back((p.name == "?" ? "" : "`" + p.name + "` ") + DocType(p.type));
            // A dash in the cell means no parameters and leaves this list empty. Comparing the two
            // lists below then covers number, order, names and types at once.
            std::vector<std::string> have;
            if (row.cells[3] != "—")
                for (const std::string& item : tracklore::Split(row.cells[3], ",")) have.push_back(Trim(item));
            // Where the library gives no name, the first word of the guide's entry is cut off:
            // "`Letter` String" becomes "String". An entry without a space stays whole, since npos
            // + 1 is 0, so a bare "String" is accepted too. The loop stops at the shorter list and
            // leaves a difference in length to the comparison.
            for (std::size_t k = 0; k < want.size() && k < have.size(); ++k)
                if (want[k].front() != '`')
                    have[k] = have[k].substr(have[k].find(' ') + 1);  // any name for an unnamed one
            if (have != want)
                problems.Add(row.line, "the " + where + " takes (" + Joined(want) + "), not (" + Joined(have) + ")");
            // An event's result cell has to be the dash, whatever return type the table lists for
            // it.
            const std::string result = member.event ? "—" : DocType(member.result);
            if (row.cells[4] != result)
                problems.Add(row.line, "the " + where + " gives " + result + ", not " + row.cells[4]);
        }
        // Its section: "### `Name(Param, ...)`", a property's without parentheses.
        if (member.invkind == 4) continue;  // a property has one section for both
        // The heading as it should read, for example "Connect(Server)" or "GetTrackCount()".
        const std::string named = member.name + "(" + Joined(ListNames(member.params)) + ")";
        bool found = false;
        // Does not stop at the first hit, so every section headed with this name is checked for
        // its parameters.
        for (const auto& [line, text] : headings) {
            // Without a parenthesis find gives npos and substr keeps the whole text, so
            // "DriveLetter" and "Connect(Server)" both reduce to the bare name.
            const std::string name = text.substr(0, text.find('('));
            if (name != member.name) continue;
            found = true;
            // A property must be headed by its bare name. Anything else needs its parameter list,
            // except that a member without parameters may leave the parentheses out: "About()" and
            // "About" both pass.
            const bool ok = member.invkind == 2 ? text == member.name
                                                : text == named || (member.params.empty() && text == member.name);
            if (!ok)
                problems.Add(line, "the section of the " + where + " is headed `" + text + "`, not `" +
                                       (member.invkind == 2 ? member.name : named) + "`");
        }
        if (!found)
            problems.Add(0, "no section (### `" + (member.invkind == 2 ? member.name : named) + "`) for the " + where);
    }
    // The way back, from the guide to the library: a row nobody claimed is for a removed or
    // renamed member, has a wrong kind, or repeats another row.
    for (std::size_t r = 0; r < members.size(); ++r)
        if (!used[r])
            problems.Add(members[r].line, "the members table names " + members[r].cells[0] + " (" +
                                              members[r].cells[1] + "), which the library does not have");
    // Headings in backticks name members or types, nothing else.
    for (const auto& [line, text] : headings) {
        const std::string name = text.substr(0, text.find('('));
        bool known = false;
        // Restricted members do not count as known, so a section for one of them is reported as
        // well.
        for (const Member& member : library.members) known = known || (!member.restricted && member.name == name);
        for (const auto& [type, guid] : library.guids) known = known || type == name;
        if (!known) problems.Add(line, "a section for `" + name + "`, which the library does not have");
    }

    // Returns the first row whose first cell is exactly the name in backticks, or null. The
    // pointer goes into `rows`, which must not grow while it is in use.
    const auto rowWith = [&rows](const std::string& first) -> const Row* {
        for (const Row& row : rows)
            if (!row.cells.empty() && row.cells[0] == "`" + first + "`") return &row;
        return nullptr;
    };
    // The number is compared as text, so the guide has to write it in plain decimal in the second
    // cell.
    for (const auto& [name, number] : library.values) {
        const Row* row = rowWith(name);
        if (!row)
            problems.Add(0, "no table row for the enumeration value " + name);
        else if (row->cells.size() < 2 || row->cells[1] != std::to_string(number))
            problems.Add(row->line, "the enumeration value " + name + " is " + std::to_string(number));
    }
    // The identifier may stand in any cell of the type's row, but in backticks and with its
    // braces. Case is ignored, as it carries no meaning in hexadecimal digits.
    for (const auto& [name, guid] : library.guids) {
        const Row* row = rowWith(name);
        const std::string braced = "{" + guid + "}";
        bool has = false;
        if (row)
            for (const std::string& cell : row->cells) has = has || SameNoCase(Backticked(cell), braced);
        if (!has) problems.Add(row ? row->line : 0, "the types table does not give " + name + " as " + braced);
    }
}

// One use of the control in a sample.
struct Use {
    enum What {
        Read,        // Object.Member or Object.Member(args): a method, or a property's get
        Write,       // Object.Member = value: a property's put
        Handler,     // an event procedure, with its parameters as declared
        EventName,   // an event named without its parameters (a Delphi form's OnEvent)
        VtableCall,  // C and C++: object->Member(args), results through pointers
        Dispatch,    // C and C++: "case ID:  // Event(Param, ...)" in an event sink
    } what;
    std::string name;
    std::size_t line;
    // For a handler or a dispatch case this is the number of its parameters. The defaults from
    // here on let a reader write Use{what, name, line} and then set just what its kind needs.
    std::size_t args = 0;
    std::vector<Param> params{};  // a handler's: names, and types where declared
    bool byValue = false;         // a handler parameter declared ByVal (Basic) or without var (Delphi)
    // Set for Dispatch alone, where the event is looked up by number.
    std::int32_t dispid = 0;
};

// How a language names things: its case rule and its names of the library's types.
struct Language {
    bool exactCase;
    // Turns a library type into the name a handler would declare it with, DocType for Basic and
    // DelphiType for Delphi.
    std::string (*type)(const std::string&);
};

// A line's code without its comment and with its strings blanked, so that neither a quote
// in a comment nor a name in a string counts.
std::string CodeOnly(const std::string& line, char quote, std::string_view comment) {
    std::string code;
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Tested only outside a string, so a comment mark in quotes, such as the slashes of an
        // address, does not cut the line.
        if (!inString && line.compare(i, comment.size(), comment) == 0) break;
        // Switched before the character is added: the opening quote is then already inside and the
        // closing one already outside, and the test on the next line has to let both through.
        if (c == quote) inString = !inString;
        code += inString && c != quote ? ' ' : c;
    }
    return code;
}

// The number of arguments between the parenthesis at `open` and its match.
std::size_t Arguments(const std::string& code, std::size_t open) {
    int depth = 0;
    std::size_t commas = 0;
    bool any = false;
    for (std::size_t i = open; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) break;
        } else if (c == ',' && depth == 1) {
            ++commas;
        } else if (c != ' ' && c != '\n') {
            any = true;
        }
    }
    return any ? commas + 1 : 0;
}

// Counts the line breaks before the position, so the first line is 1.
std::size_t LineAt(const std::string& text, std::ptrdiff_t position) {
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + position, '\n'));
}

// Every match of `pattern` in `text`, with the line it starts on (from `first`).
template <typename Each>
void ForEachMatch(const std::string& text, const std::regex& pattern, std::size_t first, Each each) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        each(*it, first + LineAt(text, it->position(0)) - 1);
}

// Names are kept once, whatever their case. A control found both in a form block and in a
// declaration would otherwise have each of its uses counted and reported twice.
void AddName(std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
        if (SameNoCase(n, name)) return;
    names.push_back(name);
}

// "Object.Member" in `code`: a read with its arguments; a write when it begins a statement
// and `assign` follows; with `bareCalls`, a statement "Object.Member a, b" calls it.
void MemberUses(const std::string& code, std::size_t first, const std::string& object, std::string_view assign,
                bool bareCalls, std::vector<Use>& uses) {
    // Case is ignored because Basic and Delphi, the callers, ignore it. The object's name goes
    // into the pattern as it is, which works because it was captured as word characters only.
    const std::regex pattern("\\b" + object + "\\.(\\w+)", std::regex::icase);
    ForEachMatch(code, pattern, first, [&](const std::smatch& m, std::size_t line) {
        const std::size_t start = static_cast<std::size_t>(m.position(0));
        if (start > 0 && code[start - 1] == '.') return;  // another object's member of the same name
        // A use begins a statement when nothing but blanks precedes it on its line. This is what
        // tells an assignment from a comparison: in `If cd.DriveLetter = "E" Then` the "If" stands
        // before it, so the equals sign makes no write and the use remains a read.
        const std::size_t lineStart = code.rfind('\n', start) == std::string::npos ? 0 : code.rfind('\n', start) + 1;
        const bool begins = Trim(code.substr(lineStart, start - lineStart)).empty();
        std::size_t after = start + static_cast<std::size_t>(m.length(0));
        while (after < code.size() && code[after] == ' ') ++after;
        // On the last line find gives npos, and min brings that back to the end of the code.
        const std::size_t lineEnd = std::min(code.find('\n', after), code.size());
        // A read without arguments unless one of the branches below finds more. A lone
        // "cd.QueryCD" stays that way.
        Use use{Use::Read, m[1], line};
        if (after < code.size() && code[after] == '(') {
            use.args = Arguments(code, after);
        } else if (begins && code.compare(after, assign.size(), assign) == 0) {
            use.what = Use::Write;
        } else if (begins && bareCalls && after < lineEnd) {
            // A Basic statement call without parentheses: "cd.Connect 0" has no comma and counts
            // 1. `after` is short of the line's end here, so at least one argument is there.
            use.args =
                1 + static_cast<std::size_t>(std::count(code.begin() + static_cast<std::ptrdiff_t>(after),
                                                        code.begin() + static_cast<std::ptrdiff_t>(lineEnd), ','));
        }
        uses.push_back(use);
    });
}

// The properties given in a form file's block for the control, its container's own
// (position and size, and the private ones in "_") apart.
void FormProperties(const std::vector<std::string>& lines, std::size_t first, const std::regex& begin,
                    const std::regex& end, std::vector<Use>& uses) {
    // True between the line that begins the control's block and the next line matching `end`. The
    // callers pass the lines with their strings intact, since just the name before the equals sign
    // is read.
    bool inside = false;
    const std::regex property(R"re(^\s*(\w+)\s*=)re");
    std::smatch m;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (std::regex_search(lines[i], begin)) {
            inside = true;
        } else if (inside && std::regex_search(lines[i], end)) {
            inside = false;
        } else if (inside && std::regex_search(lines[i], m, property)) {
            const std::string name = m[1];
            if (name.front() == '_') continue;
            bool container = false;
            for (const char* own : {"Left", "Top", "Width", "Height", "Index", "Tag"})
                container = container || SameNoCase(name, own);
            // Assignments such as "OnCDInfo = CDDB1CDInfo" name an event, here CDInfo. The length
            // test makes sure something is left after the "On".
            if (name.size() > 2 && SameNoCase(name.substr(0, 2), "On")) {
                uses.push_back({Use::EventName, name.substr(2), first + i});
            } else if (!container) {
                // A value in the form file counts as setting the property, so the library must
                // have a property put of that name. Index i starts at 0 and `first` is the number
                // of lines[0], so their sum is the line to report.
                uses.push_back({Use::Write, name, first + i});
            }
        }
    }
}

// Visual Basic 6, VBA and VBScript. The control is a form's (Begin Tracklore.CDDB NAME), a
// variable declared As CDDB, or made by CreateObject, whose second argument prefixes the
// handlers; a form file's Object line names the library.
std::vector<Use> BasicUses(const std::vector<std::string>& lines, std::size_t first, const std::string& libraryGuid,
                           Problems& problems) {
    // Two copies of the sample: `text` as written, for the patterns that need the contents of
    // strings such as the ProgID, and `code` without strings and comments, for the uses. Both have
    // one line break per line, so line numbers agree, but offsets do not and must not be carried
    // from one to the other.
    std::string text, code;
    for (const std::string& line : lines) {
        text += line + "\n";
        code += CodeOnly(line, '"', "'") + "\n";
    }
    const auto icase = std::regex::icase;
    std::vector<std::string> objects, prefixes;
    // Three ways to come by a control each add a name to `objects`. A sample with none of them
    // yields no member uses, and the minimum counts in the tests are there to notice that.
    ForEachMatch(text, std::regex(R"re(\bBegin\s+Tracklore\.CDDB\s+(\w+))re", icase), first,
                 [&](const std::smatch& m, std::size_t) { AddName(objects, m[1]); });
    ForEachMatch(
        text,
        std::regex(R"re(\b(?:Dim|Private|Public)\s+(?:WithEvents\s+)?(\w+)\s+As\s+(?:Tracklore\.)?CDDB\b)re", icase),
        first, [&](const std::smatch& m, std::size_t) { AddName(objects, m[1]); });
    ForEachMatch(
        text,
        std::regex(R"re(\bSet\s+(\w+)\s*=\s*(?:WScript\.)?CreateObject\(\s*"Tracklore\.CDDB"\s*(?:,\s*"(\w+)")?)re",
                   icase),
        first, [&](const std::smatch& m, std::size_t) {
            AddName(objects, m[1]);
            // The second argument is optional. Without this test an empty prefix would be added,
            // and every Sub in the sample would be taken for an event handler.
            if (m[2].matched) AddName(prefixes, m[2]);
        });
    // NAME_ is the usual prefix for a control or a WithEvents variable. When CreateObject already
    // gave the same one, AddName drops the repeat.
    for (const std::string& object : objects) AddName(prefixes, object + "_");

    // Looked for in the raw lines, because the identifier stands in a string that `code` has
    // blanked. The version has to be 1.0 exactly, and samples without an Object line are not asked
    // for one.
    const std::regex library(R"re(^Object\s*=\s*"\{([0-9A-Fa-f-]+)\}#([0-9.]+)#)re", icase);
    std::smatch named;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::regex_search(lines[i], named, library) &&
            (!SameNoCase(named[1].str(), libraryGuid) || named[2] != "1.0"))
            problems.Add(first + i, "the form names the library {" + named[1].str() + "}#" + named[2].str() +
                                        ", not {" + libraryGuid + "}#1.0");
    std::vector<Use> uses;
    FormProperties(lines, first, std::regex(R"re(^\s*Begin\s+Tracklore\.CDDB\s)re", icase),
                   std::regex(R"re(^\s*End\s*$)re", icase), uses);
    // Basic assigns with "=" and allows calls without parentheses, hence the last two settings.
    for (const std::string& object : objects) MemberUses(code, first, object, "=", true, uses);
    for (const std::string& prefix : prefixes) {
        // The parameter list runs to the first closing parenthesis and may span lines. The
        // captured name is what follows the prefix: "cd_CDInfo" with the prefix "cd_" gives
        // "CDInfo".
        const std::regex handler("\\bSub\\s+" + prefix + "(\\w+)\\s*\\(([^)]*)\\)", icase);
        ForEachMatch(code, handler, first, [&](const std::smatch& m, std::size_t line) {
            Use use{Use::Handler, m[1], line};
            // Passing mode, name and type, of which only the name is required. VBScript declares
            // no types, so the type stays empty there and CheckUse does not compare it.
            const std::regex declared(R"re(^(?:(ByVal|ByRef)\s+)?(\w+)(?:\s+As\s+(\w+))?$)re", icase);
            for (const std::string& piece : tracklore::Split(m[2].str(), ",")) {
                const std::string p = Trim(piece);
                std::smatch d;
                // Nothing between the parentheses, as in "Sub cd_Connected()", is no parameter.
                if (p.empty()) continue;
                if (!std::regex_search(p, d, declared)) {
                    problems.Add(line, "cannot read the handler's parameter '" + p + "'");
                    continue;
                }
                // One ByVal parameter marks the whole handler. A parameter without a keyword
                // passes, because Basic's default is by reference.
                use.byValue = use.byValue || (d[1].matched && SameNoCase(d[1].str(), "ByVal"));
                use.params.push_back({d[2], d[3]});
            }
            use.args = use.params.size();
            uses.push_back(use);
        });
    }
    return uses;
}

// Delphi: a form's component (NAME: TCDDB), its handlers named NAME + event as the form
// designer names them, and the form file's block for it.
std::vector<Use> DelphiUses(const std::vector<std::string>& lines, std::size_t first) {
    // Works on `code` except for the form block, which FormProperties reads from the raw lines.
    std::string code;
    for (const std::string& line : lines) {
        std::string c = CodeOnly(line, '\'', "//");
        // Removes comments in braces after the strings are blanked, so a brace in a string is left
        // out of it. An open brace without its partner takes the rest of the line. The search
        // resumes at the same position, since the text after the comment has moved up to it.
        for (std::size_t open = c.find('{'); open != std::string::npos; open = c.find('{', open)) {
            const std::size_t close = c.find('}', open);
            c.replace(open, (close == std::string::npos ? c.size() : close + 1) - open, "");
        }
        code += c + "\n";
    }
    const auto icase = std::regex::icase;
    std::vector<std::string> objects;
    // Finds the field in the form's class and the "object CDDB1: TCDDB" line of a form file alike;
    // AddName makes one control of them.
    ForEachMatch(code, std::regex(R"re(\b(\w+)\s*:\s*TCDDB\b)re", icase), first,
                 [&](const std::smatch& m, std::size_t) { AddName(objects, m[1]); });
    std::vector<Use> uses;
    FormProperties(lines, first, std::regex(R"re(^\s*object\s+\w+\s*:\s*TCDDB\b)re", icase),
                   std::regex(R"re(^\s*end\s*$)re", icase), uses);
    for (const std::string& object : objects) {
        // Delphi assigns with ":=" and passes arguments in parentheses only, so a name with no
        // parenthesis after it has none.
        MemberUses(code, first, object, ":=", false, uses);
        // The optional "TForm1." covers both the declaration in the class and the body further
        // down, and each is checked. For the control CDDB1, "CDDB1CDInfo" is a handler of CDInfo.
        const std::regex handler("\\bprocedure\\s+(?:\\w+\\.)?" + object + "(\\w+)\\s*\\(([^)]*)\\)", icase);
        ForEachMatch(code, handler, first, [&](const std::smatch& m, std::size_t line) {
            Use use{Use::Handler, m[1], line};
            // One group can declare several parameters of one type: "var AlbumName, ArtistName:
            // WideString" adds two. With the sender skipped, that and "var TotalTracks: Integer"
            // make the three parameters of CDInfo.
            const std::regex group(R"re(^\s*(var\s+|const\s+|out\s+)?([\w\s,]+):\s*(\w+)\s*$)re", icase);
            bool sender = true;
            for (const std::string& piece : tracklore::Split(m[2].str(), ";")) {
                std::smatch g;
                const std::string p = Trim(piece);
                if (!std::regex_search(p, g, group)) continue;
                // Only the first TObject is left out, as the event itself does not have it. A
                // second one would count as a parameter.
                if (sender && SameNoCase(g[3].str(), "TObject")) {  // the component that raised it
                    sender = false;
                    continue;
                }
                for (const std::string& name : tracklore::Split(g[2].str(), ",")) {
                    use.params.push_back({Trim(name), g[3]});
                    // Anything but var sets this: no modifier, const and out as well. The captured
                    // modifier includes the blanks after it, hence the Trim.
                    use.byValue = use.byValue || !g[1].matched || !SameNoCase(Trim(g[1].str()), "var");
                }
            }
            use.args = use.params.size();
            uses.push_back(use);
        });
    }
    return uses;
}

// C and C++: pointers declared _CDDB*, their vtable calls, and the event sink's cases
// that name the event they handle in a comment.
std::vector<Use> CppUses(const std::vector<std::string>& lines, std::size_t first) {
    // The calls are read from `code`, but the event cases from `text`, because there the event's
    // name and parameters stand in a comment.
    std::string text, code;
    for (const std::string& line : lines) {
        text += line + "\n";
        code += CodeOnly(line, '"', "//") + "\n";
    }
    std::vector<std::string> objects;
    // The word boundary keeps `__CDDB`, the event interface, out: its two underscores are both
    // word characters, so no boundary lies between them.
    ForEachMatch(code, std::regex(R"re(\b_CDDB\s*\*\s*(\w+))re"), first,
                 [&](const std::smatch& m, std::size_t) { AddName(objects, m[1]); });
    std::vector<Use> uses;
    for (const std::string& object : objects)
        ForEachMatch(code, std::regex("\\b" + object + "->(\\w+)\\s*\\("), first,
                     [&](const std::smatch& m, std::size_t line) {
                         Use use{Use::VtableCall, m[1], line};
                         // The pattern ends with the opening parenthesis, so the last character of
                         // the match is where the counting starts.
                         use.args = Arguments(code, static_cast<std::size_t>(m.position(0) + m.length(0) - 1));
                         uses.push_back(use);
                     });
    // Shared by the two forms of case below. The parameters have names but no types, so the types
    // are left empty.
    const auto dispatched = [&uses](const std::string& id, const std::string& name, const std::string& params,
                                    std::size_t line) {
        Use use{Use::Dispatch, name, line};
        use.dispid = std::stoi(id);
        for (const std::string& p : tracklore::Split(params, ","))
            if (!Trim(p).empty()) use.params.push_back({Trim(p), ""});
        use.args = use.params.size();
        uses.push_back(use);
    };
    // "case 2:  // CDInfo(AlbumName, ArtistName, TotalTracks)" gives id 2, the name CDInfo and
    // three parameters. A case without such a comment is not recorded.
    ForEachMatch(text, std::regex(R"re(\bcase\s+(\d+)\s*:\s*\{?\s*//\s*(\w+)\(([^)]*)\))re"), first,
                 [&](const std::smatch& m, std::size_t line) { dispatched(m[1], m[2], m[3], line); });
    // A default branch may list several events in its comment, each as number, name and
    // parameters, for instance "3 Connected()". They are all reported at the line of the default
    // itself.
    ForEachMatch(text, std::regex(R"re(\bdefault\s*:\s*//(.*))re"), first, [&](const std::smatch& m, std::size_t line) {
        const std::string list = m[1];
        ForEachMatch(list, std::regex(R"re((\d+)\s+(\w+)\(([^)]*)\))re"), line,
                     [&](const std::smatch& e, std::size_t) { dispatched(e[1], e[2], e[3], line); });
    });
    return uses;
}

// Returns the first member that passes both `which` and the name, or null. The filter matters
// because a property's get and put share a name. It is a plain function pointer, so a lambda given
// for it cannot capture anything.
const Member* Find(const TypeLibrary& library, const std::string& name, bool exactCase, bool (*which)(const Member&)) {
    for (const Member& member : library.members)
        if (which(member) && (exactCase ? member.name == name : SameNoCase(member.name, name))) return &member;
    return nullptr;
}

std::string Count(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Reports at most one kind of mistake for most uses, returning as soon as a later check would make
// no sense. Read, Write, EventName and Handler follow the language's case rule, while the C++
// kinds compare names exactly.
void CheckUse(const Use& use, const Language& language, const TypeLibrary& library, Problems& problems) {
    // Lets restricted methods through, unlike the filter of Read below, because a C++ pointer may
    // well call the IUnknown methods.
    const auto method = [](const Member& m) { return !m.event && m.invkind == 1; };
    const auto get = [](const Member& m) { return !m.event && !m.restricted && m.invkind == 2; };
    const auto put = [](const Member& m) { return !m.event && !m.restricted && m.invkind == 4; };
    const auto event = [](const Member& m) { return m.event; };
    const bool exact = language.exactCase;
    switch (use.what) {
        case Use::Read: {
            const Member* m = Find(library, use.name, exact,
                                   [](const Member& x) { return !x.event && !x.restricted && x.invkind == 1; });
            if (m && m->params.size() == use.args) return;
            // A property can be read by name alone. With arguments it falls through to the report
            // that no such method or property exists.
            if (!m && use.args == 0 && Find(library, use.name, exact, get)) return;
            if (m)
                problems.Add(use.line, use.name + " takes " + Count(m->params.size(), "argument") + ", not " +
                                           std::to_string(use.args));
            else
                problems.Add(use.line, "the control has no method or property " + use.name);
            return;
        }
        case Use::Write:
            if (!Find(library, use.name, exact, put))
                problems.Add(use.line, "the control has no property " + use.name + " to set");
            return;
        case Use::EventName:
            if (!Find(library, use.name, exact, event)) problems.Add(use.line, "the control has no event " + use.name);
            return;
        case Use::Handler: {
            const Member* m = Find(library, use.name, exact, event);
            if (!m) {
                problems.Add(use.line, "a handler of " + use.name + ", which is no event of the control");
                return;
            }
            // Returning here is what keeps the type loop in range: it indexes the event's
            // parameters with the handler's positions.
            if (m->params.size() != use.args) {
                problems.Add(use.line, "the handler of " + use.name + " takes " + Count(use.args, "parameter") +
                                           "; the event has " + std::to_string(m->params.size()));
                return;
            }
            if (use.byValue)
                problems.Add(use.line, "the handler of " + use.name +
                                           " takes a parameter by value; the event passes each by reference");
            // Parameters without a declared type are passed over. Type names are compared without
            // regard to case, as Basic and Delphi do.
            for (std::size_t i = 0; i < use.params.size(); ++i)
                if (!use.params[i].type.empty() && !SameNoCase(use.params[i].type, language.type(m->params[i].type)))
                    problems.Add(use.line, "the handler of " + use.name + " declares " + use.params[i].name + " As " +
                                               use.params[i].type + "; the event passes " +
                                               language.type(m->params[i].type));
            return;
        }
        // Works out how many arguments the C++ method has. A get_ has one, the pointer for the
        // result. A put_ has the parameters the table lists.
        case Use::VtableCall: {
            const Member* m = nullptr;
            std::size_t args = 0;
            if (use.name.rfind("get_", 0) == 0) {
                m = Find(library, use.name.substr(4), true, get);
                args = 1;
            } else if (use.name.rfind("put_", 0) == 0) {
                m = Find(library, use.name.substr(4), true, put);
                if (m) args = m->params.size();
            } else {
                m = Find(library, use.name, true, method);
                // A result other than void adds one pointer, so GetTrackName(&index, &title) has 1
                // + 1 = 2 arguments and About none. Restricted methods return their result
                // directly and get no extra one.
                if (m) args = m->params.size() + (!m->restricted && m->result != "void" ? 1 : 0);
            }
            if (!m)
                problems.Add(use.line, "_CDDB has no " + use.name);
            else if (args != use.args)
                problems.Add(use.line,
                             use.name + " takes " + Count(args, "argument") + ", not " + std::to_string(use.args));
            return;
        }
        // Looks the event up by number and then compares the name, so the report can say which
        // event the number really belongs to. Parameter names must agree in order and spelling,
        // case included.
        case Use::Dispatch: {
            const Member* m = nullptr;
            for (const Member& x : library.members)
                if (x.event && x.dispid == use.dispid) m = &x;
            if (!m || m->name != use.name) {
                problems.Add(use.line, "event " + std::to_string(use.dispid) + " is " + (m ? m->name : "no event") +
                                           ", not " + use.name);
            } else if (ListNames(m->params) != ListNames(use.params)) {
                problems.Add(use.line, use.name + " passes (" + Joined(ListNames(m->params)) + "), not (" +
                                           Joined(ListNames(use.params)) + ")");
            }
            return;
        }
    }
}

struct Sample {
    std::string language;
    std::size_t first;  // the line of its first line of code
    std::vector<std::string> lines;
};

// The fenced blocks of a markdown text. Each must say its language.
std::vector<Sample> Samples(const std::string& markdown, Problems& problems) {
    std::vector<Sample> samples;
    const std::vector<std::string> lines = SplitLines(markdown);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("```", 0) != 0) continue;
        Sample sample{Trim(lines[i].substr(3)), i + 2, {}};
        if (sample.language.empty()) problems.Add(i + 1, "a code block without its language");
        std::size_t j = i + 1;
        while (j < lines.size() && lines[j].rfind("```", 0) != 0) sample.lines.push_back(lines[j++]);
        if (j == lines.size()) problems.Add(i + 1, "a code block that does not end");
        samples.push_back(std::move(sample));
        // Leaves i on the closing fence, and the loop's increment steps past it. Otherwise the
        // closing fence would be read as the opening of another block.
        i = j;
    }
    return samples;
}

// The uses of the control in a sample of `language`, each checked; how many it found.
std::size_t CheckSample(const Sample& sample, const TypeLibrary& library, Problems& problems) {
    // Needed by BasicUses alone, to compare with a form file's Object line.
    std::string libraryGuid;
    for (const auto& [name, guid] : library.guids)
        if (name == "Tracklore") libraryGuid = guid;
    std::vector<Use> uses;
    // Starts with Basic's rules, names without regard to case and Basic type names. The branches
    // change what differs.
    Language language{false, &DocType};
    const std::string& tag = sample.language;
    if (tag == "vb" || tag == "vba" || tag == "vbscript") {
        uses = BasicUses(sample.lines, sample.first, libraryGuid, problems);
    } else if (tag == "delphi") {
        uses = DelphiUses(sample.lines, sample.first);
        language.type = &DelphiType;
    } else if (tag == "cpp") {
        uses = CppUses(sample.lines, sample.first);
        language.exactCase = true;
    } else if (tag != "text" && tag != "bat" && !tag.empty()) {
        // Reported at the fence, the line before the first line of code. An empty tag is left out
        // of this because Samples has already reported it, and "text" and "bat" blocks are
        // accepted without being searched.
        problems.Add(sample.first - 1, "a sample in '" + tag + "', which this test cannot check");
    }
    for (const Use& use : uses) CheckUse(use, language, library, problems);
    return uses.size();
}

TypeLibrary Library() {
    return ReadTypeLibrary(ReadSource("tests/com/typelib.expected"));
}

// The guide's problems: its reference, then its samples; and how many uses each language's
// samples hold.
std::vector<std::string> GuideProblems(const std::string& doc,
                                       std::vector<std::pair<std::string, std::size_t>>* uses = nullptr) {
    // `doc` need not be the file on disk: the drift test passes altered copies, and the path in
    // Problems serves as a label for messages.
    const TypeLibrary library = Library();
    Problems problems{"docs/control.md", {}};
    CheckReference(doc, library, problems);
    for (const Sample& sample : Samples(doc, problems)) {
        const std::size_t n = CheckSample(sample, library, problems);
        // One entry per sample, so a language can occur several times and the caller adds them up.
        if (uses) uses->emplace_back(sample.language, n);
    }
    return problems.found;
}

// Pins down the reader itself. If ReadTypeLibrary passed over lines it should understand, the
// checks of the guide would have less to compare and could succeed for the wrong reason.
TEST(TypeLibraryTable, GivesTheMembersTheirParametersAndIdentifiers) {
    const TypeLibrary library = Library();
    std::vector<std::string> names;
    for (const Member& m : library.members)
        if (!m.restricted)
            names.push_back(Kind(m) + " " + m.name + "(" + Joined(ListNames(m.params)) + ") " + m.result);
    EXPECT_THAT(names, ::testing::ElementsAre("property get DriveLetter() BSTR", "property put DriveLetter(?) void",
                                              "method QueryCD() BSTR", "method Connect(Server) VARIANT_BOOL",
                                              "method GetTrackName(Index) VARIANT", "method GetTrackCount() long",
                                              "method, hidden About() void", "event AllServerMessages(Text) void",
                                              "event CDInfo(AlbumName, ArtistName, TotalTracks) void",
                                              "event Connected() void", "event Disconnected() void"));
    EXPECT_EQ(library.values.size(), 3u);
    EXPECT_EQ(library.guids.size(), 5u);
}

TEST(ControlGuide, DescribesEveryMemberAndUsesOnlyThose) {
    std::vector<std::pair<std::string, std::size_t>> uses;
    EXPECT_THAT(GuideProblems(ReadSource("docs/control.md"), &uses), IsEmpty());
    // Each language's samples are read: a reader that finds nothing would pass them all.
    for (const char* language : {"vb", "vba", "vbscript", "delphi", "cpp"}) {
        std::size_t n = 0;
        for (const auto& [tag, count] : uses)
            if (tag == language) n += count;
        EXPECT_GE(n, 3u) << "uses of the control found in the " << language << " samples";
    }
}

// The zip's sample script and sample host, by the same rules.
TEST(ControlGuide, TheExamplesUseOnlyWhatTheLibraryHas) {
    const TypeLibrary library = Library();
    for (const auto& [path, language] :
         {std::pair{"examples/scripts/lookup.vbs", "vbscript"}, std::pair{"examples/form-host/form_host.cpp", "cpp"}}) {
        SCOPED_TRACE(path);
        // A fresh list for each file, so messages carry its path and one file's problems do not
        // fail the other.
        Problems problems{path, {}};
        const std::string text = ReadSource(path);
        // ReadSource gives an empty text for a file it cannot open, and that would have no
        // problems to report.
        ASSERT_FALSE(text.empty());
        EXPECT_GE(CheckSample({language, 1, SplitLines(text)}, library, problems), 2u);
        EXPECT_THAT(problems.found, IsEmpty());
    }
}

// Drift the test must see: each change, made to the guide as it is, is reported.
TEST(ControlGuide, SeesWhatDrifts) {
    // `from` has to occur exactly once in the guide, and `reported` is a part of the message that
    // the change must bring about. An empty `to` deletes the passage.
    struct Change {
        const char* what;
        std::string from, to;
        const char* reported;
    };
    // Editing the guide can mean editing an entry here, since each quotes the guide to the letter,
    // spaces and line breaks included.
    const Change changes[] = {
        {"a member's row gone", "| `GetTrackCount` | method | `0x6003000A` | — | Long |\n", "",
         "no row for the method GetTrackCount"},
        {"a wrong dispatch id", "| `QueryCD` | method | `0x60030006` |", "| `QueryCD` | method | `0x60030007` |",
         "QueryCD has dispatch id"},
        {"a parameter's type", "`Index` Long |", "`Index` String |", "GetTrackName takes (`Index` Long)"},
        {"an event's row gone", "| `Connected` | event | `3` | — | — |\n", "", "no row for the event Connected"},
        {"a member's section gone", "### `About()`\n", "### About\n", "no section (### `About()`)"},
        {"a section with another parameter", "### `Connect(Server)`", "### `Connect(Choice)`",
         "headed `Connect(Choice)`"},
        {"a section for no member", "### `DriveLetter`", "### `DriveLetters`", "a section for `DriveLetters`"},
        {"an enumeration value", "| `San_Jose_CA_US` | 1 |", "| `San_Jose_CA_US` | 3 |", "San_Jose_CA_US is 1"},
        {"an identifier", "{F1BB7731-CFD3-41A6-8C55-BFA708CF96DB}` |", "{F1BB7731-CFD3-41A6-8C55-BFA708CF96DC}` |",
         "CDDB as {F1BB7731"},
        {"a misspelt method (VB6)", "CDDB1.GetTrackName(i)", "CDDB1.GetTrakName(i)",
         "no method or property GetTrakName"},
        {"a misspelt property (VB6 form)", "      _ExtentY        =   1058\n",
         "      _ExtentY        =   1058\n      DriveLeter      =   \"E\"\n", "no property DriveLeter"},
        {"another library (VB6 form)", "Object = \"{B8D79087-3561-4B31-A487-951A9A965AEE}#1.0#0\"",
         "Object = \"{B8D79087-3561-4B31-A487-951A9A965AEF}#1.0#0\"", "the form names the library"},
        {"a handler of no event (VB6)", "Private Sub CDDB1_Connected()", "Private Sub CDDB1_Connect()",
         "a handler of Connect"},
        {"a handler by value (VB6)", "Private Sub CDDB1_AllServerMessages(Text As String)",
         "Private Sub CDDB1_AllServerMessages(ByVal Text As String)", "by value"},
        {"a handler's type (VBA)",
         "Private Sub cd_CDInfo(AlbumName As String, ArtistName As String, TotalTracks As Long)",
         "Private Sub cd_CDInfo(AlbumName As String, ArtistName As String, TotalTracks As Integer)",
         "TotalTracks As Integer"},
        {"too many arguments (VBScript)", "If Not cd.Connect(0) Then", "If Not cd.Connect(0, 1) Then",
         "Connect takes 1 argument, not 2"},
        {"a handler short of a parameter (VBScript)", "Sub cd_CDInfo(AlbumName, ArtistName, TotalTracks)",
         "Sub cd_CDInfo(AlbumName, ArtistName)", "takes 2 parameters; the event has 3"},
        {"a property set that is none (VBA)", "    cd.DriveLetter = drive\n",
         "    cd.DriveLetter = drive\n    cd.Drive = drive\n", "no property Drive to set"},
        {"no argument (Delphi)", "if not CDDB1.Connect(Server) then", "if not CDDB1.Connect then",
         "Connect takes 1 argument, not 0"},
        {"a handler's parameter (Delphi)",
         "procedure TForm1.CDDB1CDInfo(ASender: TObject; var AlbumName, ArtistName: WideString;",
         "procedure TForm1.CDDB1CDInfo(ASender: TObject; var AlbumName: WideString;",
         "takes 2 parameters; the event has 3"},
        {"an event of the form file (Delphi)", "  OnCDInfo = CDDB1CDInfo\n", "  OnCDInfos = CDDB1CDInfo\n",
         "no event CDInfos"},
        {"a result without its pointer (C++)", "cd->GetTrackName(&index, &title);", "cd->GetTrackName(&index);",
         "GetTrackName takes 2 arguments, not 1"},
        {"a misspelt member (C++)", "cd->put_DriveLetter(&letter);", "cd->put_Drive(&letter);",
         "_CDDB has no put_Drive"},
        {"an event's dispatch id (C++)", "case 2:  // CDInfo(", "case 3:  // CDInfo(",
         "event 3 is Connected, not CDInfo"},
        {"a sample without its language", "```vbscript\nSet cd = CreateObject", "```\nSet cd = CreateObject",
         "without its language"},
        {"a language the test cannot read", "```delphi\nobject CDDB1", "```pascal\nobject CDDB1", "'pascal'"},
    };
    const std::string doc = ReadSource("docs/control.md");
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const std::size_t at = doc.find(change.from);
        // Without this a passage since reworded would leave the guide unchanged. The next check
        // sees to it that the change lands in the intended place and not in an earlier copy of the
        // same text.
        ASSERT_NE(at, std::string::npos) << "the guide no longer holds: " << change.from;
        ASSERT_EQ(doc.find(change.from, at + 1), std::string::npos) << "the guide holds more than one: " << change.from;
        // Every change starts from the guide as it is, so they do not add up.
        std::string changed = doc;
        changed.replace(at, change.from.size(), change.to);
        // Asks for the expected message among others, because one change may cause several.
        // Heading the DriveLetter section `DriveLetters` is reported both as a section for nothing
        // and as a missing section for the property.
        EXPECT_THAT(GuideProblems(changed), ::testing::Contains(HasSubstr(change.reported)));
    }
}

} // namespace
