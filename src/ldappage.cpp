/*
 * Runs searches over an LDAP session and turns the answers into entries. A subtree read is a small
 * state machine: a page request goes out, its messages are handed to a callback one at a time, and
 * the cookie in the closing result decides whether another page is asked for. Messages may also be
 * collected ahead without waiting, and are then handed on before anything newer. Single entries
 * are read either in one blocking call or as a send and a later take. Both ways share one decoder,
 * which also fetches the remaining values of attributes that the server sent in ranges.
 */
#include "ldappage.h"

#include <sys/ioctl.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "ldapconnect.h"
#include "ldaphandle.h"

// Each failure on the way, from the search itself to an absent attribute, answers false just as a
// missing control does, so false does not prove that the server lacks paging.
bool ldifpagingsupported(LDAP* ld)
{
    char attr[] = "supportedControl";
    char* attrs[] = {attr, nullptr};
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr,
                                     nullptr, nullptr, 1, &raw);
    // The result is taken over before rc is looked at, because a failed search can also leave a
    // message that has to be freed.
    ldapresult result(raw);
    if (rc != LDAP_SUCCESS) return false;
    LDAPMessage* entry = ldap_first_entry(ld, result.get());
    if (entry == nullptr) return false;
    ldapvalues values(ldap_get_values_len(ld, entry, attr));
    if (!values) return false;
    for (berval** v = values.get(); *v != nullptr; ++v)
        if (std::string_view((*v)->bv_val, (*v)->bv_len) == LDAP_CONTROL_PAGEDRESULTS) return true;
    return false;
}

const char* ldiflimitname(int rc)
{
    switch (rc) {
        case LDAP_SIZELIMIT_EXCEEDED:
            return "size limit";
        case LDAP_ADMINLIMIT_EXCEEDED:
            return "administrative limit";
        case LDAP_TIMELIMIT_EXCEEDED:
            return "time limit";
        default:
            return nullptr;
    }
}

// The session is borrowed and must outlive this object. Both options are read once, here: the
// library hands out copies that the caller has to free, and a later change to the session's
// options does not reach this read.
pagedread::pagedread(LDAP* ld, subtreesearch search) : ld_(ld), search_(std::move(search))
{
    // Explicit controls replace the session's own (ManageDsaIT): keep them.
    LDAPControl** defaults = nullptr;
    ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &defaults);
    defaults_.reset(defaults);
    // Each wait for an answer has the session's time limit, if it has one.
    timeval* limit = nullptr;
    // With no limit set the pointer stays null, and a blocking ldap_result then waits for as long
    // as it takes.
    ldap_get_option(ld, LDAP_OPT_TIMEOUT, &limit);
    limit_.reset(limit);
}

pagedread::~pagedread()
{
    // Only a request that is still open is abandoned: msgid_ is negative before the first send and
    // after a failed one, and done_ is set once the search has ended.
    if (msgid_ >= 0 && !done_) ldap_abandon_ext(ld_, msgid_, nullptr, nullptr);
}

// After this, step and prefetch return false at once. The counts of pages and references gathered
// so far stay in the outcome.
void pagedread::finish(int rc, const char* diagnostic)
{
    done_ = true;
    outcome_.rc = rc;
    if (diagnostic != nullptr) outcome_.diagnostic = diagnostic;
}

// Sends the request for the next page, or the one plain search when pagesize is 0. On failure the
// read is already finished with the error code, so callers only have to return.
bool pagedread::sendpage()
{
    char noattrs[] = LDAP_NO_ATTRS;
    char* dnsonly[] = {noattrs, nullptr};
    char** attrs = search_.dnsonly ? dnsonly : nullptr;
    ldapctrl page;
    std::vector<LDAPControl*> controls;
    if (search_.pagesize > 0) {
        LDAPControl* raw = nullptr;
        const int rc = ldap_create_page_control(ld_, static_cast<ber_int_t>(search_.pagesize),
                                                &cookie_, 0, &raw);
        page.reset(raw);
        if (rc != LDAP_SUCCESS) {
            finish(rc);
            return false;
        }
        // The control list holds borrowed pointers: defaults_ and page own the controls, and both
        // live until the request has been sent. The library expects the null at the end.
        for (LDAPControl** c = defaults_.get(); c != nullptr && *c != nullptr; ++c)
            controls.push_back(*c);
        controls.push_back(page.get());
        controls.push_back(nullptr);
    }
    // A plain search leaves controls empty and passes null, which makes the library use the
    // session's own controls.
    const int rc = ldap_search_ext(ld_, search_.base.c_str(), search_.scope, search_.filter.c_str(),
                                   attrs, 0, controls.empty() ? nullptr : controls.data(), nullptr,
                                   nullptr, ldifsizelimit, &msgid_);
    if (rc != LDAP_SUCCESS) {
        msgid_ = -1;
        finish(rc);
        return false;
    }
    ++outcome_.pages;
    // The cookie is used up by this request. Clearing it makes the read end after this page unless
    // the page's result brings a new one; a stale cookie would ask for another page for ever.
    cookie_ = berval{0, nullptr};
    return true;
}

