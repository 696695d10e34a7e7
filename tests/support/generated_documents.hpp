#pragma once

#include <string>

namespace quillora::testing {

// A long plain article: `sections` sections of twelve five-line paragraphs of filler words with
// an inline formula on every third line. The same text on every call, so tests and benchmarks
// can compare their builds.
inline std::string long_article(int sections) {
    std::string text = "\\documentclass{article}\n\\begin{document}\n";
    const char* words[] = {"lorem", "ipsum", "dolor",  "sit",    "amet",  "consectetur",
                           "elit",  "sed",   "tempor", "labore", "magna", "aliqua"};
    unsigned seed = 7;
    for (int section = 0; section < sections; ++section) {
        text += "\\section{Section " + std::to_string(section) + "}\n";
        for (int paragraph = 0; paragraph < 12; ++paragraph) {
            for (int line = 0; line < 5; ++line) {
                for (int word = 0; word < 14; ++word) {
                    seed = seed * 1103515245 + 12345;
                    text += words[(seed >> 16) % 12];
                    text += ' ';
                }
                text += line == 2 ? "$x^2+y$\n" : "\n";
            }
            text += "\n";
        }
    }
    return text + "\\end{document}\n";
}

} // namespace quillora::testing
