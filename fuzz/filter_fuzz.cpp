// Fuzzes the escaping of filter values and the filters built from them. An
// escaped value must hold no byte that means something in a filter, and
// must give back the value byte for byte when its escapes are undone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzzutil.h"
#include "ldapentry.h"
#include "ldapfilter.h"
#include "ldaplog.h"

namespace {

int hexvalue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes the escapes; every backslash must start one.
bool unescape(std::string_view text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '(' || c == ')' || c == '*' || c < 0x20 || c >= 0x7f) return false;
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int hi = hexvalue(text[i + 1]), lo = hexvalue(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

void checkescape(std::string_view value)
{
    std::string escaped;
    try {
        escaped = ldiffilterescape(value.data(), value.size());
    } catch (const fatalerror&) {
        // Only an empty value is refused.
        fuzzutil::check(value.empty(), "a value was refused");
        return;
    }
    fuzzutil::check(!value.empty(), "an empty value was escaped");
    std::string back;
    fuzzutil::check(unescape(escaped, back), "escaped value holds a filter character");
    fuzzutil::check(back == value, "escaped value does not give back the value");

    const std::string filter = ldiffilterfor("uid", "objectClass=person", value);
    fuzzutil::check(filter == "(&(objectClass=person)(uid=" + escaped + "))",
                    "filter is not built around the escaped value");
}

// The entry's values of the filter attribute, one per line of the input:
// one makes a filter, several are refused.
void checkbuild(std::string_view text)
{
    ldifentry entry;
    entry.dn = "uid=x,dc=example,dc=com";
    std::size_t values = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view v = text.substr(pos, end - pos);
        if (!v.empty()) {
            entry.attrs.add("uid", v, VAL_TEXT);
            ++values;
        }
        pos = end + 1;
    }
    std::optional<std::string> filter;
    try {
        filter = ldiffilterbuild(entry, "UID", "objectClass=person");
    } catch (const fatalerror&) {
        fuzzutil::check(values > 1, "a single value was refused");
        return;
    }
    fuzzutil::check(values <= 1, "several values made a filter");
    fuzzutil::check(filter.has_value() == (values == 1), "filter without a value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (fuzzutil::quietlog(), true);
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkescape(text);
    checkbuild(text);
    return 0;
}
