// Words the fault of a reply body that is not well-formed JSON: the offending
// character and what was expected there, or the unexpected end of the input.
// Thread-safety: a pure function; safe from any thread.
// Failure: none; it reports the body's fault as its result.
#pragma once

#include <string_view>

#include "error.h"

namespace cdnlog::cloud::response {

// The first fault that makes `text` not a well-formed JSON text, or none.
//
// It judges exactly as the decoders' parser (nlohmann/json, strict, no
// comments) does, so that every body the parser rejects gets a precise
// message: RFC 8259 grammar, strings of well-formed UTF-8, a \u escape of a
// UTF-16 surrogate only as a proper pair, numbers within the range of a
// double, an optional UTF-8 byte order mark at the very start. A NUL byte
// anywhere is a fault (the parser alone would take it for the end of input).
//
// Messages look like "invalid character '<' looking for beginning of value",
// "invalid character 'x' after object key", "unexpected end of JSON input".
MaybeError jsonSyntaxError(std::string_view text);

}  // namespace cdnlog::cloud::response
