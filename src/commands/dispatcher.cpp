#include "commands/dispatcher.hpp"

namespace plovin::commands {

void invoke_handler(shell::CommandCall call, shell::ReplyFn reply) {
    reply({false, "command " + call.name + " not found"});
}

}  // namespace plovin::commands
