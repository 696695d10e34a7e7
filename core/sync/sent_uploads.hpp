#pragma once

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillora::sync {

// The uploads of one web project that were sent from here but whose answer may never have been
// recorded (the program was ended after the service took one and before the link file moved on):
// each noted, before it is sent, by the server version it is based on and the digest of what it
// holds (zip_content_digest), in one small record per project (server and id) in `folder`, the
// backend's sync intents. A record is written atomically; one with another base than the one
// noted is dropped, since the link moved on. An empty `folder` keeps nothing. Blocking file work;
// failures are the system's text.
[[nodiscard]] Status note_upload_sent(const std::filesystem::path& folder,
                                      const std::string& server_url, const std::string& project_id,
                                      std::int64_t base, const std::string& digest);

// The digests of the uploads noted for the project on `base`; none when nothing was noted.
[[nodiscard]] std::vector<std::string> uploads_sent_on(const std::filesystem::path& folder,
                                                       const std::string& server_url,
                                                       const std::string& project_id,
                                                       std::int64_t base);

// Forgets the project's noted uploads: the link file records the last answer. Failures are
// ignored.
void forget_sent_uploads(const std::filesystem::path& folder, const std::string& server_url,
                         const std::string& project_id);

} // namespace quillora::sync
