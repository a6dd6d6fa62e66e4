// A canonical text of a j_val tree for table-driven tests: null, true,
// false, numbers in %.17g, strings and keys quoted with every byte outside
// printable ASCII (and '"', '\') as \xHH, arrays [a,b], objects {"k":v}.
#pragma once

#include "json/json.h"

#include <cstdio>
#include <string>

inline std::string j_dump_text(const char *s) {
    std::string out = "\"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        if (*p >= 0x20 && *p < 0x7f && *p != '"' && *p != '\\') {
            out.push_back(static_cast<char>(*p));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", *p);
            out += hex;
        }
    }
    return out + "\"";
}

inline std::string j_dump(const st_internal::j_val *v) {
    switch (v->kind) {
    case st_internal::J_NULL: return "null";
    case st_internal::J_BOOL: return v->b ? "true" : "false";
    case st_internal::J_NUM: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", v->num);
        return buf;
    }
    case st_internal::J_STR: return j_dump_text(v->str);
    case st_internal::J_ARR:
    case st_internal::J_OBJ: {
        std::string out = v->kind == st_internal::J_ARR ? "[" : "{";
        for (int i = 0; i < v->n; i++) {
            if (i > 0) out += ",";
            if (v->kind == st_internal::J_OBJ) out += j_dump_text(v->keys[i]) + ":";
            out += j_dump(v->vals[i]);
        }
        return out + (v->kind == st_internal::J_ARR ? "]" : "}");
    }
    }
    return "?";
}
