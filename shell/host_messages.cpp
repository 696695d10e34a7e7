/*
 * Puts the folder that could not be created into a sentence advising a permissions check.
 */
#include "shell/host_messages.hpp"

namespace quillora {

std::string ShellHostMessages::cannot_create_message(const std::string& folder,
                                                     const std::string&) {
    return "Cannot create " + folder + ". Check its permissions.";
}

} // namespace quillora
