#pragma once

#include "shell/invocation.hpp"

#include <string>

namespace quillora {

// The application's fixed configuration: product identity, its windows and the page's
// content-security policy.
inline constexpr const char* k_product_name = "Quillora";
inline constexpr const char* k_package_version = "1.7.0";
inline constexpr const char* k_product_description = "AI-powered LaTeX writing workspace";
inline constexpr const char* k_main_window_label = "main";
inline constexpr const char* k_entry_page = "index.html";

// The window created at start: "main", hidden and maximized, 1400 by 900 when restored.
WindowSpec main_window_spec();

// A window of create_new_window: hidden, not maximized, same sizes as "main".
WindowSpec new_window_spec(std::string label);

// The Content-Security-Policy header sent with the front end's pages.
std::string content_security_policy();

} // namespace quillora
