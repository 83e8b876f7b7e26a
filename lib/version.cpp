/*
 * Returns the version text fixed when the library was compiled.
 */
#include <dulvan/version.h>

namespace dulvan {

const char* library_version() {
    return DULVAN_VERSION_STRING;
}

} // namespace dulvan