// Called before a blocking wait only. From the 1000th entry on, it sleeps half a millisecond when
// the library has nothing buffered and fewer than 32768 bytes wait in the socket: with 2000 bytes
// waiting it pauses, with 40000 it goes straight on. If any of this cannot be found out, it skips
// the pause, which affects speed and not the result.
void pagedread::pace()
{
    // A long read that has caught up with the server lets it send a few
    // dozen entries before waiting for the next: woken for every few
    // entries, the wait would cost more than the entries it brings.
    constexpr std::size_t longread = 1000;
    constexpr int enough = 32 * 1024;
    if (entries_ < longread) return;
    Sockbuf* sb = nullptr;
    int fd = -1;
    if (ldap_get_option(ld_, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || sb == nullptr ||
        ber_sockbuf_ctrl(sb, LBER_SB_OPT_DATA_READY, nullptr) != 0 ||
        ldap_get_option(ld_, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0)
        return;
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting >= enough) return;
    const timespec pause{0, 500 * 1000};
    nanosleep(&pause, nullptr);
}

// Messages are stored unexamined apart from their type; counting entries, following the cookie and
// reporting errors are left to step.
bool pagedread::prefetch(std::size_t most)
{
    if (done_) return false;
    if (msgid_ < 0 && !sendpage()) return false;
    timeval now{0, 0};
    // The message that ends a search is stored like the others and counts towards most. Nothing
    // further comes for that request, so reading stops there.
    while (!ended_ && arrived_.size() < most) {
        LDAPMessage* raw = nullptr;
        const int type = ldap_result(ld_, msgid_, LDAP_MSG_ONE, &now, &raw);
        if (type == 0) return true;
        // The read is not marked as finished here, so that step can still hand on the messages
        // that arrived before the failure.
        if (type == -1) return false;
        arrived_.emplace_back(raw);
        ended_ = type == LDAP_RES_SEARCH_RESULT;
    }
    return true;
}

// Both modes run the same loop; they differ in how long ldap_result may wait and in what an empty
// answer means. After false, outcome() tells success, error and early stop apart.
bool pagedread::step(bool block, const std::function<bool(LDAPMessage*)>& onentry)
{
    if (done_) return false;
    if (msgid_ < 0 && !sendpage()) return false;
    timeval now{0, 0};
    while (true) {
        // Owns the message for one turn of the loop. It is freed afterwards, so onentry must copy
        // whatever it wants to keep.
        ldapresult msg;
        int type = 0;
        // Messages taken ahead go first, which keeps the server's order: the result that closes a
        // page must not be handled before that page's entries.
        if (!arrived_.empty()) {
            msg = std::move(arrived_.front());
            arrived_.pop_front();
            type = ldap_msgtype(msg.get());
        } else {
            LDAPMessage* raw = nullptr;
            if (block) pace();
            type = ldap_result(ld_, msgid_, LDAP_MSG_ONE, block ? limit_.get() : &now, &raw);
            msg.reset(raw);
        }
        if (type == 0 && !block) return true;  // nothing more for now
        if (type == -1 || type == 0) {
            // Here 0 means that the time limit ran out while blocking. The request is still open
            // on the server and is abandoned; after -1 the session itself has failed, and its
            // error code is reported.
            if (type == 0) ldap_abandon_ext(ld_, msgid_, nullptr, nullptr);
            finish(type == 0 ? LDAP_TIMEOUT : ldifresultcode(ld_));
            return false;
        }
        if (type == LDAP_RES_SEARCH_ENTRY) {
            ++entries_;
            if (onentry(msg.get())) continue;
            ldap_abandon_ext(ld_, msgid_, nullptr, nullptr);
            // An early stop leaves rc at success, so a caller has to look at stopped to know that
            // the read is incomplete.
            outcome_.stopped = true;
            done_ = true;
            return false;
        }
        if (type == LDAP_RES_SEARCH_REFERENCE) {
            ++outcome_.references;  // a reference carries no entry
            continue;
        }
        if (type != LDAP_RES_SEARCH_RESULT) continue;
        ldapctrls controls;
        const resultanswer result = ldifparseresult(ld_, msg.get(), &controls);
        LDAPControl** servercontrols = controls.get();
        // Entries handed on before a failing result, such as a size limit, are not taken back: the
        // caller has them along with the error code.
        if (result.rc != LDAP_SUCCESS) {
            finish(result.rc, result.diag.c_str());
            return false;
        }
        if (search_.pagesize > 0) {
            LDAPControl* response =
                ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, servercontrols, nullptr);
            ber_int_t estimate = 0;
            berval next{0, nullptr};
            // The parsed cookie is memory of the library's. It is copied into cookieholder_, which
            // keeps the bytes alive for the next sendpage while cookie_ merely points at them. An
            // empty cookie marks the last page and is freed in the other branch.
            if (response != nullptr &&
                ldap_parse_pageresponse_control(ld_, response, &estimate, &next) == LDAP_SUCCESS &&
                next.bv_len > 0) {
                cookieholder_.reset(ber_bvdup(&next));
                ber_memfree(next.bv_val);
                cookie_ = *cookieholder_;
            } else if (next.bv_val != nullptr) {
                ber_memfree(next.bv_val);
            }
        }
        // Reached with no cookie after a plain search, after the last page, and when the server
        // sent no usable paging response; each of these ends the read.
        if (cookie_.bv_len == 0) {
            finish(LDAP_SUCCESS);
            return false;
        }
        if (!sendpage()) return false;
    }
}

