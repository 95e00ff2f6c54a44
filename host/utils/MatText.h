#pragma once

// Text in .mat files as matio reads them: UTF-8 checks, names as messages
// show them, and char arrays as text.
#include <matio.h>

#include <string>
#include <functional>
#include <string>
#include <string_view>

#include "host/core/Value.h"
#include "host/utils/FileIOInternal.h"

namespace varnel::fileio {

// Whether bytes are well-formed UTF-8.
bool isUtf8(std::string_view bytes);

// A name as a message shows it: kind and the name quoted when it is
// printable text, else kind "with an unreadable name" (a damaged name's
// bytes would print as control characters or broken text).
std::string described(const std::string& kind, std::string_view name);
std::string described(const std::string& kind, const char* name);

// UTF-16 code units as UTF-8 text, without its trailing NULs; a surrogate
// not paired is U+FFFD.
std::string utf8OfUtf16(std::u16string units);

// A char array as text (one per row of a character matrix). UTF-8 data
// holds at least as many bytes as characters; it must decode to at least
// as many as the dimensions declare.
Value charsOf(const Path& path, const matvar_t& v);

// matio reads text stored as UTF-32 as zeros: fills the data of every such
// text in v (and in its fields and cells, in the file's order) with the
// next code points nextText gives.
void fillUtf32Texts(const Path& path, matvar_t* v, const std::function<std::u32string()>& nextText);

}  // namespace varnel::fileio
