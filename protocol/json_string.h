#pragma once

#include <string>
#include <string_view>

// Appends `text` to `out` as a JSON string: '"', '\\' and every control character below U+0020
// escaped, all other valid UTF-8 passed through unchanged, and each byte that starts no
// well-formed UTF-8 sequence written as U+FFFD, so that the output is always valid JSON.
void appendJSONString(std::string& out, std::string_view text);
