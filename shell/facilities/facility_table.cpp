#include "shell/facilities/facility_table.hpp"

#include <exception>

namespace quillora {

void FacilityTable::add(std::string name, FacilityBody body) {
    m_rows.insert_or_assign(std::move(name), std::move(body));
}

void FacilityTable::add_sync(std::string name, CommandBody body) {
    add(std::move(name), [body = std::move(body)](Invocation& invocation) {
        CommandCall call(invocation);
        invocation.responder.answer(body(call));
    });
}

const FacilityBody* FacilityTable::find(std::string_view name) const {
    auto found = m_rows.find(name);
    return found == m_rows.end() ? nullptr : &found->second;
}

bool run_facility(const FacilityTable& table, Invocation& invocation) {
    const FacilityBody* body = table.find(invocation.command);
    if (!body)
        return false;
    try {
        (*body)(invocation);
    } catch (const std::exception& error) {
        invocation.responder.reject(invocation.command + " failed: " + error.what());
    }
    return true;
}

} // namespace quillora
