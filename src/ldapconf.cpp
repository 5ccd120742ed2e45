#include "ldapconf.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "ldaplog.h"
#include "ldapmisc.h"

const paramrow paramtable[P_COUNT + 1] = {
    {0, 0, "ldaphost"},       {0, 1, "ldapport"},         {0, 2, "rootdn"},
    {0, 3, "rootpw"},         {0, 4, "modfile"},          {0, 5, "addfile"},
    {0, 6, "onlineupdate"},   {0, 7, "offlineupdate"},    {0, 8, "onlineerrfatal"},
    {0, 9, "iconv"},          {0, 10, "ldifcharset"},     {0, 11, "ldapcharset"},
    {0, 12, "schemacheck"},   {0, 13, "schemabase"},      {0, 14, "schemafilter"},
    {0, 15, "schemaattribute"}, {0, 16, "managedsait"},   {1, 17, "basedn"},
    {1, 18, "filter"},        {1, 19, "scope"},           {1, 20, "group"},
    {1, 21, "ignore"},        {1, 22, "ignoreval"},       {1, 23, "noequality"},
    {1, 24, "mapalias"},      {1, 25, "deleteentry"},     {1, 26, "deleteattribute"},
    {1, 27, "modifybydeladd"}, {1, 28, "addentry"},       {2, 29, nullptr},
};

namespace {

constexpr const char* unit = "ldapconf";
constexpr const char* pwmask = "********";

// The table grows with the file; every section keeps the positions of its
// entries and, per parameter number, the position of its first entry.
struct sectioninfo {
    std::vector<std::size_t> entries;
    int first[P_COUNT];
    sectioninfo() { std::fill(std::begin(first), std::end(first), -1); }
};

std::vector<confparam> table;
std::unordered_map<std::string, sectioninfo> sections;
std::unordered_map<std::string, int> keyrows;

int keyrow(const std::string& key)
{
    if (keyrows.empty())
        for (int i = 0; i < static_cast<int>(P_COUNT); ++i) keyrows.emplace(paramtable[i].key, i);
    auto it = keyrows.find(key);
    return it == keyrows.end() ? -1 : it->second;
}

const std::string& lookup(const std::string& section, std::uint32_t index)
{
    auto it = sections.find(section);
    if (it != sections.end() && index < P_COUNT && it->second.first[index] >= 0)
        return table[static_cast<std::size_t>(it->second.first[index])].value;
    const char* name = "unknown";
    for (int i = 0; i < static_cast<int>(P_COUNT); ++i)
        if (paramtable[i].index == index) name = paramtable[i].key;
    ldiflog(0, "error: requested variable [%s]:%s not found", section.c_str(), name);
    ldiffatal();
}

// Reads one line, whatever its length, without its line end. Returns false
// at the end of the input.
bool readline(std::FILE* f, std::string& line, bool& failed)
{
    line.clear();
    int c;
    while ((c = std::getc(f)) != EOF) {
        if (c == '\n') return true;
        line += static_cast<char>(c);
    }
    failed = std::ferror(f) != 0;
    return !line.empty();
}

}  // namespace

const std::vector<confparam>& conftab()
{
    return table;
}

bool isyes(const std::string& value)
{
    return value == "yes";
}

const std::string& getglobal(std::uint32_t index)
{
    static const std::string global = "global";
    return lookup(global, index);
}

const std::string& getprofile(std::uint32_t index)
{
    static const std::string none;
    return lookup(gsettings.profile ? *gsettings.profile : none, index);
}

int ldifsplitparam(const std::string& line, std::string& key, std::string& value)
{
    auto colon = line.find(':');
    if (colon == std::string::npos) return -1;
    key = line.substr(0, colon);
    value = line.substr(colon + 1);
    trimblanks(key);
    trimblanks(value);
    return key.empty() || value.empty() ? -1 : 0;
}

void ldifchecksection(const std::string& name)
{
    static const sectioninfo none;
    auto it = sections.find(name);
    const sectioninfo& info = it == sections.end() ? none : it->second;
    std::uint32_t kind = name == "global" ? 0 : 1;

    // Presence, in table order, by the exact key as written.
    std::unordered_map<std::string, std::size_t> last;
    for (std::size_t pos : info.entries) last[table[pos].key] = pos;
    for (int i = 0; i < static_cast<int>(P_COUNT); ++i) {
        if (paramtable[i].kind != kind) continue;
        if (last.find(paramtable[i].key) == last.end()) {
            ldiflog(0, "config error: parameter [%s] %s missing", name.c_str(), paramtable[i].key);
            ldiffatal();
        }
    }
    // Uniqueness: the first entry that has an equal key later on.
    for (std::size_t pos : info.entries) {
        if (last[table[pos].key] != pos) {
            ldiflog(0, "config error: parameter [%s] %s already defined", name.c_str(),
                    table[pos].key.c_str());
            ldiffatal();
        }
    }
}

void ldifreadconf(const std::string& path)
{
    table.clear();
    sections.clear();
    ldiflog(1, "config file:       [%s]", path.c_str());

    fileptr f(std::fopen(path.c_str(), "r"));
    struct stat st;
    if (!f || (fstat(fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode))) {
        ldiflog(0, "fopen() of %s failed: file: %s, line: %d", path.c_str(), unit, __LINE__);
        ldiffatal();
    }

    std::string line, key, value, current;
    bool insection = false;
    bool failed = false;
    int lineno = 0;
    while (readline(f.get(), line, failed)) {
        ++lineno;
        auto cut = line.find_first_of(std::string("\n\r#\0", 4));
        if (cut != std::string::npos) line.resize(cut);
        if (line.empty()) continue;

        auto open = line.find('[');
        auto close = line.find(']');
        if (open != std::string::npos && close != std::string::npos && close > open + 1) {
            if (insection) ldifchecksection(current);
            current = line.substr(open + 1, close - open - 1);
            insection = true;
            ldiflog(2, "config: processing section   [%s]", current.c_str());
            continue;
        }
        if (ldifsplitparam(line, key, value) != 0) {
            ldiflog(0, "config error: parse error in line %d: [%s]", lineno, line.c_str());
            ldiffatal();
        }
        if (!insection) continue;
        int row = keyrow(key);
        if (row < 0) {
            ldiflog(0, "config error: unknown parameter [%s] %s: %s", current.c_str(), key.c_str(),
                    value.c_str());
            ldiffatal();
        }
        confparam p;
        p.section = current;
        p.kind = paramtable[row].kind;
        p.index = paramtable[row].index;
        p.key = key;
        p.value = value;
        table.push_back(std::move(p));
        sectioninfo& info = sections[current];
        info.entries.push_back(table.size() - 1);
        if (info.first[row] < 0) info.first[row] = static_cast<int>(table.size() - 1);
        ldiflog(2, "config: processing parameter [%s] %s: %s", current.c_str(), key.c_str(),
                key == "rootpw" ? pwmask : value.c_str());
    }
    if (failed) {
        ldiflog(0, "fgets() of %s failed: file: %s, line: %d", path.c_str(), unit, __LINE__);
        ldiffatal();
    }
    if (insection) ldifchecksection(current);
}
