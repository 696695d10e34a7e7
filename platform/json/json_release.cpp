#include "platform/json/json_release.hpp"

namespace quillora {

namespace {

// How deep the emptying recurses before it leaves the rest to the library: every value read from
// outside is at most k_json_max_nesting deep, so this is never reached for those.
constexpr std::size_t k_release_depth = 2 * k_json_max_nesting;

bool is_filled_container(const Json& value) {
    return (value.is_array() || value.is_object()) && !value.empty();
}

// Empties the children of `value`, then `value` itself; each container is cleared only once the
// containers in it are empty, and clearing an empty container's holder allocates nothing.
void empty_container(Json& value, std::size_t depth) noexcept {
    if (depth < k_release_depth) {
        if (value.is_array()) {
            for (Json& element : value.get_ref<Json::array_t&>())
                if (is_filled_container(element))
                    empty_container(element, depth + 1);
        } else if (value.is_object()) {
            for (auto& [key, member] : value.get_ref<Json::object_t&>())
                if (is_filled_container(member))
                    empty_container(member, depth + 1);
        }
    }
    if (value.is_array())
        value.get_ref<Json::array_t&>().clear();
    else if (value.is_object())
        value.get_ref<Json::object_t&>().clear();
}

} // namespace

void release_json(Json& value) noexcept {
    if (is_filled_container(value))
        empty_container(value, 0);
    value = nullptr;
}

} // namespace quillora
