#pragma once

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quillora::fakes {

// The lock of the fake web service's project list (DIR/projects.json), taken by whoever reads,
// changes and rewrites it: the server (an upload moves a project's lastModified, a creation adds
// one) and the test fixture that adds projects while the server runs. A lock on
// DIR/projects.json.lock held while the object lives; blocks until it is free.
class ProjectsListLock {
  public:
    explicit ProjectsListLock(const std::filesystem::path& root)
        : m_fd(::open((root / "projects.json.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
        if (m_fd < 0)
            throw std::runtime_error("cannot open the project list's lock");
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                throw std::runtime_error("cannot lock the project list");
            }
        }
    }
    ~ProjectsListLock() { ::close(m_fd); }
    ProjectsListLock(const ProjectsListLock&) = delete;
    ProjectsListLock& operator=(const ProjectsListLock&) = delete;

  private:
    int m_fd;
};

} // namespace quillora::fakes
