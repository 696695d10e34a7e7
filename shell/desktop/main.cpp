// quillora: the desktop application.

#include "shell/desktop/application.hpp"

int main(int argc, char** argv) {
    return quillora::run_application(argc, argv, {});
}
