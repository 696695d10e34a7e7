/*
 * Switches the calling thread's locale with uselocale; when newlocale fails, the thread keeps its
 * locale and the destructor does nothing.
 */
#include "platform/text/classic_locale.hpp"

#include <clocale>
#include <locale.h>

namespace quillora {

ClassicLocaleScope::ClassicLocaleScope() {
    locale_t classic = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (!classic)
        return;
    m_classic = classic;
    m_previous = ::uselocale(classic);
}

ClassicLocaleScope::~ClassicLocaleScope() {
    // The former locale goes back first: a locale still in use must not be freed.
    if (!m_classic)
        return;
    ::uselocale(static_cast<locale_t>(m_previous));
    ::freelocale(static_cast<locale_t>(m_classic));
}

} // namespace quillora
