#pragma once

namespace quillora {

// The fixed instructions sent with every thread start and resume: nine paragraphs of plain
// ASCII, ending with a line feed.
extern const char* const k_developer_instructions;

} // namespace quillora
