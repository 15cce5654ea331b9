/*
 * Switches the calling thread, not the whole process, to C.UTF-8 for the object's lifetime; when
 * that locale cannot be made, the thread keeps its own.
 */
#include "platform/locale.hpp"

#include <locale.h>

namespace plovin::platform {

ScopedUtf8Locale::ScopedUtf8Locale() {
    locale_t own = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!own) return;
    own_ = own;
    previous_ = ::uselocale(own);
}

ScopedUtf8Locale::~ScopedUtf8Locale() {
    if (!own_) return;
    ::uselocale(static_cast<locale_t>(previous_));
    ::freelocale(static_cast<locale_t>(own_));
}

}  // namespace plovin::platform