searchoutcome ldifsearchpages(LDAP* ld, const subtreesearch& search,
                              const std::function<bool(LDAPMessage*)>& onentry)
{
    pagedread read(ld, search);
    // One blocking step runs through all pages, so its return value tells nothing more than the
    // outcome does.
    read.step(true, onentry);
    return read.outcome();
}

baseprobe ldifbaseprobe(LDAP* ld, const std::string& dn, const char* filter)
{
    char noattrs[] = LDAP_NO_ATTRS;
    char* attrs[] = {noattrs, nullptr};
    LDAPMessage* raw = nullptr;
    baseprobe probe;
    probe.rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, filter, attrs, 0, nullptr,
                                 nullptr, nullptr, ldifsizelimit, &raw);
    probe.result.reset(raw);
    return probe;
}

namespace {

// Returns false as soon as the encoding does not parse. The entry may then hold the attributes
// read up to that point, so it must not be used.
bool decodeentry(LDAP* ld, LDAPMessage* msg, ldifentry& entry)
{
    // The library's per-attribute calls would scan the entry from its start
    // for every attribute; this walks it once and copies each value once,
    // into the entry's storage. Names are read as C strings, as the
    // library's own calls hand them out.
    BerElement* raw = nullptr;
    berval dn{};
    if (ldap_get_dn_ber(ld, msg, &raw, &dn) != LDAP_SUCCESS) return false;
    const ldapber ber(raw);
    if (dn.bv_val == nullptr) return false;
    entry.dnattr = "dn";
    entry.dn.assign(dn.bv_val, strnlen(dn.bv_val, dn.bv_len));
    entry.attrs.clear();
    // The attributes' encoding is about as long as their storage here (a
    // little more per attribute, a little less per value): room for both
    // at once spares the regrowing. An entry used again for the next
    // message keeps its room.
    ber_len_t left = 0;
    if (ber_get_option(ber.get(), LBER_OPT_REMAINING_BYTES, &left) == LBER_OPT_SUCCESS)
        entry.attrs.reserve(left + left / 4, 16);
    // Each attribute is a sequence of its type and the set of its values;
    // both are read where they stand in the message, nothing is allocated.
    while (ber_get_option(ber.get(), LBER_OPT_REMAINING_BYTES, &left) == LBER_OPT_SUCCESS &&
           left > 0) {
        ber_len_t len = 0;
        berval attr{};
        // LBER_BV_NOTERM keeps the library from writing a terminating zero into the message. The
        // views are therefore bounded by their lengths and are valid only as long as the message
        // is.
        if (ber_skip_tag(ber.get(), &len) == LBER_DEFAULT ||
            ber_get_stringbv(ber.get(), &attr, LBER_BV_NOTERM) == LBER_DEFAULT)
            return false;
        const std::string_view name(attr.bv_val, strnlen(attr.bv_val, attr.bv_len));
        char* last = nullptr;
        // An attribute without values, as a search for types only returns it, never enters this
        // loop and so leaves no trace in the entry.
        for (ber_tag_t tag = ber_first_element(ber.get(), &len, &last); tag != LBER_DEFAULT;
             tag = ber_next_element(ber.get(), &len, last)) {
            berval value{};
            if (ber_get_stringbv(ber.get(), &value, LBER_BV_NOTERM) == LBER_DEFAULT) return false;
            // Values keep their full length, zero bytes included, since they may be binary; only
            // names and the DN are cut at a zero byte.
            entry.attrs.add(name, std::string_view(value.bv_val, value.bv_len), VAL_DIRECTORY);
        }
    }
    return true;
}

}  // namespace

