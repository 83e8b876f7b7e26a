// Names as records hold them: a text field that ends at its first NUL or at the field's end.
// For callers that key many such names, faster than finding each end and keying it apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dulvan {

// Continues crc over the field's text with ASCII letters upper-cased, as
// crc32_extend_upper_case does, and sets length to the text's length. All room bytes of the
// field may be read.
std::uint32_t crc32_extend_upper_case_field(std::uint32_t crc, const void* field, std::size_t room,
                                            std::size_t* length);

// The name key of the field's text (name_key of it), and its length.
std::uint32_t name_key_of_field(const char* field, std::size_t room, std::size_t* length);

} // namespace dulvan
