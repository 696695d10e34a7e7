#include "shell/commands/command_rows.hpp"

namespace quillora {

void add_command_rows(CommandTable& table) {
    (void)table;
}

} // namespace quillora
