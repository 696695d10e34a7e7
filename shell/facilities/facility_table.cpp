/*
 * Maps operation names to bodies that answer an invocation, and reads typed options for them.
 * run_facility looks up the body and calls it on the current thread; add_sync wraps a body that
 * returns an outcome so that it fits the same table. The readers of OptionReader all go through
 * its private find, which settles what counts as absent.
 */
#include "shell/facilities/facility_table.hpp"

#include <exception>

namespace quillora {

void FacilityTable::add(std::string name, FacilityBody body) {
    m_rows.insert_or_assign(std::move(name), std::move(body));
}

void FacilityTable::add_sync(std::string name, CommandBody body) {
    // The closure owns the body for as long as the row exists. It catches nothing itself: an
    // exception passes on to run_facility.
    add(std::move(name), [body = std::move(body)](Invocation& invocation) {
        CommandCall call(invocation);
        invocation.responder.answer(body(call));
    });
}

const FacilityBody* FacilityTable::find(std::string_view name) const {
    auto found = m_rows.find(name);
    return found == m_rows.end() ? nullptr : &found->second;
}

const Json* OptionReader::find(std::string_view key) const {
    // Options that are no object, such as an array, count as having no keys. The pointer returned
    // points into m_options and is valid only while the reader lives.
    if (!m_options.is_object())
        return nullptr;
    auto found = m_options.find(key);
    return found == m_options.end() || found->is_null() ? nullptr : &*found;
}

std::string OptionReader::wrong(std::string_view key, std::string_view kind) const {
    // For m_what "open" and key "multiple" this gives "open: the option `multiple` must be a
    // boolean".
    return m_what + ": the option `" + std::string(key) + "` must be " + std::string(kind);
}

Result<std::optional<std::string>> OptionReader::text(std::string_view key) const {
    const Json* value = find(key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        return failure(wrong(key, "a string"));
    return value->get<std::string>();
}

Result<bool> OptionReader::flag(std::string_view key, bool fallback) const {
    const Json* value = find(key);
    if (!value)
        return fallback;
    // Nothing is converted: 0 and "true" fail instead of being read as flags.
    if (!value->is_boolean())
        return failure(wrong(key, "a boolean"));
    return value->get<bool>();
}

Result<std::optional<double>> OptionReader::number(std::string_view key) const {
    const Json* value = find(key);
    if (!value)
        return std::nullopt;
    // Integers pass as well, so 3 is returned as 3.0.
    if (!value->is_number())
        return failure(wrong(key, "a number"));
    return value->get<double>();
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
