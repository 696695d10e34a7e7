#pragma once

#include "core/history/repo_access.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace quillora {

// A content too large to hold whole, kept where it lies on disk: its SHA-1 (lower-case hex), its
// size, and the file holding exactly its bytes (a blob, a content of a journal). An empty `file`
// stands for the project's own file at the path it is kept under, as a scan found it.
struct ContentFile {
    std::string id;
    std::uint64_t size = 0;
    std::filesystem::path file;
};
// Such contents by project-relative path.
using ContentFiles = std::map<std::string, ContentFile>;

// The stand-in a content kept on disk takes in a file map, so that maps of held and kept contents
// compare as maps of contents do: two stand-ins are equal exactly when their contents are. Which
// entries are stand-ins is told by the ContentFiles kept beside the map, never by the bytes.
[[nodiscard]] Bytes content_stand_in(const ContentFile& content);

// The SHA-1 and size of the rest of `file` (from where it stands to its end), read a piece at a
// time; `file` of the result is left empty. `stopped`, when given, is asked between pieces: once
// it answers true the read fails with "Backend is shutting down".
[[nodiscard]] Result<ContentFile> hash_file_content(File& file,
                                                    const std::function<bool()>& stopped = {});

// Hands the bytes of the file `content.file` to `sink` a piece at a time, never holding them
// whole; a file whose size or SHA-1 is not the content's fails with "<file>: changed while it
// was read" (what reached the sink then is to be dropped). Fails with the system's text.
[[nodiscard]] Status stream_content_file(const ContentFile& content, const ByteSink& sink);

// Whether a content fed a piece at a time holds no zero byte and is valid UTF-8, as a check of the
// whole would find: a sequence cut between two pieces is judged once its end has come.
class TextCheck {
  public:
    void feed(const std::uint8_t* data, std::size_t size);
    // The verdict on everything fed; the check is spent afterwards.
    [[nodiscard]] bool finish();

  private:
    bool m_valid = true;
    std::uint8_t m_carried[4] = {};
    std::size_t m_carried_size = 0;
};

// Whether the rest of `file` holds no zero byte and is valid UTF-8, read a piece at a time.
[[nodiscard]] Result<bool> file_is_valid_text(File& file);

} // namespace quillora
