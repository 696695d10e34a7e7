#pragma once

namespace quillora {

// Puts the calling thread under the "C" locale while it lives and restores the thread's former
// locale afterwards, so that libraries that convert text through the locale's character set
// (libarchive's entry names) behave the same whatever the process's locale is. The other
// threads are not affected. Not movable.
class ClassicLocaleScope {
  public:
    ClassicLocaleScope();
    ~ClassicLocaleScope();
    ClassicLocaleScope(const ClassicLocaleScope&) = delete;
    ClassicLocaleScope& operator=(const ClassicLocaleScope&) = delete;

  private:
    void* m_classic = nullptr;  // the "C" locale object, when it could be made
    void* m_previous = nullptr; // the thread's locale before
};

} // namespace quillora
