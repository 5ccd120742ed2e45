/*
 * Turns the record of a run into one JSON object and writes it to a file or to standard error. The
 * path is checked by a function of its own that writes nothing, so it can run long before there is
 * a summary. A value the run did not reach becomes null instead of a missing key, so the top-level
 * keys stay the same, except for the plan, which appears only when the record holds one.
 */
#include "ldapsummary.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "ldaplog.h"
#include "ldaptext.h"
#include "ldapwrite.h"

namespace {

constexpr const char* unit = "ldapsummary";

// Keeps "not known" apart from zero: an empty optional gives null, while one that holds 0 gives 0.
template <typename T>
nlohmann::json ornull(const std::optional<T>& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string ldifsummaryjson(const runsummary& s)
{
    // The ordered type keeps keys as inserted; the plain json type would sort them by name.
    nlohmann::ordered_json j;
    j["version"] = KORVANE_VERSION;
    j["start_time"] = utctime(s.start);
    j["end_time"] = utctime(s.end);
    j["profile"] = s.profile;
    j["input_file"] = ornull(s.input);
    j["dry_run"] = s.dryrun;
    j["exit_status"] = s.status;
    j["error"] = ornull(s.error);
    // Both read counts come from one optional, so they are null together or numbers together.
    j["entries_read"] = s.read ? nlohmann::json(s.read->entries) : nlohmann::json(nullptr);
    j["read_errors"] = s.read ? nlohmann::json(s.read->errors) : nlohmann::json(nullptr);
    j["entries_in_scope"] = ornull(s.inscope);
    j["entries_left_alone"] = ornull(s.leftalone);
    if (s.delta) {
        const deltacounts& d = *s.delta;
        j["delta"] = nlohmann::ordered_json{
            {"modify_entries", d.modentries},    {"modify_replace_attributes", d.modreplace},
            {"modify_add_attributes", d.modadd}, {"modify_delete_attributes", d.moddelete},
            {"add_entries", d.addentries},       {"add_attributes", d.addattrs},
            {"delete_entries", d.delentries},    {"rename_entries", d.renames},
        };
    } else {
        j["delta"] = nullptr;
    }
    j["online_applied"] = s.applied;
    j["online_failed"] = s.failed;
    j["online_partial"] = s.partial;
    j["maxdelete_exceeded"] = s.maxdeleteexceeded;
    if (s.plan) {
        nlohmann::ordered_json plan = nlohmann::ordered_json::array();
        for (const reviewentry& p : *s.plan) {
            nlohmann::ordered_json e{{"op", p.op}, {"dn", p.dn}};
            if (p.op == "rename") e["new_dn"] = p.newdn;
            nlohmann::ordered_json attrs = nlohmann::ordered_json::array();
            for (const reviewattr& a : p.attrs)
                attrs.push_back(nlohmann::ordered_json{{"name", a.name},
                                                       {"replace", a.replaced},
                                                       {"add", a.added},
                                                       {"delete", a.deleted}});
            e["attributes"] = std::move(attrs);
            plan.push_back(std::move(e));
        }
        j["plan"] = std::move(plan);
    }
    // Paths and names are bytes: what is not UTF-8 is replaced, never fatal.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void ldifchecksummary(const std::string& path)
{
    if (path == "-") return;
    ldifrefuselink(path);
    // The slash stays in the folder's name, so that "/run.json" gives "/" and not an empty path.
    // "out/run.json" gives "out/", and a bare name the current folder.
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // The folder is tested, not the file, since creating a name in a folder needs write and search
    // permission there.
    if (access(folder.c_str(), W_OK | X_OK) != 0) ldiffailopen(path, unit, errno);
}

void ldifwritesummary(const std::string& path, const runsummary& summary)
{
    // The text is complete before the output is opened, so an exception while building it leaves
    // an existing file alone.
    const std::string text = ldifsummaryjson(summary);
    if (path == "-") {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        return;
    }
    outputfile out(path);
    std::fwrite(text.data(), 1, text.size(), out.get());
    out.close(__LINE__);
    out.commit(__LINE__);
}