// For "member;range=0-1499;binary" start is 6, the option is "range=0-1499", and the answer is low
// 0, high 1499 and attr "member;binary". The first range option decides: if its bounds are
// malformed, the whole description counts as having none.
std::optional<rangeoption> ldifrangeoption(std::string_view description)
{
    // The options follow the type, each after a ";"; the range is one of
    // them, "range=LOW-HIGH" with HIGH a number or "*".
    std::size_t start = description.find(';');
    while (start != std::string_view::npos) {
        const std::size_t end = description.find(';', start + 1);
        const std::string_view option = description.substr(
            start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
        if (option.size() > 6 && asciiequal(option.substr(0, 6), "range=")) {
            const std::string_view bounds = option.substr(6);
            const std::size_t dash = bounds.find('-');
            if (dash == std::string_view::npos) return std::nullopt;
            auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
                // Eighteen digits stay below 10^18 and so fit in 64 bits, also after the 1 that
                // ldifcompleteranges adds.
                if (text.empty() || text.size() > 18) return std::nullopt;
                std::uint64_t n = 0;
                for (char c : text) {
                    if (c < '0' || c > '9') return std::nullopt;
                    n = n * 10 + static_cast<std::uint64_t>(c - '0');
                }
                return n;
            };
            rangeoption out;
            const std::optional<std::uint64_t> low = number(bounds.substr(0, dash));
            if (!low) return std::nullopt;
            out.low = *low;
            const std::string_view high = bounds.substr(dash + 1);
            if (high != "*") {
                out.high = number(high);
                // A range that runs backwards is refused. The loop in ldifcompleteranges relies on
                // this to move forward with each answer.
                if (!out.high || *out.high < out.low) return std::nullopt;
            }
            out.attr = std::string(description.substr(0, start));
            if (end != std::string_view::npos) out.attr += description.substr(end);
            return out;
        }
        start = end;
    }
    return std::nullopt;
}

// Builds the completed list beside the old one and swaps it in at the end, so each early return of
// false leaves the entry as it was. Entries without a ranged attribute return before anything is
// copied.
bool ldifcompleteranges(ldifentry& entry, const rangefetch& fetch)
{
    // Every entry of a read is looked at: each name's options once a thread.
    thread_local const namefact hasrange(
        [](std::string_view name) { return ldifrangeoption(name).has_value(); });
    bool ranged = false;
    for (const ldifattr& a : entry.attrs) ranged = ranged || hasrange(a);
    if (!ranged) return true;
    attrlist whole;
    for (const ldifattr& a : entry.attrs) {
        const std::optional<rangeoption> part = ldifrangeoption(a.name);
        if (!part) {
            for (std::string_view v : a.values) whole.add(a.name, v, a.valtype);
            continue;
        }
        for (std::string_view v : a.values) whole.add(part->attr, v, a.valtype);
        std::optional<std::uint64_t> high = part->high;
        // After "member;range=0-1499" the next request is "member;range=1500-*". An answer
        // labelled 1500-2999 leads to a request from 3000 on, and one labelled 3000-* has no high
        // bound and ends the loop.
        while (high) {
            const std::uint64_t next = *high + 1;
            const std::optional<ldifentry> answer =
                fetch(entry.dn, part->attr + ";range=" + std::to_string(next) + "-*");
            if (!answer) return false;
            // The part that begins where the last one ended.
            std::optional<rangeoption> got;
            for (const ldifattr& b : answer->attrs) {
                std::optional<rangeoption> r = ldifrangeoption(b.name);
                // The part must start exactly at the value asked for; a later start would lose
                // values and an earlier one would repeat them. The name is compared ignoring case,
                // as the server may spell it differently.
                if (!r || !asciiequal(r->attr, part->attr) || r->low != next) continue;
                for (std::string_view v : b.values) whole.add(part->attr, v, b.valtype);
                got = std::move(r);
                break;
            }
            if (!got) return false;
            high = got->high;
        }
    }
    entry.attrs = std::move(whole);
    return true;
}

