// The rows of tools/code_names/table.txt as the tests read them: their own
// reading of the one table, to hold the names of the C++ layer against.
#ifndef OLUN_TESTS_CPP_CODE_TABLE_H
#define OLUN_TESTS_CPP_CODE_TABLE_H

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

namespace olun::testing {

struct TableRow {
    std::string kind;                 // status, device, result, version, line
    std::vector<std::string> fields;  // as written, trimmed; a quoted text unescaped
    // The name in upper case with underscores: "SET_PARAMETER_HMD_RESULT".
    std::string Upper() const
    {
        std::string out;
        for (const char c : fields[kind == "status" ? 1 : 0]) out += c == ' ' ? '_' : char(std::toupper(c));
        return out;
    }
};

inline std::string Trim(const std::string& text)
{
    const size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

inline std::string Unquote(const std::string& field)
{
    if (field.size() < 2 || field.front() != '"') return field;
    std::string out;
    for (size_t i = 1; i + 1 < field.size(); ++i) {
        if (field[i] == '\\' && i + 2 < field.size()) {
            out += field[i + 1] == 'n' ? '\n' : field[i + 1];
            ++i;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Every row of one kind, in the table's order; none when the file is missing.
inline std::vector<TableRow> ReadTable(const std::string& kind)
{
    std::vector<TableRow> rows;
    std::ifstream in(OLUN_CODE_TABLE);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(kind + " ", 0) != 0) continue;
        TableRow row{kind, {}};
        std::string rest = line.substr(kind.size() + 1);
        for (size_t at; (at = rest.find('|')) != std::string::npos; rest = rest.substr(at + 1))
            row.fields.push_back(Unquote(Trim(rest.substr(0, at))));
        row.fields.push_back(Unquote(Trim(rest)));
        rows.push_back(row);
    }
    return rows;
}

}  // namespace olun::testing

#endif
