// Text placed inside an XML element or attribute: the one escaping that the node, its tools and
// the development backend share. Header-only, so that programs outside the core library use it too.
#pragma once

#include <string>
#include <string_view>

// `text` with &, <, >, " and ' written as entities; control characters other than tab and line
// feed, which XML 1.0 does not allow, are dropped.
inline std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') out += c;
        }
    }
    return out;
}