bool ldifentryfrommessage(LDAP* ld, LDAPMessage* msg, ldifentry& entry)
{
    if (!decodeentry(ld, msg, entry)) return false;
    // The follow-up answers go through decodeentry and not through this function, so a ranged
    // answer does not start a nested completion; the loop in ldifcompleteranges asks for the next
    // part itself. These searches block, on the same session.
    return ldifcompleteranges(
        entry, [ld](const std::string& dn, const std::string& attr) -> std::optional<ldifentry> {
            std::string name = attr;
            char* attrs[] = {name.data(), nullptr};
            LDAPMessage* raw = nullptr;
            const int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                                             attrs, 0, nullptr, nullptr, nullptr, 1, &raw);
            const ldapresult result(raw);
            if (rc != LDAP_SUCCESS) return std::nullopt;
            LDAPMessage* first = ldap_first_entry(ld, result.get());
            ldifentry answer;
            if (first == nullptr || !decodeentry(ld, first, answer)) return std::nullopt;
            return answer;
        });
}

// Other requests may be sent on the session before the answer is taken, because ldiftakereadentry
// picks it out by this number.
int ldifsendreadentry(LDAP* ld, const std::string& dn)
{
    int msgid = -1;
    if (ldap_search_ext(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr,
                        nullptr, nullptr, ldifsizelimit, &msgid) != LDAP_SUCCESS)
        return -1;
    return msgid;
}

entryread ldiftakereadentry(LDAP* ld, int msgid, ldifentry& entry)
{
    timeval* limit = nullptr;
    ldap_get_option(ld, LDAP_OPT_TIMEOUT, &limit);
    const ldaptimeval held(limit);
    LDAPMessage* raw = nullptr;
    // LDAP_MSG_ALL waits until the whole answer is there, so the entry and the closing result code
    // come in one chain.
    const int type = ldap_result(ld, msgid, LDAP_MSG_ALL, held.get(), &raw);
    const ldapresult result(raw);
    entryread read;
    if (type <= 0) {
        ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        read.rc = type == 0 ? LDAP_TIMEOUT : ldifresultcode(ld);
        return read;
    }
    // As the synchronous search takes it: the result's code, also in the
    // session's error state.
    int rc = LDAP_SUCCESS;
    // The last argument, 0, leaves the message with result, which still needs it for the entry
    // below. If parsing itself fails, that error is reported in place of the server's code.
    const int parsed =
        ldap_parse_result(ld, result.get(), &rc, nullptr, nullptr, nullptr, nullptr, 0);
    read.rc = parsed == LDAP_SUCCESS ? rc : parsed;
    if (read.rc != LDAP_SUCCESS) return read;
    LDAPMessage* first = ldap_first_entry(ld, result.get());
    read.found = first != nullptr;
    read.decoded = read.found && ldifentryfrommessage(ld, first, entry);
    return read;
}

// An rc of success alone does not make entry usable: check decoded too, since a decoding that
// fails midway can leave entry partly filled. Ranged attributes may cost further searches here.
entryread ldifreadentry(LDAP* ld, const std::string& dn, char** attrs, ldifentry& entry)
{
    LDAPMessage* raw = nullptr;
    entryread read;
    read.rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0,
                                nullptr, nullptr, nullptr, ldifsizelimit, &raw);
    const ldapresult result(raw);
    if (read.rc != LDAP_SUCCESS) return read;
    LDAPMessage* first = ldap_first_entry(ld, result.get());
    read.found = first != nullptr;
    read.decoded = read.found && ldifentryfrommessage(ld, first, entry);
    return read;
}
