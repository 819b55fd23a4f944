// Decoding an XML attribute value read out of a file as plain text.
//
// Ardour writes its options as XML attributes, so a value holding "&" is stored as "&amp;".
// `xml_unescape_attr` replaces the five predefined entities the way the option's own reader
// decodes them: "&quot;", "&apos;", "&lt;", "&gt;", and "&amp;" last, so "&amp;lt;" becomes
// "&lt;" and not "<". Other text, numeric references included, is kept as it stands.
// A pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace lk::setup {

std::string xml_unescape_attr(std::string_view value);

}  // namespace lk::setup
