#pragma once

#include "shell/dispatcher.hpp"
#include "shell/invocation.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quillora {

// A facility operation: answers the invocation's responder, at once or later (a dialog answers
// when the user has chosen). It may move the responder out of the invocation.
using FacilityBody = std::function<void(Invocation&)>;

// The shell's own facilities that the page calls directly, by "plugin:<facility>|<operation>".
// The dispatcher never sees these names. Built once on the main thread, then read-only.
class FacilityTable {
  public:
    void add(std::string name, FacilityBody body);
    // An operation that answers at once with the outcome of `body`.
    void add_sync(std::string name, CommandBody body);
    const FacilityBody* find(std::string_view name) const;
    std::size_t size() const { return m_rows.size(); }

  private:
    std::map<std::string, FacilityBody, std::less<>> m_rows;
};

// Reads the keys of an options object that the page passed to one operation. A missing key or
// null gives the fallback; a value of another type fails with
// "<what>: the option `<key>` must be <a string | a boolean | a number>".
class OptionReader {
  public:
    OptionReader(Json options, std::string what)
        : m_options(std::move(options)), m_what(std::move(what)) {}
    [[nodiscard]] Result<std::optional<std::string>> text(std::string_view key) const;
    [[nodiscard]] Result<bool> flag(std::string_view key, bool fallback) const;
    [[nodiscard]] Result<std::optional<double>> number(std::string_view key) const;
    const Json& options() const { return m_options; }

  private:
    const Json* find(std::string_view key) const;
    std::string wrong(std::string_view key, std::string_view kind) const;
    Json m_options;
    std::string m_what;
};

// Runs the operation named by the invocation. Returns false, leaving the invocation untouched
// and unanswered, when the table has no such operation. A body that throws is answered with
// the exception's text instead of ending the application. Main thread.
bool run_facility(const FacilityTable& table, Invocation& invocation);

// The file-system facility, every path limited to the application's file scope.
void add_fs_facility(FacilityTable& table);

// The path facility: names and folders computed as text; nothing touches the disk except
// "resolve", which makes a path absolute against the current folder.
void add_path_facility(FacilityTable& table);

// The application and event facilities that need no window system.
void add_app_facility(FacilityTable& table);

} // namespace quillora
