/*
 * Fills one command table by handing it to the add function of each command group in turn.
 * Including a group's header adds no rows by itself: a new group also needs its call in the
 * function below, and a group whose call is removed still compiles while its commands are absent
 * from the table. Every call works on the same table.
 */
#include "shell/commands/command_rows.hpp"
#include "shell/commands/project_commands.hpp"
#include "shell/commands/agent_commands.hpp"

#include "shell/commands/latex_commands.hpp"
#include "shell/commands/review_commands.hpp"
#include "shell/commands/service_commands.hpp"
#include "shell/commands/utility_commands.hpp"
#include "shell/commands/window_commands.hpp"
#include "shell/commands/latex_commands.hpp"
#include "shell/commands/service_commands.hpp"
#include "shell/commands/sync_commands.hpp"
#include "shell/commands/environment_commands.hpp"
#include "shell/commands/uv_commands.hpp"
#include "shell/commands/skills_commands.hpp"
#include "shell/commands/utility_commands.hpp"
#include "shell/commands/window_commands.hpp"
#include "shell/commands/template_commands.hpp"

namespace quillora {

void add_command_rows(CommandTable& table) {
    add_window_commands(table);
    add_utility_commands(table);
    add_project_commands(table);
    add_latex_commands(table);
    add_service_commands(table);
    add_agent_commands(table);
    add_sync_commands(table);
    add_environment_commands(table);
    add_uv_commands(table);
    add_skills_commands(table);
    add_review_commands(table);
    add_template_commands(table);
}

} // namespace quillora
