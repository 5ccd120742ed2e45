#include "ldaptext.h"

std::string asciilower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out) c = asciilower(c);
    return out;
}

bool asciiequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciilower(a[i]) != asciilower(b[i])) return false;
    return true;
}

void trimblanks(std::string& text)
{
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    auto last = text.find_last_not_of(" \t");
    text = text.substr(first, last - first + 1);
}

std::vector<std::string> splittokens(const std::string& text, const char* separators)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        pos = text.find_first_not_of(separators, pos);
        if (pos == std::string::npos) break;
        std::size_t end = text.find_first_of(separators, pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::string utctime(std::time_t t)
{
    std::tm tm{};
    char buf[32] = {0};
    if (gmtime_r(&t, &tm) == nullptr ||
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "?";
    return buf;
}
