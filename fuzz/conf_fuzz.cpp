// Fuzzes the configuration reader (lines, sections, the presence and
// uniqueness checks, the typed [global] values) and the lookups of every
// profile it accepts (base, scope, switches, lists, alias map, maxdelete).
// A table that was read must read back the same from its own text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fuzzutil.h"
#include "ldapconf.h"
#include "ldaplog.h"
#include "ldapprofile.h"

namespace {

// Each lookup on its own: one that fails must not hide the others.
template <class F>
void tryit(F&& f)
{
    try {
        f();
    } catch (const fatalerror&) {
    }
}

void useprofile(const configptr& cfg, const std::string& name)
{
    const profilerules rules(cfg->profile(name));
    tryit([&] { rules.base(); });
    tryit([&] { rules.scope(); });
    tryit([&] { rules.deleteentry(); });
    tryit([&] { rules.addentry(); });
    tryit([&] { rules.modifybydeladd(); });
    tryit([&] { rules.maxdelete(); });
    tryit([&] { rules.ignored("modifyTimestamp"); });
    tryit([&] { rules.ignoredval("none"); });
    tryit([&] { rules.hasequality("jpegPhoto"); });
    tryit([&] { rules.maydeleteattr("description", false); });
    tryit([&] { rules.maydeleteattr("userPassword", true); });
    tryit([&] { rules.alias("surname"); });
    tryit([&] { rules.alias("cn"); });
}

// The table written out again as "[section]" and "key: value" lines.
std::string rewrite(const config& cfg)
{
    std::string text;
    const std::string* section = nullptr;
    for (const confparam& p : cfg.table()) {
        if (section == nullptr || *section != p.section) {
            text += "[" + p.section + "]\n";
            section = &p.section;
        }
        text += p.key + ": " + p.value + "\n";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (fuzzutil::quietlog(), true);
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // rootpwfile names a file that the reader opens and reads: the target
    // must neither read the machine's files nor depend on them. Keys are
    // matched exactly, so the key cannot appear without this text.
    if (text.find("rootpwfile") != std::string_view::npos) return -1;

    configptr cfg;
    try {
        cfg = ldifparseconf(text);
    } catch (const fatalerror&) {
        return 0;
    }

    configptr again;
    try {
        again = ldifparseconf(rewrite(*cfg));
    } catch (const fatalerror&) {
        fuzzutil::check(false, "a table read cannot be read back");
    }
    fuzzutil::check(again->table().size() == cfg->table().size(), "table read back differs");
    for (std::size_t i = 0; i < cfg->table().size(); ++i) {
        const confparam& a = cfg->table()[i];
        const confparam& b = again->table()[i];
        fuzzutil::check(a.section == b.section && a.key == b.key && a.value == b.value &&
                            a.kind == b.kind && a.index == b.index,
                        "parameter read back differs");
    }

    tryit([&] { cfg->global(); });
    std::unordered_set<std::string> seen;
    for (const confparam& p : cfg->table())
        if (p.kind == 1 && seen.insert(p.section).second) useprofile(cfg, p.section);
    return 0;
}
