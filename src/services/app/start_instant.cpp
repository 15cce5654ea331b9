/*
 * Builds the slot on the first call, thread-safely, as a function-local static.
 */
#include "services/app/start_instant.hpp"

namespace plovin::services::app {

StartInstant& start_instant() {
    static StartInstant slot;
    return slot;
}

}  // namespace plovin::services::app
