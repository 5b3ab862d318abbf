// Small helpers over GMime: library start-up, owning pointers for its
// objects, and the decoded content of a part.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string>

namespace platform::mime {

// Initialises GMime once per process; call before any other GMime use.
void ensure_initialized();

struct object_unref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using object_ptr = std::unique_ptr<T, object_unref>;

// The part's content with its transfer encoding undone.
std::string part_bytes(GMimePart* part);
// A write-only stream that appends to `target`, which must outlive it: a
// message written through it lands in the string without a second copy.
object_ptr<GMimeStream> string_sink(std::string& target);
// At most how many bytes `object` takes once written with `options`
// (counting CRLF line ends), from its headers and its parts' stream lengths:
// no part is read or encoded to find it.
std::size_t written_size_bound(GMimeObject* object, GMimeFormatOptions* options);
// `object` as written with `options`, in one pass into a string reserved at
// `written_size_bound`.
std::string write_to_string(GMimeObject* object, GMimeFormatOptions* options);

// The content of a text part as UTF-8: the declared charset (or a guess for
// undeclared 8-bit text) converted, invalid sequences replaced.
std::string part_text(GMimePart* part);

}  // namespace platform::mime
