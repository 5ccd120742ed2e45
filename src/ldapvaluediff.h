// The change of a multi-valued attribute by value: which of its values go
// and which come, and whether that is safe and smaller than replacing the
// whole list.
#pragma once

#include <string_view>
#include <vector>

#include "ldapcmp.h"

// What the schema and the profile say of an attribute whose values changed.
struct valuefacts {
    bool singlevalue = false;  // SINGLE-VALUE
    bool equality = true;      // an EQUALITY rule in force: values can be named
    bool password = false;     // stored in another form than the LDIF writes
    bool objectclass = false;  // compared with the superior classes
};

// The change of an attribute: a replace, or the values to delete (the
// directory's, as it wrote them) and to add (the LDIF's, as written).
struct valuediff {
    bool byvalue = false;
    std::vector<std::string_view> deleted;
    std::vector<std::string_view> added;
};

// The change that turns the directory's values dir into the LDIF's values
// ldif, which differ, under the keys of kind: by value when the attribute
// allows it and the value changes take no more bytes than the replace.
valuediff ldifvaluediff(std::string_view attr, const std::vector<std::string_view>& ldif,
                        const std::vector<std::string_view>& dir, valuecompare kind,
                        const valuefacts& facts);
